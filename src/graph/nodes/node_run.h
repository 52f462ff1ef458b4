#pragma once
// DL_NODE_RUN(K): the run of node kind K, which the kind's category header declares and a
// file under graph/nodes/ defines. `node` is the kind's record, `persistent_id` the node's
// id, `in` its typed inputs, `context` and `handle` those of the execution (kept alive
// while it runs).

#include "kit/async.h"
#include "kit/ints.h"
#include "kit/result.h"

#define DL_NODE_RUN(K)                                                                                                \
    Task<Result<node::K::Output>> run_node([[maybe_unused]] const node::K& node, [[maybe_unused]] u128 persistent_id, \
                                           [[maybe_unused]] node::K::Inputs in,                                       \
                                           [[maybe_unused]] const Context& context,                                   \
                                           [[maybe_unused]] const Handle& handle)
