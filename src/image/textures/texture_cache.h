#pragma once
// Rendered images remembered across the renders of one Context, keyed by the 64-bit
// computation hash of what was rendered.
//
// The cache keeps no texture alive: an entry records where a rendered texture lies
// (tiles, tiles buffer, transform) and the id of the pooled texture, and a lookup
// takes that texture back out of the pool's free list. An entry is good while the
// pool has not handed its texture to anyone else; `cleanup` drops the others. A
// render's result handed to its caller as it was rendered (untiled without a copy) is
// not in the free list while the caller holds it: the cache notes it without keeping
// it alive, and lookups share it meanwhile (nobody writes into a result).
// Aliases map a computation to an equivalent one whose result stands for it.
//
// Lock order: the cache mutex, then the texture pool's mutex; never the other way.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "image/textures/tiled_texture.h"
#include "image/textures/tracked_buffer.h"
#include "gpu/context.h"
#include "kit/result.h"
#include "kit/unique_id.h"

namespace dl {

class RenderRecording;

// Computation hashes are XXH3 values already; the maps hash them once more with XXH3-64.
struct ComputationHashHasher {
    std::size_t operator()(std::uint64_t hash) const noexcept;
};
using ComputationAliases = std::unordered_map<std::uint64_t, std::uint64_t, ComputationHashHasher>;
using ComputationHashSet = std::unordered_set<std::uint64_t, ComputationHashHasher>;

// One rendered result, without a reference to its texture.
struct CachedTiledTexture {
    std::vector<Tile> tiles;
    TrackedBuffer tiles_buffer;
    UniqueId texture_id;
    Transform2 screen_to_texture_transform;
};

// Whether following `aliases` from `hash` (itself included) reaches a key of `live`.
// Cycles end the walk with false.
bool computation_reaches_live_cache(std::uint64_t hash, const ComputationAliases& aliases,
                                    const ComputationHashSet& live);

// A shared handle: copies share one cache. Every operation holds the cache mutex for
// its whole work and gives LockFailed once a holder failed under it.
class TextureCache {
public:
    TextureCache();

    // Follows aliases from `hash` to an entry and takes its texture back from the
    // pool's free list. None: no entry, an alias cycle, or the texture is no longer
    // free (the stale entry stays until the next cleanup).
    Result<std::optional<TiledTexture>> get_tiled_texture(const Context& context, std::uint64_t hash) const;
    // The same for a render: a texture found is also held by the render until its
    // submission has completed, so no later pass of this render or another render
    // can be handed it while recorded commands still read it.
    Result<std::optional<TiledTexture>> get_tiled_texture(RenderRecording& render, std::uint64_t hash) const;

    // Stores `tiled_texture` under `hash` (replacing an earlier entry), then drops it:
    // its texture goes back to the pool's free list when that was the last holder.
    Result<void> mark_texture_result(std::uint64_t hash, TiledTexture tiled_texture) const;
    // A rendered texture a render hands to its caller: while any holder has it, entries
    // on it are found by sharing it. Notes of textures nobody holds any more go.
    Result<void> note_result_held(const SharedTexture& texture) const;
    // `hash` stands for `equivalent` (replacing an earlier alias of `hash`).
    Result<void> mark_equivalent_computation_hash(std::uint64_t hash, std::uint64_t equivalent) const;
    // Drops entries whose texture the pool has handed out again (`reclaimed`), then
    // every alias whose chain reaches no remaining entry.
    Result<void> cleanup(const std::unordered_set<UniqueId>& reclaimed) const;

    // The ids of the pooled textures the entries record.
    Result<std::unordered_set<UniqueId>> texture_ids() const;

    // What the cache holds (keys only), for inspection.
    struct Contents {
        ComputationHashSet textures;
        ComputationAliases aliases;
    };
    Result<Contents> contents() const;
    // Marks the cache as left by a failed holder: every operation then gives LockFailed.
    void poison_for_testing() const;

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

}  // namespace dl
