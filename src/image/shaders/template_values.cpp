/*
 * Gives template values their Python-like behaviour: truth, member lookup, capitalisation,
 * printing and equality. Printing is split in two: to_output gives the text a tag writes and
 * passes lists and records to repr, which quotes the strings inside them and calls itself for
 * nested items. The renderer's conditions, filters and operators rest on these rules, so a change
 * here changes what templates produce.
 */
#include <utf8proc.h>

#include "image/shaders/template_syntax.h"

namespace dl::tmpl {

// Follows Python: zero, empty strings, empty lists and empty records are false. Booleans and
// integers share int_, so one test covers both, and a macro is true.
bool Value::truthy() const noexcept {
    switch (kind_) {
        case Kind::Undefined:
        case Kind::None: return false;
        case Kind::Bool:
        case Kind::Int: return int_ != 0;
        case Kind::String: return !str_->empty();
        case Kind::List: return !list_->empty();
        case Kind::Record: return !record_->empty();
        case Kind::Macro: return true;
    }
    return false;
}

// Scans in stored order, so the first of two equal keys wins. A missing key and a value that is
// not a record both give undefined rather than an error.
Value Value::member(std::string_view name) const {
    if (kind_ != Kind::Record) return Value();
    for (const auto& [k, v] : *record_) {
        if (k == name) return v;
    }
    return Value();
}

std::string capitalize(std::string_view text) {
    std::string out;
    // Just an estimate, as a changed case can take more or fewer bytes than the original.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    bool first = true;
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // Moving on by a single byte lets decoding resume at the next valid character. The stray
        // byte counts as the first character, so a letter after it is lowercased.
        if (n <= 0) {  // not UTF-8: the byte unchanged
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            first = false;
            continue;
        }
        // Title case for the first character and lower case for the rest: "hELLO" becomes "Hello".
        // Title case differs from upper case for a few letters, such as ǆ, which becomes ǅ.
        const utf8proc_int32_t mapped = first ? utf8proc_totitle(cp) : utf8proc_tolower(cp);
        utf8proc_uint8_t buf[4];
        const utf8proc_ssize_t m = utf8proc_encode_char(mapped, buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
        p += n;
        left -= n;
        first = false;
    }
    return out;
}

namespace {

std::string python_repr(const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    // Double quotes are chosen when the text has a single quote and no double one, so it's prints
    // as "it's". With both kinds present, single quotes are used and the inner ones escaped.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    // The byte must be unsigned: as a negative char, a UTF-8 byte would pass the c < 0x20 test and
    // be escaped. As it is, bytes from 0x80 up are copied unchanged.
    for (unsigned char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == static_cast<unsigned char>(quote))
            (out += '\\') += static_cast<char>(c);
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            // The high and low half of the byte, a digit each: 0x1b gives 1 and b, so \x1b.
            out += hex[c >> 4];
            out += hex[c & 15];
        } else
            out += static_cast<char>(c);
    }
    out += quote;
    return out;
}

}  // namespace

std::string to_output(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Undefined: return "";
        case Value::Kind::None: return "None";
        case Value::Kind::Bool: return v.as_int() ? "True" : "False";
        case Value::Kind::Int: return std::to_string(v.as_int());
        // A string on its own prints without quotes, but inside a list it goes through repr: a
        // prints as a, and a list holding it as ['a'].
        case Value::Kind::String: return v.as_string();
        case Value::Kind::List:
        case Value::Kind::Record: return repr(v);
        case Value::Kind::Macro: fail("a macro cannot be printed");
    }
    return "";
}

std::string repr(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::String: return python_repr(v.as_string());
        case Value::Kind::List: {
            std::string s = "[";
            bool first = true;
            for (const auto& item : v.as_list()) {
                if (!first) s += ", ";
                first = false;
                s += repr(item);
            }
            return s + "]";
        }
        case Value::Kind::Record: {
            std::string s = "{";
            bool first = true;
            for (const auto& [k, item] : v.as_record()) {
                if (!first) s += ", ";
                first = false;
                s += python_repr(k) + ": " + repr(item);
            }
            return s + "}";
        }
        case Value::Kind::Undefined: return "";
        // None, booleans, integers and macros print the same in both forms. None of these leads
        // back to repr, so the two functions cannot call each other endlessly. A macro inside a
        // list makes the whole print fail.
        default: return to_output(v);
    }
}

bool is_number(const Value& v) { return v.kind() == Value::Kind::Bool || v.kind() == Value::Kind::Int; }

bool equal(const Value& a, const Value& b) {
    // Comes before the kind check so that true equals 1 and false equals 0. Any other pair of
    // different kinds is unequal, without an error.
    if (is_number(a) && is_number(b)) return a.as_int() == b.as_int();
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::Undefined:
        case Value::Kind::None: return true;
        case Value::Kind::String: return a.as_string() == b.as_string();
        case Value::Kind::List: {
            const auto& x = a.as_list();
            const auto& y = b.as_list();
            // Also keeps the index within y in the loop below.
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!equal(x[i], y[i])) return false;
            }
            return true;
        }
        case Value::Kind::Record: {
            const auto& x = a.as_record();
            const auto& y = b.as_record();
            if (x.size() != y.size()) return false;
            for (const auto& [k, v] : x) {
                // Looks up by key, so the order of the entries does not matter.
                if (!equal(v, b.member(k))) return false;
            }
            return true;
        }
        // Two macros are equal when they are the same macro object, not when their bodies match.
        case Value::Kind::Macro: return a.as_macro() == b.as_macro();
        default: return false;
    }
}

}  // namespace dl::tmpl
