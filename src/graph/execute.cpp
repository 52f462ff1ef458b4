// Graph::execute: the scheduler. It maps the graph's nodes, serves what the result
// cache holds, runs every other node on the Context's worker pool in dependency order,
// hands each value to its consumers and drops its own copy once the last consumer has
// started, and ends at the first error. Every call advances the cache's tick exactly
// once, also when it fails or is abandoned.
//
// Nodes are identified by their persistent id together with the digest of their hash
// stream, so that two different records that carry one persistent id (possible after
// joining an edited graph with the graph it was made from) stay apart, while equal
// records merge into one node that runs once.
//
// The run's bookkeeping (one record per node, indexed, with its consumers, and a queue
// of nodes whose inputs are all there) lives in one shared record behind a mutex, held
// for a few bookkeeping steps at a time. Nodes are run by runners: tasks on the pool
// that each run one node after another. A runner that finishes a node stores its value
// and runs a consumer that became ready next, on the same worker, or else the next
// queued node. Most nodes take far less time than handing work to another worker, so a
// run starts with one runner and adds helpers (up to one per worker) only while there is
// queued work and the work proves worth sharing: a node that took long, or one that
// waits (for the GPU, a file, a nested execution). Helpers leave again once nodes run
// quickly. The caller waits (suspended, or asleep in a blocking wait) until the run has
// ended: the root's value, or the first error.
//
// The values between nodes count in the Context's memory budget (their images' textures,
// their bytes) from their report until their last consumer has reported, so that nodes
// that bring new pictures in (decodes) wait while the run already holds its fill: a batch
// of many pictures keeps a few in flight, not all of them.

#include <new>
#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "graph/generated/graph/graph_node.h"
#include "graph/graph.h"
#include "graph/handle.h"
#include "image/files/image_file.h"
#include "image/image_recipe.h"
#include "kit/cache.h"
#include "kit/collections/flat_map.h"
#include "gpu/context.h"

namespace dl {

namespace {

struct NodeKey {
    u128 id;
    std::uint64_t digest;
    bool operator==(const NodeKey&) const = default;
};

struct NodeKeyHash {
    std::size_t operator()(const NodeKey& k) const noexcept {
        return U128Hash{}(k.id) ^ (k.digest * 0x9E3779B97F4A7C15ull);
    }
};

NodeKey key_of(const Graph& g) { return NodeKey{g.persistent_id(), g.computation_hash().digest64()}; }

bool is_stream(const Type& value) { return std::holds_alternative<GenericStream>(value.payload()); }

// The memory a result holds that the cache's byte budget accounts: a byte string's
// bytes, an image's texture, the textures under a composition (a figure each recipe
// keeps). Costs the same for any depth of recipe.
std::uint64_t held_bytes(const Type& value) {
    const auto& payload = value.payload();
    if (const auto* bytes = std::get_if<Bytes>(&payload)) return bytes->size();
    if (const auto* recipe = std::get_if<std::shared_ptr<const ImageRecipe>>(&payload)) {
        return *recipe ? (*recipe)->held_texture_bytes() : 0;
    }
    if (const auto* image = std::get_if<std::shared_ptr<const ImageWrapped>>(&payload)) {
        const auto texture = *image ? (*image)->image().texture() : nullptr;
        return texture ? detail::texture_bytes(texture->key()) : 0;
    }
    return 0;
}

using Index = std::uint32_t;

// Calls `f` once for each distinct index of `inputs` (a node may take one value at two
// ports), in order of first appearance.
template <class F>
void for_each_distinct(std::span<const Index> inputs, F&& f) {
    for (std::size_t p = 0; p < inputs.size(); ++p) {
        bool seen = false;
        for (std::size_t q = 0; q < p && !seen; ++q) seen = inputs[q] == inputs[p];
        if (!seen) f(inputs[p]);
    }
}

// One node of the run: served from the cache (its value present from the start), or to
// be run.
struct Node {
    Graph graph;  // released once started
    u128 cache_key = 0;
    std::optional<Type> value;  // present from its report (or from the cache) until
                                // its last consumer has started
    // The graphs_needed_for_execution, in order, and the distinct nodes to run that need
    // this value: ranges of the run's `needed` and `consumers`.
    std::uint32_t needed_begin = 0;
    std::uint32_t needed_count = 0;
    std::uint32_t consumers_begin = 0;
    std::uint32_t consumers_count = 0;
    std::uint32_t waiting = 0;         // distinct needed inputs whose values have not arrived
    std::uint32_t consumers_left = 0;  // distinct consumers not yet started
    bool from_cache = false;
    // The bytes of a computed value, held in the Context's memory budget until its last
    // consumer has reported.
    MemoryBudget::Reservation held;
};

// What a runner needs to run one node, taken under the run's lock when it starts.
struct Started {
    Index index = 0;
    Graph graph;
    u128 cache_key = 0;
    std::uint8_t cache_mode = 0;
    std::vector<Type> inputs;
    // The budget's holds of the inputs whose last consumer this is: given back once this
    // node's own value is held.
    std::vector<MemoryBudget::Reservation> consumed;
};

// Two nodes in a row that ran at least kSlowNode (about 50 us) each make their runner
// call for helpers while work is queued (one slow node alone is often a page fault or a
// table growing); a runner leaves, when others are about, after this many quick nodes in
// a row. Node times are read from the time-stamp counter where there is one
// (a few cycles, against a clock call per node); its rate varies between machines, which
// the rough threshold allows for.
#if defined(__x86_64__) || defined(__i386__)
std::uint64_t ticks_now() noexcept { return __rdtsc(); }
constexpr std::uint64_t kSlowNode = 150'000;
#else
std::uint64_t ticks_now() noexcept {
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch() /
                                      std::chrono::nanoseconds(1));
}
constexpr std::uint64_t kSlowNode = 50'000;
#endif
constexpr int kQuickNodesBeforeLeaving = 16;

// The shared record of one execution.
struct Run {
    Run(const Context& c, const Handle& h)
        : context(c), handle(h), max_runners(std::max<std::size_t>(1, c.worker_count())) {}

    const Context context;
    const Handle handle;
    const std::size_t max_runners;
    std::mutex mutex;
    // Guarded by `mutex`:
    std::vector<Node> nodes;       // index 0 is the root
    std::vector<Index> needed;     // every node's inputs, node after node
    std::vector<Index> consumers;  // every node's consumers, node after node
    std::vector<Index> queue;      // ready nodes not yet started, first from `queue_head`
    std::size_t queue_head = 0;
    std::size_t running = 0;  // started nodes that have not reported
    std::size_t runners = 0;  // runners at work (not waiting inside a node)
    bool ended = false;       // the caller has its outcome (or is gone): reports are dropped
    bool finished = false;    // nothing runs and nothing can start, or an error came
    std::optional<Error> error;
    std::coroutine_handle<> waiter;
    Executor* waiter_executor = nullptr;

    bool queue_empty() const { return queue_head == queue.size(); }

    std::span<const Index> needed_of(const Node& node) const {
        return {needed.data() + node.needed_begin, node.needed_count};
    }
    std::span<const Index> consumers_of(const Node& node) const {
        return {consumers.data() + node.consumers_begin, node.consumers_count};
    }

    // Starts node `i` (its inputs are all there): copies its input values, drops the run's
    // copy of every input whose last consumer this is, and counts it running. Under the lock.
    Started start(Index i) {
        Node& node = nodes[i];
        const std::span<const Index> inputs = needed_of(node);
        Started s;
        s.index = i;
        s.graph = std::move(node.graph);
        s.cache_key = node.cache_key;
        s.cache_mode = s.graph.node().cache_mode();
        s.inputs.reserve(inputs.size());
        for (Index k : inputs) s.inputs.push_back(*nodes[k].value);
        for_each_distinct(inputs, [&](Index k) {
            Node& input = nodes[k];
            // Values from the cache stay until the end; a computed value goes once its last
            // consumer has its copy, before that consumer runs (the single-consumer rule of
            // streams rests on this order).
            if (!input.from_cache && --input.consumers_left == 0) {
                input.value.reset();
                if (input.held.bytes() != 0) s.consumed.push_back(std::move(input.held));
            }
        });
        ++running;
        return s;
    }

    // Starts the first queued node, if any. Under the lock.
    std::optional<Started> start_queued() {
        if (queue_empty()) return std::nullopt;
        const Index i = queue[queue_head++];
        if (queue_empty()) {
            queue.clear();
            queue_head = 0;
        }
        return start(i);
    }

    // How many helpers to start so that queued nodes find runners (at most one runner per
    // worker); counts them as runners. Under the lock.
    std::size_t helpers_wanted() {
        const std::size_t queued = queue.size() - queue_head;
        const std::size_t free = runners < max_runners ? max_runners - runners : 0;
        const std::size_t n = std::min(queued, free);
        runners += n;
        return n;
    }

    // Ends the run: wakes the caller, if it waits. Under the lock; the caller is resumed
    // by the returned pair after the lock is released.
    std::pair<std::coroutine_handle<>, Executor*> finish() {
        finished = true;
        return {std::exchange(waiter, {}), waiter_executor};
    }
};

Task<void> run_nodes(std::shared_ptr<Run> run, std::optional<Started> current);

// Starts `count` helper runners (already counted in `runners`). A helper that cannot be
// started (a pool in a forked child) ends the run with that error.
void start_helpers(const std::shared_ptr<Run>& run, std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
        Result<void> spawned = run->context.spawn(run_nodes(run, std::nullopt));
        if (spawned.ok()) continue;
        std::pair<std::coroutine_handle<>, Executor*> wake{};
        {
            std::lock_guard lock(run->mutex);
            run->runners -= count - n;
            if (!run->finished) {
                run->error = std::move(spawned).error();
                wake = run->finish();
            }
        }
        if (wake.first) resume_on(wake.second, wake.first);
        return;
    }
}

// The work of one node, up to its report. A node whose run does not end on the spot (it
// waits for something) gives up its runner's place meanwhile, and helpers take over the
// queued nodes.
Task<Result<Type>> run_node_work(const std::shared_ptr<Run>& run, Started& started) {
    const Context& context = run->context;
    const Handle& handle = run->handle;
    const Graph& graph = started.graph;
    const u128 id = graph.persistent_id();
    DL_CO_TRY(handle.update_status_state(id, 1));
    for (std::size_t i = 0; i < started.inputs.size(); ++i) {
        if (started.inputs[i].is_null()) co_return Error::NullInputFound(id, graph.node().definition().node_type_id, i);
    }
    Result<Type> result = Error::InternalUnexpected("node run did not complete");
    bool waited = false;
    try {
        Task<Result<Type>> work = graph.node().run(id, std::move(started.inputs), context, handle);
        if (!work.done()) {
            waited = true;
            std::size_t helpers = 0;
            {
                std::lock_guard lock(run->mutex);
                --run->runners;
                if (!run->finished) helpers = run->helpers_wanted();
            }
            start_helpers(run, helpers);
        }
        result = co_await std::move(work);
    } catch (const std::bad_alloc&) {
        result = Error::OutOfMemory("a node run could not have the memory it needs");
    } catch (const std::exception& e) {
        result = Error::InternalUnexpected(std::string("node run failed: ") + e.what());
    } catch (...) {
        result = Error::InternalUnexpected("node run failed");
    }
    if (waited) {
        std::lock_guard lock(run->mutex);
        ++run->runners;
    }
    if (!result.ok()) co_return result;
    DL_CO_TRY(handle.update_status_state(id, 2));
    // Stream values are never cached: a cache entry would be a second holder of the
    // stream and keep its consumer from taking it.
    if (started.cache_mode == 0 && !is_stream(*result)) {
        (void)context.cache().insert(started.cache_key, std::make_shared<Type>(*result), CacheLifetime::Medium,
                                     held_bytes(*result));
    }
    co_return result;
}

// A runner: runs `current` (or, for a helper, the first queued node), then one node after
// another as they become ready; ends when nothing is left for it, or the run has ended.
// It counts as one of the run's runners from before it starts to its end.
Task<void> run_nodes(std::shared_ptr<Run> run, std::optional<Started> current) {
    if (!current) {
        std::lock_guard lock(run->mutex);
        if (!run->finished) current = run->start_queued();
        if (!current) {
            --run->runners;
            co_return;
        }
    }
    int quick = 0;
    int slow_in_a_row = 0;
    for (;;) {
        const std::uint64_t began = ticks_now();
        Result<Type> result = co_await run_node_work(run, *current);
        const bool slow = ticks_now() - began >= kSlowNode;
        quick = slow ? 0 : quick + 1;
        slow_in_a_row = slow ? slow_in_a_row + 1 : 0;
        // The value counts in the budget from now until its consumers are done with it;
        // the inputs it was made from stop counting (as `current` goes) once it does.
        MemoryBudget::Reservation held;
        if (result.ok()) held = run->context.memory_budget().hold(held_bytes(*result));
        current->graph = Graph();
        const Index index = current->index;
        current.reset();
        std::size_t helpers = 0;
        std::pair<std::coroutine_handle<>, Executor*> wake{};
        {
            std::lock_guard lock(run->mutex);
            --run->running;
            if (run->finished) {  // the run has ended: the report is dropped
                --run->runners;
                co_return;
            }
            if (!result.ok()) {
                run->error = std::move(result).error();
                wake = run->finish();
            } else {
                Node& node = run->nodes[index];
                node.value = std::move(result).value();
                node.held = std::move(held);
                std::optional<Index> next;
                for (Index d : run->consumers_of(node)) {
                    if (--run->nodes[d].waiting != 0) continue;
                    if (!next) {
                        next = d;
                    } else {
                        run->queue.push_back(d);
                    }
                }
                const bool leave = !slow && quick >= kQuickNodesBeforeLeaving && run->runners > 1;
                if (leave) {
                    if (next) run->queue.push_back(*next);
                } else if (next) {
                    current = run->start(*next);
                } else {
                    current = run->start_queued();
                }
                if (slow_in_a_row >= 2) helpers = run->helpers_wanted();
                if (!current && run->running == 0 && run->queue_empty()) wake = run->finish();
            }
            if (!current) --run->runners;
        }
        if (wake.first) resume_on(wake.second, wake.first);
        start_helpers(run, helpers);
        if (!current) co_return;
    }
}

// The planning step's working space, kept by each thread between executions so that
// small executions (one per stream item, say) do not allocate it every time.
struct Visit {
    Graph graph;
    Index index;
};
struct PlanScratch {
    collections::FlatMap<NodeKey, Index, NodeKeyHash> index_of;
    std::vector<Visit> stack;
};
[[gnu::noinline]] PlanScratch& plan_scratch() {
    thread_local PlanScratch scratch;
    return scratch;
}
// Empties the scratch space however planning ends. Only the room of small executions is
// kept (emptying a table costs a pass over it); a large graph's goes with it.
struct ScratchCleared {
    PlanScratch& scratch;
    ~ScratchCleared() {
        scratch.stack.clear();
        if (scratch.stack.capacity() > 256) std::vector<Visit>().swap(scratch.stack);
        scratch.index_of.clear(64);
    }
};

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
        std::vector<Index> needed;
        std::vector<Index> consumers;
        {
            std::lock_guard lock(run->mutex);
            run->finished = true;
            run->ended = true;
            run->waiter = {};
            nodes.swap(run->nodes);
            needed.swap(run->needed);
            consumers.swap(run->consumers);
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
    nodes.reserve(8);
    run.needed.reserve(16);

    // 1. The nodes: every node that must run, cut off below cached values. (Nothing here
    //    suspends, so the thread's scratch space serves.)
    {
        PlanScratch& scratch = plan_scratch();
        ScratchCleared cleared{scratch};
        auto& index_of = scratch.index_of;
        auto& stack = scratch.stack;
        stack.push_back(Visit{*this, 0});
        index_of[key_of(*this)] = 0;
        nodes.emplace_back();
        while (!stack.empty()) {
            Visit visit = std::move(stack.back());
            stack.pop_back();
            const Index i = visit.index;
            DL_CO_TRY_ASSIGN(const u128 cache_key, visit.graph.computation_hash().resolved(ctx));
            DL_CO_TRY_ASSIGN(std::optional<Type> cached, ctx.get_cached_run_result<Type>(cache_key));
            if (cached) {
                DL_CO_TRY(h.update_status_state(visit.graph.persistent_id(), 2));
                nodes[i].value = std::move(*cached);
                nodes[i].from_cache = true;
                continue;
            }
            std::vector<Graph> inputs = visit.graph.graphs_needed_for_execution();
            nodes[i].needed_begin = static_cast<std::uint32_t>(run.needed.size());
            nodes[i].needed_count = static_cast<std::uint32_t>(inputs.size());
            for (Graph& input : inputs) {
                auto [found, fresh] = index_of.try_emplace(key_of(input));
                if (fresh) {
                    *found = static_cast<Index>(nodes.size());
                    nodes.emplace_back();
                    stack.push_back(Visit{std::move(input), *found});
                }
                run.needed.push_back(*found);
            }
            nodes[i].graph = std::move(visit.graph);
            nodes[i].cache_key = cache_key;
        }
    }

    // 2. Consumers: who awaits which value (values from the cache are not awaited),
    //    counted first, then listed.
    const auto each_awaited_input = [&](Node& node, auto&& f) {
        for_each_distinct(run.needed_of(node), [&](Index k) {
            if (!nodes[k].from_cache) f(k);
        });
    };
    for (Node& node : nodes) {
        if (node.from_cache) continue;
        each_awaited_input(node, [&](Index k) {
            ++node.waiting;
            ++nodes[k].consumers_left;
        });
    }
    std::uint32_t consumers_total = 0;
    for (Node& node : nodes) {
        node.consumers_begin = consumers_total;
        consumers_total += node.consumers_left;
    }
    run.consumers.resize(consumers_total);
    std::vector<Index> ready;
    for (Index i = 0; i < nodes.size(); ++i) {
        Node& node = nodes[i];
        if (node.from_cache) continue;
        each_awaited_input(node, [&](Index k) {
            Node& input = nodes[k];
            run.consumers[input.consumers_begin + input.consumers_count++] = i;
        });
        if (node.waiting == 0) ready.push_back(i);
    }

    std::size_t to_run = 0;
    for (const Node& node : nodes) to_run += node.from_cache ? 0 : 1;
    h.reserve(to_run);

    // 3. Queue every node whose inputs are all available. On a worker (a nested
    //    execution) this coroutine is the first runner, right here; from outside the pool
    //    the first runner is a task on it.
    const bool on_worker = ctx.thread_pool() && ctx.thread_pool()->in_worker();
    std::optional<Started> inline_first;
    bool start_runner = false;
    {
        std::lock_guard lock(run.mutex);
        run.queue = std::move(ready);
        if (run.queue.empty()) {
            run.finished = true;  // nothing to run: the root is cached, or nothing can ever
                                  // become ready
        } else {
            run.runners = 1;
            if (on_worker) {
                inline_first = run.start_queued();
            } else {
                start_runner = true;
            }
        }
    }
    if (start_runner) start_helpers(shared, 1);
    if (inline_first) co_await run_nodes(shared, std::move(inline_first));

    // 4. Wait until nothing runs and nothing can start, or an error came.
    co_await RunFinished{&run};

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
