// Composition sources without pixels of their own to decode: the two constants, the
// painter wrapper and the built-in test picture, fetched through a nested graph.
#include <memory>
#include <vector>

#include "graph/generated/graph/nodes/composition.h"
#include "graph/generated/graph/nodes/image.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"
#include "graph/test_picture.h"

namespace dl {

DL_NODE_RUN(CompositionConstant) { co_return node.value; }

DL_NODE_RUN(ImageConstant) { co_return Type::make_image(node.value); }

DL_NODE_RUN(CompositionPainter) { co_return ImageRecipe::painter(std::move(in.painter)); }

// The sub-graph's nodes hash by kind and address only, so while the Cache holds its
// composition the nested execution fetches nothing.
DL_NODE_RUN(CompositionTalvoWomenWithParasol) {
    const Graph graph = Graph::composition_from_image(
            Graph::image_from_bytes(Graph::bytes_from_u_r_l(Graph::string_constant(test_picture_address()))));
    DL_CO_TRY_ASSIGN(Type value, co_await graph.execute(context, handle));
    co_return value.as_composition();
}

}  // namespace dl
