// Many short executions at once, from several threads: the hand-overs between the
// callers' loops, the report channel and the worker pool under load. Bounded by a count
// and a time limit, so it stays a few seconds also under the sanitizers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

INSTANTIATE_TEST_SUITE_P(Pools, Stress, ::testing::Values(1, 2, 4));

}  // namespace
}  // namespace dl
