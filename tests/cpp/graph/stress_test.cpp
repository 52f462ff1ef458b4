// Labels: tsan
// Many short executions at once, from several threads: the hand-overs between the
// callers' loops, the report channel and the worker pool under load. Bounded by a count
// and a time limit, so it stays a few seconds also under the sanitizers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "graph/manifest.h"
#include "graph_test_support.h"

namespace dl {
namespace {

using testing::context_with_workers;
using testing::run;

class Stress : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Stress, ShortExecutionsFromSeveralThreadsAllComplete) {
    const Context& ctx = context_with_workers(GetParam());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1500;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::atomic<int> failures{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread && std::chrono::steady_clock::now() < deadline; ++i) {
                const int base = t * 1'000'000 + i;
                Graph g = Graph::int_add(Graph::int_constant(base), Graph::int_constant(1));
                if (i % 8 == 0) {
                    // A nested execution: the If runs its branch from inside its node task.
                    g = Graph::if_(Graph::bool_constant(i % 16 == 0), g, Graph::int_add(g, Graph::int_constant(0)));
                }
                auto r = run(g, ctx);
                if (!r.ok() || *r->as_int() != base + 1) ++failures;
                ++done;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(done.load(), kThreads * 10);
}

// Nested executions on the smallest pools: If branches three deep, each running a stream
// whose items run a body of their own, all from inside node tasks. No worker may wait for
// another task, so pools of one and two workers finish too.
TEST_P(Stress, NestedBranchesAndStreamBodiesFinishOnSmallPools) {
    const Context& ctx = context_with_workers(GetParam());
    auto stream_total = [](int last) {
        Graph item = Graph::input(Manifest::type_definition_int());
        Graph doubled = Graph::stream_map(
                Graph::list_to_stream(Graph::int_range(Graph::int_constant(1), Graph::int_constant(last))), item,
                Graph::int_multiply(item, Graph::int_constant(2)));
        Graph accumulator = Graph::input(Manifest::type_definition_int());
        Graph element = Graph::input(Manifest::type_definition_int());
        return Graph::stream_fold(doubled, Graph::int_constant(0), accumulator, element,
                                  Graph::int_add(accumulator, element));
    };
    Graph g = stream_total(300);
    for (int depth = 0; depth < 3; ++depth) {
        // The branch taken alternates between the first and the second.
        Graph deeper = Graph::int_add(g, Graph::int_constant(1));
        g = depth % 2 == 0 ? Graph::if_(Graph::bool_constant(true), deeper, Graph::int_constant(-1))
                           : Graph::if_(Graph::bool_constant(false), Graph::int_constant(-1), deeper);
    }
    // Two such trees side by side, so that both workers of a pool of two nest at once.
    Graph both = Graph::int_add(g, Graph::if_(Graph::bool_constant(true), stream_total(200), Graph::int_constant(0)));
    auto r = run(both, ctx);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r->as_int(), 300 * 301 + 3 + 200 * 201);
}

INSTANTIATE_TEST_SUITE_P(Pools, Stress, ::testing::Values(1, 2, 4));

}  // namespace
}  // namespace dl
