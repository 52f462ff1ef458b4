#pragma once

// Reusable GPU textures, requested by key (kind, format, size) and given back by
// dropping the handle that was handed out.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "gpu/gpu.h"
#include "kit/result.h"
#include "kit/unique_id.h"

namespace dl {

// The kind of a pooled texture: what it is used for, and its sample count.
class TextureKind {
public:
    enum class Variant : std::uint8_t { Render = 0, MultisampleRenderAttachment = 1, Storage = 2 };

    static TextureKind Render(std::uint32_t sample_count) { return TextureKind(Variant::Render, sample_count); }
    static TextureKind MultisampleRenderAttachment(std::uint32_t sample_count) {
        return TextureKind(Variant::MultisampleRenderAttachment, sample_count);
    }
    static TextureKind Storage() { return TextureKind(Variant::Storage, 1); }

    Variant variant() const noexcept { return variant_; }
    // The sample count of the kind's textures (always 1 for Storage).
    std::uint32_t sample_count() const noexcept { return variant_ == Variant::Storage ? 1 : sample_count_; }
    // "texture pool render", "texture pool multisample render attachment", "texture pool storage".
    std::string_view label() const noexcept;
    WGPUTextureUsage usage() const noexcept;

    friend bool operator==(const TextureKind& a, const TextureKind& b) noexcept {
        return a.variant_ == b.variant_ && a.sample_count() == b.sample_count();
    }

private:
    TextureKind(Variant variant, std::uint32_t sample_count) : variant_(variant), sample_count_(sample_count) {}

    Variant variant_;
    std::uint32_t sample_count_;
};

// What a texture is asked for by and filed under.
struct TextureKey {
    TextureKind kind = TextureKind::Render(1);
    WGPUTextureFormat format = WGPUTextureFormat_RGBA8Unorm;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t layers = 1;

    friend bool operator==(const TextureKey& a, const TextureKey& b) noexcept = default;
};

}  // namespace dl

template <>
struct std::hash<dl::TextureKey> {
    std::size_t operator()(const dl::TextureKey& k) const noexcept;
};

namespace dl {

namespace detail {
struct PoolInner;
// The memory a texture of `key` holds (formats of no known texel size count 4 bytes).
std::uint64_t texture_bytes(const TextureKey& key);
}  // namespace detail

// One handed-out texture. Dropping it gives the texture back to its pool (a handle
// without a pool releases it). Not copyable: share it through a shared pointer.
class TextureHandle {
public:
    // A texture that belongs to no pool, with a fresh id, made on the device of that
    // identity (0: unknown).
    static TextureHandle unpooled(TextureKey key, gpu::Texture texture, std::uint64_t device = 0);

    TextureHandle(TextureHandle&& other) noexcept;
    TextureHandle& operator=(TextureHandle&& other) noexcept;
    TextureHandle(const TextureHandle&) = delete;
    TextureHandle& operator=(const TextureHandle&) = delete;
    ~TextureHandle();

    // The key of the texture as it was made (its real size), and its id.
    const TextureKey& key() const noexcept { return key_; }
    UniqueId id() const noexcept { return id_; }
    // The identity of the device the texture was made on (gpu::Device::identity; 0:
    // unknown). It can be used only with that device's Context.
    std::uint64_t device_identity() const noexcept { return device_; }
    WGPUTexture texture() const noexcept { return texture_.get(); }
    const gpu::Texture& gpu_texture() const noexcept { return texture_; }

    std::uint32_t width() const noexcept { return key_.width; }
    std::uint32_t height() const noexcept { return key_.height; }
    std::uint32_t layers() const noexcept { return key_.layers; }
    WGPUTextureFormat format() const noexcept { return key_.format; }
    std::uint32_t sample_count() const noexcept { return key_.kind.sample_count(); }
    WGPUTextureUsage usage() const noexcept { return key_.kind.usage(); }
    // The descriptor the texture was created with (its label is static text).
    WGPUTextureDescriptor descriptor() const noexcept;

    // The same texture under a fresh id, for new content: whatever was recorded under
    // the old id (a texture cache entry) no longer describes it.
    TextureHandle renewed() &&;

    // A view of the texture (null descriptor: the whole texture).
    gpu::TextureView create_view(const WGPUTextureViewDescriptor* descriptor = nullptr) const;

    // Records a copy from a buffer into this texture.
    void copy_buffer_to_texture(WGPUCommandEncoder encoder, const WGPUTexelCopyBufferInfo& source,
                                std::uint32_t mip_level, WGPUOrigin3D origin, WGPUTextureAspect aspect,
                                WGPUExtent3D copy_size) const;
    // Records a copy between two textures (mip level 0, all aspects).
    static void copy_texture_to_texture(WGPUCommandEncoder encoder, const TextureHandle& source,
                                        WGPUOrigin3D source_origin, const TextureHandle& destination,
                                        WGPUOrigin3D destination_origin, WGPUExtent3D copy_size);

private:
    friend struct detail::PoolInner;
    friend class TexturePool;
    TextureHandle(TextureKey key, UniqueId id, std::shared_ptr<detail::PoolInner> pool, gpu::Texture texture,
                  std::uint64_t device);

    TextureKey key_;
    UniqueId id_;
    std::uint64_t device_ = 0;
    std::shared_ptr<detail::PoolInner> pool_;
    gpu::Texture texture_;
};

// The side a new texture of `get_texture_bigger_than` has for a side of `side`: rounded up
// to a multiple of 256, capped at `limit`.
std::uint32_t pooled_texture_side(std::uint32_t side, std::uint32_t limit) noexcept;

// GPU textures kept for reuse. Copies share one pool; every operation may be
// called from any thread.
class TexturePool {
public:
    TexturePool();

    // A texture of exactly `key`: a free one (the one given back last) or a new one.
    Result<TextureHandle> get_texture_exact(const TextureKey& key, const gpu::Device& device) const;
    // A texture of the key's kind, format and layer count, at least as wide and high
    // as the key and at most 256 more in each; a new one has its width and height
    // rounded up to multiples of 256 (capped at the device limit).
    Result<TextureHandle> get_texture_bigger_than(const TextureKey& key, const gpu::Device& device) const;
    // The free texture with that id, under the same id; none if it is not free.
    Result<std::optional<TextureHandle>> get_texture_by_id(UniqueId id) const;
    // The ids of free textures handed out for new content since the previous call.
    Result<std::unordered_set<UniqueId>> consume_reclaimed_textures() const;

    // Free textures are kept while they hold at most this many bytes; beyond it, those
    // given back longest ago are released, and their ids count as reclaimed.
    static constexpr std::uint64_t kDefaultFreeBudget = 128ull << 20;
    void set_free_budget(std::uint64_t bytes) const;
    // Free textures of at least this many bytes are released when a render has ended,
    // unless the texture cache records them: a kept one keeps the whole GPU memory block
    // it lies in, and a picture of another size cannot reuse it.
    static constexpr std::uint64_t kDefaultLargeFreeTexture = 4ull << 20;
    // Releases the free textures of at least `min_bytes` whose id is not in `kept`; their
    // ids count as reclaimed. Returns how many were released.
    std::size_t release_large_free_textures(std::uint64_t min_bytes, const std::unordered_set<UniqueId>& kept) const;
    // The bytes held by the free textures.
    std::uint64_t free_bytes() const;
    // The number of free textures (all keys).
    std::size_t free_texture_count() const;
    // The ids of the free textures of at least `min_bytes`, for inspection.
    std::unordered_set<UniqueId> free_texture_ids(std::uint64_t min_bytes = 0) const;
    // Marks the pool as left by a failed holder: every getter then gives LockFailed,
    // and textures given back are released instead (with a line on standard output).
    void poison_for_testing() const;

private:
    // The getters' work, with the mutex held.
    Result<TextureHandle> exact_locked(const TextureKey& key, const gpu::Device& device) const;
    Result<TextureHandle> bigger_than_locked(const TextureKey& key, const gpu::Device& device) const;
    Result<std::optional<TextureHandle>> by_id_locked(UniqueId id) const;

    std::shared_ptr<detail::PoolInner> inner_;
};

}  // namespace dl
