#include "graph/manifest.h"

#include <utility>

namespace dl {

std::optional<TypeDefinition> Manifest::type_definition_with_id(std::uint64_t type_id) const {
    for (const TypeDefinition& t : type_definitions) {
        if (t.type_id == type_id) return t;
    }
    return std::nullopt;
}

std::optional<TypeDefinition> Manifest::type_definition_with_name(std::string_view name) const {
    for (const TypeDefinition& t : type_definitions) {
        if (t.name == name) return t;
    }
    return std::nullopt;
}

const Manifest& manifest() {
    // A function-local static: built once, other threads wait for the first builder,
    // later reads are an acquire check of the guard and plain reads.
    static const Manifest instance = Manifest::build();
    return instance;
}

}  // namespace dl
