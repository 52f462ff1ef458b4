// Stream sources, consumers, the lazy map and filter, and the fold.
//
// A stream is single-pass: each consumer first takes sole ownership of the boxed stream
// (failing with StreamHadMultipleDependencies while anyone else holds it) and then
// pulls items one at a time. Map and filter bodies run inside the pulling task, one
// element after another, each as a nested execution that suspends the task (never
// blocks a worker) while the body's nodes run on the pool.

#include <optional>
#include <utility>
#include <vector>

#include "graph/generated/graph/nodes/list.h"
#include "graph/generated/graph/nodes/object.h"
#include "graph/generated/graph/nodes/stream.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

using nodes::ready;
using nodes::run_body;
using nodes::take_stream;

using Bindings = std::vector<std::pair<u128, Type>>;

// Yields the items in order, each as a value item.
TypeStream vector_stream(std::vector<Type> items) {
    for (Type& item : items) co_yield Result<Type>(std::move(item));
}

// Yields the body's result for every element; error items pass unchanged.
TypeStream mapped_stream(TypeStream upstream, Context context, Handle handle, Graph item, Graph output) {
    while (true) {
        std::optional<Result<Type>> next = co_await upstream.next();
        if (!next) co_return;
        if (!next->ok()) {
            co_yield std::move(*next);
            continue;
        }
        Bindings bindings;
        bindings.emplace_back(item.persistent_id(), std::move(*next).value());  // the element moves into the binding
        next.reset();
        Result<Type> result = co_await run_body(output, context, handle, std::move(bindings));
        co_yield std::move(result);
    }
}

// Yields the elements whose body gives true; error items pass unchanged, a failed body
// or a body that gives no Bool becomes an error item.
TypeStream filtered_stream(TypeStream upstream, Context context, Handle handle, Graph item, Graph output) {
    while (true) {
        std::optional<Result<Type>> next = co_await upstream.next();
        if (!next) co_return;
        if (!next->ok()) {
            co_yield std::move(*next);
            continue;
        }
        Type element = std::move(*next).value();
        next.reset();
        Bindings bindings;
        bindings.emplace_back(item.persistent_id(), element.clone());
        Result<Type> verdict = co_await run_body(output, context, handle, std::move(bindings));
        if (!verdict.ok()) {
            co_yield std::move(verdict);
            continue;
        }
        Result<bool> keep = verdict->as_bool();
        if (!keep.ok()) {
            co_yield Result<Type>(std::move(keep).error());
            continue;
        }
        if (*keep) co_yield Result<Type>(std::move(element));
    }
}

Result<Type> list_to_stream(const Type& value) {
    DL_TRY_ASSIGN(TypeDefinition stream_type, value.type_definition().stream_type());
    DL_TRY_ASSIGN(const GenericList list, value.as_generic_list());
    // The element references are copied out now, so the stream does not keep the list.
    std::vector<Type> items;
    DL_TRY(nodes::reserve_items(items, list.size(), "ListToStream"));
    for (const Type& item : list.iter()) items.push_back(item.clone());
    return Type::stream(std::move(stream_type), GenericStream::make(vector_stream(std::move(items))));
}

Result<Type> object_to_stream(Type value) {
    TypeDefinition type = value.type_definition();
    std::vector<Type> items;
    items.push_back(std::move(value));
    return Type::stream(std::move(type), GenericStream::make(vector_stream(std::move(items))));
}

Result<Type> stream_map(const node::StreamMap& node, Type stream_value, const Context& context, const Handle& handle) {
    DL_TRY_ASSIGN(TypeDefinition output_type, node.output.output_type_definition());
    DL_TRY_ASSIGN(TypeStream upstream, take_stream(std::move(stream_value)));
    TypeStream stream = mapped_stream(std::move(upstream), context, handle, node.item, node.output);
    return Type::stream(std::move(output_type), GenericStream::make(std::move(stream)));
}

Result<Type> stream_filter(const node::StreamFilter& node, Type stream_value, const Context& context,
                           const Handle& handle) {
    TypeDefinition stream_type = stream_value.type_definition();
    DL_TRY_ASSIGN(TypeStream upstream, take_stream(std::move(stream_value)));
    TypeStream stream = filtered_stream(std::move(upstream), context, handle, node.item, node.output);
    return Type::stream(std::move(stream_type), GenericStream::make(std::move(stream)));
}

}  // namespace

DL_NODE_RUN(ListToStream) { return ready(list_to_stream(in.list)); }

DL_NODE_RUN(ObjectToStream) { return ready(object_to_stream(std::move(in.object))); }

DL_NODE_RUN(StreamFirst) {
    DL_CO_TRY_ASSIGN(TypeStream stream, take_stream(std::move(in.stream)));
    std::optional<Result<Type>> first = co_await stream.next();
    if (!first) co_return Error::StreamEmpty();
    co_return std::move(*first);  // later items are never asked for
}

DL_NODE_RUN(StreamCollect) {
    TypeDefinition stream_type = in.stream.type_definition();
    DL_CO_TRY_ASSIGN(TypeStream stream, take_stream(std::move(in.stream)));
    std::vector<Type> items;
    while (true) {
        std::optional<Result<Type>> next = co_await stream.next();
        if (!next) break;
        if (!next->ok()) co_return std::move(*next).error();  // the rest is dropped unasked
        DL_CO_TRY(nodes::push_item(items, std::move(*next).value(), "StreamCollect"));
    }
    // The list type is looked up only once the whole stream has been consumed.
    co_return Type::list(std::move(stream_type), GenericList(std::move(items)));
}

DL_NODE_RUN(StreamMap) { return ready(stream_map(node, std::move(in.stream), context, handle)); }

DL_NODE_RUN(StreamFilter) { return ready(stream_filter(node, std::move(in.stream), context, handle)); }

DL_NODE_RUN(StreamFold) {
    Type carried = std::move(in.initial_accumulator);
    const Graph accumulator = node.accumulator;
    const Graph item = node.item;
    const Graph output = node.output;
    DL_CO_TRY_ASSIGN(TypeStream stream, take_stream(std::move(in.stream)));
    while (true) {
        std::optional<Result<Type>> next = co_await stream.next();
        if (!next) co_return std::move(carried);
        if (!next->ok()) co_return std::move(*next).error();  // later elements are never requested
        Bindings bindings;
        bindings.emplace_back(accumulator.persistent_id(), carried.clone());
        bindings.emplace_back(item.persistent_id(), std::move(*next).value());  // the element wins a shared id
        next.reset();
        Result<Type> result = co_await run_body(output, context, handle, std::move(bindings));
        if (!result.ok()) co_return std::move(result).error();
        carried = std::move(result).value();
    }
}

}  // namespace dl
