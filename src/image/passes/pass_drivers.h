#pragma once
// What per-pixel image passes share: making the output tiled texture, fetching the
// pipeline from the Context's render pipeline cache, the standard bind groups, the
// caller's further bind groups, and one render pass per output layer recorded on the
// render's encoder.
//
// Bind groups, in group order: 0 the input (view and "Tiles Buffer"; a 2-D view below
// 2 layers, else 2-D array), 1 the output ("Tiles Buffer" and "Layer Buffer"), 2 the
// transforms (variant driver only), then each AdditionalBindGroup at its own index.
//
// Everything a pass needs is made before anything is recorded: a failure leaves the
// encoder as it was.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "image/textures/render_recording.h"
#include "image/textures/texture_format.h"
#include "image/textures/tiled_texture.h"
#include "image/textures/tracked_buffer.h"
#include "gpu/context.h"
#include "gpu/gpu.h"
#include "gpu/pipeline_cache.h"
#include "kit/result.h"
#include "linalg/bounds.h"
#include "linalg/transform.h"

namespace dl {

struct CustomShaderBinding;

// One entry of a further bind group: a whole buffer, a texture view or a sampler.
struct BindGroupResourceEntry {
    std::uint32_t binding = 0;
    std::variant<TrackedBuffer, gpu::TextureView, gpu::Sampler> resource;

    // A user shader's binding, holding its buffer, else its view; InternalUnexpected
    // ("shader input '<name>' has no resource to bind") when it has neither.
    static Result<BindGroupResourceEntry> of(std::uint32_t binding, const CustomShaderBinding& b);
};

// A bind group a pass needs beyond the standard ones, bound at `index` against the
// pipeline's own layout of that group (no label).
struct AdditionalBindGroup {
    std::uint32_t index = 0;
    std::vector<BindGroupResourceEntry> entries;
};

// Builds the pass's pipeline when the cache has none under the record's key; it is
// given the output the pass renders into (its format is the colour target's).
using PassPipelineBuilder = std::function<Result<gpu::RenderPipeline>(const TiledTexture& output)>;

// A bind group ready to be set at its index on every pass.
using BoundGroup = std::pair<std::uint32_t, gpu::BindGroup>;

// "Transforms bind group": binding 0 "variant transform buffer" with the forward matrix
// of `transform` (screen to working space), binding 1 "variant transform inverse buffer"
// with its inverse; each 48 bytes, three std140 columns.
Result<gpu::BindGroup> make_transforms_bind_group(const Context& context, WGPUBindGroupLayout layout,
                                                  const Transform2& transform);

// The further bind groups against the pipeline's layouts, in list order.
Result<std::vector<BoundGroup>> make_additional_bind_groups(const Context& context, const gpu::RenderPipeline& pipeline,
                                                            std::vector<AdditionalBindGroup> groups);

// Records one render pass per layer that holds output tiles ("Tiled texture render
// pass", the layer cleared to transparent black, or loaded as below, and stored), with the
// scissor on the bounding box of that layer's tiles; binds groups 0 and 1, then `extra` at
// their indexes, and draws the box as one triangle (vertices 6 to 8 of `viewport_quad`,
// over a viewport of twice the box's size from its corner), or, where the device takes
// no such viewport, as two (vertices 0 to 5, the viewport on the box). An output without
// tiles records nothing.
//
// `overwrites_drawn_texels` says that the pipeline writes every texel its quad covers
// with a value made from its inputs alone (no discard, no blending: the engine's own
// convolution, minimum/maximum, orientation and blend shaders, and colour passes of the
// engine's own steps). Then the layer is loaded instead of cleared: the draw overwrites
// all of its box, the clear would only be written over there (a full extra pass over the
// texture on a software adapter), and the texels outside the box lie outside every tile,
// where no pass, copy or read-back looks (a pooled texture bigger than the box keeps
// what it held there).
Result<void> make_render_pass(RenderRecording& render, const gpu::RenderPipeline& pipeline, const TiledTexture& input,
                              const TiledTexture& output, std::span<const BoundGroup> extra,
                              bool overwrites_drawn_texels = false);

// Whether the pipeline of a parameter record overwrites every texel it draws (the
// record's kOverwritesDrawnTexels; false for records without it).
template <class Params>
constexpr bool overwrites_drawn_texels() {
    if constexpr (requires { Params::kOverwritesDrawnTexels; }) {
        return Params::kOverwritesDrawnTexels;
    } else {
        return false;
    }
}

// The render passes one output layer gets: its layer and the texel rectangle
// (x, y, width, height) of the union of its tiles, clipped to the texture; layers in
// ascending order.
struct LayerPass {
    std::uint32_t layer = 0;
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const LayerPass&, const LayerPass&) = default;
};
std::vector<LayerPass> layer_passes(const TiledTexture& output);

namespace detail {
Result<TiledTexture> variant_transformation_with(RenderRecording& render, const TiledTexture& input,
                                                 const Transform2& transform, TiledTexture output,
                                                 const gpu::RenderPipeline& pipeline,
                                                 std::vector<AdditionalBindGroup> additional_bind_groups,
                                                 bool overwrites_drawn_texels);
Result<TiledTexture> invariant_transformation_with(RenderRecording& render, const TiledTexture& input,
                                                   TiledTexture output, const gpu::RenderPipeline& pipeline,
                                                   std::vector<AdditionalBindGroup> additional_bind_groups,
                                                   bool overwrites_drawn_texels);
}  // namespace detail

// A spatially varying pass: a new output covering `screen_bounds` (rgba `format`,
// render kind, 1 sample, held by the render until submission; what the per-tile
// shaders draw does not depend on the texture's size), the pipeline under
// `params`' key (built by `shader` on a miss), the transforms bind group at 2 for
// `transform` (output screen space to working space), then the further groups. The output
// is laid out `on_quads` for a shader that takes derivatives.
template <PipelineCacheKeyable Params>
Result<TiledTexture> variant_transformation(RenderRecording& render, const TiledTexture& input,
                                            const Transform2& transform, const Bounds2f& screen_bounds,
                                            std::vector<AdditionalBindGroup> additional_bind_groups,
                                            TextureFormat format, const Params& params,
                                            const PassPipelineBuilder& shader, bool on_quads = false) {
    const Context& context = render.context();
    DL_TRY_ASSIGN(TiledTexture output,
                  TiledTexture::new_to_render_in_screen_bounds(render, screen_bounds, format, TextureKind::Render(1),
                                                               /*size_independent=*/true, on_quads));
    render.keep_until_submitted(output);
    DL_TRY_ASSIGN(RenderPipelineCache::Pipeline pipeline,
                  context.render_pipeline_cache().get_or_create(params, [&] { return shader(output); }));
    return detail::variant_transformation_with(render, input, transform, std::move(output), *pipeline,
                                               std::move(additional_bind_groups), overwrites_drawn_texels<Params>());
}

// A per-pixel pass: the output has the input's tiles, transform, texture size and layer
// count (rgba `format`, render kind, 1 sample, held by the render until submission;
// size independent as above). `overwrites` as for `make_render_pass`, by default the
// record's. With a `region` (in the input's image coordinates), only the part of the
// input inside it is drawn: the output has the input's tiles cut to it.
template <PipelineCacheKeyable Params>
Result<TiledTexture> invariant_transformation(RenderRecording& render, const TiledTexture& input,
                                              std::vector<AdditionalBindGroup> additional_bind_groups,
                                              TextureFormat format, const Params& params,
                                              const PassPipelineBuilder& shader,
                                              bool overwrites = overwrites_drawn_texels<Params>(),
                                              const std::optional<Bounds2i>& region = std::nullopt) {
    const Context& context = render.context();
    DL_TRY_ASSIGN(TiledTexture output,
                  region ? input.copy_for_invariant_transformation(render, format, TextureKind::Render(1),
                                                                   /*size_independent=*/true, *region)
                         : input.copy_for_invariant_transformation(render, format, TextureKind::Render(1),
                                                                   /*size_independent=*/true));
    render.keep_until_submitted(output);
    DL_TRY_ASSIGN(RenderPipelineCache::Pipeline pipeline,
                  context.render_pipeline_cache().get_or_create(params, [&] { return shader(output); }));
    return detail::invariant_transformation_with(render, input, std::move(output), *pipeline,
                                                 std::move(additional_bind_groups), overwrites);
}

}  // namespace dl
