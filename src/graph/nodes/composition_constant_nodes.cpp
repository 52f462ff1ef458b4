// The composition constant: a held recipe, shared.
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"

namespace dl {

Task<Result<Type>> run_node(const node::CompositionConstant& node, u128, std::vector<Type>, const Context&,
                            const Handle&) {
    co_return Type::make_composition(node.value);
}

}  // namespace dl
