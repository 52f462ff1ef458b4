// Graph::execute: the scheduler. It maps the graph's nodes, serves what the result
// cache holds, runs every other node as one task on the Context's worker pool in
// dependency order, hands each value to its consumers and drops its own copy once the
// last consumer has started, and ends at the first error. Every call advances the
// cache's tick exactly once, also when it fails or is abandoned.
//
// Nodes are identified by their persistent id together with the digest of their hash
// stream, so that two different records that carry one persistent id (possible after
// joining an edited graph with the graph it was made from) stay apart, while equal
// records merge into one node that runs once.

#include <coroutine>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "graph/handle.h"
#include "kit/cache.h"
#include "kit/context.h"

namespace dl {

namespace {

struct NodeKey {
  u128 id;
  std::uint64_t digest;
  bool operator==(const NodeKey&) const = default;
};

struct NodeKeyHash {
  std::size_t operator()(const NodeKey& k) const noexcept { return U128Hash{}(k.id) ^ (k.digest * 0x9E3779B97F4A7C15ull); }
};

NodeKey key_of(const Graph& g) { return NodeKey{g.persistent_id(), g.computation_hash().digest64()}; }

bool is_stream(const Type& value) { return std::holds_alternative<GenericStream>(value.payload()); }

// One report of a node task: the node's value or its error.
struct Report {
  NodeKey node;
  Result<Type> value;
};

// The report channel, capacity 1: a node task waits while it is full. When the scheduler
// has ended (its receiving end is gone), reports are dropped at once, also those of
// tasks already waiting, so no node task is ever left suspended.
using ReportChannel = Channel<Report>;

// The work of one node task, up to its report.
Task<Result<Type>> run_node_work(const Context& context, const Graph& graph, const Handle& handle, u128 cache_key,
                                 std::uint8_t cache_mode, std::vector<Type> inputs) {
  const u128 id = graph.persistent_id();
  DL_CO_TRY(handle.update_status_state(id, 1));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (inputs[i].is_null()) co_return Error::NullInputFound(id, graph.node().definition().node_type_id, i);
  }
  Result<Type> result = Error::InternalUnexpected("node run did not complete");
  try {
    result = co_await graph.node().run(id, std::move(inputs), context, handle);
  } catch (const std::exception& e) {
    result = Error::InternalUnexpected(std::string("node run failed: ") + e.what());
  } catch (...) {
    result = Error::InternalUnexpected("node run failed");
  }
  if (!result.ok()) co_return result;
  DL_CO_TRY(handle.update_status_state(id, 2));
  // Stream values are never cached: a cache entry would be a second holder of the
  // stream and keep its consumer from taking it.
  if (cache_mode == 0 && !is_stream(*result)) {
    (void)context.cache().insert(cache_key, std::make_shared<Type>(*result), CacheLifetime::Medium);
  }
  co_return result;
}

Task<void> node_task(Context context, Graph graph, Handle handle, u128 cache_key, std::uint8_t cache_mode,
                     std::vector<Type> inputs, ReportChannel::Sender reports) {
  // (GCC 12 miscompiles co_await inside a braced aggregate initialiser, and aggregate
  // temporaries inside a co_await expression: both are kept apart here.)
  Result<Type> result = co_await run_node_work(context, graph, handle, cache_key, cache_mode, std::move(inputs));
  Report report{key_of(graph), std::move(result)};
  co_await reports.send(report);
}

// Advances the cache tick once when the execution ends, however it ends.
struct TickOnExit {
  const Context& context;
  ~TickOnExit() { (void)context.execution_tick(); }
};

struct NodeEntry {
  Graph graph;
  u128 cache_key = 0;
  std::size_t waiting = 0;            // distinct needed inputs whose values have not arrived
  std::vector<NodeKey> needed;        // keys of graphs_needed_for_execution, in order
};

}  // namespace

Task<Result<Type>> Graph::execute(const Context& context, const Handle& handle) const {
  const Context ctx = context;
  const Handle h = handle;
  const Graph root = *this;
  // A Context made before a fork() has no workers in the child: refused at once there.
  DL_CO_TRY(ctx.check_process());
  TickOnExit tick{ctx};

  // The maps of this execution (released before the tick).
  std::unordered_map<NodeKey, NodeEntry, NodeKeyHash> pending;        // nodes that must run, not yet started
  std::unordered_map<NodeKey, Type, NodeKeyHash> results;             // values to hand to consumers
  std::unordered_map<NodeKey, std::vector<NodeKey>, NodeKeyHash> dependents;
  std::unordered_map<NodeKey, std::size_t, NodeKeyHash> consumers_left;
  // The scheduler's receiving end closes when this execution ends, however it ends.
  auto report_channel = ReportChannel::make(1);
  ReportChannel::Sender& reports = report_channel.first;
  ReportChannel::Receiver& report_receiver = report_channel.second;
  const NodeKey root_key = key_of(root);

  // 1. The dependency map: every node that must run, cut off below cached values.
  {
    std::vector<Graph> stack{root};
    while (!stack.empty()) {
      Graph g = std::move(stack.back());
      stack.pop_back();
      const NodeKey key = key_of(g);
      if (pending.contains(key) || results.contains(key)) continue;
      DL_CO_TRY_ASSIGN(const u128 cache_key, ComputationHash(g.computation_hash()).resolve(ctx));
      DL_CO_TRY_ASSIGN(std::optional<Type> cached, ctx.get_cached_run_result<Type>(cache_key));
      if (cached) {
        DL_CO_TRY(h.update_status_state(g.persistent_id(), 2));
        results.emplace(key, std::move(*cached));
        continue;
      }
      NodeEntry entry;
      std::vector<Graph> needed = g.graphs_needed_for_execution();
      entry.needed.reserve(needed.size());
      for (const Graph& input : needed) entry.needed.push_back(key_of(input));
      entry.graph = std::move(g);
      entry.cache_key = cache_key;
      pending.emplace(key, std::move(entry));
      for (Graph& input : needed) {
        const NodeKey k = key_of(input);
        if (!pending.contains(k) && !results.contains(k)) stack.push_back(std::move(input));
      }
    }
  }

  // 2. The dependents map: who awaits which value (values from the cache are not awaited).
  for (auto& [key, entry] : pending) {
    std::vector<NodeKey> distinct;
    for (const NodeKey& k : entry.needed) {
      if (results.contains(k)) continue;
      bool seen = false;
      for (const NodeKey& d : distinct) seen = seen || d == k;
      if (!seen) distinct.push_back(k);
    }
    entry.waiting = distinct.size();
    for (const NodeKey& k : distinct) {
      dependents[k].push_back(key);
      ++consumers_left[k];
    }
  }

  std::size_t running = 0;
  // Starts a ready node: copies its input values, drops the scheduler's copy of every
  // input whose last consumer this is, then spawns the node's task.
  auto start = [&](const NodeKey& key) -> Result<void> {
    auto found = pending.find(key);
    NodeEntry entry = std::move(found->second);
    pending.erase(found);
    std::vector<Type> inputs;
    inputs.reserve(entry.needed.size());
    for (const NodeKey& k : entry.needed) inputs.push_back(results.at(k));
    std::vector<NodeKey> released;
    for (const NodeKey& k : entry.needed) {
      bool seen = false;
      for (const NodeKey& r : released) seen = seen || r == k;
      if (seen) continue;
      released.push_back(k);
      auto left = consumers_left.find(k);
      if (left != consumers_left.end() && --left->second == 0) {
        consumers_left.erase(left);
        results.erase(k);
      }
    }
    const std::uint8_t cache_mode = entry.graph.node().cache_mode();
    DL_TRY(ctx.spawn(node_task(ctx, std::move(entry.graph), h, entry.cache_key, cache_mode, std::move(inputs), reports)));
    ++running;
    return {};
  };

  // 3. Start every node whose inputs are all available.
  {
    std::vector<NodeKey> ready;
    for (const auto& [key, entry] : pending)
      if (entry.waiting == 0) ready.push_back(key);
    for (const NodeKey& key : ready) DL_CO_TRY(start(key));
  }

  // 4. Collect reports until nothing runs any more.
  while (running > 0) {
    std::optional<Report> received;
    const bool got = co_await report_receiver.recv(received);
    if (!got) co_return Error::InternalUnexpected("node reports ended early");
    Report report = std::move(*received);
    received.reset();
    --running;
    if (!report.value.ok()) co_return std::move(report.value).error();
    results.insert_or_assign(report.node, std::move(report.value).value());
    auto waiting = dependents.find(report.node);
    if (waiting == dependents.end()) continue;
    std::vector<NodeKey> consumers = std::move(waiting->second);
    dependents.erase(waiting);
    for (const NodeKey& d : consumers) {
      auto entry = pending.find(d);
      if (entry != pending.end() && --entry->second.waiting == 0) DL_CO_TRY(start(d));
    }
  }

  // Nothing runs and nothing can start: the root's value, or the graph is incomplete.
  auto value = results.find(root_key);
  if (value == results.end()) co_return Error::GraphIncomplete();
  Type out = std::move(value->second);
  results.erase(value);
  co_return out;
}

}  // namespace dl
