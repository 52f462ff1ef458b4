// The conditional, the graph input and the null value.

#include <memory>
#include <string>
#include <vector>

#include "graph/generated/graph/nodes/any_graph.h"
#include "graph/generated/graph/nodes/null.h"
#include "graph/generated/graph/nodes/object.h"
#include "graph/nodes/node_support.h"

namespace dl {

using nodes::ready;

// If: only the condition was evaluated beforehand. The chosen branch runs as a nested
// execution with this very Context and Handle (same bindings, same cache); the task
// suspends while it runs. The branch not chosen is never started.
DL_NODE_RUN(If) {
    const Graph branch = in.condition ? node.then : node.otherwise;
    co_return co_await branch.execute(context, handle);
}

// Input: the value the running Context binds to this node's persistent id, when it has
// the declared type.
DL_NODE_RUN(Input) {
    Result<std::shared_ptr<Type>> bound = context.input_map().get<Type>(persistent_id);
    if (!bound.ok()) return ready(std::move(bound).error());
    if (!*bound) {
        return ready(
                Error::InvalidInput("No input value was provided for graph " + u128_to_string(persistent_id) + "."));
    }
    const TypeDefinition bound_type = (*bound)->type_definition();
    if (bound_type.type_id != node.output_type.type_id) {
        return ready(Error::InvalidInput("Input graph " + u128_to_string(persistent_id) + " expected " +
                                         node.output_type.display_name + ", but received " + bound_type.display_name +
                                         "."));
    }
    return ready((*bound)->clone());
}

DL_NODE_RUN(NullValue) { return ready(Type::make_null()); }

}  // namespace dl
