// Graph::execute: the scheduler. It maps the graph's nodes, serves what the result
// cache holds, runs every other node as a task on the Context's worker pool in
// dependency order, hands each value to its consumers and drops its own copy once the
// last consumer has started, and ends at the first error. Every call advances the
// cache's tick exactly once, also when it fails or is abandoned.
//
// Nodes are identified by their persistent id together with the digest of their hash
// stream, so that two different records that carry one persistent id (possible after
// joining an edited graph with the graph it was made from) stay apart, while equal
// records merge into one node that runs once.
//
// The run's bookkeeping (one record per node, indexed, with its consumers) lives in one
// shared record behind a mutex, held for a few bookkeeping steps at a time. A node task
// that finishes does the scheduler's step for its own report: it stores its value,
// starts every consumer that became ready, and runs the first of them itself, on the
// same worker, instead of handing it back and forth through the caller's thread. The
// caller waits (suspended, or asleep in a blocking wait) until the run has ended: the
// root's value, or the first error.

#include <chrono>
#include <cstdio>
#include <coroutine>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "graph/handle.h"
#include "kit/cache.h"
#include "kit/collections/flat_map.h"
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

using Index = std::uint32_t;

// One node of the run: served from the cache (its value present from the start), or to
// be run.
struct Node {
  Graph graph;                       // released once started
  u128 cache_key = 0;
  std::optional<Type> value;         // present from its report (or from the cache) until
                                     // its last consumer has started
  std::vector<Index> needed;         // the graphs_needed_for_execution, in order
  std::vector<Index> consumers;      // distinct nodes to run that need this value
  std::uint32_t waiting = 0;         // distinct needed inputs whose values have not arrived
  std::uint32_t consumers_left = 0;  // distinct consumers not yet started
  bool from_cache = false;
};

// What a task needs to run one node, taken under the run's lock when it starts.
struct Started {
  Index index = 0;
  Graph graph;
  u128 cache_key = 0;
  std::uint8_t cache_mode = 0;
  std::vector<Type> inputs;
};

// The shared record of one execution.
struct Run {
  Run(const Context& c, const Handle& h) : context(c), handle(h) {}

  const Context context;
  const Handle handle;
  std::mutex mutex;
  // Guarded by `mutex`:
  std::vector<Node> nodes;  // index 0 is the root
  std::size_t running = 0;  // started tasks that have not reported
  bool ended = false;       // the caller has its outcome (or is gone): reports are dropped
  bool finished = false;    // nothing runs and nothing can start, or an error came
  std::optional<Error> error;
  std::coroutine_handle<> waiter;
  Executor* waiter_executor = nullptr;

  // Starts node `i` (its inputs are all there): copies its input values, drops the run's
  // copy of every input whose last consumer this is, and counts it running. Under the lock.
  Started start(Index i) {
    Node& node = nodes[i];
    Started s;
    s.index = i;
    s.graph = std::move(node.graph);
    s.cache_key = node.cache_key;
    s.cache_mode = s.graph.node().cache_mode();
    s.inputs.reserve(node.needed.size());
    for (Index k : node.needed) s.inputs.push_back(*nodes[k].value);
    for (std::size_t p = 0; p < node.needed.size(); ++p) {
      const Index k = node.needed[p];
      bool seen = false;
      for (std::size_t q = 0; q < p && !seen; ++q) seen = node.needed[q] == k;
      if (seen) continue;
      Node& input = nodes[k];
      // Values from the cache stay until the end; a computed value goes once its last
      // consumer has its copy, before that consumer's task can run (the single-consumer
      // rule of streams rests on this order).
      if (!input.from_cache && --input.consumers_left == 0) input.value.reset();
    }
    ++running;
    return s;
  }

  // Ends the run: wakes the caller, if it waits. Under the lock; the caller is resumed
  // by the returned pair after the lock is released.
  std::pair<std::coroutine_handle<>, Executor*> finish() {
    finished = true;
    return {std::exchange(waiter, {}), waiter_executor};
  }
};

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

// Runs started nodes one after another on the current thread: each report readies its
// consumers; the first is run next, right here, the others go to the pool as tasks of
// their own. Ends when a report readies nothing, or the run has ended.
Task<void> run_nodes(std::shared_ptr<Run> run, Started current) {
  for (;;) {
    Result<Type> result = co_await run_node_work(run->context, current.graph, run->handle, current.cache_key,
                                                 current.cache_mode, std::move(current.inputs));
    current.graph = Graph();
    std::vector<Started> ready;
    std::pair<std::coroutine_handle<>, Executor*> wake{};
    {
      std::lock_guard lock(run->mutex);
      --run->running;
      if (run->finished) co_return;  // the run has ended: the report is dropped
      if (!result.ok()) {
        run->error = std::move(result).error();
        wake = run->finish();
      } else {
        Node& node = run->nodes[current.index];
        node.value = std::move(result).value();
        for (Index d : node.consumers) {
          if (--run->nodes[d].waiting == 0) ready.push_back(run->start(d));
        }
        if (run->running == 0) wake = run->finish();
      }
    }
    if (wake.first) resume_on(wake.second, wake.first);
    if (ready.empty()) co_return;
    for (std::size_t i = 1; i < ready.size(); ++i) {
      Result<void> spawned = run->context.spawn(run_nodes(run, std::move(ready[i])));
      if (!spawned.ok()) {
        std::pair<std::coroutine_handle<>, Executor*> w{};
        {
          std::lock_guard lock(run->mutex);
          --run->running;
          if (!run->finished) {
            run->error = std::move(spawned).error();
            w = run->finish();
          }
        }
        if (w.first) resume_on(w.second, w.first);
      }
    }
    current = std::move(ready.front());
  }
}

// Suspends the caller until the run has finished.
struct RunFinished {
  Run* run;
  bool await_ready() {
    std::lock_guard lock(run->mutex);
    return run->finished;
  }
  bool await_suspend(std::coroutine_handle<> h) {
    std::lock_guard lock(run->mutex);
    if (run->finished) return false;
    run->waiter = h;
    run->waiter_executor = current_executor();
    return true;
  }
  void await_resume() const noexcept {}
};

// Ends the run however the execution ends (also when it is abandoned while waiting): no
// report is taken any more, the caller is never woken, and every node record goes,
// released outside the lock. Declared after the tick, so it runs before it.
struct EndRun {
  std::shared_ptr<Run> run;
  ~EndRun() {
    if (!run) return;
    std::vector<Node> nodes;
    {
      std::lock_guard lock(run->mutex);
      run->finished = true;
      run->ended = true;
      run->waiter = {};
      nodes.swap(run->nodes);
    }
  }
};

// Advances the cache tick once when the execution ends, however it ends.
struct TickOnExit {
  const Context& context;
  ~TickOnExit() { (void)context.execution_tick(); }
};

}  // namespace

Task<Result<Type>> Graph::execute(const Context& context, const Handle& handle) const {
  // A Context made before a fork() has no workers in the child: refused at once there.
  DL_CO_TRY(context.check_process());
  auto shared = std::make_shared<Run>(context, handle);
  Run& run = *shared;
  const Context& ctx = run.context;
  const Handle& h = run.handle;
  TickOnExit tick{ctx};
  EndRun end{shared};
  std::vector<Node>& nodes = run.nodes;  // only this coroutine touches it until tasks start

  auto T0 = std::chrono::steady_clock::now();
  // 1. The nodes: every node that must run, cut off below cached values.
  {
    collections::FlatMap<NodeKey, Index, NodeKeyHash> index_of;
    struct Visit {
      Graph graph;
      Index index;
    };
    std::vector<Visit> stack;
    stack.push_back(Visit{*this, 0});
    index_of[key_of(*this)] = 0;
    nodes.emplace_back();
    while (!stack.empty()) {
      Visit visit = std::move(stack.back());
      stack.pop_back();
      const Index i = visit.index;
      DL_CO_TRY_ASSIGN(const u128 cache_key, ComputationHash(visit.graph.computation_hash()).resolve(ctx));
      DL_CO_TRY_ASSIGN(std::optional<Type> cached, ctx.get_cached_run_result<Type>(cache_key));
      if (cached) {
        DL_CO_TRY(h.update_status_state(visit.graph.persistent_id(), 2));
        nodes[i].value = std::move(*cached);
        nodes[i].from_cache = true;
        continue;
      }
      std::vector<Graph> needed = visit.graph.graphs_needed_for_execution();
      std::vector<Index> needed_index;
      needed_index.reserve(needed.size());
      for (Graph& input : needed) {
        auto [found, fresh] = index_of.try_emplace(key_of(input));
        if (fresh) {
          *found = static_cast<Index>(nodes.size());
          nodes.emplace_back();
          stack.push_back(Visit{std::move(input), *found});
        }
        needed_index.push_back(*found);
      }
      nodes[i].graph = std::move(visit.graph);
      nodes[i].cache_key = cache_key;
      nodes[i].needed = std::move(needed_index);
    }
  }

  auto T1 = std::chrono::steady_clock::now();
  // 2. Consumers: who awaits which value (values from the cache are not awaited).
  std::vector<Index> ready;
  for (Index i = 0; i < nodes.size(); ++i) {
    Node& node = nodes[i];
    if (node.from_cache) continue;
    for (std::size_t p = 0; p < node.needed.size(); ++p) {
      const Index k = node.needed[p];
      bool seen = false;
      for (std::size_t q = 0; q < p && !seen; ++q) seen = node.needed[q] == k;
      if (seen || nodes[k].from_cache) continue;
      ++node.waiting;
      nodes[k].consumers.push_back(i);
      ++nodes[k].consumers_left;
    }
    if (node.waiting == 0) ready.push_back(i);
  }

  std::size_t to_run = 0;
  for (const Node& node : nodes) to_run += node.from_cache ? 0 : 1;
  h.reserve(to_run);

  auto T2 = std::chrono::steady_clock::now();
  // 3. Start every node whose inputs are all available. On a worker (a nested
  //    execution), the first runs right here; from outside the pool every node is a task.
  const bool on_worker = ctx.thread_pool() && ctx.thread_pool()->in_worker();
  std::optional<Started> inline_first;
  {
    std::vector<Started> started;
    {
      std::lock_guard lock(run.mutex);
      started.reserve(ready.size());
      for (Index i : ready) started.push_back(run.start(i));
      if (run.running == 0) run.finished = true;  // nothing to run: the root is cached, or
                                                  // nothing can ever become ready
    }
    std::size_t first = 0;
    if (on_worker && !started.empty()) {
      inline_first = std::move(started.front());
      first = 1;
    }
    for (std::size_t s = first; s < started.size(); ++s) {
      Result<void> spawned = ctx.spawn(run_nodes(shared, std::move(started[s])));
      if (!spawned.ok()) co_return std::move(spawned).error();
    }
  }
  if (inline_first) co_await run_nodes(shared, std::move(*inline_first));

  auto T3 = std::chrono::steady_clock::now();
  // 4. Wait until nothing runs and nothing can start, or an error came.
  co_await RunFinished{&run};

  auto T4 = std::chrono::steady_clock::now();
  if (nodes.size() > 1000) { auto us=[](auto a, auto b){return std::chrono::duration<double, std::micro>(b-a).count();};
    std::fprintf(stderr, "plan %.0f consumers %.0f start %.0f wait %.0f us (n=%zu)\n", us(T0,T1), us(T1,T2), us(T2,T3), us(T3,T4), nodes.size()); }
  std::optional<Type> out;
  std::optional<Error> error;
  {
    std::lock_guard lock(run.mutex);
    run.ended = true;
    error = std::move(run.error);
    if (!error && !nodes.empty()) out = std::move(nodes[0].value);
  }
  if (error) co_return std::move(*error);
  if (!out) co_return Error::GraphIncomplete();
  co_return std::move(*out);
}

}  // namespace dl
