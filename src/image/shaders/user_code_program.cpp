/*
 * Measures one piece of user WGSL from its tokens, so that its size can be judged without
 * compiling it. ReadCode runs two ArrayReaders, one for the helpers and one for the body, which
 * share a Declarations and fill one Program. The passes must run in order: constants and named
 * types first, then the array scalars held by names, then the per-function counts, because each
 * pass looks up what earlier ones stored. expand then works on the finished Program and adds up
 * the callees along the call graph. Token indices belong to one reader's text, while names are
 * shared by both.
 */
#include "image/shaders/user_code_program.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "image/shaders/user_code.h"

namespace dl::user_code {

namespace {

// The value of a decimal or hexadecimal integer literal with its `i` or `u` suffix removed:
// "0x1Fu" gives 31. Null when characters are left over, as in "1.5", when no digits remain, or
// when the value does not fit 64 bits.
std::optional<std::uint64_t> integer_literal(std::string_view text) {
    std::string_view digits = text;
    while (!digits.empty() && (digits.back() == 'i' || digits.back() == 'u')) digits.remove_suffix(1);
    int base = 10;
    // std::from_chars takes no "0x" prefix, so it is cut off here. A bare "0x" fails the size
    // test, is read as decimal, stops at the "x" and gives null.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace

// Reads the arrays of one text: the scalars each array type holds, the constants that
// may size them, the named types that hold arrays, functions and their calls.
class ArrayReader {
public:
    // Keeps references to all three arguments, so they must outlive the reader. The maps it fills
    // are keyed by views of token text, so that text must stay alive as well.
    ArrayReader(const std::vector<Token>& t, const std::map<std::size_t, std::size_t>& lists, Declarations& d)
        : t_(t), lists_(lists), d_(d) {
        for (const auto& [open, close] : lists_) opener_of_[close] = open;
    }

    // Set by type_scalars when an array's size cannot be worked out. Reading goes on with that
    // array counted as one scalar, so the counts mean something only while this is empty.
    std::string failure;

    // Constants, structs and aliases of the text.
    void declare() {
        const std::size_t end = t_.size();
        for (std::size_t i = 0; i + 2 < end; ++i) {
            if (is(t_[i], "const") && t_[i + 1].kind == Kind::Ident) {
                // Steps over an optional type, so `const N: u32 = 4;` and `const N = 4;` both
                // record 4. An initialiser of more than one token, such as `2 * 3`, is not
                // recorded, and an array sized by that name then sets `failure`.
                std::size_t j = i + 2;
                while (j < end && !is(t_[j], '=') && !is(t_[j], ';')) ++j;
                if (j + 2 < end && is(t_[j], '=') && t_[j + 1].kind == Kind::Number && is(t_[j + 2], ';')) {
                    if (auto v = integer_literal(t_[j + 1].text)) {
                        // Scopes are not told apart, so a name declared several times keeps its
                        // largest value and array sizes are over-estimated rather than
                        // under-estimated.
                        std::uint64_t& c = d_.constants[t_[i + 1].text];
                        c = std::max(c, *v);
                    }
                }
            } else if (is(t_[i], "struct") && t_[i + 1].kind == Kind::Ident && is(t_[i + 2], '{')) {
                // The range runs from the first member up to, but not including, the closing
                // brace. It is stored with this reader because the indices make sense only in this
                // text.
                d_.named[t_[i + 1].text] = {this, i + 3, closing(i + 2, end), false};
            } else if (is(t_[i], "alias") && t_[i + 1].kind == Kind::Ident && is(t_[i + 2], '=')) {
                // The end of the text serves as a loose upper bound here, since type_scalars finds
                // by itself where the aliased type stops.
                d_.named[t_[i + 1].text] = {this, i + 3, end, true};
            }
        }
    }

    // The array scalars functions return, then those every name holds: its declared type,
    // or without one, what it is initialised from (another name, or a call). Read in text
    // order, helpers before the body, after every text's `declare`.
    void declare_values() {
        const std::size_t end = t_.size();
        // Return types go in a pass of their own, so that the pass below can resolve a call to a
        // function written further down the text.
        for (std::size_t i = 0; i + 2 < end; ++i) {
            if (!is(t_[i], "fn") || t_[i + 1].kind != Kind::Ident || !is(t_[i + 2], '(')) continue;
            const std::size_t close = closing(i + 2, end);
            if (close + 3 >= end || !is(t_[close + 1], '-') || !is(t_[close + 2], '>')) continue;
            std::size_t open = close + 3;
            while (open < end && !is(t_[open], '{')) ++open;
            if (const std::uint64_t n = arrays_in(close + 3, open)) {
                std::uint64_t& r = d_.returns[t_[i + 1].text];
                r = std::max(r, n);
            }
        }
        // Text order matters for copies: after `var a: array<f32, 64>`, `let b = a;` finds 64
        // under `a` and records 64 for `b`. The bounds leave room to look one token back and one
        // ahead.
        for (std::size_t i = 1; i + 1 < end; ++i) {
            if (t_[i].kind != Kind::Ident) continue;
            std::uint64_t n = 0;
            // A name before ":" counts when `var`, `let` or `const` declares it, or when it
            // follows "(" or ",", as a parameter does.
            if (is(t_[i + 1], ':') && (declares(i) || is(t_[i - 1], '(') || is(t_[i - 1], ','))) {
                std::size_t next = i + 2;
                // Called just to find where the type ends. Its result would be 1 for `f32` and 4
                // for `vec4f`, whereas arrays_in gives 0 for types without arrays. When the text
                // stops at the ":", `next` lands one past the end, hence the clamp below.
                type_scalars(i + 2, end, &next);
                n = arrays_in(i + 2, std::min(next, end));
            } else if (untyped_declaration(i)) {
                n = initializer_scalars(i + 2);
            }
            if (n > 0) {
                std::uint64_t& v = d_.values[t_[i].text];
                v = std::max(v, n);
            }
        }
    }

    // The scalars the arrays of a named type hold (0 for none, or a type not declared here).
    std::uint64_t named_scalars(std::string_view name) {
        if (auto found = d_.scalars.find(name); found != d_.scalars.end()) return found->second;
        const auto def = d_.named.find(name);
        // A type that refers to itself, directly or through others, meets its own name in
        // `resolving` and contributes 0, which ends the recursion.
        if (def == d_.named.end() || d_.resolving.count(name)) return 0;
        d_.resolving.insert(name);
        // The type may be declared in the other text, so its range must be read by the reader that
        // recorded it. A size failure inside it is therefore reported for the declaring text.
        const Declarations::Named n = def->second;
        std::uint64_t scalars = 0;
        if (n.alias) {
            std::size_t next = n.from;
            scalars = n.reader->type_scalars(n.from, n.to, &next);
            // type_scalars answers 1 for a plain scalar or an unknown type. Turning that into 0
            // keeps an alias of `f32` from being counted as an array wherever it is named.
            if (scalars <= 1) scalars = 0;
        } else {
            scalars = n.reader->arrays_in(n.from, n.to);
        }
        d_.resolving.erase(name);
        d_.scalars[name] = scalars;
        return scalars;
    }

    // Scalars held by the type starting at token i; `next` is the index after it.
    std::uint64_t type_scalars(std::size_t i, std::size_t end, std::size_t* next) {
        *next = i + 1;
        if (i >= end || t_[i].kind != Kind::Ident) return 1;
        const std::string_view name = t_[i].text;
        // A template list is keyed by the index of its "<", directly after the type's name. When
        // there is one, `next` jumps past its ">", so callers skip the whole type.
        const auto list = (i + 1 < end) ? lists_.find(i + 1) : lists_.end();
        if (list != lists_.end()) *next = list->second + 1;
        if (name == "array") {
            if (list == lists_.end()) return 1;
            std::size_t after = 0;
            // The element type may itself be an array: `array<array<f32, 4>, 3>` gives 4 for the
            // inner type, and 4 * 3 = 12 for the whole.
            const std::uint64_t element = type_scalars(i + 2, list->second, &after);
            if (after >= list->second || !is(t_[after], ',')) return element;  // runtime-sized
            const std::size_t count_at = after + 1;
            std::optional<std::uint64_t> count;
            // The count must be a single token, optionally followed by a trailing comma. An
            // expression such as `N + 1` leaves `count` empty and ends in the failure below.
            if (count_at + 1 == list->second || (count_at + 2 == list->second && is(t_[count_at + 1], ','))) {
                const Token& c = t_[count_at];
                if (c.kind == Kind::Number) count = integer_literal(c.text);
                if (c.kind == Kind::Ident) {
                    if (auto found = d_.constants.find(c.text); found != d_.constants.end()) count = found->second;
                }
            }
            if (!count) {
                failure = "an array's element count must be an integer literal or a constant declared as one";
                return 1;
            }
            return mul(element, *count);
        }
        // Covers both `vec3<f32>` and `vec3f`, since what follows the digit is ignored.
        if (name.size() >= 4 && name.substr(0, 3) == "vec" && name[3] >= '2' && name[3] <= '4') {
            return std::uint64_t(name[3] - '0');
        }
        // Columns times rows: `mat3x4f` gives 3 * 4 = 12.
        if (name.size() >= 6 && name.substr(0, 3) == "mat" && name[4] == 'x' && name[3] >= '2' && name[3] <= '4' &&
            name[5] >= '2' && name[5] <= '4') {
            return std::uint64_t(name[3] - '0') * std::uint64_t(name[5] - '0');
        }
        if (const std::uint64_t n = named_scalars(name); n > 0) return n;
        return 1;
    }

    // The scalars of every array written between tokens `from` and `to`: array types,
    // array constructors without a type (by their argument count), named types holding
    // arrays.
    std::uint64_t arrays_in(std::size_t from, std::size_t to) {
        std::uint64_t total = 0;
        for (std::size_t i = from; i < to;) {
            const Token& k = t_[i];
            // An array type, or the type in front of a constructor's arguments. Jumping to `next`
            // passes over the template list, so a nested element array is not counted a second
            // time.
            if (is(k, "array") && i + 1 < to && lists_.count(i + 1)) {
                std::size_t next = i + 1;
                total = add(total, type_scalars(i, to, &next));
                i = next;
                continue;
            }
            if (is(k, "array") && i + 1 < to && is(t_[i + 1], '(')) {
                // Starts at one because commas separate arguments, and only commas directly inside
                // the outer parentheses count: `array(vec2(1, 2), vec2(3, 4))` has two arguments.
                std::uint64_t arguments = 1;
                long depth = 0;
                for (std::size_t j = i + 1; j < to; ++j) {
                    const Token& a = t_[j];
                    if (is(a, '(') || is(a, '[') || is(a, '{')) ++depth;
                    if (is(a, ')') || is(a, ']') || is(a, '}')) {
                        if (--depth == 0) break;
                    }
                    if (depth == 1 && is(a, ',')) ++arguments;
                }
                total = add(total, arguments);
                // Resumes inside the parentheses rather than after them, so arrays built within
                // the arguments are added too: `array(array(1, 2), array(3, 4))` gives 2 + 2 + 2 =
                // 6.
                i += 2;
                continue;
            }
            // Skips the name that a `struct` or `alias` is just declaring, which is not a use of
            // the type.
            if (k.kind == Kind::Ident && !(i > 0 && (is(t_[i - 1], "struct") || is(t_[i - 1], "alias")))) {
                total = add(total, named_scalars(k.text));
            }
            // A copy: a name declared without a type holds what it is initialised from.
            if (untyped_declaration(i)) total = add(total, initializer_scalars(i + 2));
            ++i;
        }
        return total;
    }

    // The index of the token closing the bracket opened at `open`.
    std::size_t closing(std::size_t open, std::size_t end) const {
        long depth = 0;
        for (std::size_t j = open; j < end; ++j) {
            if (is(t_[j], '{') || is(t_[j], '(') || is(t_[j], '[')) ++depth;
            if (is(t_[j], '}') || is(t_[j], ')') || is(t_[j], ']')) {
                if (--depth == 0) return j;
            }
        }
        // An unclosed bracket yields `end`, which is not a valid token index. Callers that go on
        // to `close + 1` must therefore clamp it before using it as a range.
        return end;
    }

    // Functions, named types, constants and module-level arrays of a helpers text. A
    // function body is the body of the template's function up to a "}" that closes it
    // (code after such a brace is read as helpers).
    void read(Program& program, bool is_body) {
        const std::size_t end = t_.size();
        std::size_t from = 0;
        if (is_body) {
            // Only braces are tracked. The template has already opened the function's block, so
            // the first "}" without a partner in this text takes the depth to -1 and marks the
            // split. Without one, `split` is `end` and the loop below does not run.
            long depth = 0;
            std::size_t split = 0;
            for (; split < end; ++split) {
                if (is(t_[split], '{')) ++depth;
                if (is(t_[split], '}') && --depth < 0) break;
            }
            // The empty name cannot clash with a function declared in the text. Counts are added
            // to the entry rather than assigned, as for the named functions below, so two
            // functions of one name are summed.
            Function& f = program.functions[""];
            f.tokens = add(f.tokens, split);
            f.array_elements = add(f.array_elements, arrays_in(0, split));
            f.dynamic_indexes = add(f.dynamic_indexes, dynamic_indexes_in(0, split));
            f.weight = add(f.weight, array_uses_in(0, split));
            add_calls(f, 0, split);
            from = split + 1;
        }
        for (std::size_t i = from; i < end;) {
            const Token& k = t_[i];
            if (is(k, "struct") && i + 2 < end && t_[i + 1].kind == Kind::Ident && is(t_[i + 2], '{')) {
                const std::size_t close = closing(i + 2, end);
                program.module_tokens = add(program.module_tokens, close + 1 - i);
                i = close + 1;
                continue;
            }
            if (is(k, "alias") && i + 3 < end && t_[i + 1].kind == Kind::Ident && is(t_[i + 2], '=')) {
                std::size_t next = i + 3;
                // Only `next` is wanted. The semicolon after the alias is left for the
                // module-scope branch, which counts it as one token.
                type_scalars(i + 3, end, &next);
                program.module_tokens = add(program.module_tokens, next - i);
                i = next;
                continue;
            }
            if (is(k, "fn") && i + 1 < end && t_[i + 1].kind == Kind::Ident) {
                std::size_t open = i + 2;
                while (open < end && !is(t_[open], '{')) ++open;
                // A function without a body has `open` equal to `end`, and one without its closing
                // brace runs to the end of the text; both give `end` here.
                const std::size_t close = closing(open, end);
                Function& f = program.functions[t_[i + 1].text];
                f.tokens = add(f.tokens, close + 1 - i);
                // Starts after the name so that arrays in the parameters and the return type
                // count, while the index and use counts below cover just the block.
                f.array_elements = add(f.array_elements, arrays_in(i + 2, std::min(close + 1, end)));
                f.dynamic_indexes = add(f.dynamic_indexes, dynamic_indexes_in(open, std::min(close + 1, end)));
                f.weight = add(f.weight, array_uses_in(open, std::min(close + 1, end)));
                add_calls(f, open, close);
                i = close + 1;
                continue;
            }
            // A module-scope declaration up to its semicolon.
            std::size_t stop = i;
            while (stop < end && !is(t_[stop], ';') && !is(t_[stop], "fn") && !is(t_[stop], "struct")) ++stop;
            // A stray ";", or an `fn` or `struct` that did not match the forms above, stops the
            // scan where it began. Taking one token guarantees that the loop advances.
            if (stop == i) stop = i + 1;
            program.module_tokens = add(program.module_tokens, stop - i);
            program.module_array_elements = add(program.module_array_elements, arrays_in(i, stop));
            i = stop < end && is(t_[stop], ';') ? stop + 1 : stop;
        }
    }

    // The array scalars the names between tokens `from` and `to` hold where they are used
    // whole (not indexed, no member taken): copies, arguments, declarations.
    std::uint64_t array_uses_in(std::size_t from, std::size_t to) const {
        std::uint64_t n = 0;
        for (std::size_t i = from; i < to; ++i) n = add(n, array_use(t_, i, d_));
        return n;
    }

    // The index expressions between tokens `from` and `to` whose index is not an integer
    // literal: "[" after a name, a "]" or a ")".
    std::uint64_t dynamic_indexes_in(std::size_t from, std::size_t to) const {
        std::uint64_t n = 0;
        // Starts at 1 at the earliest because the token before "[" is inspected.
        for (std::size_t i = std::max<std::size_t>(from, 1); i < to; ++i) {
            if (!is(t_[i], '[')) continue;
            const Token& p = t_[i - 1];
            if (p.kind != Kind::Ident && !is(p, ']') && !is(p, ')')) continue;
            // `a[3]` is literal; `a[i]` and `a[2 + 1]` are not. In `m[i][j]` both brackets count,
            // the second because it follows a "]".
            const bool literal = i + 2 < t_.size() && t_[i + 1].kind == Kind::Number && is(t_[i + 2], ']');
            if (!literal) ++n;
        }
        return n;
    }

private:
    // Whether token i is the name a `var`, `let` or `const` declares.
    bool declares(std::size_t i) const {
        if (i == 0) return false;
        const Token& p = t_[i - 1];
        if (is(p, "var") || is(p, "let") || is(p, "const")) return true;
        // `var<private> name`
        if (!is(p, '>')) return false;
        // Matches the ">" with its "<" and checks for `var` before it, so a name after an ordinary
        // greater-than sign is not mistaken for a declaration.
        const auto open = opener_of_.find(i - 1);
        return open != opener_of_.end() && open->second > 0 && is(t_[open->second - 1], "var");
    }
    bool untyped_declaration(std::size_t i) const {
        return t_[i].kind == Kind::Ident && i + 2 < t_.size() && is(t_[i + 1], '=') && !adjacent(t_, i + 1, '=') &&
               declares(i);
    }
    // The array scalars of an initialiser that is a name, or a call of a function.
    std::uint64_t initializer_scalars(std::size_t j) const {
        // Looks at the first two tokens alone: `a;` takes the value of `a`, and `f(` takes what
        // `f` returns whatever follows the call. Names not recorded yet give 0, which is why
        // declare_values depends on text order.
        if (j + 1 >= t_.size() || t_[j].kind != Kind::Ident) return 0;
        if (is(t_[j + 1], ';')) {
            if (auto v = d_.values.find(t_[j].text); v != d_.values.end()) return v->second;
        } else if (is(t_[j + 1], '(')) {
            if (auto r = d_.returns.find(t_[j].text); r != d_.returns.end()) return r->second;
        }
        return 0;
    }

    // Lists a callee once per call, so expand adds its size that many times. Built-ins and type
    // constructors are listed as well; they have no entry in the program and expand to nothing.
    void add_calls(Function& f, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i + 1 < to; ++i) {
            if (t_[i].kind == Kind::Ident && is(t_[i + 1], '(') && !(i > 0 && is(t_[i - 1], "fn"))) {
                f.calls.push_back(t_[i].text);
            }
        }
    }

    const std::vector<Token>& t_;
    const std::map<std::size_t, std::size_t>& lists_;
    Declarations& d_;
    std::map<std::size_t, std::size_t> opener_of_;  // a template list's ">" to its "<"
};

// With both operands at most kSaturated, which is 2^62, the sum is at most 2^63 and cannot wrap
// before it is capped.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kSaturated); }
// The zero test also prevents a division by zero. Dividing first avoids the overflow: for 2^40 and
// 2^30 the limit is 2^62 / 2^30 = 2^32, which 2^40 exceeds, so the result saturates. An array
// count above 2^62 is capped the same way.
std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kSaturated / b ? kSaturated : a * b;
}

std::size_t nesting_depth(const std::vector<Token>& t, const std::map<std::size_t, std::size_t>& lists) {
    std::set<std::size_t> closers;
    for (const auto& [open, close] : lists) closers.insert(close);
    long depth = 0;
    long deepest = 0;
    // In `if a {} else if b {} else if c { x }` the chain has grown to 2 by the time `x` is
    // reached, and with its block the depth is 3.
    std::vector<long> chains;  // per block depth: the `else if` branches of the chain open there
    long chain_total = 0;
    auto chain_at = [&](long d) -> long& {
        if (chains.size() <= std::size_t(d)) chains.resize(std::size_t(d) + 1, 0);
        return chains[std::size_t(d)];
    };
    // Goes negative when the text closes the block it was placed in. The `blocks >= 0` tests keep
    // such a value from being used as an index into `chains`.
    long blocks = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const Token& k = t[i];
        if (is(k, "if") && i > 0 && is(t[i - 1], "else") && blocks >= 0) {
            ++chain_at(blocks);
            ++chain_total;
        } else if (k.kind == Kind::Punct) {
            const char c = k.text[0];
            // "<" and ">" count only as the ends of a template list; as comparisons they leave the
            // depth alone.
            if (c == '(' || c == '[' || (c == '<' && lists.count(i))) {
                ++depth;
            } else if (c == '{') {
                ++depth;
                ++blocks;
            } else if (c == ')' || c == ']' || (c == '>' && closers.count(i))) {
                --depth;
            } else if (c == '}') {
                --depth;
                // Drops any chain still open inside the block being closed, before `blocks` moves
                // out to the level whose own chain may end here.
                if (blocks >= 0 && std::size_t(blocks) < chains.size()) {
                    chain_total -= chains[std::size_t(blocks)];
                    chains[std::size_t(blocks)] = 0;
                }
                --blocks;
                // A chain ends at a block's end not followed by `else`.
                if (blocks >= 0 && !(i + 1 < t.size() && is(t[i + 1], "else"))) {
                    long& chain = chain_at(blocks);
                    chain_total -= chain;
                    chain = 0;
                }
            }
        }
        deepest = std::max(deepest, depth + chain_total);
    }
    return std::size_t(std::max(deepest, 0L));
}

std::uint64_t array_use(const std::vector<Token>& t, std::size_t i, const Declarations& d) {
    if (t[i].kind != Kind::Ident) return 0;
    // With `a` holding 64 scalars, `let b = a;` counts 64 for `b` and 64 for `a`, while `a[0]`
    // counts nothing. The lookup goes by name alone, without regard to scope.
    if (i + 1 < t.size() && (is(t[i + 1], '[') || is(t[i + 1], '.') || is(t[i + 1], '('))) return 0;
    const auto v = d.values.find(t[i].text);
    return v == d.values.end() ? 0 : v->second;
}

// Goes by the prefix of the name. A function the user defined under such a name gets 0, since
// expand already adds that function's own tokens.
std::uint64_t sample_weight(const Program& program, std::string_view name) {
    const bool sampling = name.substr(0, 6) == "sample" || name.substr(0, 7) == "texture";
    return sampling && !program.functions.count(name) ? kUserCodeSampleTokens : 0;
}

// Walks the calls depth first. `memo` holds finished functions, so each is expanded once even
// where sizes double at every level; `active` holds the path being expanded. Start with both empty
// and keep a memo to one program. A function of 10 tokens calling one of 5 tokens twice gives 20.
Expanded expand(const Program& program, std::string_view name, std::map<std::string_view, Expanded>& memo,
                std::set<std::string_view>& active) {
    if (auto found = memo.find(name); found != memo.end()) return found->second;
    const auto f = program.functions.find(name);
    if (f == program.functions.end() || active.count(name)) return {};  // a built-in, or recursion (refused later)
    active.insert(name);
    Expanded e{f->second.tokens, f->second.array_elements, f->second.dynamic_indexes, f->second.weight};
    for (std::string_view callee : f->second.calls) {
        const Expanded c = expand(program, callee, memo, active);
        e.tokens = add(e.tokens, c.tokens);
        e.array_elements = add(e.array_elements, c.array_elements);
        e.dynamic_indexes = add(e.dynamic_indexes, c.dynamic_indexes);
        e.weight = add(e.weight, add(c.weight, sample_weight(program, callee)));
    }
    active.erase(name);
    memo[name] = e;
    return e;
}

// Both texts are declared before either resolves values, so helpers may use constants and types
// from the body. Helper values come before body values because the body may copy them, and `read`
// comes last because it looks up both. The readers refer to the `declarations` member, so the
// object must stay in place; its unique_ptr members prevent copying and the declared destructor
// suppresses implicit moves.
ReadCode::ReadCode(const std::vector<Token>& helpers, const std::map<std::size_t, std::size_t>& helper_lists,
                   const std::vector<Token>& body, const std::map<std::size_t, std::size_t>& body_lists)
    : helper_reader(std::make_unique<ArrayReader>(helpers, helper_lists, declarations)),
      body_reader(std::make_unique<ArrayReader>(body, body_lists, declarations)) {
    helper_reader->declare();
    body_reader->declare();
    helper_reader->declare_values();
    body_reader->declare_values();
    helper_reader->read(program, false);
    body_reader->read(program, true);
}

// Defined here, where ArrayReader is complete, because unique_ptr needs the full type to delete it
// and the header only declares the class.
ReadCode::~ReadCode() = default;

// The reference points into a reader, so it is valid only as long as this ReadCode.
const std::string& ReadCode::failure(bool helpers) const {
    return helpers ? helper_reader->failure : body_reader->failure;
}

}  // namespace dl::user_code
