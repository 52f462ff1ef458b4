// Type-generic list nodes. Reading shares the list and copies only the selected item;
// the result of ListAppend and ObjectToList is a list of the family's list type.

#include <cstdint>
#include <limits>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

using nodes::port_value;
using nodes::read_port;
using nodes::ready;

Result<GenericList> list_of(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const Type* value, port_value(inputs, 0));
  return value->as_generic_list();
}

Result<Type> list_first(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const GenericList list, list_of(inputs));
  const Type* first = list.get(0);
  if (!first) return Error::IndexOutOfBounds();
  return first->clone();
}

Result<Type> list_get(const std::vector<Type>& inputs) {
  // The index is checked first, a negative one before the list is looked at.
  DL_TRY_ASSIGN(const std::int32_t index, read_port(inputs, 1, &Type::as_int));
  if (index < 0) return Error::IndexOutOfBounds();
  DL_TRY_ASSIGN(const GenericList list, list_of(inputs));
  const Type* item = list.get(static_cast<std::size_t>(index));
  if (!item) return Error::IndexOutOfBounds();
  return item->clone();
}

Result<Type> list_length(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const GenericList list, list_of(inputs));
  if (list.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return Error::InternalUnexpected("list length exceeds the Int range");
  }
  return Type::make_int(static_cast<std::int32_t>(list.size()));
}

Result<Type> list_append(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const Type* list_value, port_value(inputs, 0));
  TypeDefinition list_type = list_value->type_definition();
  DL_TRY_ASSIGN(const GenericList list, list_value->as_generic_list());
  DL_TRY_ASSIGN(const Type* element, port_value(inputs, 1));
  // The new list shares every item of the given one, which stays as it was for its
  // other consumers; the element is taken whatever its type.
  return Type::list(std::move(list_type), list.push_back(element->clone()));
}

Result<Type> object_to_list(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const Type* value, port_value(inputs, 0));
  std::vector<Type> items;
  items.push_back(value->clone());
  // The family's list member; a family without one, or a list type without a value
  // form, fails here.
  return Type::list(value->type_definition(), GenericList(std::move(items)));
}

}  // namespace

Task<Result<Type>> run_node(const node::ListFirst&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(list_first(inputs));
}

Task<Result<Type>> run_node(const node::ListGet&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(list_get(inputs));
}

Task<Result<Type>> run_node(const node::ListLength&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(list_length(inputs));
}

Task<Result<Type>> run_node(const node::ListAppend&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(list_append(inputs));
}

Task<Result<Type>> run_node(const node::ObjectToList&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  return ready(object_to_list(inputs));
}

}  // namespace dl
