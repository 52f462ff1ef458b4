// Geometry and orientation nodes: a crop, a placement under a transform and five fixed
// orientation changes. None converts colours.
#include <memory>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"

namespace dl {

Task<Result<Type>> run_node(const node::CompositionCrop&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, nodes::read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(Bounds2fWrapped rect, nodes::read_port(inputs, 1, &Type::as_bounds2f));
  inputs.clear();
  DL_CO_TRY_ASSIGN(std::shared_ptr<const ImagePainter> mask, nodes::crop_mask_maker(context)(rect.bounds));
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe->cropped(rect.bounds, std::move(mask)));
  co_return nodes::composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionTransform&, u128 persistent_id, std::vector<Type> inputs,
                            const Context&, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, nodes::read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(Transform2 transform, nodes::read_port(inputs, 1, &Type::as_transform2));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe->transform(transform));
  co_return nodes::composition_result(result, persistent_id);
}

#define DL_ORIENTATION_NODE(Kind, Code)                                                                     \
  Task<Result<Type>> run_node(const node::Kind&, u128 persistent_id, std::vector<Type> inputs,              \
                              const Context&, const Handle&) {                                             \
    DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, nodes::read_port(inputs, 0, &Type::as_composition));            \
    inputs.clear();                                                                                         \
    co_return nodes::composition_result(recipe->modify_orientation(Code), persistent_id);                  \
  }

DL_ORIENTATION_NODE(CompositionFlipHorizontal, 0)
DL_ORIENTATION_NODE(CompositionRotate180, 1)
DL_ORIENTATION_NODE(CompositionFlipVertical, 2)
DL_ORIENTATION_NODE(CompositionRotate90Clockwise, 4)
DL_ORIENTATION_NODE(CompositionRotate90CounterClockwise, 6)

#undef DL_ORIENTATION_NODE

}  // namespace dl
