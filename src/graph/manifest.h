#pragma once

// The catalogue: one definition of every node kind and of every value type.
//
// Every type and node kind has a builder of its own, generated from
// catalogue/catalogue.toml: `Manifest::type_definition_<snake name>()` and
// `Manifest::node_definition_<snake name>()`. Each takes nothing, reads no state and
// returns a fresh record that owns all its texts. `manifest()` builds the catalogue
// once, on first use, by calling every node definition builder in catalogue order
// (byte-wise order of the snake-case names, the order of NodeKind), then every type
// definition builder in catalogue order.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "graph/definition.h"
#include "graph/generated/manifest/node_kind.h"
#include "graph/generated/manifest/type_ids.h"

namespace dl {

class Manifest {
public:
    std::vector<NodeDefinition> node_definitions;  // kNodeKindCount, in catalogue order
    std::vector<TypeDefinition> type_definitions;  // kTypeCount, in catalogue order

    // A copy of the first type whose type_id equals `type_id`, or none.
    std::optional<TypeDefinition> type_definition_with_id(std::uint64_t type_id) const;
    // A copy of the first type whose name equals `name` byte for byte, or none.
    std::optional<TypeDefinition> type_definition_with_name(std::string_view name) const;

    // Calls every builder once in catalogue order (what manifest() keeps).
    static Manifest build();
    // The builder of one node kind.
    static NodeDefinition node_definition(NodeKind kind);

    // The generated builders: static TypeDefinition type_definition_<snake>(); and
    // static NodeDefinition node_definition_<snake>();
#include "graph/generated/manifest/builders.inc"
};

// The process-wide catalogue, built on first use; thread-safe, never fails.
const Manifest& manifest();

}  // namespace dl
