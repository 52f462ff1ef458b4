#pragma once
// What the GPU resource layer needs of a render in progress: the Context, the one
// command encoder every pass records into, and a place that holds textures until
// the render's submission has completed. The render context implements it; tests
// may implement it with a plain encoder.

#include <cstdint>

#include "gpu/context.h"
#include "kit/result.h"
#include "gpu/texture_pool.h"

namespace dl {

class TiledTexture;

class RenderRecording {
public:
    virtual ~RenderRecording() = default;

    virtual const Context& context() const = 0;
    // The render's command encoder while it has not been submitted; afterwards
    // InternalUnexpected with "render command encoder has not been submitted".
    virtual Result<WGPUCommandEncoder> command_encoder() = 0;
    // Keeps one more holder of the texture until the submission has completed, so
    // that the pool cannot hand it to anyone while recorded commands still use it.
    virtual void keep_until_submitted(const TiledTexture& texture) = 0;
    // The same for a texture taken back from the texture cache: the render never reuses
    // it for other content, so that its cache entry outlives the render.
    virtual void keep_cached_until_submitted(const TiledTexture& texture) { keep_until_submitted(texture); }
    // A texture for new content, by the pool's rule for `get_texture_bigger_than` (at
    // least the size asked, at most 256 more in each dimension). A render may hand out
    // one of its own textures whose last reader has already recorded its pass.
    // `size_independent` says that what is drawn into it does not depend on the
    // texture's size (every texel is computed from its position through the tiles, as
    // in the per-tile passes, unlike the painter's clip-space draws): a render may then
    // hand out a texture of exactly the size asked.
    virtual Result<TextureHandle> texture_for_new_content(std::uint32_t width, std::uint32_t height,
                                                          std::uint32_t layers, WGPUTextureFormat format,
                                                          TextureKind kind, bool size_independent = false) {
        (void)size_independent;
        return context().get_texture_bigger_than(width, height, layers, format, kind);
    }
    // A texture for new content drawn through clip space over the whole texture (the
    // painter's draws), whose rounding follows the texture's size: always the size a new
    // texture of `get_texture_bigger_than` has (`pooled_texture_side`), whatever the pool
    // or the render holds, so that the pixels do not depend on them.
    virtual Result<TextureHandle> texture_at_pooled_size(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t layers, WGPUTextureFormat format,
                                                         TextureKind kind) {
        const std::uint32_t limit = context().device().max_texture_dimension_2d();
        return context().get_texture_exact(pooled_texture_side(width, limit), pooled_texture_side(height, limit),
                                           layers, format, kind);
    }
};

}  // namespace dl
