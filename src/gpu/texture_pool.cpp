/*
 * Hands out GPU textures and takes them back for reuse, so that passes need not create a new one
 * each time. A request looks through the free lists under the pool's mutex and creates a texture
 * only if none fits; the handle's destructor files the texture again, and the oldest free ones are
 * released once they exceed a byte budget. Each content has its own id: fetching by id revives a
 * free texture with its content, while reuse or release puts the id in a reclaimed set for callers
 * to collect. An exception under the lock poisons the pool.
 */
#include "gpu/texture_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dl {

// ---------------------------------------------------------------------------
// Kind and key

std::string_view TextureKind::label() const noexcept {
    // The labels are literals, so descriptors may keep views of them for any length of time.
    switch (variant_) {
        case Variant::Render: return "texture pool render";
        case Variant::MultisampleRenderAttachment: return "texture pool multisample render attachment";
        case Variant::Storage: return "texture pool storage";
    }
    return "texture pool";
}

WGPUTextureUsage TextureKind::usage() const noexcept {
    switch (variant_) {
        case Variant::Render:
            return WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding |
                   WGPUTextureUsage_RenderAttachment;
        // Such a texture can only be rendered into: it can be neither bound in a shader nor be
        // either end of a copy.
        case Variant::MultisampleRenderAttachment: return WGPUTextureUsage_RenderAttachment;
        case Variant::Storage:
            return WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding |
                   WGPUTextureUsage_StorageBinding;
    }
    return WGPUTextureUsage_None;
}

}  // namespace dl

// Must use only fields that key equality compares as well; otherwise equal keys could hash
// differently and a free texture would not be found under its key.
std::size_t std::hash<dl::TextureKey>::operator()(const dl::TextureKey& k) const noexcept {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the key's fields
    auto mix = [&](std::uint64_t v) {
        // Every field is fed in as eight bytes, lowest first, whatever its own width.
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 1099511628211ull;
        }
    };
    mix(static_cast<std::uint64_t>(k.kind.variant()));
    mix(k.kind.sample_count());
    mix(static_cast<std::uint64_t>(k.format));
    mix(k.width);
    mix(k.height);
    mix(k.layers);
    return static_cast<std::size_t>(h);
}

namespace dl {

// ---------------------------------------------------------------------------
// Pool state

namespace detail {

struct CachedTexture {
    // The id its last handle had; get_texture_by_id finds the content by it.
    UniqueId id;
    gpu::Texture texture;
    std::uint64_t bytes = 0;   // the memory it holds
    std::uint64_t serial = 0;  // when it came back: the oldest is released first
    std::uint64_t device = 0;  // the identity of the device that made it
};

// The memory a texture of `key` holds (formats of no known texel size count 4 bytes).
std::uint64_t texture_bytes(const TextureKey& key) {
    // The product is taken in 64 bits from the first factor on. A 1024 x 1024 texture of 4-byte
    // texels with one layer and 4 samples counts as 16 MiB; a sample count of 0 is taken as 1.
    const std::uint32_t texel = gpu::bytes_per_pixel(key.format);
    return std::uint64_t{texel > 0 ? texel : 4} * key.width * key.height * key.layers *
           std::max<std::uint32_t>(1, key.kind.sample_count());
}

// Whether address space for a texture of `size` bytes can be had now, with a margin for
// the driver's own layout: the software driver maps a texture's memory only when it is
// first used, and does not survive failing to map it then, so a texture the process
// cannot hold is refused before the driver is asked. The probe reserves nothing and
// touches no page.
bool room_for_texture(std::uint64_t size) {
    // Textures below 64 MiB skip the probe. Above that the margin is a quarter plus 64 MiB, so 256
    // MiB probes for 384 MiB.
    if (size < (std::uint64_t{64} << 20)) return true;
    const std::uint64_t probe = size + size / 4 + (std::uint64_t{64} << 20);
    // Matters where size_t is narrower than 64 bits: the cast below would cut the size and probe
    // for too little.
    if (probe > SIZE_MAX) return false;
    void* p = mmap(nullptr, static_cast<std::size_t>(probe), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                   0);
    if (p == MAP_FAILED) return false;
    munmap(p, static_cast<std::size_t>(probe));
    return true;
}

struct PoolInner {
    std::mutex mutex;
    // Set when an operation failed while holding the mutex: the pool then hands out
    // nothing and takes nothing back.
    bool poisoned = false;
    // Free textures by key, each list in the order they came back (newest last).
    std::unordered_map<TextureKey, std::vector<CachedTexture>> free;
    // Ids whose content can no longer be fetched, because the texture was released or handed out
    // for new content. They pile up until consume_reclaimed_textures takes them.
    std::unordered_set<UniqueId> reclaimed;
    // Equals the sum of `bytes` over all the lists, so each path that adds or removes an entry
    // must adjust it.
    std::uint64_t free_bytes = 0;  // held by the free textures
    std::uint64_t free_budget = TexturePool::kDefaultFreeBudget;
    std::uint64_t next_serial = 0;

    // Files a texture that came back, then releases the oldest free textures while they
    // hold more than the budget (a texture bigger than the budget is released at once);
    // the ids of released textures count as reclaimed. Released textures are
    // moved to `released`, to be let go after the lock. Lock held.
    void give_back(const TextureKey& key, UniqueId id, std::uint64_t device, gpu::Texture texture,
                   std::vector<gpu::Texture>& released) {
        const std::uint64_t bytes = texture_bytes(key);
        if (bytes > free_budget) {  // never kept: the others stay
            reclaimed.insert(id);
            released.push_back(std::move(texture));
            return;
        }
        // Appending with a rising serial keeps each list sorted by age, which trim and
        // take_for_new_content rely on.
        free[key].push_back(CachedTexture{id, std::move(texture), bytes, next_serial++, device});
        free_bytes += bytes;
        trim(released);
    }

    // Releases the oldest free texture of the whole pool until the budget is met. With a budget of
    // 100 and entries of 40, 30 and 50 bytes, oldest first, the total of 120 loses the 40 and
    // stops at 80. Lock held.
    void trim(std::vector<gpu::Texture>& released) {
        while (free_bytes > free_budget) {
            auto oldest = free.end();
            for (auto it = free.begin(); it != free.end(); ++it) {
                // The front of a list is its oldest entry, so comparing the fronts is enough to
                // find the oldest of all.
                if (oldest == free.end() || it->second.front().serial < oldest->second.front().serial) oldest = it;
            }
            if (oldest == free.end()) break;
            CachedTexture& entry = oldest->second.front();
            free_bytes -= entry.bytes;
            reclaimed.insert(entry.id);
            // `entry` refers into the list, so its fields are read and its texture moved out
            // before the erase below destroys it.
            released.push_back(std::move(entry.texture));
            oldest->second.erase(oldest->second.begin());
            // Empty lists are removed from the map, since the search above reads the front of
            // every list without checking.
            if (oldest->second.empty()) free.erase(oldest);
        }
    }

    // Hands out the newest free texture of `key` for new content. Lock held.
    TextureHandle take_for_new_content(TextureKey key, std::vector<CachedTexture>& list,
                                       std::shared_ptr<PoolInner> self) {
        // The caller must pass a list that is not empty. The newest entry is taken, which leaves
        // the older ones to be trimmed first.
        CachedTexture entry = std::move(list.back());
        list.pop_back();
        free_bytes -= entry.bytes;
        // The texture gets a new id because its old content is about to be overwritten; whoever
        // remembers the old id learns of that through the reclaimed set.
        reclaimed.insert(entry.id);
        // Destroys `list` along with the map's own key. `key` is a copy for this reason, as the
        // handle below still needs it.
        if (list.empty()) free.erase(key);
        return TextureHandle(key, UniqueId::next(), std::move(self), std::move(entry.texture), entry.device);
    }

    // Creates a new texture for `key`, rounding its width and height up to multiples
    // of 256 (capped at the device limit) when asked. Lock held.
    static Result<TextureHandle> make_texture(const gpu::Device& device, TextureKey key,
                                              std::shared_ptr<PoolInner> self, bool round) {
        const std::uint32_t limit = device.max_texture_dimension_2d();
        if (round) {
            // The rounded size becomes part of the handle's key, so the texture is later filed
            // under its real size and not under the requested one.
            key.width = pooled_texture_side(key.width, limit);
            key.height = pooled_texture_side(key.height, limit);
        }
        WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
        desc.label = gpu::string_view(key.kind.label());
        desc.usage = key.kind.usage();
        desc.dimension = WGPUTextureDimension_2D;
        desc.size = {key.width, key.height, key.layers};
        desc.format = key.format;
        desc.mipLevelCount = 1;
        desc.sampleCount = key.kind.sample_count();
        desc.viewFormatCount = 0;
        desc.viewFormats = nullptr;
        // Computed after the rounding, so that the check covers what will really be allocated.
        const std::uint64_t bytes = texture_bytes(key);
        if (!room_for_texture(bytes)) {
            return Error::OutOfMemory("a texture of " + std::to_string(key.width) + " x " + std::to_string(key.height) +
                                      (key.layers > 1 ? " x " + std::to_string(key.layers) : std::string()) + " (" +
                                      std::to_string(bytes) + " bytes) does not fit in the memory left");
        }
        DL_TRY_ASSIGN(gpu::Texture texture, device.create_texture(desc));
        return TextureHandle(key, UniqueId::next(), std::move(self), std::move(texture), device.identity());
    }
};

}  // namespace detail

namespace {

// Requests of zero size are refused (the GPU layer cannot make such a texture), and
// so are requests beyond the device's 2-D limit (no free texture can exceed it).
Result<void> check_request(const TextureKey& key, const gpu::Device& device) {
    // Checked before the free lists are searched, so an invalid request fails the same way
    // whatever the pool holds.
    if (key.width == 0 || key.height == 0 || key.layers == 0) {
        return Error::InvalidInput("texture request of zero size: " + std::to_string(key.width) + " x " +
                                   std::to_string(key.height) + " x " + std::to_string(key.layers));
    }
    const std::uint32_t limit = device.max_texture_dimension_2d();
    if (key.width > limit || key.height > limit) return Error::TextureTooLarge(limit, key.width, key.height);
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Handle

TextureHandle::TextureHandle(TextureKey key, UniqueId id, std::shared_ptr<detail::PoolInner> pool, gpu::Texture texture,
                             std::uint64_t device)
    : key_(key), id_(id), device_(device), pool_(std::move(pool)), texture_(std::move(texture)) {}

// With no pool the destructor returns early, so the texture is simply let go with its handle and
// is not kept for reuse.
TextureHandle TextureHandle::unpooled(TextureKey key, gpu::Texture texture, std::uint64_t device) {
    return TextureHandle(key, UniqueId::next(), nullptr, std::move(texture), device);
}

// Moving leaves the source's pool pointer null, so its destructor returns before locking. This
// matters because handles are created and moved while the pool's mutex is held, and that mutex
// cannot be locked twice by one thread.
TextureHandle::TextureHandle(TextureHandle&& other) noexcept
    : key_(other.key_),
      id_(other.id_),
      device_(other.device_),
      pool_(std::move(other.pool_)),
      texture_(std::move(other.texture_)) {}

TextureHandle& TextureHandle::operator=(TextureHandle&& other) noexcept {
    if (this != &other) {
        // `old` lives to the end of this block, so the previous texture goes back only after the
        // new one is in place. That locks the previous texture's pool, whose mutex must therefore
        // not be held by the caller.
        TextureHandle old(std::move(*this));  // gives the current texture back
        key_ = other.key_;
        id_ = other.id_;
        device_ = other.device_;
        pool_ = std::move(other.pool_);
        texture_ = std::move(other.texture_);
    }
    return *this;
}

// Keeps the texture, key and pool but gives the content a new id, for a holder about to overwrite
// it. The texture does not pass through the free lists, and the old id is not recorded as
// reclaimed.
TextureHandle TextureHandle::renewed() && {
    return TextureHandle(key_, UniqueId::next(), std::move(pool_), std::move(texture_), device_);
}

TextureHandle::~TextureHandle() {
    if (!pool_ || !texture_) return;
    gpu::Texture lost;  // released after the mutex is let go
    std::vector<gpu::Texture> released;
    {
        // Both locals above are declared before this lock and so destroyed after it, on the early
        // return too: releasing textures does not keep other users of the pool waiting.
        std::lock_guard lock(pool_->mutex);
        if (!pool_->poisoned) {
            try {
                pool_->give_back(key_, id_, device_, std::move(texture_), released);
                return;
            } catch (...) {
                // A destructor must not let an exception out, so the failure is recorded in the
                // pool, which refuses later requests.
                pool_->poisoned = true;
            }
        }
        lost = std::move(texture_);
    }
    std::fputs("failed to lock pool. Cannot return texture.\n", stdout);
    std::fflush(stdout);
}

// Describes the texture with the same values make_texture created it with; the two need to stay in
// step. The size is that of the real texture, which may be larger than what was requested.
WGPUTextureDescriptor TextureHandle::descriptor() const noexcept {
    WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
    desc.label = gpu::string_view(key_.kind.label());
    desc.usage = key_.kind.usage();
    desc.dimension = WGPUTextureDimension_2D;
    desc.size = {key_.width, key_.height, key_.layers};
    desc.format = key_.format;
    desc.mipLevelCount = 1;
    desc.sampleCount = key_.kind.sample_count();
    return desc;
}

gpu::TextureView TextureHandle::create_view(const WGPUTextureViewDescriptor* descriptor) const {
    return gpu::create_view(texture_.get(), descriptor);
}

void TextureHandle::copy_buffer_to_texture(WGPUCommandEncoder encoder, const WGPUTexelCopyBufferInfo& source,
                                           std::uint32_t mip_level, WGPUOrigin3D origin, WGPUTextureAspect aspect,
                                           WGPUExtent3D copy_size) const {
    WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    dst.texture = texture_.get();
    dst.mipLevel = mip_level;
    dst.origin = origin;
    dst.aspect = aspect;
    wgpuCommandEncoderCopyBufferToTexture(encoder, &source, &dst, &copy_size);
}

// Only records the copy, at mip level 0 on both sides; it runs once the encoder's commands are
// submitted. Render and Storage textures carry the usages for either end, multisample attachments
// for neither.
void TextureHandle::copy_texture_to_texture(WGPUCommandEncoder encoder, const TextureHandle& source,
                                            WGPUOrigin3D source_origin, const TextureHandle& destination,
                                            WGPUOrigin3D destination_origin, WGPUExtent3D copy_size) {
    WGPUTexelCopyTextureInfo src = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    src.texture = source.texture();
    src.mipLevel = 0;
    src.origin = source_origin;
    src.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    dst.texture = destination.texture();
    dst.mipLevel = 0;
    dst.origin = destination_origin;
    dst.aspect = WGPUTextureAspect_All;
    wgpuCommandEncoderCopyTextureToTexture(encoder, &src, &dst, &copy_size);
}

// ---------------------------------------------------------------------------
// Pool

std::uint32_t pooled_texture_side(std::uint32_t side, std::uint32_t limit) noexcept {
    // 300 becomes 555 / 256 * 256 = 512, while 256 stays 256. The sum is taken in 64 bits so that
    // a side near the 32-bit maximum does not wrap.
    const std::uint64_t rounded = (std::uint64_t(side) + 255) / 256 * 256;
    // The cap can give a side that is no multiple of 256: with a limit of 1000, a side of 900
    // rounds to 1024 and is cut to 1000.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rounded, limit));
}

// The state is shared with the handles, so a texture can still be given back after the TexturePool
// itself has gone.
TexturePool::TexturePool() : inner_(std::make_shared<detail::PoolInner>()) {}

namespace {

// Runs `op` with the pool's mutex held; a poisoned pool gives LockFailed, and an
// operation that fails abnormally poisons it.
template <class Op>
auto with_pool(detail::PoolInner& inner, Op&& op) -> decltype(op()) {
    std::lock_guard lock(inner.mutex);
    if (inner.poisoned) return Error::LockFailed();
    try {
        return op();
    } catch (...) {
        inner.poisoned = true;
        return Error::LockFailed();
    }
}

}  // namespace

Result<TextureHandle> TexturePool::get_texture_exact(const TextureKey& key, const gpu::Device& device) const {
    return with_pool(*inner_, [&]() -> Result<TextureHandle> { return exact_locked(key, device); });
}

Result<TextureHandle> TexturePool::exact_locked(const TextureKey& key, const gpu::Device& device) const {
    DL_TRY(check_request(key, device));
    // The whole key has to match, size included; a larger free texture is not considered.
    if (auto it = inner_->free.find(key); it != inner_->free.end() && !it->second.empty()) {
        return inner_->take_for_new_content(it->first, it->second, inner_);
    }
    return detail::PoolInner::make_texture(device, key, inner_, false);
}

// Gives a texture at least as large as asked, so callers must read the real size from the handle.
Result<TextureHandle> TexturePool::get_texture_bigger_than(const TextureKey& key, const gpu::Device& device) const {
    return with_pool(*inner_, [&]() -> Result<TextureHandle> { return bigger_than_locked(key, device); });
}

Result<TextureHandle> TexturePool::bigger_than_locked(const TextureKey& key, const gpu::Device& device) const {
    DL_TRY(check_request(key, device));
    // Rounding adds at most 255 to a side, so a texture made for a request always fits the same
    // request again: 300 is created as 512, within 300..556. A request of 200 accepts up to 456
    // and passes over that texture, which limits the waste.
    const std::uint64_t max_width = std::uint64_t(key.width) + 256;
    const std::uint64_t max_height = std::uint64_t(key.height) + 256;
    decltype(inner_->free)::iterator best = inner_->free.end();
    std::uint64_t best_area = 0;
    for (auto it = inner_->free.begin(); it != inner_->free.end(); ++it) {
        const TextureKey& k = it->first;
        if (it->second.empty() || !(k.kind == key.kind) || k.format != key.format || k.layers != key.layers) continue;
        if (k.width < key.width || k.width > max_width || k.height < key.height || k.height > max_height) continue;
        const std::uint64_t area = std::uint64_t(k.width) * k.height;
        // The smallest area wins; between equal ones, the first met in the map's order.
        if (best == inner_->free.end() || area < best_area) {
            best = it;
            best_area = area;
        }
    }
    if (best != inner_->free.end()) {
        // Copied because take_for_new_content may erase the map entry that holds it.
        const TextureKey chosen = best->first;  // the real size, not the requested one
        return inner_->take_for_new_content(chosen, best->second, inner_);
    }
    return detail::PoolInner::make_texture(device, key, inner_, true);
}

// Revives a free texture with its content and its id unchanged, so the id does not count as
// reclaimed. The result is empty when no free texture has that id, for example while a handle
// still holds it.
Result<std::optional<TextureHandle>> TexturePool::get_texture_by_id(UniqueId id) const {
    return with_pool(*inner_, [&]() -> Result<std::optional<TextureHandle>> { return by_id_locked(id); });
}

Result<std::optional<TextureHandle>> TexturePool::by_id_locked(UniqueId id) const {
    for (auto it = inner_->free.begin(); it != inner_->free.end(); ++it) {
        auto& list = it->second;
        auto found = std::find_if(list.begin(), list.end(), [&](const detail::CachedTexture& c) { return c.id == id; });
        if (found == list.end()) continue;
        // Key, device and texture are saved first, as the two erases below invalidate `found` and
        // possibly `it`.
        const TextureKey key = it->first;
        const std::uint64_t device = found->device;
        gpu::Texture texture = std::move(found->texture);
        inner_->free_bytes -= found->bytes;
        list.erase(found);
        if (list.empty()) inner_->free.erase(it);
        return std::optional<TextureHandle>(TextureHandle(key, id, inner_, std::move(texture), device));
    }
    return std::optional<TextureHandle>();
}

Result<std::unordered_set<UniqueId>> TexturePool::consume_reclaimed_textures() const {
    // Taking the set also empties it, so an id is reported to one caller only.
    return with_pool(*inner_,
                     [&]() -> Result<std::unordered_set<UniqueId>> { return std::exchange(inner_->reclaimed, {}); });
}

void TexturePool::poison_for_testing() const {
    std::lock_guard lock(inner_->mutex);
    inner_->poisoned = true;
}

void TexturePool::set_free_budget(std::uint64_t bytes) const {
    // Declared before the lock, so the trimmed textures are let go after the mutex is free.
    std::vector<gpu::Texture> released;
    std::lock_guard lock(inner_->mutex);
    inner_->free_budget = bytes;
    // A lower budget takes effect at once and not at the next return; a budget of 0 empties the
    // free lists.
    inner_->trim(released);
}

// Releases free textures of at least `min_bytes` whose ids are not in `kept`, and returns how
// many. Textures held by handles are not touched, and a poisoned pool gives 0.
std::size_t TexturePool::release_large_free_textures(std::uint64_t min_bytes,
                                                     const std::unordered_set<UniqueId>& kept) const {
    std::vector<gpu::Texture> released;  // let go after the lock
    std::lock_guard lock(inner_->mutex);
    if (inner_->poisoned) return 0;
    try {
        for (auto it = inner_->free.begin(); it != inner_->free.end();) {
            std::erase_if(it->second, [&](detail::CachedTexture& entry) {
                if (entry.bytes < min_bytes || kept.contains(entry.id)) return false;
                // The bookkeeping is done inside the predicate, which erase_if runs exactly once
                // for each entry, before the entry is removed.
                inner_->free_bytes -= entry.bytes;
                inner_->reclaimed.insert(entry.id);
                released.push_back(std::move(entry.texture));
                return true;
            });
            // Erasing yields the next list, so the loop goes on without using the invalidated
            // iterator.
            it = it->second.empty() ? inner_->free.erase(it) : std::next(it);
        }
    } catch (...) {
        inner_->poisoned = true;
    }
    return released.size();
}

std::uint64_t TexturePool::free_bytes() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->free_bytes;
}

// Reads the free lists without changing them. The set is a snapshot: once the lock is let go,
// another thread may take or release any of these textures.
std::unordered_set<UniqueId> TexturePool::free_texture_ids(std::uint64_t min_bytes) const {
    std::lock_guard lock(inner_->mutex);
    std::unordered_set<UniqueId> ids;
    for (const auto& [key, list] : inner_->free) {
        for (const auto& entry : list) {
            if (entry.bytes >= min_bytes) ids.insert(entry.id);
        }
    }
    return ids;
}

std::size_t TexturePool::free_texture_count() const {
    std::lock_guard lock(inner_->mutex);
    std::size_t n = 0;
    for (const auto& [key, list] : inner_->free) n += list.size();
    return n;
}

}  // namespace dl
