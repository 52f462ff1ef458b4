#pragma once

// Definition records of the catalogue: value types (TypeDefinition) and node kinds
// (NodeDefinition), the naming and numbering rules, the type-family lookups and the
// output-type rule of generic node kinds. The records of every type and kind are made
// by the generated builders of Manifest (graph/manifest.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace dl {

// CRC-32 with the polynomial and conventions of zlib's crc32 (reflected 0xEDB88320,
// initial and final xor 0xFFFFFFFF).
constexpr std::uint32_t crc32(std::string_view bytes) noexcept {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char ch : bytes) {
        crc ^= static_cast<std::uint8_t>(ch);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

// The id of a type or node kind: the CRC-32 of its UTF-8 PascalCase name, in 64 bits.
constexpr std::uint64_t catalogue_id(std::string_view name) noexcept { return crc32(name); }

// Snake-case form of a PascalCase name: "_" before every capital letter (none at the
// start), the capital lower-cased; digits and small letters stay. "BytesFromURL"
// gives "bytes_from_u_r_l", "Bounds2fList" gives "bounds2f_list".
std::string snake_case(std::string_view name);

// The ids of one type family. `list` and `stream` are absent for Null and Void.
struct TypeFamilyIds {
    std::uint64_t object = 0;
    std::optional<std::uint64_t> list;
    std::optional<std::uint64_t> stream;

    bool operator==(const TypeFamilyIds&) const = default;
};

// One value type. Two records describe the same type when their type_ids are equal.
struct TypeDefinition {
    std::string name;          // PascalCase: "Int", "Bounds2fList"
    std::string display_name;  // "Bounds 2D Float List"
    std::string description;
    std::uint64_t type_id = 0;  // CRC-32 of name

    bool operator==(const TypeDefinition&) const = default;

    // The ids of this type's family, decided by type_id alone; an id outside the
    // catalogue fails with UnknownTypeDefinition carrying `name`.
    Result<TypeFamilyIds> family_type_ids() const;
    // The family member with id `member` ("list" or "stream" names it in messages):
    // absent member -> InvalidInput "type {name} does not have a {kind} definition".
    Result<TypeDefinition> family_type_definition(std::optional<std::uint64_t> member, std::string_view kind) const;
    // The family's single-value type.
    Result<TypeDefinition> object() const;
    // The family's list and stream types (family_type_ids + family_type_definition).
    Result<TypeDefinition> list_type() const;
    Result<TypeDefinition> stream_type() const;
};

// The type of a port, an output or an output resolver.
struct NodeDefinitionType {
    enum class Kind : std::uint8_t { Input, Object, Stream, List, AnyGraph, Concrete };

    Kind kind = Kind::Input;
    TypeDefinition type;  // the type of a Concrete; empty for the generic kinds

    static NodeDefinitionType Input() { return {Kind::Input, {}}; }
    static NodeDefinitionType Object() { return {Kind::Object, {}}; }
    static NodeDefinitionType Stream() { return {Kind::Stream, {}}; }
    static NodeDefinitionType List() { return {Kind::List, {}}; }
    static NodeDefinitionType AnyGraph() { return {Kind::AnyGraph, {}}; }
    static NodeDefinitionType Concrete(TypeDefinition t) { return {Kind::Concrete, std::move(t)}; }

    bool is_concrete() const noexcept { return kind == Kind::Concrete; }
    // The concrete type, or nullptr for a generic kind.
    const TypeDefinition* concrete() const noexcept { return is_concrete() ? &type : nullptr; }

    bool operator==(const NodeDefinitionType&) const = default;
};

// "Input", "Object", "Stream", "List", "AnyGraph", "Concrete".
std::string_view node_definition_type_kind_name(NodeDefinitionType::Kind kind) noexcept;

// The default of a numeric port: a 32-bit float or a 64-bit integer.
struct DefaultValue {
    enum class Kind : std::uint8_t { Float, Int };

    Kind kind = Kind::Float;
    float float_value = 0.0f;
    std::int64_t int_value = 0;

    static DefaultValue Float(float v) { return {Kind::Float, v, 0}; }
    static DefaultValue Int(std::int64_t v) { return {Kind::Int, 0.0f, v}; }

    bool operator==(const DefaultValue&) const = default;
};

// How a user interface should offer a port.
struct InputHint {
    enum class Kind : std::uint8_t { Text, Color, Range };

    Kind kind = Kind::Text;
    float min = 0.0f;  // min, max and step: only for Range
    float max = 0.0f;
    float step = 0.0f;

    static InputHint Text() { return {Kind::Text, 0.0f, 0.0f, 0.0f}; }
    static InputHint Color() { return {Kind::Color, 0.0f, 0.0f, 0.0f}; }
    static InputHint Range(float min, float max, float step) { return {Kind::Range, min, max, step}; }

    bool operator==(const InputHint&) const = default;
};

// One input port of a node kind.
struct NodeDefinitionInput {
    std::string name;  // snake case; also the Python node function's parameter name
    std::string description;
    std::optional<DefaultValue> default_value;
    NodeDefinitionType type;
    std::optional<InputHint> hint;
    bool is_graph = false;        // the node evaluates this port's graph itself
    bool inner_function = false;  // the port belongs to an inner function's body

    bool operator==(const NodeDefinitionInput&) const = default;
};

// One rule for the output type of a kind whose output is generic: the type of input
// graph `input_index`, mapped by `kind`.
struct NodeDefinitionOutputResolver {
    NodeDefinitionType kind;
    std::size_t input_index = 0;

    bool operator==(const NodeDefinitionOutputResolver&) const = default;
};

// One node kind.
struct NodeDefinition {
    std::string name;  // PascalCase: "FloatAdd", "BytesFromURL"
    std::string display_name;
    std::string description;
    std::vector<NodeDefinitionInput> inputs;                     // in port order
    std::vector<NodeDefinitionOutputResolver> output_resolvers;  // empty for a Concrete output
    std::string category;
    std::optional<std::string> method;  // absent exactly for the constant kinds
    NodeDefinitionType output;
    std::uint64_t node_type_id = 0;  // CRC-32 of name
    bool has_node_function = false;
    std::uint8_t node_class = 0;

    bool operator==(const NodeDefinition&) const = default;

    // The output type of a node of this kind. `input_count` is the number of the
    // node's input graphs and `input_type(i)` gives the output type of input graph i
    // (asked only for the inputs that resolvers name, in resolver order). An Input node
    // passes the type it carries as `carried_type`.
    //  - Concrete output: that type.
    //  - generic output with `carried_type`: that type.
    //  - otherwise each resolver in order maps the type of its input (Object: the
    //    family's single-value type, List / Stream: its list / stream type, AnyGraph:
    //    unchanged, Concrete: the resolver's own type); all must agree on type_id and
    //    the first is the result.
    // Errors: InternalUnexpected "output resolver {i} is out of bounds for node {name}",
    // "node {name} has an invalid Input output resolver", "generic node {name} does not
    // define an output resolver"; InvalidInput "{display_name} output resolvers
    // disagree: {first} and {other}"; errors of input_type and of the family lookups
    // pass through unchanged.
    Result<TypeDefinition> resolve_output_type(std::size_t input_count,
                                               const std::function<Result<TypeDefinition>(std::size_t)>& input_type,
                                               const TypeDefinition* carried_type = nullptr) const;
};

// Out-of-line steps of the generated builders (graph/generated/manifest), which stay one
// self-contained function per kind and type while compiling to little code.
namespace detail {
using TypeBuilder = TypeDefinition (*)();
TypeDefinition type_record(const char* name, const char* display_name, const char* description, std::uint64_t type_id);
// A record with its texts and numbers set; `method` may be null (constant kinds).
NodeDefinition node_record(const char* name, const char* display_name, const char* description, const char* category,
                           const char* method, std::uint64_t node_type_id, bool has_node_function,
                           std::uint8_t node_class, std::size_t input_count);
void set_output(NodeDefinition& d, TypeBuilder concrete);
void set_output(NodeDefinition& d, NodeDefinitionType::Kind generic);
void add_resolver(NodeDefinition& d, NodeDefinitionType::Kind kind, std::size_t input_index);
NodeDefinitionInput& add_input(NodeDefinition& d, const char* name, const char* description, TypeBuilder concrete);
NodeDefinitionInput& add_input(NodeDefinition& d, const char* name, const char* description,
                               NodeDefinitionType::Kind generic);
}  // namespace detail

}  // namespace dl
