// A strict JSON reader for records sent by remote services.
//
// The text is read into a tree that keeps every object member in text order, repeated keys
// included, so that a record reader can refuse a key given twice. Records may be written as
// an object (keys in any order, unknown keys ignored) or as an array of their field values
// in field order. Error texts name the missing or repeated key, the expected record
// ("struct Name", "struct Name with 3 elements") and the wrong value.
//
// Header-only, in the kit: every library that reads such replies (HTTP's remote execution,
// the segmentation replies) stands on the kit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/error.h"
#include "kit/strings.h"

namespace dl::strict_json {

struct Value {
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;          // Kind::Integer: a negative integer
    std::uint64_t unsigned_value = 0;  // Kind::Unsigned
    double number = 0.0;               // Kind::Float
    std::string string;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
};

// Deeper nesting is refused, so that hostile input cannot exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

namespace detail {

// Builds the tree from the events of the JSON reader, without recursion.
class TreeBuilder {
public:
    using json = nlohmann::json;

    bool null() { return put(Value{}); }
    bool boolean(bool b) {
        Value v;
        v.kind = Value::Kind::Bool;
        v.boolean = b;
        return put(std::move(v));
    }
    bool number_integer(json::number_integer_t i) {
        Value v;
        if (i >= 0) {
            v.kind = Value::Kind::Unsigned;
            v.unsigned_value = static_cast<std::uint64_t>(i);
        } else {
            v.kind = Value::Kind::Integer;
            v.integer = i;
        }
        return put(std::move(v));
    }
    bool number_unsigned(json::number_unsigned_t u) {
        Value v;
        v.kind = Value::Kind::Unsigned;
        v.unsigned_value = u;
        return put(std::move(v));
    }
    bool number_float(json::number_float_t f, const json::string_t&) {
        Value v;
        v.kind = Value::Kind::Float;
        v.number = f;
        return put(std::move(v));
    }
    bool string(json::string_t& s) {
        Value v;
        v.kind = Value::Kind::String;
        v.string = std::move(s);
        return put(std::move(v));
    }
    bool binary(json::binary_t&) {
        error = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) { return open(Value::Kind::Object); }
    bool key(json::string_t& k) {
        stack.back().second = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const json::exception& e) {
        error = strip_prefix(e.what());
        return false;
    }

    static std::string strip_prefix(std::string_view what) {
        // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
        if (!what.empty() && what.front() == '[') {
            auto end = what.find("] ");
            if (end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        return std::string(what);
    }

    std::optional<Value> root;
    std::string error;

private:
    bool open(Value::Kind kind) {
        if (stack.size() >= kMaxDepth) {
            error = "recursion limit exceeded";
            return false;
        }
        Value v;
        v.kind = kind;
        stack.emplace_back(std::move(v), std::string());
        return true;
    }
    bool close() {
        Value v = std::move(stack.back().first);
        stack.pop_back();
        return put(std::move(v));
    }
    bool put(Value v) {
        if (stack.empty()) {
            root = std::move(v);
        } else if (stack.back().first.kind == Value::Kind::Array) {
            stack.back().first.items.push_back(std::move(v));
        } else {
            stack.back().first.members.emplace_back(std::move(stack.back().second), std::move(v));
        }
        return true;
    }

    std::vector<std::pair<Value, std::string>> stack;
};

}  // namespace detail

// Reads the whole text as one JSON value, with nothing but JSON white space (space, tab,
// line feed, carriage return) around it. Returns the value or the reader's error text.
inline std::variant<Value, std::string> parse(std::string_view text) {
    detail::TreeBuilder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        return detail::TreeBuilder::strip_prefix(e.what());
    }
    if (!ok || !builder.root) return builder.error.empty() ? std::string("invalid JSON") : builder.error;
    return std::move(*builder.root);
}

// ---------------------------------------------------------------------------
// Error texts

// How a value is named in an error text: null, boolean `true`, integer `5`,
// floating point `1.5`, string "abc", sequence, map.
inline std::string describe(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Integer: return "integer `" + std::to_string(v.integer) + "`";
        case Value::Kind::Unsigned: return "integer `" + std::to_string(v.unsigned_value) + "`";
        case Value::Kind::Float: return "floating point `" + float_debug(v.number) + "`";
        case Value::Kind::String: return "string " + quoted_for_display(v.string);
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

inline std::string invalid_type(const Value& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}
inline std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
inline std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
inline std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// ---------------------------------------------------------------------------
// Readers. Each returns the error text, or nullopt on success.

using Failure = std::optional<std::string>;

inline Failure read_u64(const Value& v, std::uint64_t& out) {
    if (v.kind == Value::Kind::Unsigned) {
        out = v.unsigned_value;
        return std::nullopt;
    }
    if (v.kind == Value::Kind::Integer) return "invalid value: " + describe(v) + ", expected u64";
    return invalid_type(v, "u64");
}

inline Failure read_f64(const Value& v, double& out) {
    switch (v.kind) {
        case Value::Kind::Float: out = v.number; return std::nullopt;
        case Value::Kind::Integer: out = static_cast<double>(v.integer); return std::nullopt;
        case Value::Kind::Unsigned: out = static_cast<double>(v.unsigned_value); return std::nullopt;
        default: return invalid_type(v, "f64");
    }
}

inline Failure read_string(const Value& v, std::string& out) {
    if (v.kind != Value::Kind::String) return invalid_type(v, "a string");
    out = v.string;
    return std::nullopt;
}

// A text or null.
inline Failure read_optional_string(const Value& v, std::optional<std::string>& out) {
    if (v.kind == Value::Kind::Null) {
        out.reset();
        return std::nullopt;
    }
    std::string s;
    if (auto f = read_string(v, s)) return f;
    out = std::move(s);
    return std::nullopt;
}

inline Failure read_string_list(const Value& v, std::vector<std::string>& out) {
    if (v.kind != Value::Kind::Array) return invalid_type(v, "a sequence");
    out.clear();
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        std::string s;
        if (auto f = read_string(item, s)) return f;
        out.push_back(std::move(s));
    }
    return std::nullopt;
}

struct Field {
    std::string_view name;
    bool required;  // an optional field that is absent reads as null
};

// Reads a record named `record` ("RemoteExecutionCreateResponse") given as an object or as
// an array of exactly one value per field. `read_field(index, value)` reads one field.
inline Failure read_record(const Value& v, std::string_view record, std::initializer_list<Field> fields,
                           const std::function<Failure(std::size_t, const Value&)>& read_field) {
    const std::vector<Field> list(fields);
    if (v.kind == Value::Kind::Array) {
        if (v.items.size() != list.size()) {
            return invalid_length(v.items.size(), "struct " + std::string(record) + " with " +
                                                          std::to_string(list.size()) + " elements");
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (auto f = read_field(i, v.items[i])) return f;
        }
        return std::nullopt;
    }
    if (v.kind != Value::Kind::Object) return invalid_type(v, "struct " + std::string(record));
    std::vector<bool> seen(list.size(), false);
    for (const auto& [key, member] : v.members) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (key != list[i].name) continue;
            if (seen[i]) return duplicate_field(key);
            seen[i] = true;
            if (auto f = read_field(i, member)) return f;
            break;
        }
    }
    static const Value null_value{};
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (seen[i]) continue;
        if (list[i].required) return missing_field(list[i].name);
        if (auto f = read_field(i, null_value)) return f;
    }
    return std::nullopt;
}

}  // namespace dl::strict_json
