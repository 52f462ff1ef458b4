#include "image/passes/blend_pass.h"

#include <array>

#include "image/passes/pass_drivers.h"
#include "image/render_context.h"
#include "image/shaders/pipelines.h"

namespace dl {

namespace {

// The pass itself; `foreground` absent for an opaque white one; with `drawn`, over those
// texels only, the others of the output cleared.
Result<TiledTexture> blend_pass(RenderContext& render_context, const TiledTexture* foreground,
                                const TiledTexture& background, const Bounds2f& screen_bounds, BlendMode mode,
                                std::optional<StoredAlphaFloor> stored_alpha,
                                const std::optional<Bounds2i>& drawn = std::nullopt) {
    const Context& context = render_context.context();
    // Every texel is computed from its position through the output's tiles: size independent.
    DL_TRY_ASSIGN(TiledTexture output, render_context.new_tiled_texture_to_render_in_screen_bounds(
                                               screen_bounds, TextureFormat::RGBA16Float, TextureKind::Render(1),
                                               /*size_independent=*/true));
    // The pass draws the texels of `target`'s tiles: the output's, or their part inside
    // `drawn` after a clear of the whole texture (with nothing inside, a foreground that
    // holds nothing over the whole output).
    TiledTexture target = output;
    bool overwrites = true;
    std::optional<TiledTexture> nothing;
    if (drawn) {
        DL_TRY_ASSIGN(TiledTexture cut, output.restricted_to(context, *drawn));
        if (cut.tiles().empty()) {
            DL_TRY_ASSIGN(nothing, TiledTexture::transparent(context));
            render_context.keep_until_submitted(*nothing);
            foreground = &*nothing;
        } else {
            render_context.keep_until_submitted(cut);
            target = std::move(cut);
            overwrites = false;
        }
    }
    BlendShaderParams params;
    params.output_texture_format = TextureFormat::RGBA16Float;
    params.background_is_array = background.texture()->layers() >= 2;
    params.foreground_is_array = foreground && foreground->texture()->layers() >= 2;
    params.mode = mode;
    params.foreground_opaque = foreground == nullptr;
    params.foreground_coverage = foreground && foreground->texture()->format() == WGPUTextureFormat_R16Float;
    params.foreground_alpha_floor = stored_alpha ? static_cast<std::uint8_t>(*stored_alpha) : 0;
    DL_TRY_ASSIGN(SharedRenderPipeline pipeline,
                  render_pipeline(context, params, to_wgpu_format(TextureFormat::RGBA16Float)));
    if (!foreground) {
        // The blend shader writes every texel it draws from its input alone.
        DL_TRY(make_render_pass(render_context, *pipeline, background, target, {}, overwrites));
        return output;
    }
    // Group 0 is the background (the driver's input), group 2 the foreground.
    DL_TRY_ASSIGN(gpu::BindGroupLayout layout2, context.device().bind_group_layout(*pipeline, 2));
    DL_TRY_ASSIGN(gpu::BindGroup foreground_group, foreground->make_tile_bind_group_with_dimension(
                                                           context, layout2.get(), foreground->input_view_dimension()));
    std::array<BoundGroup, 1> extra = {BoundGroup{2, std::move(foreground_group)}};
    // The blend shader writes every texel it draws from its two inputs alone.
    DL_TRY(make_render_pass(render_context, *pipeline, background, target, extra, overwrites));
    return output;
}

}  // namespace

Result<TiledTexture> blend(RenderContext& render_context, const TiledTexture& foreground,
                           const TiledTexture& background, const Bounds2f& screen_bounds, BlendMode mode,
                           std::optional<StoredAlphaFloor> stored_alpha) {
    return blend_pass(render_context, &foreground, background, screen_bounds, mode, stored_alpha);
}

Result<TiledTexture> blend_within(RenderContext& render_context, const TiledTexture& foreground,
                                  const TiledTexture& background, const Bounds2f& screen_bounds, const Bounds2i& drawn,
                                  BlendMode mode, std::optional<StoredAlphaFloor> stored_alpha) {
    return blend_pass(render_context, &foreground, background, screen_bounds, mode, stored_alpha, drawn);
}

Result<TiledTexture> blend_under_opaque(RenderContext& render_context, const TiledTexture& background,
                                        const Bounds2f& screen_bounds, BlendMode mode) {
    return blend_pass(render_context, nullptr, background, screen_bounds, mode, std::nullopt);
}

}  // namespace dl
