// Graphs far deeper than a thread's stack: released, typed and edited without recursion.
// (Not run under ThreadSanitizer, where they only take time.)

#include <gtest/gtest.h>

#include <thread>

#include "graph_test_support.h"

namespace dl {
namespace {

TEST(Graph, MillionNodeChainIsReleasedWithoutRecursion) {
    // On an ordinary worker-sized stack (8 MiB), a recursive release would overflow.
    std::thread worker([] {
        Graph g = Graph::float_constant(0.0f);
        for (int i = 0; i < 1000000; ++i) g = Graph::abs(g);
    });
    worker.join();
}

TEST(Graph, DeepChainsDoNotExhaustTheStack) {
    std::thread worker([] {
        Graph c = Graph::bool_constant(true);
        Graph base = Graph::float_constant(1.0f);
        Graph x = base;
        for (int i = 0; i < 100000; ++i) x = Graph::if_(c, x, c);
        auto t = Graph::if_(c, x, x).output_type_definition();
        EXPECT_FALSE(t.ok());  // the outermost resolvers disagree only at the top: Float against Bool
        Graph chain = base;
        for (int i = 0; i < 100000; ++i) chain = Graph::list_first(Graph::object_to_list(chain));
        EXPECT_EQ(chain.output_type_definition()->name, "Float");
        Graph replaced = chain.replacing(base.persistent_id(), Graph::int_constant(3));
        EXPECT_EQ(replaced.output_type_definition()->name, "Int");
        auto removed = chain.removing(base.persistent_id());
        ASSERT_TRUE(removed.ok());
        EXPECT_EQ(removed->persistent_id(), chain.persistent_id());
    });
    worker.join();
}

}  // namespace
}  // namespace dl
