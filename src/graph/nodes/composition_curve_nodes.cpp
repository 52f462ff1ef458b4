// Threshold, curve, palette and matrix nodes: every pixel mapped through a rule the graph
// gives as data.
#include <array>
#include <cmath>
#include <string>
#include <memory>
#include <vector>

#include "graph/generated/graph/nodes/composition.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"
#include "image/color_builders.h"
#include "image/effects/color_tone.h"
#include "image/filter_builders.h"

namespace dl {

DL_NODE_RUN(CompositionColorThreshold) {
    DL_CO_TRY(recipe::check_finite("color_threshold threshold", {in.threshold}));
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted, in.composition->convert_to_rgb(context, PixelEncoding::Linear));
    co_return recipe::color_threshold(std::move(converted), in.threshold);
}

DL_NODE_RUN(CompositionLightnessThreshold) {
    co_return recipe::lightness_threshold(std::move(in.composition), context, in.threshold);
}

DL_NODE_RUN(CompositionLCurve) { co_return recipe::lightness_curve(std::move(in.composition), context, *in.l_curve); }

DL_NODE_RUN(CompositionRGBCurve) {
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted, in.composition->convert_to_rgb(context, PixelEncoding::Linear));
    co_return recipe::rgb_curve(std::move(converted), {*in.r_curve, *in.g_curve, *in.b_curve, CurveType::identity()});
}

DL_NODE_RUN(CompositionDuotone) {
    co_return recipe::duotone(std::move(in.composition), context, *in.color_1, *in.color_2, in.threshold);
}

// More than 64 colours pass here; the rendering refuses them.
DL_NODE_RUN(CompositionPaletteReduction) {
    DL_CO_TRY_ASSIGN(const auto typed, in.palette.as_profiled_color_list());
    std::vector<ProfiledColor> colours;
    for (const std::shared_ptr<const ProfiledColor>& c : typed.to_vec()) colours.push_back(*c);
    co_return recipe::palette_reduction(std::move(in.composition), context, colours);
}

// Port entry_r_c is the weight of input channel r in output channel c, so the matrix of
// rows by output channel is the transpose of the port grid.
DL_NODE_RUN(CompositionLinearTransform) {
    const float entries[4][4] = {{in.entry_0_0, in.entry_0_1, in.entry_0_2, in.entry_0_3},
                                 {in.entry_1_0, in.entry_1_1, in.entry_1_2, in.entry_1_3},
                                 {in.entry_2_0, in.entry_2_1, in.entry_2_2, in.entry_2_3},
                                 {in.entry_3_0, in.entry_3_1, in.entry_3_2, in.entry_3_3}};
    SquareMatrix<4> m;
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) {
            if (!std::isfinite(entries[r][c])) {
                co_return Error::InvalidInput("linear_transform entry_" + std::to_string(r) + "_" + std::to_string(c) +
                                              " must be finite, got " + recipe::shortest_decimal(entries[r][c]));
            }
            m(c, r) = entries[r][c];
        }
    }
    DL_CO_TRY_ASSIGN(ImageRecipeRef converted, in.composition->convert_to_rgb(context, PixelEncoding::Linear));
    co_return recipe::linear_transform(std::move(converted), m);
}

}  // namespace dl
