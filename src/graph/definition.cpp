/*
 * Supports the catalogue of type and node definitions: helpers that fill in the records, lookups
 * from a type to its object, list or stream relative, and the rule that decides a node's output
 * type. A family lookup first gets the ids of the relatives, then fetches the chosen one from the
 * active manifest. The output rule relies on those lookups when a node's type depends on its
 * inputs. Failures come back as errors in the Result, with separate kinds for bad input and for
 * inconsistent definitions.
 */
#include "graph/definition.h"

#include <string>
#include <utility>

#include "graph/manifest.h"

namespace dl {

// Puts an underscore before every ASCII capital except one at the start, then lowers it:
// "BlurImage" gives "blur_image". Runs of capitals are split letter by letter, so "RGBMix" gives
// "r_g_b_mix". Other bytes, including UTF-8 sequences, pass through unchanged.
std::string snake_case(std::string_view name) {
    std::string out;
    out.reserve(name.size() + name.size() / 2);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c >= 'A' && c <= 'Z') {
            if (i != 0) out.push_back('_');
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string_view node_definition_type_kind_name(NodeDefinitionType::Kind kind) noexcept {
    switch (kind) {
        case NodeDefinitionType::Kind::Input: return "Input";
        case NodeDefinitionType::Kind::Object: return "Object";
        case NodeDefinitionType::Kind::Stream: return "Stream";
        case NodeDefinitionType::Kind::List: return "List";
        case NodeDefinitionType::Kind::AnyGraph: return "AnyGraph";
        case NodeDefinitionType::Kind::Concrete: return "Concrete";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "?";
}

// ------------------------------------------------------------------ family lookups
// (TypeDefinition::family_type_ids is generated: a comparison tree over the catalogue ids.)

namespace {

// The id comes from the family table, so its absence from the manifest is reported as an internal
// error and not as bad input.
Result<TypeDefinition> member_from_manifest(std::uint64_t id) {
    if (auto found = manifest().type_definition_with_id(id)) return std::move(*found);
    return Error::InternalUnexpected("type family member " + std::to_string(id) +
                                     " is missing from the active manifest");
}

}  // namespace

// An empty member means the family has no such relative, which is reported as invalid input naming
// the type and the kind asked for.
Result<TypeDefinition> TypeDefinition::family_type_definition(std::optional<std::uint64_t> member,
                                                              std::string_view kind) const {
    if (!member) {
        return Error::InvalidInput("type " + name + " does not have a " + std::string(kind) + " definition");
    }
    return member_from_manifest(*member);
}

Result<TypeDefinition> TypeDefinition::object() const {
    DL_TRY_ASSIGN(const TypeFamilyIds ids, family_type_ids());
    // The object id is passed straight on, without the check for an absent member that the list
    // and stream lookups need.
    return member_from_manifest(ids.object);
}

Result<TypeDefinition> TypeDefinition::list_type() const {
    DL_TRY_ASSIGN(const TypeFamilyIds ids, family_type_ids());
    return family_type_definition(ids.list, "list");
}

Result<TypeDefinition> TypeDefinition::stream_type() const {
    DL_TRY_ASSIGN(const TypeFamilyIds ids, family_type_ids());
    return family_type_definition(ids.stream, "stream");
}

// ------------------------------------------------------------------ output-type rule

Result<TypeDefinition> NodeDefinition::resolve_output_type(
        std::size_t input_count, const std::function<Result<TypeDefinition>(std::size_t)>& input_type,
        const TypeDefinition* carried_type) const {
    // The order of these tests sets the precedence: a fixed output type wins, then a type carried
    // by the caller, and only then are the resolvers consulted. The first two return without
    // looking at any input.
    if (const TypeDefinition* t = output.concrete()) return *t;
    if (carried_type != nullptr) return *carried_type;
    if (output_resolvers.empty()) {
        return Error::InternalUnexpected("generic node " + name + " does not define an output resolver");
    }
    std::optional<TypeDefinition> first;
    for (const NodeDefinitionOutputResolver& resolver : output_resolvers) {
        // Checked before the callback runs, so input_type is only ever asked for an index below
        // input_count.
        if (resolver.input_index >= input_count) {
            return Error::InternalUnexpected("output resolver " + std::to_string(resolver.input_index) +
                                             " is out of bounds for node " + name);
        }
        // The resolver's kind says how to turn this input's type into the output type: Object,
        // List and Stream move to that member of the input's family, while AnyGraph passes the
        // type through unchanged. A failed lookup ends the whole resolution with its error.
        DL_TRY_ASSIGN(TypeDefinition in, input_type(resolver.input_index));
        TypeDefinition resolved;
        switch (resolver.kind.kind) {
            case NodeDefinitionType::Kind::Object: {
                DL_TRY_ASSIGN(resolved, in.object());
                break;
            }
            case NodeDefinitionType::Kind::List: {
                DL_TRY_ASSIGN(resolved, in.list_type());
                break;
            }
            case NodeDefinitionType::Kind::Stream: {
                DL_TRY_ASSIGN(resolved, in.stream_type());
                break;
            }
            case NodeDefinitionType::Kind::AnyGraph: resolved = std::move(in); break;
            case NodeDefinitionType::Kind::Concrete: resolved = resolver.kind.type; break;
            // Input is not a rule for deriving an output type, so a resolver carrying it is a
            // definition error.
            case NodeDefinitionType::Kind::Input:
                return Error::InternalUnexpected("node " + name + " has an invalid Input output resolver");
        }
        // The first result becomes the reference and every later one must have the same type_id.
        // If input 0 resolves to type 7 and input 1 to type 9, the node is rejected as invalid
        // input; the names serve only for the message.
        if (!first) {
            first = std::move(resolved);
        } else if (resolved.type_id != first->type_id) {
            return Error::InvalidInput(display_name + " output resolvers disagree: " + first->name + " and " +
                                       resolved.name);
        }
    }
    // The list was checked to be non-empty and each pass either returns or leaves first set, so it
    // holds a value here.
    return std::move(*first);
}

// ------------------------------------------------------------------ builder steps

namespace detail {

TypeDefinition type_record(const char* name, const char* display_name, const char* description, std::uint64_t type_id) {
    return TypeDefinition{name, display_name, description, type_id};
}

NodeDefinition node_record(const char* name, const char* display_name, const char* description, const char* category,
                           const char* method, std::uint64_t node_type_id, bool has_node_function,
                           std::uint8_t node_class, std::size_t input_count) {
    NodeDefinition d;
    d.name = name;
    d.display_name = display_name;
    d.description = description;
    // Reserves room without adding inputs. add_input returns a reference into this vector, and
    // staying within input_count keeps earlier references valid, because growing past the capacity
    // would move the elements.
    d.inputs.reserve(input_count);
    d.category = category;
    // A null method leaves the field at its default; assigning a null pointer to a string would be
    // undefined.
    if (method != nullptr) d.method = method;
    d.node_type_id = node_type_id;
    d.has_node_function = has_node_function;
    d.node_class = node_class;
    return d;
}

// The builder is called at once, so the definition stores its own full type record.
void set_output(NodeDefinition& d, TypeBuilder concrete) { d.output = NodeDefinitionType::Concrete(concrete()); }

// The type record stays empty here, so the actual type has to come from the carried type or from
// resolvers added with add_resolver.
void set_output(NodeDefinition& d, NodeDefinitionType::Kind generic) { d.output = NodeDefinitionType{generic, {}}; }

// Resolvers run in the order they are added, and the first one supplies the type that the others
// are compared with.
void add_resolver(NodeDefinition& d, NodeDefinitionType::Kind kind, std::size_t input_index) {
    d.output_resolvers.push_back(NodeDefinitionOutputResolver{NodeDefinitionType{kind, {}}, input_index});
}

// Inputs are numbered by the order of these calls, and that position is what a resolver's
// input_index refers to. The returned reference lets the caller set further fields, and should be
// used before more inputs are added beyond the reserved count.
NodeDefinitionInput& add_input(NodeDefinition& d, const char* name, const char* description, TypeBuilder concrete) {
    NodeDefinitionInput& p = d.inputs.emplace_back();
    p.name = name;
    p.description = description;
    p.type = NodeDefinitionType::Concrete(concrete());
    return p;
}

NodeDefinitionInput& add_input(NodeDefinition& d, const char* name, const char* description,
                               NodeDefinitionType::Kind generic) {
    NodeDefinitionInput& p = d.inputs.emplace_back();
    p.name = name;
    p.description = description;
    p.type = NodeDefinitionType{generic, {}};
    return p;
}

}  // namespace detail

}  // namespace dl
