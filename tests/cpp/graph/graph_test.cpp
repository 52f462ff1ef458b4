// Labels: tsan
// The graph value: shared release, search, output types, iteration and edits.

#include <gtest/gtest.h>

#include <thread>

#include "graph/graph_internal.h"
#include "graph/manifest.h"
#include "graph_test_support.h"

namespace dl {
namespace {

// Checks the reference-counted graph value without executing a node: ownership, input lists, slot
// replacement, search, order, output types and edits. The tests build small graphs and compare
// them in three ways: same_record asks whether two handles share one node record, persistent_id is
// the identity that survives an edit, and computation_hash stands for the content. Edits return a
// new graph, so the originals remain available for comparison. The helper reads a live atomic
// count, which is exact only while no other thread is taking or dropping handles to that node.
std::size_t references(const Graph& g) { return g.get()->references.load(); }

TEST(Graph, SharedNodeLivesWhileAnyConsumerDoes) {
    // One round rarely hits the critical interleaving of the two releases, so the race is repeated
    // 200 times.
    for (int round = 0; round < 200; ++round) {
        Graph shared = Graph::float_constant(1.0f);
        Graph a = Graph::abs(shared);
        Graph b = Graph::float_sin(shared);
        // Three owners: the local handle, the input of `a` and the input of `b`.
        EXPECT_EQ(references(shared), 3u);
        // With the local handle gone the two consumers are the only owners, so whichever thread
        // drops its graph last has to free the shared node.
        shared = Graph();
        // The lambda must be mutable because it assigns to its capture. That assignment puts the
        // release inside the thread body, where it can overlap the one in the other thread.
        std::thread t1([x = std::move(a)]() mutable { x = Graph(); });
        std::thread t2([y = std::move(b)]() mutable { y = Graph(); });
        t1.join();
        t2.join();
    }
}

TEST(Graph, BuildersTakeTheirOwnReferences) {
    Graph a = Graph::float_constant(1.0f);
    Graph sum = Graph::float_add(a, a);
    // One reference for the local handle and one per port, 1 + 2 = 3: using the same graph twice
    // is not folded into a single reference.
    EXPECT_EQ(references(a), 3u);
    auto inputs = sum.input_graphs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_TRUE(inputs[0].same_record(a));
    EXPECT_TRUE(inputs[1].same_record(a));
}

TEST(Graph, InputListsPerKind) {
    Graph c = Graph::bool_constant(true);
    Graph x = Graph::float_constant(1.0f);
    Graph g = Graph::if_(c, x, x);
    EXPECT_EQ(g.input_graphs().size(), 3u);
    // Only the condition has to be ready before an If runs. Listing the branches here as well
    // would make the scheduler compute the one that is not taken.
    ASSERT_EQ(g.graphs_needed_for_execution().size(), 1u);
    EXPECT_TRUE(g.graphs_needed_for_execution()[0].same_record(c));
    // The ports are stream, initial value, accumulator, item and body. Passing `c` only as the
    // initial value makes the second needed graph distinguishable from the others.
    Graph fold = Graph::stream_fold(x, c, x, x, x);
    EXPECT_EQ(fold.input_graphs().size(), 5u);
    auto needed = fold.graphs_needed_for_execution();
    ASSERT_EQ(needed.size(), 2u);
    EXPECT_TRUE(needed[0].same_record(x));
    EXPECT_TRUE(needed[1].same_record(c));
    EXPECT_TRUE(Graph::null_value().input_graphs().empty());
    EXPECT_EQ(Graph::null_value().node().cache_mode(), 1);
    EXPECT_EQ(g.node().cache_mode(), 0);
    EXPECT_EQ(Graph::stream_map(x, x, x).node().cache_mode(), 1);
}

TEST(Graph, MakingConnection) {
    Graph a = Graph::float_constant(1.0f);
    Graph b = Graph::float_constant(2.0f);
    Graph sum = Graph::float_add(a, b);
    // The result is a node with one port exchanged; the other port must still hold the very record
    // of `b`, not a copy.
    auto connected = sum.node().making_connection(0, Graph::float_constant(5.0f));
    ASSERT_TRUE(connected.ok());
    const auto* rec = connected->get_if<node::FloatAdd>();
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->float2.same_record(b));
    // FloatAdd has slots 0 and 1, so 2 is the first index past the end, and the error carries it
    // back in idx().
    auto refused = sum.node().making_connection(2, Graph::float_constant(5.0f));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::InvalidSlotIdx);
    EXPECT_EQ(refused.error().idx(), 2u);

    // The kind with the most inputs: slots 0 to 16, each replacing exactly its own port.
    Graph f = Graph::float_constant(0.0f);
    // All ports start with the same record, so after a replacement exactly one port may differ
    // from the rest.
    Graph t = Graph::composition_linear_transform(f, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f);
    for (std::size_t slot = 0; slot < 17; ++slot) {
        Graph replacement = Graph::float_constant(1.0f);
        auto c = t.node().making_connection(slot, replacement);
        ASSERT_TRUE(c.ok()) << slot;
        std::size_t port = 0;
        // The visit follows port order, so the running count serves as the slot number. Its final
        // value shows that no port was skipped or visited twice.
        c->for_each_input([&](const Graph& g) {
            EXPECT_EQ(g.same_record(replacement), port == slot) << slot << " " << port;
            ++port;
        });
        EXPECT_EQ(port, 17u);
    }
    auto past_end = t.node().making_connection(17, f);
    ASSERT_FALSE(past_end.ok());
    EXPECT_EQ(past_end.error().to_string(), "Invalid slot index 17");
}

TEST(Graph, FindIsBreadthFirstAndExpandsSharedNodesOnce) {
    Graph leaf = Graph::float_constant(1.0f);
    Graph left = Graph::abs(leaf);
    Graph right = Graph::float_sin(leaf);
    Graph root = Graph::float_add(left, right);
    EXPECT_TRUE(root.find(root.persistent_id())->same_record(root));
    // The leaf can be reached through `left` and through `right`; both paths end at one record.
    EXPECT_TRUE(root.find(leaf.persistent_id())->same_record(leaf));
    EXPECT_TRUE(root.find(right.persistent_id())->same_record(right));
    EXPECT_FALSE(root.find(12345).has_value());
}

TEST(Graph, TopologicalOrder) {
    Graph leaf = Graph::float_constant(1.0f);
    Graph a = Graph::abs(leaf);
    Graph b = Graph::float_sin(leaf);
    Graph root = Graph::float_add(a, b);
    TopologicalGraphIter iter(root);
    std::vector<u128> order;
    while (auto g = iter.next()) order.push_back(g->persistent_id());
    // The last input's subtree comes first; the shared leaf once; the root last.
    EXPECT_EQ(order,
              (std::vector<u128>{leaf.persistent_id(), b.persistent_id(), a.persistent_id(), root.persistent_id()}));
}

TEST(Graph, OutputTypes) {
    Graph in = Graph::input(Manifest::type_definition_float());
    EXPECT_EQ(in.output_type_definition()->name, "Float");
    Graph same = Graph::if_(Graph::bool_constant(true), in, Graph::float_constant(1.0f));
    EXPECT_EQ(same.output_type_definition()->name, "Float");
    // An If has a single output type, so its branches must agree. The message names the type of
    // the true branch first, here Float and then Int.
    Graph differ = Graph::if_(Graph::bool_constant(true), in, Graph::int_constant(1));
    auto r = differ.output_type_definition();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Invalid input: If output resolvers disagree: Float and Int");
    EXPECT_EQ(Graph::object_to_list(in).output_type_definition()->name, "FloatList");
    auto no_list = Graph::object_to_list(Graph::null_value()).output_type_definition();
    ASSERT_FALSE(no_list.ok());
    EXPECT_EQ(no_list.error().to_string(), "Invalid input: type Null does not have a list definition");
}

// x = If(c, x, x) forty times: 2^40 paths, 41 records.
Graph doubling_tower(const Graph& base, const Graph& c) {
    Graph x = base;
    for (int i = 0; i < 40; ++i) x = Graph::if_(c, x, x);
    return x;
}

TEST(Graph, SharedTowersAreWalkedOncePerRecord) {
    Graph c = Graph::bool_constant(true);
    Graph base = Graph::float_constant(1.0f);
    Graph tower = doubling_tower(base, c);
    // A walk that did not remember finished records would follow 2^40 paths here, so the fact that
    // these calls return at all is part of the check.
    EXPECT_EQ(tower.output_type_definition()->name, "Float");
    Graph replaced = tower.replacing(base.persistent_id(), Graph::int_constant(2));
    EXPECT_EQ(replaced.persistent_id(), tower.persistent_id());
    EXPECT_EQ(replaced.output_type_definition()->name, "Int");
    auto removed = tower.removing(base.persistent_id());
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(removed->persistent_id(), tower.persistent_id());
    // Both branches of the lowest If become Null, so they still agree, and Null passes up through
    // all forty levels.
    EXPECT_EQ(removed->output_type_definition()->name, "Null");
}

TEST(GraphEdits, ReplacingRebuildsExactlyTheNodesAboveTheTarget) {
    Graph target = Graph::float_constant(1.0f);
    Graph other = Graph::float_constant(2.0f);
    Graph left = Graph::float_add(target, other);  // above the target
    Graph right = Graph::abs(target);              // above the target
    Graph aside = Graph::float_sin(other);         // not above it
    Graph root = Graph::float_add(Graph::float_add(left, right), aside);
    Graph replacement = Graph::float_constant(7.0f);
    Graph edited = root.replacing(target.persistent_id(), replacement);

    EXPECT_EQ(edited.persistent_id(), root.persistent_id());
    EXPECT_NE(edited.computation_hash().digest64(), root.computation_hash().digest64());
    // Nodes above the target keep their ids but get new records and new hashes, so looking up the
    // old id finds the rebuilt node.
    for (const Graph* g : {&left, &right}) {
        auto found = edited.find(g->persistent_id());
        ASSERT_TRUE(found.has_value());
        EXPECT_FALSE(found->same_record(*g));
        EXPECT_NE(found->computation_hash().digest64(), g->computation_hash().digest64());
    }
    // Subtrees that do not contain the target are shared with the original graph, not copied.
    EXPECT_TRUE(edited.find(aside.persistent_id())->same_record(aside));
    EXPECT_TRUE(edited.find(other.persistent_id())->same_record(other));
    // The replacement brings its own id, so the target's id no longer occurs in the result.
    EXPECT_FALSE(edited.find(target.persistent_id()).has_value());
    EXPECT_TRUE(edited.find(replacement.persistent_id())->same_record(replacement));
    // Root and absent ids.
    EXPECT_TRUE(root.replacing(root.persistent_id(), replacement).same_record(replacement));
    // An absent id returns the original record itself, with nothing rebuilt.
    EXPECT_TRUE(root.replacing(999, replacement).same_record(root));
    // The replacement is used unchanged even when it contains the target.
    Graph inner = Graph::abs(target);
    Graph edited2 = Graph::float_add(target, other).replacing(target.persistent_id(), inner);
    // `inner` is abs(target). Searching inside it again would find the target once more and nest
    // another abs, and so on without end.
    EXPECT_TRUE(edited2.find(inner.persistent_id())->same_record(inner));
}

TEST(GraphEdits, RemovingPutsANullNodeInPlace) {
    Graph a = Graph::float_constant(1.0f);
    Graph b = Graph::float_constant(2.0f);
    Graph root = Graph::float_add(a, b);
    auto removed = root.removing(b.persistent_id());
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(removed->persistent_id(), root.persistent_id());
    auto inputs = removed->input_graphs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].persistent_id(), a.persistent_id());
    // Unlike replacing, removing also copies the inputs it does not change: same id and same hash,
    // but a new record.
    EXPECT_FALSE(inputs[0].same_record(a));
    EXPECT_EQ(inputs[0].computation_hash().digest128(), a.computation_hash().digest128());
    EXPECT_NE(inputs[1].node().get_if<node::NullValue>(), nullptr);
    // The null node has an id of its own, so the removed id cannot be used to find the gap.
    EXPECT_NE(inputs[1].persistent_id(), b.persistent_id());

    auto root_removed = root.removing(root.persistent_id());
    ASSERT_TRUE(root_removed.ok());
    EXPECT_NE(root_removed->node().get_if<node::NullValue>(), nullptr);
    EXPECT_NE(root_removed->persistent_id(), root.persistent_id());

    auto absent = root.removing(4242);
    ASSERT_TRUE(absent.ok());
    // Even when nothing matches the result is a copy. Compare it by hash or id, because
    // same_record is false.
    EXPECT_FALSE(absent->same_record(root));
    EXPECT_EQ(absent->computation_hash().digest128(), root.computation_hash().digest128());

    // Removing on a kind without inputs keeps its value; on Input its type.
    auto kept = Graph::float_constant(3.0f).node().removing(1);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->get_if<node::FloatConstant>()->value, 3.0f);
    auto in = Graph::input(Manifest::type_definition_int()).node().removing(1);
    EXPECT_EQ(in->get_if<node::Input>()->output_type.name, "Int");
}

}  // namespace
}  // namespace dl
