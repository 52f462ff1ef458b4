// Minimal runs of a few scalar and generic node kinds, enough to execute small graphs
// (constants, float addition, If, Input and the null value). The scalar node kinds'
// complete implementations replace these.

#include <string>

#include "graph/generated/graph/node_runs.h"
#include "graph/handle.h"
#include "kit/context.h"

namespace dl {

// The node type in the first parameter selects the overload. The node comes by reference into a
// coroutine, so it must stay alive until the body has read it.
Task<Result<Type>> run_node(const node::FloatConstant& node, u128, std::vector<Type>, const Context&, const Handle&) {
  co_return Type::make_float(node.value);
}

Task<Result<Type>> run_node(const node::IntConstant& node, u128, std::vector<Type>, const Context&, const Handle&) {
  co_return Type::make_int(node.value);
}

Task<Result<Type>> run_node(const node::BoolConstant& node, u128, std::vector<Type>, const Context&, const Handle&) {
  co_return Type::make_bool(node.value);
}

Task<Result<Type>> run_node(const node::StringConstant& node, u128, std::vector<Type>, const Context&,
                            const Handle&) {
  co_return Type::make_string(node.value);
}

Task<Result<Type>> run_node(const node::FloatAdd&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  // Inputs are positional, so the count is checked before indexing; values past the second are
  // ignored.
  if (inputs.size() < 2) co_return Error::InternalUnexpected("FloatAdd needs two input values");
  // A failed conversion ends the run with its own error; when both inputs are of the wrong type,
  // the first one's error is reported.
  DL_CO_TRY_ASSIGN(const float a, inputs[0].as_float());
  DL_CO_TRY_ASSIGN(const float b, inputs[1].as_float());
  co_return Type::make_float(a + b);
}

Task<Result<Type>> run_node(const node::NullValue&, u128, std::vector<Type>, const Context&, const Handle&) {
  co_return Type::make_null();
}

Task<Result<Type>> run_node(const node::Input& node, u128 persistent_id, std::vector<Type>, const Context& context,
                            const Handle&) {
  DL_CO_TRY_ASSIGN(std::shared_ptr<Type> bound, context.input_map().get<Type>(persistent_id));
  // A failed lookup has already returned its error above; a null pointer here means that nothing
  // is bound to the id.
  if (!bound) {
    co_return Error::InvalidInput("No input value was provided for graph " + u128_to_string(persistent_id) + ".");
  }
  const TypeDefinition bound_type = bound->type_definition();
  // Only the type ids decide; the display names serve the message.
  if (bound_type.type_id != node.output_type.type_id) {
    co_return Error::InvalidInput("Input graph " + u128_to_string(persistent_id) + " expected " +
                                  node.output_type.display_name + ", but received " + bound_type.display_name + ".");
  }
  // Returns a copy, because the bound value is shared with the input map and other Input nodes may
  // read it.
  co_return *bound;
}

Task<Result<Type>> run_node(const node::If& node, u128, std::vector<Type> inputs, const Context& context,
                            const Handle& handle) {
  if (inputs.empty()) co_return Error::InternalUnexpected("If needs its condition value");
  DL_CO_TRY_ASSIGN(const bool condition, inputs[0].as_bool());
  // Releases the input values now, so that they are not held while the branch runs.
  inputs.clear();
  // Only the chosen graph is copied into this task, which keeps it for the whole nested execution.
  const Graph branch = condition ? node.then : node.otherwise;
  co_return co_await branch.execute(context, handle);
}

}  // namespace dl
