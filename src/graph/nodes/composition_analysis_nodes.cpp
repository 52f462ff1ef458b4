// Analyses of a rendered composition: where its opaque pixels and bright regions lie, and
// which colours it holds. Each renders once, reads the pixels back and reduces them on
// the node's worker thread where the readback mapped them, without copying them out. The
// region analyses first reduce the render on the GPU to a byte per pixel saying whether
// the pixel counts, wherever that mask selects exactly what their rule selects on the
// pixels, and read back the mask instead.

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "color/color_representation.h"
#include "color/oklab_hist.h"
#include "graph/generated/graph/nodes/composition.h"
#include "graph/nodes/node_support.h"
#include "graph/nodes/scalar_ops.h"
#include "image/analysis/computations.h"
#include "image/analysis/pixel_mask.h"
#include "image/render_to_image.h"
#include "image/textures/cpu_texture.h"
#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/profiled_color.h"
#include "image/render_context.h"

namespace dl {

namespace {

// Renders `recipe` as it stands, reads its pixels back and lends them to `scan`, which
// reads them where the readback mapped them.
Task<Result<void>> scan_pixels(const Context& context, ImageRecipeRef recipe,
                               std::function<void(const CPUPixelsView&)> scan) {
    DL_CO_TRY_ASSIGN(RenderOutput output, co_await recipe->render_to_texture_raw(context));
    if (!output.texture) co_return Error::InternalUnexpected("Expected composition render output texture");
    co_return CPUTexture::visit_from_gpu(context, *output.texture, scan);
}

// Renders `recipe` as it stands and lends `scan` the mask of the pixels that meet
// `rule`, read back from the mask pass, where that pass selects exactly what the rule
// selects on the readback's pixels; otherwise lends `scan_readback` those pixels, which
// must then apply the rule itself.
Task<Result<void>> scan_mask(const Context& context, ImageRecipeRef recipe, PixelMaskRule rule, float alpha_threshold,
                             std::function<void(const PixelMaskView&)> scan,
                             std::function<void(const CPUPixelsView&)> scan_readback) {
    DL_CO_TRY_ASSIGN(RenderOutput output, co_await recipe->render_to_texture_raw(context));
    if (!output.texture) co_return Error::InternalUnexpected("Expected composition render output texture");
    const TextureHandle& texture = *output.texture;
    if (texture.width() == 0 || texture.height() == 0 || !pixel_mask_exact(texture.format(), rule, alpha_threshold)) {
        co_return CPUTexture::visit_from_gpu(context, texture, scan_readback);
    }
    DL_CO_TRY_ASSIGN(SharedTexture mask, render_pixel_mask(context, texture, rule, alpha_threshold));
    Result<void> unreadable;
    DL_CO_TRY(CPUTexture::visit_from_gpu(context, *mask, [&](const CPUPixelsView& pixels) {
        if (std::optional<PixelMaskView> view = pixel_mask_view(pixels, texture.width()))
            scan(*view);
        else
            unreadable = Error::InternalUnexpected("pixel mask readback in an unexpected format");
    }));
    co_return unreadable;
}

// The composition converted to linear RGB, with the working-space point that texture
// pixel (0, 0) of its render stands for.
struct LinearComposition {
    ImageRecipeRef recipe;
    Point2i origin;
};

Result<LinearComposition> linear_composition(const Context& context, const ImageRecipeRef& recipe) {
    const Bounds2i placed = bounds2f_to_2i_for_texture(recipe->working_space_bounds());
    DL_TRY_ASSIGN(ImageRecipeRef converted, recipe->convert_to_rgb(context, PixelEncoding::Linear));
    return LinearComposition{std::move(converted), placed.min};
}

// The composition in OkLabA.
Result<ImageRecipeRef> oklab_composition(const Context& context, const ImageRecipeRef& recipe) {
    return recipe->convert_to_color_representation(context, ColorRepresentation::oklaba());
}

Type colour_list(const std::vector<ProfiledColor>& colours) {
    std::vector<Type> items;
    items.reserve(colours.size());
    for (const ProfiledColor& c : colours)
        items.push_back(Type::make_profiled_color(std::make_shared<const ProfiledColor>(c)));
    return Type::make_profiled_color_list(GenericList(std::move(items)));
}

using scalar_ops::wrapping_add;

Bounds2i ordered(Point2i a, Point2i b) {
    return Bounds2i(Point2i(std::min(a.x, b.x), std::min(a.y, b.y)), Point2i(std::max(a.x, b.x), std::max(a.y, b.y)));
}

// One of the pair of CompositionMinMaxColors, through a nested graph whose result the
// Cache serves to the other of the pair.
Task<Result<Type>> min_or_max(ImageRecipeRef recipe, const Context& context, const Handle& handle, std::size_t index) {
    const Graph graph = Graph::composition_min_max_colors(Graph::composition_constant(std::move(recipe)));
    DL_CO_TRY_ASSIGN(Type result, co_await graph.execute(context, handle));
    if (result.index() != TypeIndex::ProfiledColorList)
        co_return Error::InvalidInput("expected type ProfiledColorList");
    DL_CO_TRY_ASSIGN(const GenericList list, result.as_profiled_color_list());
    DL_CO_TRY_ASSIGN(const auto colours, list.as_profiled_color_list());
    const std::vector<std::shared_ptr<const ProfiledColor>> items = colours.to_vec();
    if (index >= items.size()) co_return Error::IndexOutOfBounds();
    co_return Type::make_profiled_color(items[index]);
}

}  // namespace

DL_NODE_RUN(CompositionOpaqueBounds) {
    DL_CO_TRY_ASSIGN(LinearComposition linear, linear_composition(context, in.composition));
    std::optional<Bounds2i> box;
    DL_CO_TRY(co_await scan_mask(
            context, std::move(linear.recipe), PixelMaskRule::AlphaAboveThreshold, in.alpha_threshold,
            [&](const PixelMaskView& mask) { box = computations::mask_bounds(mask); },
            [&](const CPUPixelsView& pixels) { box = computations::opaque_bounds(pixels, in.alpha_threshold); }));
    if (!box) co_return Error::InvalidInput("composition has no pixels above the alpha threshold");
    // The maximum is exclusive; the origin is added in floats.
    const float ox = static_cast<float>(linear.origin.x);
    const float oy = static_cast<float>(linear.origin.y);
    const Point2f a(ox + static_cast<float>(box->min.x), oy + static_cast<float>(box->min.y));
    const Point2f b(ox + static_cast<float>(static_cast<std::int64_t>(box->max.x) + 1),
                    oy + static_cast<float>(static_cast<std::int64_t>(box->max.y) + 1));
    co_return Type::make_bounds2f(Bounds2fWrapped{Bounds2f(Point2f(std::min(a.x, b.x), std::min(a.y, b.y)),
                                                           Point2f(std::max(a.x, b.x), std::max(a.y, b.y)))});
}

DL_NODE_RUN(CompositionConnectedComponentBoxes) {
    DL_CO_TRY_ASSIGN(LinearComposition linear, linear_composition(context, in.composition));
    std::vector<Bounds2i> found;
    DL_CO_TRY(co_await scan_mask(
            context, std::move(linear.recipe), PixelMaskRule::RedAboveHalf, 0.0f,
            [&](const PixelMaskView& hits) { found = computations::connected_component_boxes(hits); },
            [&](const CPUPixelsView& pixels) { found = computations::connected_component_boxes(pixels); }));
    std::vector<Type> boxes;
    boxes.reserve(found.size());
    for (const Bounds2i& box : found) {
        const Point2i a(wrapping_add(box.min.x, linear.origin.x), wrapping_add(box.min.y, linear.origin.y));
        const Point2i b(wrapping_add(box.max.x, linear.origin.x), wrapping_add(box.max.y, linear.origin.y));
        boxes.push_back(Type::make_bounds2i(Bounds2iWrapped{ordered(a, b)}));
    }
    co_return Type::make_bounds2i_list(GenericList(std::move(boxes)));
}

DL_NODE_RUN(CompositionMinMaxColors) {
    DL_CO_TRY_ASSIGN(ImageRecipeRef oklab, oklab_composition(context, in.composition));
    std::optional<Result<std::array<ProfiledColor, 2>>> pair;
    DL_CO_TRY(co_await scan_pixels(context, std::move(oklab),
                                   [&](const CPUPixelsView& pixels) { pair = computations::min_max(pixels); }));
    DL_CO_TRY_ASSIGN(const auto colours, std::move(*pair));
    co_return colour_list({colours[0], colours[1]});
}

DL_NODE_RUN(CompositionMinColor) { return min_or_max(std::move(in.composition), context, handle, 0); }
DL_NODE_RUN(CompositionMaxColor) { return min_or_max(std::move(in.composition), context, handle, 1); }

// The size is checked before anything is rendered.
DL_NODE_RUN(CompositionPalette) {
    if (in.size <= 0) co_return Error::InvalidInput("palette size must be greater than zero");
    DL_CO_TRY_ASSIGN(ImageRecipeRef oklab, oklab_composition(context, in.composition));
    std::vector<ProfiledColor> palette;
    DL_CO_TRY(co_await scan_pixels(context, std::move(oklab), [&](const CPUPixelsView& pixels) {
        palette = computations::make_palette(pixels, in.size, context.thread_pool().get());
    }));
    co_return colour_list(palette);
}

DL_NODE_RUN(CompositionToOkLabHist) {
    DL_CO_TRY_ASSIGN(ImageRecipeRef oklab, oklab_composition(context, in.composition));
    std::optional<OkLabHist> histogram;
    DL_CO_TRY(co_await scan_pixels(context, std::move(oklab), [&](const CPUPixelsView& pixels) {
        histogram = computations::make_ok_lab_histogram(pixels);
    }));
    co_return Type::make_ok_lab_hist(std::make_shared<const OkLabHist>(std::move(*histogram)));
}

}  // namespace dl
