// Labels: tsan
// The type-generic node kinds: lists, dictionaries, the null value, If and Input.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "graph/manifest.h"
#include "nodes_test_support.h"

namespace dl {
namespace {

using testing::error_text;
using testing::ErrorCase;
using testing::expect_errors;
using testing::float_list;
using testing::floats_of;
using testing::graph_of;
using testing::nodes_context;
using testing::run;
using testing::run_kind;

// Checks the generic nodes at two levels. run_kind hands ready-made values straight to one node,
// which suits item access and exact error texts; run executes a whole graph in a Context, which
// null handling, branch choice, caching and input bindings need. Apart from the nesting test with
// its two workers, the graph tests build on nodes_context() and so share its cache: cache checks
// compare tick differences, not absolute ticks. Input values reach a graph through a context made
// by bound().
Type F(float v) { return Type::make_float(v); }
Type I(std::int32_t v) { return Type::make_int(v); }
Type FL(std::vector<float> v) { return Type::make_float_list(testing::float_items(std::move(v))); }

std::uint64_t tick(const Context& c) { return c.cache().tick(); }

// A value nobody else computes, so that cache entries of other tests never interfere.
Graph unique_float() {
    // The atomic counter gives two calls different numbers even from different threads: 7000.25,
    // then 7001.25. A quarter is exact in floats of this size, so neighbouring values do not round
    // together.
    static std::atomic<int> next{7000};
    return Graph::float_constant(static_cast<float>(next.fetch_add(1)) + 0.25f);
}

TEST(ListNodes, ReadingItems) {
    EXPECT_EQ(error_text(run_kind(node::ListFirst{}, {FL({})})), "Index out of bounds");
    EXPECT_EQ(*run_kind(node::ListFirst{}, {FL({4.5f})})->as_float(), 4.5f);
    EXPECT_EQ(*run_kind(node::ListGet{}, {FL({1, 2, 3}), I(0)})->as_float(), 1.0f);
    EXPECT_EQ(*run_kind(node::ListGet{}, {FL({1, 2, 3}), I(2)})->as_float(), 3.0f);
    EXPECT_EQ(*run_kind(node::ListLength{}, {FL({})})->as_int(), 0);
    EXPECT_EQ(*run_kind(node::ListLength{}, {FL({1, 2, 3})})->as_int(), 3);
    // With two items the last index is 1, so index 2 is the first one past the end. Rows with two
    // wrong inputs fix which error wins; reordering the checks in ListGet would change these
    // texts.
    const std::vector<ErrorCase> cases = {
            {"get -1", node::ListGet{}, {FL({1}), I(-1)}, "Index out of bounds"},
            {"get length", node::ListGet{}, {FL({1, 2}), I(2)}, "Index out of bounds"},
            {"get float index", node::ListGet{}, {FL({1}), F(0)}, "Invalid input: expected type Int"},
            // The index is checked before the list, a negative index before a non-list.
            {"float index before non-list", node::ListGet{}, {I(1), F(0)}, "Invalid input: expected type Int"},
            {"negative index before non-list", node::ListGet{}, {I(1), I(-1)}, "Index out of bounds"},
            {"get non-list", node::ListGet{}, {I(1), I(0)}, "Invalid input: expected a list type, found Int"},
            {"first non-list", node::ListFirst{}, {F(1)}, "Invalid input: expected a list type, found Float"},
            {"length non-list", node::ListLength{}, {I(1)}, "Invalid input: expected a list type, found Int"},
            {"append non-list", node::ListAppend{}, {I(1), I(2)}, "Invalid input: expected a list type, found Int"},
    };
    expect_errors(cases);
}

TEST(ListNodes, AppendKeepsTheListTypeAndTheGivenList) {
    const Type list = FL({1, 2});
    auto r = run_kind(node::ListAppend{}, {list, Type::make_string("x")});
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->index(), TypeIndex::FloatList);
    ASSERT_EQ(r->as_generic_list()->size(), 3u);
    EXPECT_EQ(*r->as_generic_list()->get(2)->as_string(), "x");
    // The append took a string into a float list without complaint, so the FloatList index does
    // not prove that the items are floats. The mismatch comes to light when as_float_list() is
    // asked for them.
    EXPECT_EQ(r->as_generic_list()->as_float_list().error().to_string(),
              "Invalid input: expected every item in GenericList to have type Float");
    EXPECT_EQ(list.as_generic_list()->size(), 2u);

    // In a graph: a second consumer of the same list sees the old length.
    Graph source = float_list({1, 2, 3});
    Graph appended = Graph::list_append(source, Graph::float_constant(4.0f));
    // Packs both lengths into one number: 4 for the appended list plus 3 * 10 for the source gives
    // 34. Had the append changed the source before its length was read, the sum would be 4 + 40 =
    // 44.
    Graph lengths = Graph::int_add(Graph::list_length(appended),
                                   Graph::int_multiply(Graph::list_length(source), Graph::int_constant(10)));
    auto total = run(lengths, nodes_context());
    ASSERT_TRUE(total.ok()) << error_text(total);
    EXPECT_EQ(*total->as_int(), 34);
}

TEST(ListNodes, ObjectToListUsesTheFamilysListType) {
    auto one = run_kind(node::ObjectToList{}, {F(2.5f)});
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(floats_of(*one), std::vector<float>{2.5f});
    // A list given as the object is wrapped, not returned as it is: the result has one item, the
    // two-item list. Outer and inner value share the FloatList index, so the size check tells them
    // apart.
    auto nested = run_kind(node::ObjectToList{}, {FL({1, 2})});
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(nested->index(), TypeIndex::FloatList);
    ASSERT_EQ(nested->as_generic_list()->size(), 1u);
    EXPECT_EQ(nested->as_generic_list()->get(0)->index(), TypeIndex::FloatList);
    EXPECT_EQ(error_text(run_kind(node::ObjectToList{}, {Type::make_brush(nullptr)})),
              "Unknown type definition: BrushList");
    EXPECT_EQ(error_text(run_kind(node::ObjectToList{}, {Type::make_void()})),
              "Invalid input: type Void does not have a list definition");
}

TEST(DictionaryNodes, AddReplacesAndKeepsTheOldDictionary) {
    auto empty = run_kind(node::DictionaryCreate{}, {});
    auto other = run_kind(node::DictionaryCreate{}, {});
    ASSERT_TRUE(empty.ok() && other.ok());
    EXPECT_NE(empty->as_dictionary()->unique_id(), other->as_dictionary()->unique_id());
    auto first = run_kind(node::DictionaryAdd{}, {*empty, Type::make_string("k"), I(1)});
    ASSERT_TRUE(first.ok()) << error_text(first);
    auto second = run_kind(node::DictionaryAdd{}, {*first, Type::make_string("k"), I(2)});
    ASSERT_TRUE(second.ok());
    // Both dictionaries are read after the second add, so a change made in place would show up as
    // 2 in d1 as well.
    const Dictionary d1 = *first->as_dictionary();
    const Dictionary d2 = *second->as_dictionary();
    EXPECT_EQ(d2.size(), 1u);
    EXPECT_EQ(*d2.find("k")->as_int(), 2);
    EXPECT_EQ(*d1.find("k")->as_int(), 1);
    EXPECT_NE(d1.unique_id(), d2.unique_id());
    auto blank = run_kind(node::DictionaryAdd{}, {*second, Type::make_string(""), F(1)});
    ASSERT_TRUE(blank.ok());
    EXPECT_EQ(blank->as_dictionary()->size(), 2u);
    // Dictionary and key both have the wrong type here, and the error names the dictionary: the
    // first port is checked before the key.
    EXPECT_EQ(error_text(run_kind(node::DictionaryAdd{}, {I(1), I(2), I(3)})),
              "Invalid input: expected type Dictionary");
    EXPECT_EQ(error_text(run_kind(node::DictionaryAdd{}, {*empty, I(2), I(3)})), "Invalid input: expected type String");
}

TEST(NullNodes, NullStopsAtItsFirstConsumer) {
    auto null = run(Graph::null_value(), nodes_context());
    ASSERT_TRUE(null.ok());
    EXPECT_TRUE(null->is_null());
    Graph add = Graph::float_add(Graph::float_constant(1.0f), Graph::null_value());
    auto r = run(add, nodes_context());
    // Ports count from 0, so the second operand is index 1. The type number and graph id in the
    // text belong to the FloatAdd that received the null, not to the node that produced it.
    EXPECT_EQ(error_text(r), "Null input found at index 1 for node type " + std::to_string(catalogue_id("FloatAdd")) +
                                     " in graph " + u128_to_string(add.persistent_id()));
}

TEST(IfNode, RunsOnlyTheChosenBranch) {
    const Context& ctx = nodes_context();
    // The division by zero is a tripwire: if the branch that was not chosen ran and its error
    // counted, the whole run would fail.
    Graph failing = Graph::float_divide(Graph::float_constant(1.0f), Graph::float_constant(0.0f));
    auto yes = run(Graph::if_(Graph::bool_constant(true), Graph::float_constant(1.0f), failing), ctx);
    ASSERT_TRUE(yes.ok()) << error_text(yes);
    EXPECT_EQ(*yes->as_float(), 1.0f);
    auto no = run(Graph::if_(Graph::bool_constant(false), failing, Graph::string_constant("s")), ctx);
    ASSERT_TRUE(no.ok()) << error_text(no);
    EXPECT_EQ(*no->as_string(), "s");  // branches may differ in type
    EXPECT_EQ(error_text(run(Graph::if_(Graph::bool_constant(true), failing, failing), ctx)), "Divide by zero");
    // With both branches failing, a type error for the condition shows that it is checked before
    // either branch can report its own error.
    EXPECT_EQ(error_text(run(Graph::if_(Graph::int_constant(1), failing, failing), ctx)),
              "Invalid input: expected type Bool");
    // A null branch root makes the If yield the null value; its consumer then fails.
    Graph null_branch = Graph::if_(Graph::bool_constant(true), Graph::null_value(), failing);
    EXPECT_TRUE(run(null_branch, ctx)->is_null());
    auto consumed = run(Graph::abs(null_branch), ctx);
    ASSERT_FALSE(consumed.ok());
    EXPECT_EQ(consumed.error().code(), ErrorCode::NullInputFound);
}

TEST(IfNode, SecondExecutionIsServedFromTheCache) {
    const Context& ctx = nodes_context();
    // The fresh float makes this graph new to the shared cache. With a plain constant an earlier
    // run could have stored the If already, and the first tick difference would be 1 instead of 2.
    Graph g = Graph::if_(Graph::bool_constant(true), unique_float(), Graph::float_constant(0.0f));
    auto before = tick(ctx);
    ASSERT_TRUE(run(g, ctx).ok());
    EXPECT_EQ(tick(ctx), before + 2);  // the outer execution and the branch's
    before = tick(ctx);
    ASSERT_TRUE(run(g, ctx).ok());
    EXPECT_EQ(tick(ctx), before + 1);  // the If came from the cache: no branch ran
}

TEST(IfNode, FiftyNestedLevelsFinishOnTwoWorkers) {
    // Every level suspends its task while its branch runs; none blocks a worker.
    const Context& ctx = testing::context_with_workers(2);
    Graph inner = unique_float();
    const float expected = *run(inner, ctx)->as_float();
    Graph g = inner;
    for (int level = 0; level < 50; ++level) {
        // The level stays below 100, so each condition is true and the innermost float passes
        // through to the outside. A single wrong choice would bring up null instead.
        Graph condition =
                Graph::float_less_than(Graph::float_constant(static_cast<float>(level)), Graph::float_constant(100.0f));
        g = level % 2 ? Graph::if_(condition, g, Graph::null_value())
                      : Graph::if_(Graph::not_(Graph::not_(condition)), g, Graph::null_value());
    }
    // If a level held its worker while waiting for its branch, two levels would use up both
    // workers and the run would hang.
    auto r = run(g, ctx);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(*r->as_float(), expected);
}

Context bound(const Graph& input, Type value) {
    InputMap::Bindings bindings;
    // The key is the persistent id of the Input graph, so the value reaches just that Input. The
    // map goes into a derived context; nodes_context() itself stays without bindings.
    bindings.emplace(input.persistent_id(), AnyShared::of(std::make_shared<Type>(std::move(value))));
    return nodes_context().with_input_map(std::move(bindings));
}

// The run of a graph's own node, outside any execution (whose cache key resolution would
// meet a poisoned binding map first).
Result<Type> run_node_alone(const Graph& g, const Context& ctx) {
    // The node gets its graph's persistent id, which is the key for the lookup, and an empty input
    // list, since an Input takes its value from the context. block_on waits for the result.
    return block_on(g.node().run(g.persistent_id(), {}, ctx, Handle()));
}

TEST(InputNode, BindingLookupAndTypeCheck) {
    Graph x = Graph::input(Manifest::type_definition_float());
    auto value = run(x, bound(x, F(0.75f)));
    ASSERT_TRUE(value.ok()) << error_text(value);
    EXPECT_EQ(*value->as_float(), 0.75f);
    const std::string id = u128_to_string(x.persistent_id());
    EXPECT_EQ(error_text(run(x, bound(x, I(3)))),
              "Invalid input: Input graph " + id + " expected " + Manifest::type_definition_float().display_name +
                      ", but received " + Manifest::type_definition_int().display_name + ".");
    EXPECT_EQ(error_text(run(x, nodes_context())), "Invalid input: No input value was provided for graph " + id + ".");
    // Another Input's binding is not this one's.
    Graph y = Graph::input(Manifest::type_definition_float());
    EXPECT_EQ(error_text(run(x, bound(y, F(1.0f)))),
              "Invalid input: No input value was provided for graph " + id + ".");
    // One Input used twice yields the same value in both places, also inside an If branch.
    Graph sum = Graph::float_add(x, Graph::if_(Graph::bool_constant(true), x, Graph::null_value()));
    auto twice = run(sum, bound(x, F(2.5f)));
    ASSERT_TRUE(twice.ok()) << error_text(twice);
    EXPECT_EQ(*twice->as_float(), 5.0f);
    // A poisoned binding map fails the lookup.
    Context poisoned = bound(x, F(1.0f));
    // Poisoning comes after the binding is stored, so the value for x is present and the failed
    // lock alone explains the error.
    poisoned.input_map().poison_for_testing();
    EXPECT_EQ(error_text(run_node_alone(x, poisoned)), "Lock failed");
}

}  // namespace
}  // namespace dl
