#pragma once
// Graph: a shared, immutable node record (its computation hash, its persistent id and
// its GraphNode). Nodes hold their inputs as Graphs, so a graph is a DAG in which any
// node is itself a complete graph. Records never change after they are made; the last
// reference releases a record and, without recursion, every input only it held.
//
// The node itself is declared in graph/generated/graph/graph_node.h, which a file
// includes when it reads `node()`; the records of one category of kinds in
// graph/generated/graph/nodes/<category>.h.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/bytes.h"
#include "graph/computation_hash.h"
#include "graph/definition.h"
#include "graph/payloads.h"
#include "graph/type.h"
#include "kit/async.h"
#include "kit/ints.h"
#include "kit/result.h"

namespace dl {

class Context;
class GraphNode;
class Handle;
struct GraphInternal;

// 128 fresh random bits from the calling thread's generator (fed by the operating
// system's cryptographic random source).
u128 random_persistent_id();

class Graph {
public:
    Graph() noexcept = default;  // an empty handle; only moved-from graphs are empty
    Graph(const Graph& other) noexcept;
    Graph(Graph&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Graph& operator=(const Graph& other) noexcept;
    Graph& operator=(Graph&& other) noexcept;
    ~Graph();

    // The construction rule of every builder and edit: the node's hash for this id, then
    // one new record holding hash, id and node.
    static Graph make(GraphNode node, u128 persistent_id);

    explicit operator bool() const noexcept { return p_ != nullptr; }
    const GraphInternal* get() const noexcept { return p_; }
    // Whether both are the very same record.
    bool same_record(const Graph& other) const noexcept { return p_ == other.p_; }

    u128 persistent_id() const noexcept;
    const ComputationHash& computation_hash() const noexcept;
    const GraphNode& node() const noexcept;  // graph/generated/graph/graph_node.h

    std::vector<Graph> input_graphs() const;
    std::vector<Graph> graphs_needed_for_execution() const;

    // The value type the node produces. Resolves generic nodes through their inputs,
    // iteratively and once per record.
    Result<TypeDefinition> output_type_definition() const;

    // The node with that identity inside this graph (breadth first, port order), if any.
    std::optional<Graph> find(u128 persistent_id) const;

    // The graph with the node `persistent_id` replaced by `replacement`; the nodes above
    // it are rebuilt (keeping their ids), everything else is shared.
    Graph replacing(u128 persistent_id, const Graph& replacement) const;

    // The graph with every occurrence of node `persistent_id` replaced by a fresh
    // null-value node; every other node reachable from the root is rebuilt with its id.
    Result<Graph> removing(u128 persistent_id) const;

    // Evaluates the root node (graph/execute.cpp).
    Task<Result<Type>> execute(const Context& context, const Handle& handle) const;

    // The builders, one per buildable node kind.
#include "graph/generated/graph/builders.inc"

private:
    explicit Graph(GraphInternal* p) noexcept : p_(p) {}
    static void release(GraphInternal* p) noexcept;
    GraphInternal* p_ = nullptr;
};

// Yields every node of a graph once, inputs before their consumers, the root last.
class TopologicalGraphIter {
public:
    explicit TopologicalGraphIter(const Graph& root);
    std::optional<Graph> next();

private:
    std::vector<std::pair<Graph, bool>> stack_;
    // The records already expanded. Records rather than ids: two different records that
    // carry one persistent id (an edited graph joined with its original) stay apart.
    std::unordered_set<const GraphInternal*> expanded_;
};

}  // namespace dl
