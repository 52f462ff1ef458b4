// Type-generic list nodes. Reading shares the list and copies only the selected item;
// the result of ListAppend and ObjectToList is a list of the family's list type.

#include <cstdint>
#include <limits>
#include <vector>

#include "graph/generated/graph/nodes/list.h"
#include "graph/generated/graph/nodes/object.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

using nodes::ready;

Result<Type> list_first(const Type& value) {
    DL_TRY_ASSIGN(const GenericList list, value.as_generic_list());
    const Type* first = list.get(0);
    if (!first) return Error::IndexOutOfBounds();
    return first->clone();
}

Result<Type> list_get(const Type& value, std::int32_t index) {
    // The index is checked first, a negative one before the list is looked at.
    if (index < 0) return Error::IndexOutOfBounds();
    DL_TRY_ASSIGN(const GenericList list, value.as_generic_list());
    const Type* item = list.get(static_cast<std::size_t>(index));
    if (!item) return Error::IndexOutOfBounds();
    return item->clone();
}

Result<Type> list_length(const Type& value) {
    DL_TRY_ASSIGN(const GenericList list, value.as_generic_list());
    if (list.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return Error::InternalUnexpected("list length exceeds the Int range");
    }
    return Type::make_int(static_cast<std::int32_t>(list.size()));
}

Result<Type> list_append(const Type& list_value, const Type& element) {
    TypeDefinition list_type = list_value.type_definition();
    DL_TRY_ASSIGN(const GenericList list, list_value.as_generic_list());
    // The new list shares every item of the given one, which stays as it was for its
    // other consumers; the element is taken whatever its type.
    return Type::list(std::move(list_type), list.push_back(element.clone()));
}

Result<Type> object_to_list(const Type& value) {
    std::vector<Type> items;
    items.push_back(value.clone());
    // The family's list member; a family without one, or a list type without a value
    // form, fails here.
    return Type::list(value.type_definition(), GenericList(std::move(items)));
}

}  // namespace

DL_NODE_RUN(ListFirst) { return ready(list_first(in.list)); }
DL_NODE_RUN(ListGet) { return ready(list_get(in.list, in.index)); }
DL_NODE_RUN(ListLength) { return ready(list_length(in.list)); }
DL_NODE_RUN(ListAppend) { return ready(list_append(in.list, in.element)); }
DL_NODE_RUN(ObjectToList) { return ready(object_to_list(in.object)); }

}  // namespace dl
