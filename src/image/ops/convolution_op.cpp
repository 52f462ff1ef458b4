// ConvolutionOp: bounds widened unevenly by the kernel's half size, and the convolution
// passes of passes/filter_passes.h.

#include "image/ops/convolution_op.h"

#include <algorithm>
#include <string>

#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "image/passes/filter_passes.h"
#include "kit/error.h"
#include "linalg/hash_bytes.h"

namespace dl {

namespace {

// A kernel of size n reaches n / 2 pixels before its centre (the extra tap of an even size
// is on the left and top) and (n - 1) / 2 after it.
float reach_before(std::int32_t size) { return static_cast<float>(size / 2); }
float reach_after(std::int32_t size) { return static_cast<float>((size - 1) / 2); }

// `bounds` with its minimum moved by (-before_x, -before_y) and its maximum by (after_x,
// after_y), each axis then ordered.
Bounds2f widened_unevenly(Bounds2f bounds, float before_x, float before_y, float after_x, float after_y) {
    bounds.min.x -= before_x;
    bounds.min.y -= before_y;
    bounds.max.x += after_x;
    bounds.max.y += after_y;
    return ordered(bounds);
}

using hash_bytes::write_i32;

}  // namespace

Result<ConvolutionOp> ConvolutionOp::create(ImageRecipeRef source, std::vector<float> kernel, std::int32_t kernel_width,
                                            std::int32_t kernel_height, bool include_alpha) {
    if (kernel_width < 1 || kernel_height < 1) {
        return Error::InvalidInput("convolution kernel width and height must be at least 1, got width " +
                                   std::to_string(kernel_width) + " and height " + std::to_string(kernel_height));
    }
    return ConvolutionOp{{std::move(source)}, std::move(kernel), kernel_width, kernel_height, include_alpha};
}

void ConvolutionOp::hash_internal_items(XXH3_state_t* state) const {
    for (float v : kernel) hash_bytes::write_f32(state, v);
    write_i32(state, kernel_width);
    write_i32(state, kernel_height);
    hash_bytes::write_bool(state, include_alpha);
}

Result<std::optional<TiledTexture>> ConvolutionOp::perform_render_passes(RenderContext& render_context,
                                                                         const std::vector<TiledTexture>& inputs,
                                                                         const Bounds2f& screen_bounds,
                                                                         const Transform2& transform) const {
    const TiledTexture* input = first_input(inputs);
    if (!input) return Error::InternalUnexpected("convolution rendered without its input texture");
    DL_TRY_ASSIGN(TiledTexture output,
                  convolution(render_context, *input, kernel, static_cast<std::uint32_t>(kernel_width),
                              static_cast<std::uint32_t>(kernel_height), transform, screen_bounds, include_alpha));
    return std::optional<TiledTexture>(std::move(output));
}

// An output pixel reads its input from reach_before pixels before it to reach_after after
// it: the output reaches reach_after before the input and reach_before after it.
Bounds2f ConvolutionOp::working_space_bounds() const {
    return widened_unevenly(source->working_space_bounds(), reach_after(kernel_width), reach_after(kernel_height),
                            reach_before(kernel_width), reach_before(kernel_height));
}

Bounds2f ConvolutionOp::expand_bounds(const Bounds2f& requested) const {
    return widened_unevenly(requested, reach_before(kernel_width), reach_before(kernel_height),
                            reach_after(kernel_width), reach_after(kernel_height));
}

Result<ImageRecipeRef> ConvolutionOp::fuse(RenderContext& render_context) const {
    DL_TRY_ASSIGN(ImageRecipeRef fused, source->fuse(render_context));
    DL_TRY_ASSIGN(ConvolutionOp op, create(std::move(fused), kernel, kernel_width, kernel_height, include_alpha));
    return ImageRecipe::create(std::move(op));
}

HitTestStep ConvolutionOp::hit_step(Point2f point, const Transform2& transform) const {
    HitTestStep step;
    if (bounds_contain(working_space_bounds(), point)) step.add(source.get(), point, transform);
    return step;
}

}  // namespace dl
