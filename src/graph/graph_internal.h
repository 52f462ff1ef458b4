#pragma once
// The node record behind a Graph: one allocation holding the hash, the id and the node.
// Only graph.cpp makes and reads records; Graph's accessors hand their parts out.

#include <atomic>
#include <cstddef>
#include <utility>

#include "graph/computation_hash.h"
#include "graph/generated/graph/graph_node.h"
#include "graph/graph.h"
#include "kit/ints.h"

namespace dl {

struct GraphInternal {
    GraphInternal(ComputationHash h, u128 id, GraphNode n)
        : computation_hash(std::move(h)), persistent_id(id), node(std::move(n)) {}

    ComputationHash computation_hash;
    u128 persistent_id;
    GraphNode node;
    mutable std::atomic<std::size_t> references{1};
};

}  // namespace dl
