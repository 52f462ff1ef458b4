// Labels: tsan
// The scheduler, with a few real node kinds. An If node runs its branch as a nested
// execution, and every execution advances the cache tick once, so the tick counts how
// many executions (and so how many If runs) took place.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "graph/manifest.h"
#include "graph_test_support.h"

namespace dl {
namespace {

using testing::context_with_workers;
using testing::run;

std::uint64_t tick(const Context& c) { return c.cache().tick(); }

// A value nobody else computes, so that cache entries of other tests never interfere.
Graph unique_float() {
    static std::atomic<int> next{1000};
    return Graph::float_constant(static_cast<float>(next.fetch_add(1)) + 0.5f);
}

TEST(Execute, ConstantsAndAddition) {
    const Context& ctx = context_with_workers(2);
    Graph g = Graph::float_add(Graph::float_constant(1.5f), Graph::float_constant(2.0f));
    const auto before = tick(ctx);
    auto r = run(g, ctx);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r->as_float(), 3.5f);
    EXPECT_EQ(tick(ctx), before + 1);
}

TEST(Execute, DiamondRunsItsSharedNodeOnce) {
    const Context& ctx = context_with_workers(2);
    Graph shared = Graph::if_(Graph::bool_constant(true), unique_float(), Graph::float_constant(0.0f));
    Graph left = Graph::float_add(shared, Graph::float_constant(1.0f));
    Graph right = Graph::float_add(shared, Graph::float_constant(2.0f));
    Graph root = Graph::float_add(left, right);
    const auto before = tick(ctx);
    auto r = run(root, ctx);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(tick(ctx), before + 2);  // the outer execution and one If branch
}

TEST(Execute, OneGraphInTwoPortsRunsOnce) {
    const Context& ctx = context_with_workers(2);
    Graph x = unique_float();
    Graph shared = Graph::if_(Graph::bool_constant(false), Graph::float_constant(0.0f), x);
    Graph root = Graph::float_add(shared, shared);
    const auto before = tick(ctx);
    auto r = run(root, ctx);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r->as_float(), 2 * *run(x, ctx)->as_float());
    EXPECT_EQ(tick(ctx), before + 3);  // outer, one If branch, and the run of x above
}

TEST(Execute, CachedRootReturnsWithoutVisitingInputs) {
    const Context& ctx = context_with_workers(1);
    Graph condition = Graph::bool_constant(true);
    Graph root = Graph::if_(condition, unique_float(), Graph::float_constant(0.0f));
    ASSERT_TRUE(run(root, ctx).ok());
    Handle handle;
    const auto before = tick(ctx);
    auto again = run(root, ctx, handle);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(tick(ctx), before + 1);  // no branch execution
    EXPECT_EQ(handle.status(root.persistent_id())->value().state, 2);
    EXPECT_FALSE(handle.status(condition.persistent_id())->has_value());
}

TEST(Execute, FailingSiblingStillCachesItsResult) {
    const Context& ctx = context_with_workers(2);
    Graph good = Graph::if_(Graph::bool_constant(true), unique_float(), Graph::float_constant(0.0f));
    Graph bad = Graph::float_add(Graph::string_constant("a"), Graph::float_constant(1.0f));
    auto r = run(Graph::float_add(good, bad), ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Invalid input: expected type Float");
    // The sibling's task finishes on the pool and stores its value; later executions find it.
    bool cached = false;
    for (int i = 0; i < 200 && !cached; ++i) {
        const auto before = tick(ctx);
        ASSERT_TRUE(run(good, ctx).ok());
        cached = tick(ctx) == before + 1;
        if (!cached) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(cached);
}

TEST(Execute, NullInputIsRefusedBeforeTheRun) {
    const Context& ctx = context_with_workers(2);
    Graph a = Graph::float_constant(1.0f);
    Graph b = Graph::float_constant(2.0f);
    Graph root = Graph::float_add(a, b);
    Graph removed = *root.removing(a.persistent_id());
    auto r = run(removed, ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::NullInputFound);
    EXPECT_EQ(r.error().to_string(), "Null input found at index 0 for node type " +
                                             std::to_string(catalogue_id("FloatAdd")) + " in graph " +
                                             u128_to_string(root.persistent_id()));
    // A node with no needed inputs never fails this way.
    EXPECT_TRUE(run(Graph::null_value(), ctx)->is_null());
}

TEST(Execute, InputsAreBoundThroughTheContext) {
    const Context& ctx = context_with_workers(2);
    Graph in = Graph::input(Manifest::type_definition_float());
    Graph sum = Graph::float_add(in, Graph::float_constant(1.0f));
    InputMap::Bindings bindings;
    bindings[in.persistent_id()] = AnyShared::of(std::make_shared<Type>(Type::make_float(2.0f)));
    EXPECT_EQ(*run(sum, ctx.with_input_map(bindings))->as_float(), 3.0f);
    auto unbound = run(sum, ctx);
    ASSERT_FALSE(unbound.ok());
    EXPECT_EQ(unbound.error().to_string(),
              "Invalid input: No input value was provided for graph " + u128_to_string(in.persistent_id()) + ".");
}

// If(c, If(c, ... x)) : each level runs the next as a nested execution inside its task.
TEST(Execute, NestedExecutionsFinishOnSmallPools) {
    for (std::size_t workers : {1u, 2u}) {
        const Context& ctx = context_with_workers(workers);
        Graph c = Graph::bool_constant(true);
        Graph x = unique_float();
        Graph g = x;
        for (int i = 0; i < 12; ++i)
            g = Graph::float_add(Graph::if_(c, g, c), Graph::if_(c, Graph::float_constant(0.0f), c));
        auto r = run(g, ctx);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(*r->as_float(), *run(x, ctx)->as_float());
    }
}

TEST(Execute, DuplicateIdsWithDifferentContentStayApart) {
    const Context& ctx = context_with_workers(2);
    Graph a = Graph::float_constant(1.0f);
    Graph c = Graph::float_constant(10.0f);
    Graph n = Graph::float_add(a, c);                                            // 11
    Graph edited = n.replacing(a.persistent_id(), Graph::float_constant(5.0f));  // 15, same id as n
    ASSERT_EQ(edited.persistent_id(), n.persistent_id());
    auto r = run(Graph::float_add(n, edited), ctx);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r->as_float(), 26.0f);

    // The same id above and below: keyed by id alone this would wait on itself for ever.
    Graph cycle = n.replacing(a.persistent_id(), Graph::float_add(n, c));  // (11 + 10) + 10
    auto r2 = run(cycle, ctx);
    ASSERT_TRUE(r2.ok()) << r2.error().to_string();
    EXPECT_EQ(*r2->as_float(), 31.0f);
}

TEST(Execute, StreamValuesAreNeverCached) {
    const Context& ctx = context_with_workers(2);
    Graph in = Graph::input(Manifest::type_definition_float_stream());
    Graph root = Graph::if_(Graph::bool_constant(true), in, in);
    auto stream = GenericStream::make([]() -> TypeStream { co_yield Type::make_float(1.0f); }());
    InputMap::Bindings bindings;
    bindings[in.persistent_id()] = AnyShared::of(std::make_shared<Type>(Type::make_float_stream(stream)));
    Context bound = ctx.with_input_map(bindings);
    for (int i = 0; i < 2; ++i) {
        const auto before = tick(ctx);
        auto r = run(root, bound);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        EXPECT_EQ(r->index(), TypeIndex::FloatStream);
        EXPECT_EQ(tick(ctx), before + 2);  // the If ran again: its stream result was not stored
    }
}

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool release = false;
};

// Holds a worker until the gate opens (a test-only blocking task).
Task<void> hold_worker(Gate* gate) {
    std::unique_lock lock(gate->m);
    gate->started = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->release; });
    co_return;
}

TEST(Execute, AbandonedRunTicksOnceAndDropsLateReports) {
    const Context& ctx = context_with_workers(1);
    // Keep the only worker busy so the node task stays queued while the run is abandoned.
    Gate gate;
    ASSERT_TRUE(ctx.spawn(hold_worker(&gate)).ok());
    {
        std::unique_lock lock(gate.m);
        gate.cv.wait(lock, [&] { return gate.started; });
    }
    const auto before = tick(ctx);
    {
        Graph g = Graph::float_add(unique_float(), Graph::float_constant(1.0f));
        Handle handle;
        Task<Result<Type>> task = g.execute(ctx, handle);
        auto h = task.release();
        h.resume();  // runs until it waits for the first report
        EXPECT_FALSE(h.done());
        h.destroy();  // abandoned
    }
    EXPECT_EQ(tick(ctx), before + 1);
    {
        std::lock_guard lock(gate.m);
        gate.release = true;
    }
    gate.cv.notify_all();
    // The pool goes on: the late node tasks drop their reports and later runs work.
    auto r = run(Graph::float_constant(4.0f), ctx);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r->as_float(), 4.0f);
}

TEST(Handle, Statuses) {
    Handle h;
    ASSERT_TRUE(h.update_status_percent_done(1, 0.25f).ok());
    EXPECT_EQ(h.status(1)->value(), (Status{1, 0.25f}));
    ASSERT_TRUE(h.update_status_state(1, 2).ok());
    EXPECT_EQ(h.status(1)->value(), (Status{2, 0.25f}));
    ASSERT_TRUE(h.update_status_percent_done(1, 0.5f).ok());
    EXPECT_EQ(h.status(1)->value(), (Status{2, 0.5f}));
    Handle copy = h;
    h.poison_for_testing();
    EXPECT_EQ(copy.update_status_state(2, 1).error().code(), ErrorCode::LockFailed);
}

}  // namespace
}  // namespace dl
