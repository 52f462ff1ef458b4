// Labels: tsan
// Streams: sources, consumers, sole ownership, the lazy map and filter, and the fold.
// Every body evaluation is a nested execution, and every execution advances the cache
// tick once, so the tick counts how many bodies ran.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "graph/manifest.h"
#include "nodes_test_support.h"

namespace dl {
namespace {

using testing::error_text;
using testing::float_list;
using testing::floats_of;
using testing::int_list;
using testing::nodes_context;
using testing::run;

std::uint64_t tick(const Context& c) { return c.cache().tick(); }

TypeDefinition float_type() { return Manifest::type_definition_float(); }

Graph stream_of(std::vector<float> values) { return Graph::list_to_stream(float_list(std::move(values))); }

// StreamMap / StreamFilter / StreamFold over a body built from fresh Input nodes.
Graph map(const Graph& stream, const std::function<Graph(const Graph&)>& body,
          TypeDefinition item_type = float_type()) {
    Graph item = Graph::input(std::move(item_type));
    return Graph::stream_map(stream, item, body(item));
}
Graph filter(const Graph& stream, const std::function<Graph(const Graph&)>& body) {
    Graph item = Graph::input(float_type());
    return Graph::stream_filter(stream, item, body(item));
}
Graph fold(const Graph& stream, const Graph& initial,
           const std::function<Graph(const Graph& accumulator, const Graph& item)>& body) {
    Graph accumulator = Graph::input(float_type());
    Graph item = Graph::input(float_type());
    return Graph::stream_fold(stream, initial, accumulator, item, body(accumulator, item));
}

// Runs `g` and reports how many executions (the outer one and every body) took place.
Result<Type> run_counting(const Graph& g, std::uint64_t& executions) {
    const Context& ctx = nodes_context();
    const auto before = tick(ctx);
    auto r = run(g, ctx);
    executions = tick(ctx) - before;
    return r;
}

Graph f(float v) { return Graph::float_constant(v); }

TEST(StreamNodes, SourcesAndConsumers) {
    const Context& ctx = nodes_context();
    auto collected = run(Graph::stream_collect(stream_of({1, 2, 3})), ctx);
    ASSERT_TRUE(collected.ok()) << error_text(collected);
    EXPECT_EQ(collected->index(), TypeIndex::FloatList);
    EXPECT_EQ(floats_of(*collected), (std::vector<float>{1, 2, 3}));

    EXPECT_EQ(error_text(run(Graph::stream_first(stream_of({})), ctx)), "Stream Empty");
    auto empty = run(Graph::stream_collect(stream_of({})), ctx);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->index(), TypeIndex::FloatList);
    EXPECT_EQ(empty->as_generic_list()->size(), 0u);

    auto first = run(Graph::stream_first(Graph::object_to_stream(Graph::int_constant(41))), ctx);
    EXPECT_EQ(*first->as_int(), 41);
    auto one = run(Graph::stream_collect(Graph::object_to_stream(Graph::int_constant(41))), ctx);
    EXPECT_EQ(one->index(), TypeIndex::IntList);
    EXPECT_EQ(one->as_generic_list()->size(), 1u);
    // A list value streamed as one object: a stream of its family whose item is the list.
    auto lists = run(Graph::stream_collect(Graph::object_to_stream(float_list({1, 2}))), ctx);
    ASSERT_TRUE(lists.ok()) << error_text(lists);
    ASSERT_EQ(lists->as_generic_list()->size(), 1u);
    EXPECT_EQ(floats_of(*lists->as_generic_list()->get(0)), (std::vector<float>{1, 2}));

    EXPECT_EQ(error_text(run(Graph::list_to_stream(f(1)), ctx)), "Invalid input: expected a list type, found Float");
    // A family without a stream type is refused by the sources, ListToStream before it
    // looks for a list.
    for (GraphNode source : {GraphNode(node::ListToStream{}), GraphNode(node::ObjectToStream{})}) {
        EXPECT_EQ(error_text(testing::run_kind(source, {Type::make_void()})),
                  "Invalid input: type Void does not have a stream definition")
                << source.definition().name;
    }
    EXPECT_EQ(error_text(run(Graph::stream_first(f(1)), ctx)), "Invalid input: expected a stream type, found Float");
    EXPECT_EQ(error_text(run(Graph::stream_collect(int_list({1})), ctx)),
              "Invalid input: expected a stream type, found IntList");
}

TEST(StreamNodes, AStreamHasOneConsumer) {
    const Context& ctx = nodes_context();
    // Each case streams values of its own: a consumer that won the race in one case would
    // otherwise be served from the cache in the next, leaving a single consumer.
    Graph shared = stream_of({1, 2});
    auto both = run(Graph::list_length(Graph::list_append(Graph::stream_collect(shared), Graph::stream_first(shared))),
                    ctx);
    EXPECT_EQ(error_text(both), "Stream had multiple dependencies");
    shared = stream_of({3, 4});
    Graph twice =
            Graph::float_add(fold(shared, f(0), [](const Graph& a, const Graph& i) { return Graph::float_add(a, i); }),
                             Graph::stream_first(shared));
    EXPECT_EQ(error_text(run(twice, ctx)), "Stream had multiple dependencies");
    shared = stream_of({5, 6});
    Graph mapped = map(shared, [](const Graph& i) { return i; });
    EXPECT_EQ(error_text(run(Graph::float_add(Graph::stream_first(mapped), Graph::stream_first(shared)), ctx)),
              "Stream had multiple dependencies");
    // Two stream nodes over one list each feed their own consumer.
    Graph list = float_list({7, 8});
    auto separate = run(Graph::float_add(Graph::stream_first(Graph::list_to_stream(list)),
                                         Graph::stream_first(Graph::list_to_stream(list))),
                        ctx);
    ASSERT_TRUE(separate.ok()) << error_text(separate);
    EXPECT_EQ(*separate->as_float(), 14.0f);
}

TEST(StreamNodes, CollectLooksUpTheListTypeAfterTheWholeStream) {
    Graph bools = map(stream_of({1, 2, 3}), [](const Graph& i) { return Graph::float_less_than(i, f(2)); });
    std::uint64_t executions = 0;
    auto r = run_counting(Graph::stream_collect(bools), executions);
    EXPECT_EQ(error_text(r), "Unknown type definition: BoolList");
    EXPECT_EQ(executions, 4u);  // the outer execution and all three bodies
}

TEST(StreamNodes, MapIsLazy) {
    std::uint64_t executions = 0;
    Graph doubled = map(stream_of({4, 5, 6}), [](const Graph& i) { return Graph::float_multiply(i, f(2)); });
    auto first = run_counting(Graph::stream_first(doubled), executions);
    ASSERT_TRUE(first.ok()) << error_text(first);
    EXPECT_EQ(*first->as_float(), 8.0f);
    EXPECT_EQ(executions, 2u);  // one body only

    Graph doubled_again = map(stream_of({4, 5, 6}), [](const Graph& i) { return Graph::float_multiply(i, f(2)); });
    auto all = run_counting(Graph::stream_collect(doubled_again), executions);
    ASSERT_TRUE(all.ok()) << error_text(all);
    EXPECT_EQ(floats_of(*all), (std::vector<float>{8, 10, 12}));
    EXPECT_EQ(executions, 4u);

    // A body that is its own item yields the elements unchanged.
    auto same = run(Graph::stream_collect(map(stream_of({1, -0.0f, 3}), [](const Graph& i) { return i; })),
                    nodes_context());
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(testing::bits(floats_of(*same)[1]), testing::bits(-0.0f));
}

TEST(StreamNodes, MapBodiesOfOtherTypes) {
    const Context& ctx = nodes_context();
    // A body that ignores its item yields the same value for every element.
    auto constant = run(Graph::stream_collect(map(stream_of({1, 2}), [](const Graph&) { return f(9); })), ctx);
    EXPECT_EQ(floats_of(*constant), (std::vector<float>{9, 9}));
    // Lists as items: the stream is typed by the list's family.
    auto lists =
            run(Graph::stream_collect(map(stream_of({1, 2}), [](const Graph& i) { return Graph::object_to_list(i); })),
                ctx);
    ASSERT_TRUE(lists.ok()) << error_text(lists);
    EXPECT_EQ(lists->index(), TypeIndex::FloatList);
    ASSERT_EQ(lists->as_generic_list()->size(), 2u);
    EXPECT_EQ(floats_of(*lists->as_generic_list()->get(1)), std::vector<float>{2});
    // An If inside the body whose branch reads the item sees the current element.
    auto chosen = run(Graph::stream_collect(map(stream_of({1, 5}),
                                                [](const Graph& i) {
                                                    return Graph::if_(Graph::float_greater_than(i, f(2)),
                                                                      Graph::float_add(i, f(100)), i);
                                                })),
                      ctx);
    ASSERT_TRUE(chosen.ok()) << error_text(chosen);
    EXPECT_EQ(floats_of(*chosen), (std::vector<float>{1, 105}));
}

TEST(StreamNodes, MapOutputTypeIsResolvedFirst) {
    const Context& ctx = nodes_context();
    Graph disagreeing = Graph::if_(Graph::bool_constant(true), f(1), Graph::int_constant(1));
    auto r = run(Graph::stream_collect(map(stream_of({}), [&](const Graph&) { return disagreeing; })), ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput);
    EXPECT_NE(r.error().to_string().find("disagree"), std::string::npos) << r.error().to_string();
    // A body of a type without streams fails once the stream has been taken.
    auto null = run(Graph::stream_collect(map(stream_of({1}), [](const Graph&) { return Graph::null_value(); })), ctx);
    EXPECT_EQ(error_text(null), "Invalid input: type Null does not have a stream definition");
    EXPECT_EQ(error_text(run(map(f(1), [](const Graph& i) { return i; }), ctx)),
              "Invalid input: expected a stream type, found Float");
}

TEST(StreamNodes, ErrorItemsPassThroughMapAndFilter) {
    // 1/x fails for x = 0: the failed body becomes an error item, the filter hands it on
    // unchanged and the consumer turns it into its error.
    Graph reciprocal = map(stream_of({1, 0, 2}), [](const Graph& i) { return Graph::float_divide(f(1), i); });
    Graph positive = filter(reciprocal, [](const Graph& i) { return Graph::float_greater_than(i, f(0.1f)); });
    std::uint64_t executions = 0;
    EXPECT_EQ(error_text(run_counting(Graph::stream_collect(positive), executions)), "Divide by zero");
    EXPECT_EQ(executions, 4u);  // map and filter for 1, map for 0, then the collection stops

    // StreamFirst hands on an error item that comes first.
    Graph failing = map(stream_of({0, 1}), [](const Graph& i) { return Graph::float_divide(f(1), i); });
    EXPECT_EQ(error_text(run(Graph::stream_first(failing), nodes_context())), "Divide by zero");

    // A body Input of another type than the elements gives an error item per element.
    Graph item = Graph::input(Manifest::type_definition_int());
    Graph mismatched = Graph::stream_map(stream_of({1}), item, Graph::int_add(item, Graph::int_constant(1)));
    EXPECT_EQ(error_text(run(Graph::stream_collect(mismatched), nodes_context())),
              "Invalid input: Input graph " + u128_to_string(item.persistent_id()) + " expected " +
                      Manifest::type_definition_int().display_name + ", but received " + float_type().display_name +
                      ".");
}

TEST(StreamNodes, FilterVerdicts) {
    std::uint64_t executions = 0;
    auto first =
            run_counting(Graph::stream_first(filter(stream_of({0, 0, 5, 0}),
                                                    [](const Graph& i) { return Graph::float_greater_than(i, f(1)); })),
                         executions);
    ASSERT_TRUE(first.ok()) << error_text(first);
    EXPECT_EQ(*first->as_float(), 5.0f);
    EXPECT_EQ(executions, 4u);  // bodies up to the first element that passes

    auto none = run_counting(
            Graph::stream_first(filter(stream_of({1, 2, 3}), [](const Graph&) { return Graph::bool_constant(false); })),
            executions);
    EXPECT_EQ(error_text(none), "Stream Empty");
    EXPECT_EQ(executions, 4u);

    auto kept = run(Graph::stream_collect(filter(stream_of({3, 1, 4, 1, 5}),
                                                 [](const Graph& i) { return Graph::float_greater_than(i, f(2)); })),
                    nodes_context());
    EXPECT_EQ(floats_of(*kept), (std::vector<float>{3, 4, 5}));
    EXPECT_EQ(kept->index(), TypeIndex::FloatList);

    auto not_bool = run_counting(Graph::stream_collect(filter(stream_of({1, 2}), [](const Graph& i) { return i; })),
                                 executions);
    EXPECT_EQ(error_text(not_bool), "Invalid input: expected type Bool");
    EXPECT_EQ(executions, 2u);  // fails on the first element
}

TEST(StreamNodes, BodiesSeeOnlyTheirOwnBindings) {
    // The inner map's body refers to the outer map's item, which it cannot see.
    Graph outer_item = Graph::input(float_type());
    Graph inner = map(stream_of({10}), [&](const Graph& i) { return Graph::float_add(i, outer_item); });
    Graph outer = Graph::stream_map(stream_of({1, 2}), outer_item, Graph::stream_first(inner));
    EXPECT_EQ(
            error_text(run(Graph::stream_collect(outer), nodes_context())),
            "Invalid input: No input value was provided for graph " + u128_to_string(outer_item.persistent_id()) + ".");
    // With its own item only, the same nesting works.
    Graph item = Graph::input(float_type());
    Graph inner_ok = map(Graph::object_to_stream(item), [](const Graph& i) { return Graph::float_multiply(i, f(3)); });
    auto nested = run(Graph::stream_collect(Graph::stream_map(stream_of({1, 2}), item, Graph::stream_first(inner_ok))),
                      nodes_context());
    ASSERT_TRUE(nested.ok()) << error_text(nested);
    EXPECT_EQ(floats_of(*nested), (std::vector<float>{3, 6}));
}

TEST(StreamFoldNode, FoldsInStreamOrder) {
    const Context& ctx = nodes_context();
    auto sum =
            run(fold(stream_of({1, 2, 3}), f(0), [](const Graph& a, const Graph& i) { return Graph::float_add(a, i); }),
                ctx);
    ASSERT_TRUE(sum.ok()) << error_text(sum);
    EXPECT_EQ(*sum->as_float(), 6.0f);
    // Order matters: acc * 10 + item reads the digits in stream order.
    auto digits = run(
            fold(stream_of({1, 2, 3}), f(0),
                 [](const Graph& a, const Graph& i) { return Graph::float_add(Graph::float_multiply(a, f(10)), i); }),
            ctx);
    EXPECT_EQ(*digits->as_float(), 123.0f);
    auto last = run(fold(stream_of({7, 8, 9}), f(0), [](const Graph&, const Graph& i) { return i; }), ctx);
    EXPECT_EQ(*last->as_float(), 9.0f);
    // One Input standing for both the accumulator and the item sees the element.
    Graph x = Graph::input(float_type());
    auto shared = run(Graph::stream_fold(stream_of({2, 5}), f(100), x, x, Graph::float_multiply(x, f(2))), ctx);
    EXPECT_EQ(*shared->as_float(), 10.0f);
    // The result is the body's last value, whatever its type.
    auto as_int = run(fold(stream_of({1.4f, 2.6f}), f(0),
                           [](const Graph&, const Graph& i) { return Graph::float_round_to_int(i); }),
                      ctx);
    EXPECT_EQ(*as_int->as_int(), 3);
}

TEST(StreamFoldNode, EmptyStreamsErrorsAndTheCache) {
    std::uint64_t executions = 0;
    auto empty = run_counting(
            fold(stream_of({}), f(42), [](const Graph& a, const Graph& i) { return Graph::float_add(a, i); }),
            executions);
    EXPECT_EQ(*empty->as_float(), 42.0f);
    EXPECT_EQ(executions, 1u);

    // An error item in the middle ends the fold; later elements are never requested.
    Graph reciprocal = map(stream_of({1, 0, 2, 4}), [](const Graph& i) { return Graph::float_divide(f(1), i); });
    Graph folded = fold(reciprocal, f(0), [](const Graph& a, const Graph& i) { return Graph::float_add(a, i); });
    EXPECT_EQ(error_text(run_counting(folded, executions)), "Divide by zero");
    EXPECT_EQ(executions, 4u);  // outer, map body for 1, fold body, map body for 0

    // A failing body ends the fold with its error.
    Graph dividing =
            fold(stream_of({1, 2}), f(0), [](const Graph& a, const Graph&) { return Graph::float_divide(f(1), a); });
    EXPECT_EQ(error_text(run(dividing, nodes_context())), "Divide by zero");

    // An unchanged fold graph is served from the cache the second time: no body runs.
    Graph cached =
            fold(stream_of({1, 2, 3}), f(0.5f), [](const Graph& a, const Graph& i) { return Graph::float_add(a, i); });
    auto once = run_counting(cached, executions);
    EXPECT_EQ(*once->as_float(), 6.5f);
    EXPECT_EQ(executions, 4u);
    auto again = run_counting(cached, executions);
    EXPECT_EQ(*again->as_float(), 6.5f);
    EXPECT_EQ(executions, 1u);
}

TEST(StreamNodes, TenThousandBodiesFinishOnTwoWorkers) {
    // Each body suspends its consumer's task while the body's nodes run on the pool.
    const Context& ctx = testing::context_with_workers(2);
    Graph item = Graph::input(Manifest::type_definition_int());
    Graph doubled = Graph::stream_map(
            Graph::list_to_stream(Graph::int_range(Graph::int_constant(1), Graph::int_constant(10000))), item,
            Graph::int_multiply(item, Graph::int_constant(2)));
    Graph odd = Graph::input(Manifest::type_definition_int());
    Graph kept = Graph::stream_filter(doubled, odd, Graph::int_greater_than(odd, Graph::int_constant(10)));
    Graph accumulator = Graph::input(Manifest::type_definition_int());
    Graph element = Graph::input(Manifest::type_definition_int());
    Graph total = Graph::stream_fold(kept, Graph::int_constant(0), accumulator, element,
                                     Graph::int_add(accumulator, element));
    auto r = run(total, ctx);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(*r->as_int(), 10000 * 10001 - 30);  // 2 * (1 + ... + 10000) less 2 + 4 + ... + 10
}

}  // namespace
}  // namespace dl
