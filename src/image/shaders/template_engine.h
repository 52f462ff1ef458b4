// A small text template engine for the WGSL templates: a subset of Jinja2's syntax and
// behaviour (default settings), so that Jinja2 itself can check it.
//
// Supported: {{ expression }}, {# comments #}, whitespace trim markers ({%- -%} {{- -}}
// {#- -#}); {% if %}/{% elif %}/{% else %}/{% endif %}; {% for x in list %} with
// loop.index0, loop.index, loop.first, loop.last, loop.length; {% set name = expr %};
// {% extends "name" %} with {% block name %} over any number of levels; {% macro
// name(a, b=default) %} called with positional or named arguments; {% import "name" as
// ns %}; the filters `capitalize` (first character upper case, the rest lower case) and
// `length`. Expressions: names, attributes (a.b), string, integer and boolean literals,
// `not`, `and`, `or`, comparisons (== != < <= > >=), + - * on integers, + and ~ on
// strings, `x if c else y`. Values are inserted verbatim: nothing is escaped. As in
// Jinja2's defaults, one trailing newline of each template is dropped and undefined
// names print as nothing. A render can also tell where each stretch of its text comes
// from (a template's line, as its own text or a value a tag on it put in), so that an
// error in the rendered text can name the template's own line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/result.h"

namespace dl::tmpl {

struct MacroValue;
class Value;
using ValueList = std::vector<Value>;
// Named members in order (a record, or an imported template's namespace).
using ValueRecord = std::vector<std::pair<std::string, Value>>;

class Value {
public:
    enum class Kind : std::uint8_t { Undefined, None, Bool, Int, String, List, Record, Macro };

    Value() = default;  // undefined
    Value(bool b) : kind_(Kind::Bool), int_(b ? 1 : 0) {}
    Value(int i) : kind_(Kind::Int), int_(i) {}
    Value(std::int64_t i) : kind_(Kind::Int), int_(i) {}
    Value(std::string s) : kind_(Kind::String), str_(std::make_shared<const std::string>(std::move(s))) {}
    Value(const char* s) : Value(std::string(s)) {}
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(ValueList list) : kind_(Kind::List), list_(std::make_shared<const ValueList>(std::move(list))) {}
    Value(ValueRecord record) : kind_(Kind::Record), record_(std::make_shared<const ValueRecord>(std::move(record))) {}
    explicit Value(std::shared_ptr<const MacroValue> macro) : kind_(Kind::Macro), macro_(std::move(macro)) {}
    static Value none() {
        Value v;
        v.kind_ = Kind::None;
        return v;
    }
    static Value strings(const std::vector<std::string>& items) {
        ValueList l;
        l.reserve(items.size());
        for (const auto& s : items) l.emplace_back(s);
        return Value(std::move(l));
    }

    Kind kind() const noexcept { return kind_; }
    bool is_undefined() const noexcept { return kind_ == Kind::Undefined; }
    std::int64_t as_int() const noexcept { return int_; }
    const std::string& as_string() const noexcept { return *str_; }
    const ValueList& as_list() const noexcept { return *list_; }
    const ValueRecord& as_record() const noexcept { return *record_; }
    const std::shared_ptr<const MacroValue>& as_macro() const noexcept { return macro_; }

    // Python truthiness: false, 0, "", empty list or record, None and undefined are false.
    bool truthy() const noexcept;
    // The member of a record by name; undefined when absent.
    Value member(std::string_view name) const;

private:
    Kind kind_ = Kind::Undefined;
    std::int64_t int_ = 0;
    std::shared_ptr<const std::string> str_;
    std::shared_ptr<const ValueList> list_;
    std::shared_ptr<const ValueRecord> record_;
    std::shared_ptr<const MacroValue> macro_;
};

// The variables a template is rendered with.
using Context = std::map<std::string, Value, std::less<>>;

struct Template;
struct Rendered;

// Where rendered text comes from: a line of a template (counted from 1), as the
// template's own text or as the text of a value that a tag on that line put in
// ({{ ... }}: a context variable, or the result of a filter). A macro's output comes
// from the lines of the macro's own text.
struct SourcePlace {
    std::string_view template_name;
    int line = 0;
    bool value = false;
};

// Named templates, parsed together so that `extends` and `import` resolve across them.
// Immutable once built; rendering may run on several threads at once.
class Environment {
public:
    // Parses every template; a syntax error or a reference to a template not in the
    // set fails with InvalidInput naming the template and the line.
    static Result<Environment> build(const std::vector<std::pair<std::string, std::string>>& templates);

    // Renders the named template; failures are InvalidInput with the engine's message.
    Result<std::string> render(std::string_view name, const Context& context) const;
    // The same text, with where each part of it comes from.
    Result<Rendered> render_with_places(std::string_view name, const Context& context) const;
    bool contains(std::string_view name) const;

    Environment();
    ~Environment();
    Environment(Environment&&) noexcept;
    Environment& operator=(Environment&&) noexcept;

    struct Impl;  // the parsed templates

private:
    std::shared_ptr<const Impl> impl_;
};

// A rendered template and the places its text comes from: from byte `column` of line
// `line` of the text (both counted from 0) up to the next stretch, the text comes from
// `place`. Every byte written belongs to a stretch that starts on its own line.
struct Rendered {
    struct Stretch {
        std::size_t line = 0;
        std::size_t column = 0;
        SourcePlace place;
    };
    std::string name;  // the template rendered
    std::string text;
    std::vector<Stretch> stretches;  // in the text's order

    // The place of byte `column` of line `line` (both from 0), or of the line's last byte
    // when the column lies past it; null for an empty line or one past the text.
    const SourcePlace* place_at(std::size_t line, std::size_t column) const;
    // A template's line as written, without its line feed (empty when there is none).
    std::string_view template_line(const SourcePlace& place) const;

    // The templates the places name (their names and lines stay valid with it).
    std::shared_ptr<const Environment::Impl> templates;
};

// Python's str.capitalize for the simple case mappings: first character upper case
// (title case), the rest lower case.
std::string capitalize(std::string_view text);

}  // namespace dl::tmpl
