// Runs of the bytes node kinds.
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"

namespace dl {

// The held buffer is shared, not copied.
Task<Result<Type>> run_node(const node::BytesConstant& node, u128, std::vector<Type>, const Context&,
                            const Handle&) {
    co_return Type::make_bytes(node.value);
}

}  // namespace dl
