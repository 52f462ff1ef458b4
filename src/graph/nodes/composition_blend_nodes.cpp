// Blend nodes: the foreground placed by its transform over the background under one
// blend mode. The converting kinds bring the background into RGB first (linear, or
// encoded for the non-linear alpha blend) and the foreground into whatever the converted
// background reports; the stencil converts nothing.
#include <memory>
#include <vector>

#include "graph/generated/graph/nodes/composition.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

template <class Inputs>
Result<ImageRecipeRef> converting_blend(const Inputs& in, const Context& context, PixelEncoding encoding,
                                        BlendMode mode) {
    DL_TRY_ASSIGN(ImageRecipeRef background, in.background->convert_to_rgb(context, encoding));
    DL_TRY_ASSIGN(ColorRepresentation representation, background->color_representation());
    DL_TRY_ASSIGN(ImageRecipeRef foreground, in.foreground->convert_to_color_representation(context, representation));
    return foreground->blend(std::move(background), in.foreground_transform, mode);
}

}  // namespace

#define DL_CONVERTING_BLEND(Kind, Encoding, Mode) \
    DL_NODE_RUN(Kind) { co_return converting_blend(in, context, PixelEncoding::Encoding, BlendMode::Mode); }

DL_CONVERTING_BLEND(CompositionBlendAdd, Linear, Add)
DL_CONVERTING_BLEND(CompositionBlendSubtract, Linear, Subtract)
DL_CONVERTING_BLEND(CompositionBlendMax, Linear, Max)
DL_CONVERTING_BLEND(CompositionBlendMin, Linear, Min)
DL_CONVERTING_BLEND(CompositionBlendMultiply, Linear, Multiply)
DL_CONVERTING_BLEND(CompositionBlendAlpha, Linear, Alpha)
DL_CONVERTING_BLEND(CompositionNonlinearRGBBlendAlpha, Encoded, Alpha)
#undef DL_CONVERTING_BLEND

DL_NODE_RUN(CompositionBlendStencil) {
    co_return in.foreground->blend(std::move(in.background), in.foreground_transform, BlendMode::Stencil);
}

}  // namespace dl
