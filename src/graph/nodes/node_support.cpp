#include "graph/nodes/node_support.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/resource.h>

#include "image/image_recipe.h"

namespace dl::nodes {

namespace {

// Bytes one item of a list being built costs at its peak: the plain vector holding it,
// its moved copy in the persistent list's leaves, and the leaves' share of bookkeeping.
constexpr std::uint64_t kBytesPerItem = 2 * sizeof(Type) + 8;

// Lists below this size are built without asking the system how much memory is left.
constexpr std::uint64_t kUncheckedBytes = std::uint64_t{64} << 20;

std::optional<std::uint64_t> read_number_file(const char* path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word)) return std::nullopt;
    try {
        return std::stoull(word);
    } catch (...) {
        return std::nullopt;  // "max" and anything else that is not a number
    }
}

// MemAvailable of /proc/meminfo, in bytes.
std::optional<std::uint64_t> meminfo_available() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == "MemAvailable:") return kib * 1024;
    }
    return std::nullopt;
}

// What the process may still allocate: the least of the system's available memory, the
// room left under its control group's limit, and the room left under its address-space
// limit. Unknown limits do not count.
std::uint64_t memory_left() {
    std::uint64_t left = std::numeric_limits<std::uint64_t>::max();
    if (auto available = meminfo_available()) left = std::min(left, *available);
    auto limit = read_number_file("/sys/fs/cgroup/memory.max");
    auto current = read_number_file("/sys/fs/cgroup/memory.current");
    if (limit && current) left = std::min(left, *limit > *current ? *limit - *current : 0);
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
        left = std::min<std::uint64_t>(left, as.rlim_cur);
    }
    return left;
}

Error too_many(std::uint64_t count, std::string_view what) {
    return Error::UserInputError(std::string(what) + " asks for " + std::to_string(count) +
                                 " items, more than memory allows");
}

}  // namespace

Error missing_port(std::size_t index) {
    return Error::InternalUnexpected("no value was passed for input " + std::to_string(index));
}

Result<Type> take_port(std::vector<Type>& inputs, std::size_t index) {
    if (index >= inputs.size()) return missing_port(index);
    return std::move(inputs[index]);
}

Task<Result<Type>> ready(Result<Type> result) { return completed_task(std::move(result)); }

Task<Result<Type>> tagged_composition(Task<Result<std::shared_ptr<const ImageRecipe>>> run, u128 persistent_id) {
    DL_CO_TRY_ASSIGN(std::shared_ptr<const ImageRecipe> recipe, co_await std::move(run));
    co_return Type::make_composition(recipe->with_tag(persistent_id));
}

Result<void> check_item_budget(std::uint64_t count, std::string_view what) {
    if (count > std::numeric_limits<std::uint64_t>::max() / kBytesPerItem) return too_many(count, what);
    const std::uint64_t bytes = count * kBytesPerItem;
    if (bytes <= kUncheckedBytes) return {};
    if (bytes > memory_left()) return too_many(count, what);
    return {};
}

Result<void> reserve_items(std::vector<Type>& items, std::uint64_t count, std::string_view what) {
    DL_TRY(check_item_budget(count, what));
    if (count > items.max_size()) return too_many(count, what);
    try {
        items.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return too_many(count, what);
    } catch (const std::length_error&) {
        return too_many(count, what);
    }
    return {};
}

Result<void> push_item(std::vector<Type>& items, Type item, std::string_view what) {
    if (items.size() == items.capacity()) {
        const std::uint64_t grown = std::max<std::uint64_t>(16, std::uint64_t{items.size()} * 2);
        DL_TRY(reserve_items(items, grown, what));
    }
    items.push_back(std::move(item));
    return {};
}

Task<Result<Type>> run_body(const Graph& body, const Context& context, const Handle& handle,
                            std::vector<std::pair<u128, Type>> bindings) {
    InputMap::Bindings map;
    for (auto& [id, value] : bindings) {
        map.insert_or_assign(id, AnyShared::of(std::make_shared<Type>(std::move(value))));
    }
    bindings.clear();
    const Context body_context = context.with_input_map(std::move(map));
    co_return co_await body.execute(body_context, handle);
}

Result<TypeStream> take_stream(Type value) {
    DL_TRY_ASSIGN(GenericStream stream, std::move(value).as_generic_stream());
    return std::move(stream).take();
}

}  // namespace dl::nodes
