#pragma once
// Helpers of the node-kind tests: running one kind on given input values, reading
// results bit for bit, and building graphs for values that have no builder.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graph/generated/graph/graph_node.h"
#include "graph_test_support.h"

namespace dl::testing {

inline const Context& nodes_context() { return context_with_workers(2); }

// The run of one node record on `inputs`, as the engine calls it from a node task.
inline Result<Type> run_kind(const GraphNode& node, std::vector<Type> inputs) {
    return block_on(node.run(random_persistent_id(), std::move(inputs), nodes_context(), Handle()));
}

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

// The display text of a failed result, or "ok".
inline std::string error_text(const Result<Type>& r) { return r.ok() ? std::string("ok") : r.error().to_string(); }

// A node run on given inputs and the text of the error it must give ("ok": none).
struct ErrorCase {
    const char* what;
    GraphNode node;
    std::vector<Type> inputs;
    std::string expected;
};

inline void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const ErrorCase& c : cases) EXPECT_EQ(error_text(run_kind(c.node, c.inputs)), c.expected) << c.what;
}

// A one-node graph of a kind that has no builder.
template <class Kind>
Graph graph_of(Kind kind) {
    return Graph::make(GraphNode(std::move(kind)), random_persistent_id());
}

inline GenericList float_items(std::vector<float> values) {
    std::vector<Type> items;
    for (float v : values) items.push_back(Type::make_float(v));
    return GenericList(std::move(items));
}

inline GenericList int_items(std::vector<std::int32_t> values) {
    std::vector<Type> items;
    for (std::int32_t v : values) items.push_back(Type::make_int(v));
    return GenericList(std::move(items));
}

inline Graph float_list(std::vector<float> values) {
    return graph_of(node::FloatListConstant{float_items(std::move(values))});
}
inline Graph int_list(std::vector<std::int32_t> values) {
    return graph_of(node::IntListConstant{int_items(std::move(values))});
}

// The floats of a FloatList result.
inline std::vector<float> floats_of(const Type& value) {
    std::vector<float> out;
    auto list = value.as_float_list();
    EXPECT_TRUE(list.ok());
    if (!list.ok()) return out;
    for (const Type& item : list->iter()) out.push_back(*item.as_float());
    return out;
}

}  // namespace dl::testing
