// Composition sources without pixels of their own to decode: the two constants, the
// painter wrapper and the built-in test picture, fetched through a nested graph.
#include <memory>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"
#include "graph/test_picture.h"

namespace dl {

Task<Result<Type>> run_node(const node::CompositionConstant& node, u128 persistent_id, std::vector<Type>,
                            const Context&, const Handle&) {
  co_return nodes::composition_result(node.value, persistent_id);
}

Task<Result<Type>> run_node(const node::ImageConstant& node, u128, std::vector<Type>, const Context&,
                            const Handle&) {
  co_return Type::make_image(node.value);
}

Task<Result<Type>> run_node(const node::CompositionPainter&, u128 persistent_id, std::vector<Type> inputs,
                            const Context&, const Handle&) {
  DL_CO_TRY_ASSIGN(std::shared_ptr<const Painter> painter, nodes::read_port(inputs, 0, &Type::as_painter));
  inputs.clear();
  co_return nodes::composition_result(ImageRecipe::painter(std::move(painter)), persistent_id);
}

// The sub-graph's nodes hash by kind and address only, so while the Cache holds its
// composition the nested execution fetches nothing.
Task<Result<Type>> run_node(const node::CompositionTalvoWomenWithParasol&, u128 persistent_id, std::vector<Type>,
                            const Context& context, const Handle& handle) {
  const Graph graph =
      Graph::composition_from_image(Graph::image_from_bytes(Graph::bytes_from_u_r_l(Graph::string_constant(
          test_picture_address()))));
  DL_CO_TRY_ASSIGN(Type value, co_await graph.execute(context, handle));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const ImageRecipe> recipe, value.as_composition());
  co_return nodes::composition_result(recipe, persistent_id);
}

}  // namespace dl
