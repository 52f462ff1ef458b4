// Dictionary nodes: every dictionary they make has an identity of its own.

#include <string>
#include <utility>

#include "graph/generated/graph/nodes/dictionary.h"
#include "graph/nodes/node_support.h"

namespace dl {

using nodes::ready;

DL_NODE_RUN(DictionaryCreate) { return ready(Type::make_dictionary(Dictionary())); }

DL_NODE_RUN(DictionaryAdd) {
    return ready(Type::make_dictionary(in.dictionary.add(std::move(in.key), std::move(in.value))));
}

}  // namespace dl
