// Dictionary nodes: every dictionary they make has an identity of its own.

#include <string>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

using nodes::port_value;
using nodes::read_port;
using nodes::ready;

Result<Type> dictionary_add(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const Dictionary dictionary, read_port(inputs, 0, &Type::as_dictionary));
  DL_TRY_ASSIGN(std::string key, read_port(inputs, 1, &Type::as_string));
  DL_TRY_ASSIGN(const Type* value, port_value(inputs, 2));
  return Type::make_dictionary(dictionary.add(std::move(key), value->clone()));
}

}  // namespace

Task<Result<Type>> run_node(const node::DictionaryCreate&, u128, std::vector<Type>, const Context&, const Handle&) {
  return ready(Type::make_dictionary(Dictionary()));
}

Task<Result<Type>> run_node(const node::DictionaryAdd&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  return ready(dictionary_add(inputs));
}

}  // namespace dl
