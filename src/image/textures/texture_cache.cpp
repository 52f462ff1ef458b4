/*
 * Finds earlier rendered results by computation hash, following aliases until a hash has an entry.
 * Entries hold only a texture id with its tiles, so a hit has to win the texture back: first from
 * a caller still holding it, then from the pool. A render stores results and aliases as it goes,
 * and cleanup later removes entries whose ids were reclaimed and then the aliases left leading
 * nowhere. Copies of the cache share one Inner, which is why const methods can change it. An
 * exception caught while the maps are in use sets a flag that makes later operations fail with
 * LockFailed.
 */
#include "image/textures/texture_cache.h"

#include <mutex>
#include <utility>

#include <xxhash.h>

#include "image/textures/render_recording.h"

namespace dl {

std::size_t ComputationHashHasher::operator()(std::uint64_t hash) const noexcept {
    return static_cast<std::size_t>(XXH3_64bits(&hash, sizeof hash));
}

bool computation_reaches_live_cache(std::uint64_t hash, const ComputationAliases& aliases,
                                    const ComputationHashSet& live) {
    ComputationHashSet visited;
    std::uint64_t h = hash;
    // The live test comes first, so a hash that is itself live succeeds without any alias. With
    // aliases 1 to 2 and 2 to 1 and nothing live, the walk records 1 and 2, fails to insert 1
    // again and returns false.
    for (;;) {
        if (live.contains(h)) return true;
        if (!visited.insert(h).second) return false;
        auto it = aliases.find(h);
        if (it == aliases.end()) return false;
        h = it->second;
    }
}

struct TextureCache::Inner {
    std::mutex mutex;
    // Set when an exception may have left the maps half changed; nothing here clears it again.
    bool poisoned = false;
    std::unordered_map<std::uint64_t, CachedTiledTexture, ComputationHashHasher> textures;
    ComputationAliases aliases;
    // Results handed to callers, by the id they carry while held.
    std::unordered_map<UniqueId, std::weak_ptr<const TextureHandle>> held;

    // Expired notes are swept only when a result is noted or on cleanup, so lookups must cope with
    // a weak pointer that no longer locks.
    void forget_unheld() {
        std::erase_if(held, [](const auto& entry) { return entry.second.expired(); });
    }
};

TextureCache::TextureCache() : inner_(std::make_shared<Inner>()) {}

Result<std::optional<TiledTexture>> TextureCache::get_tiled_texture(const Context& context, std::uint64_t hash) const {
    std::lock_guard lock(inner_->mutex);
    if (inner_->poisoned) return Error::LockFailed();
    try {
        ComputationHashSet visited;  // the hashes whose alias was followed
        std::uint64_t h = hash;
        for (;;) {
            auto entry = inner_->textures.find(h);
            if (entry != inner_->textures.end()) {
                const CachedTiledTexture& cached = entry->second;
                SharedTexture texture;
                // A result still held by a caller is not in the pool's free list, so asking the
                // pool alone would miss it. Locking the weak pointer shares that same handle; an
                // expired one falls through to the pool.
                if (auto held = inner_->held.find(cached.texture_id); held != inner_->held.end()) {
                    texture = held->second.lock();
                }
                if (!texture) {
                    // The pool's mutex is taken under the cache's: the one lock order.
                    DL_TRY_ASSIGN(std::optional<TextureHandle> handle, context.get_texture_by_id(cached.texture_id));
                    if (!handle) return std::optional<TiledTexture>();
                    texture = share_texture(std::move(*handle));
                }
                return std::optional<TiledTexture>(TiledTexture::from_parts(
                        std::move(texture), cached.tiles, cached.tiles_buffer, cached.screen_to_texture_transform));
            }
            auto alias = inner_->aliases.find(h);
            if (alias == inner_->aliases.end()) return std::optional<TiledTexture>();
            // A hash is recorded only when its alias is about to be followed, so coming back to it
            // means the chain has closed without meeting an entry.
            if (!visited.insert(h).second) return std::optional<TiledTexture>();  // an alias cycle
            h = alias->second;
        }
    } catch (...) {
        inner_->poisoned = true;
        return Error::LockFailed();
    }
}

Result<std::optional<TiledTexture>> TextureCache::get_tiled_texture(RenderRecording& render, std::uint64_t hash) const {
    DL_TRY_ASSIGN(std::optional<TiledTexture> found, get_tiled_texture(render.context(), hash));
    // The cache lock is already released here, but the returned texture has a holder in `found`,
    // which bridges the gap until the render adds its own.
    if (found) render.keep_cached_until_submitted(*found);
    return found;
}

Result<void> TextureCache::mark_texture_result(std::uint64_t hash, TiledTexture tiled_texture) const {
    // Copied before locking, while the argument still owns the texture. The texture must not be
    // null, since its id is read here.
    CachedTiledTexture cached{tiled_texture.tiles(), tiled_texture.tiles_buffer(), tiled_texture.texture()->id(),
                              tiled_texture.screen_to_texture_transform()};
    std::optional<CachedTiledTexture> replaced;  // released after the lock
    {
        std::lock_guard lock(inner_->mutex);
        if (inner_->poisoned) return Error::LockFailed();
        try {
            auto [it, inserted] = inner_->textures.try_emplace(hash);
            // The old entry is moved out rather than overwritten, so that its tiles and buffer
            // reference are destroyed outside the mutex.
            if (!inserted) replaced.emplace(std::move(it->second));
            it->second = std::move(cached);
        } catch (...) {
            inner_->poisoned = true;
            return Error::LockFailed();
        }
    }
    return {};  // `tiled_texture` goes here, after the cache lock
}

Result<void> TextureCache::note_result_held(const SharedTexture& texture) const {
    if (!texture) return {};
    std::lock_guard lock(inner_->mutex);
    if (inner_->poisoned) return Error::LockFailed();
    try {
        inner_->forget_unheld();
        // Keyed by pool id, the same id entries record. If the texture was noted before under
        // another shared handle, the newer handle replaces it.
        inner_->held.insert_or_assign(texture->id(), std::weak_ptr<const TextureHandle>(texture));
    } catch (...) {
        inner_->poisoned = true;
        return Error::LockFailed();
    }
    return {};
}

Result<void> TextureCache::mark_equivalent_computation_hash(std::uint64_t hash, std::uint64_t equivalent) const {
    std::lock_guard lock(inner_->mutex);
    if (inner_->poisoned) return Error::LockFailed();
    try {
        inner_->aliases.insert_or_assign(hash, equivalent);
    } catch (...) {
        inner_->poisoned = true;
        return Error::LockFailed();
    }
    return {};
}

Result<void> TextureCache::cleanup(const std::unordered_set<UniqueId>& reclaimed) const {
    // Declared before the lock guard because locals are destroyed in reverse order: the mutex is
    // released first, then these entries.
    std::vector<CachedTiledTexture> removed;  // released after the lock
    std::lock_guard lock(inner_->mutex);
    if (inner_->poisoned) return Error::LockFailed();
    try {
        for (auto it = inner_->textures.begin(); it != inner_->textures.end();) {
            if (reclaimed.contains(it->second.texture_id)) {
                removed.push_back(std::move(it->second));
                it = inner_->textures.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(inner_->held, [&](const auto& entry) { return reclaimed.contains(entry.first); });
        inner_->forget_unheld();
        // Built after the reclaimed entries are gone, so that an alias cannot be kept alive by an
        // entry just dropped.
        ComputationHashSet live;
        for (const auto& [key, _] : inner_->textures) live.insert(key);
        // Aliases to keep are worked out in full before any is erased, since each walk needs the
        // links between. With aliases 1 to 2 and 2 to 3, both stay while 3 has an entry and both
        // go once it has none. Whatever a kept chain passes through also reaches the entry, so no
        // chain is cut in the middle.
        ComputationHashSet keep;
        for (const auto& [key, _] : inner_->aliases) {
            if (computation_reaches_live_cache(key, inner_->aliases, live)) keep.insert(key);
        }
        std::erase_if(inner_->aliases, [&](const auto& entry) { return !keep.contains(entry.first); });
    } catch (...) {
        inner_->poisoned = true;
        return Error::LockFailed();
    }
    return {};
}

Result<std::unordered_set<UniqueId>> TextureCache::texture_ids() const {
    std::lock_guard lock(inner_->mutex);
    if (inner_->poisoned) return Error::LockFailed();
    try {
        // Several hashes may record the same texture; the set then gives its id once.
        std::unordered_set<UniqueId> ids;
        for (const auto& [key, entry] : inner_->textures) ids.insert(entry.texture_id);
        return ids;
    } catch (...) {
        inner_->poisoned = true;
        return Error::LockFailed();
    }
}

Result<TextureCache::Contents> TextureCache::contents() const {
    std::lock_guard lock(inner_->mutex);
    if (inner_->poisoned) return Error::LockFailed();
    Contents out;
    for (const auto& [key, _] : inner_->textures) out.textures.insert(key);
    out.aliases = inner_->aliases;
    return out;
}

void TextureCache::poison_for_testing() const {
    std::lock_guard lock(inner_->mutex);
    inner_->poisoned = true;
}

}  // namespace dl
