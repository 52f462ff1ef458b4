// Blend nodes: the foreground placed by its transform over the background under one
// blend mode. The converting kinds bring the background into RGB first (linear, or
// encoded for the non-linear alpha blend) and the foreground into whatever the converted
// background reports; the stencil converts nothing.
#include <memory>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

struct BlendInputs {
  ImageRecipeRef foreground;
  ImageRecipeRef background;
  Transform2 transform;
};

Result<BlendInputs> read_blend_inputs(std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(ImageRecipeRef foreground, nodes::read_port(inputs, 0, &Type::as_composition));
  DL_TRY_ASSIGN(ImageRecipeRef background, nodes::read_port(inputs, 1, &Type::as_composition));
  DL_TRY_ASSIGN(Transform2 transform, nodes::read_port(inputs, 2, &Type::as_transform2));
  inputs.clear();
  return BlendInputs{std::move(foreground), std::move(background), transform};
}

Result<Type> converting_blend(std::vector<Type>& inputs, const Context& context, u128 persistent_id,
                              PixelEncoding encoding, BlendMode mode) {
  DL_TRY_ASSIGN(BlendInputs in, read_blend_inputs(inputs));
  DL_TRY_ASSIGN(ImageRecipeRef background, in.background->convert_to_rgb(context, encoding));
  DL_TRY_ASSIGN(ColorRepresentation representation, background->color_representation());
  DL_TRY_ASSIGN(ImageRecipeRef foreground, in.foreground->convert_to_color_representation(context, representation));
  return nodes::composition_result(foreground->blend(std::move(background), in.transform, mode), persistent_id);
}

}  // namespace

#define DL_CONVERTING_BLEND(Kind, Encoding, Mode)                                                           \
  Task<Result<Type>> run_node(const node::Kind&, u128 persistent_id, std::vector<Type> inputs,              \
                              const Context& context, const Handle&) {                                     \
    co_return converting_blend(inputs, context, persistent_id, PixelEncoding::Encoding, BlendMode::Mode); \
  }

DL_CONVERTING_BLEND(CompositionBlendAdd, Linear, Add)
DL_CONVERTING_BLEND(CompositionBlendSubtract, Linear, Subtract)
DL_CONVERTING_BLEND(CompositionBlendMax, Linear, Max)
DL_CONVERTING_BLEND(CompositionBlendMin, Linear, Min)
DL_CONVERTING_BLEND(CompositionBlendMultiply, Linear, Multiply)
DL_CONVERTING_BLEND(CompositionBlendAlpha, Linear, Alpha)
DL_CONVERTING_BLEND(CompositionNonlinearRGBBlendAlpha, Encoded, Alpha)

#undef DL_CONVERTING_BLEND

Task<Result<Type>> run_node(const node::CompositionBlendStencil&, u128 persistent_id, std::vector<Type> inputs,
                            const Context&, const Handle&) {
  DL_CO_TRY_ASSIGN(BlendInputs in, read_blend_inputs(inputs));
  co_return nodes::composition_result(in.foreground->blend(std::move(in.background), in.transform, BlendMode::Stencil),
                                      persistent_id);
}

}  // namespace dl
