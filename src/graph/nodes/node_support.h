#pragma once
// Helpers of the node runs: the port reading of the generated dispatch, the ready task
// of a run that never waits, the memory check of list-building runs, and the running of
// a body graph with its Input nodes bound.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "graph/handle.h"
#include "kit/async.h"
#include "gpu/context.h"
#include "kit/result.h"

namespace dl::nodes {

// The error of a port the engine did not pass a value for.
Error missing_port(std::size_t index);

// The value of port `index` read with a Type accessor (`&Type::as_float`, ...). The
// engine passes one value per needed graph; a shorter list is a broken invariant.
template <class T>
Result<T> read_port(const std::vector<Type>& inputs, std::size_t index, Result<T> (Type::*accessor)() const) {
    if (index >= inputs.size()) return missing_port(index);
    return (inputs[index].*accessor)();
}

// The value of port `index` moved out of `inputs` (a port of any type).
Result<Type> take_port(std::vector<Type>& inputs, std::size_t index);

// A task that is complete from the start: the run of a kind that computes at once.
Task<Result<Type>> ready(Result<Type> result);

// The composition `run` gives, its recipe tagged with the node's persistent id (the
// content hash is unchanged).
Task<Result<Type>> tagged_composition(Task<Result<std::shared_ptr<const ImageRecipe>>> run, u128 persistent_id);

// Checks that a list of `count` items, built in one plain vector and then turned into a
// persistent list, fits into the memory the process may still use. Fails with
// UserInputError "{what} asks for {count} items, more than memory allows" otherwise.
Result<void> check_item_budget(std::uint64_t count, std::string_view what);

// Allocates room for `count` items after check_item_budget; a failed allocation gives
// the same error instead of an exception.
Result<void> reserve_items(std::vector<Type>& items, std::uint64_t count, std::string_view what);

// Appends `item`, checking the budget whenever the vector has to grow.
Result<void> push_item(std::vector<Type>& items, Type item, std::string_view what);

// Executes `body` under a Context whose InputMap holds exactly `bindings` (ids of Input
// nodes to values), with the given Handle. Later entries win over earlier ones for the
// same id.
Task<Result<Type>> run_body(const Graph& body, const Context& context, const Handle& handle,
                            std::vector<std::pair<u128, Type>> bindings);

// The sole-ownership step of every stream consumer: the boxed stream of `value`, owned
// alone, or "expected a stream type, found {}" / StreamHadMultipleDependencies.
Result<TypeStream> take_stream(Type value);

}  // namespace dl::nodes
