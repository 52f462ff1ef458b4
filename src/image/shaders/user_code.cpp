#include "image/shaders/user_code.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "image/shaders/source.h"
#include "kit/error.h"

namespace dl {

namespace {

// ---------------------------------------------------------------------------
// Tokens

enum class Kind : std::uint8_t { Ident, Number, Punct };

struct Token {
    Kind kind;
    std::string_view text;
    std::size_t offset;
};

struct Lexed {
    std::vector<Token> tokens;
    bool open_comment = false;
};

// The bytes of a blankspace or line-break character at `i` (0 for none): ASCII space and
// tab to carriage return, and U+0085, U+200E, U+200F, U+2028, U+2029.
std::size_t blank_at(std::string_view s, std::size_t i, bool* line_break = nullptr) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    auto is_break = [&](bool b) {
        if (line_break) *line_break = b;
    };
    if (c == ' ' || c == '\t') {
        is_break(false);
        return 1;
    }
    if (c >= '\n' && c <= '\r') {
        is_break(true);
        return 1;
    }
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
        is_break(true);
        return 2;
    }
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        const unsigned char d = static_cast<unsigned char>(s[i + 2]);
        if (d == 0x8E || d == 0x8F) {
            is_break(false);
            return 3;
        }
        if (d == 0xA8 || d == 0xA9) {
            is_break(true);
            return 3;
        }
    }
    return 0;
}

bool ident_byte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// WGSL tokens with comments (line comments, nested block comments) and blankspace left
// out. Punctuation is one character per token; identifiers take every non-ASCII byte
// that is not blankspace (the compiler refuses those that are not identifier characters).
Lexed lex(std::string_view s) {
    Lexed out;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        if (const std::size_t b = blank_at(s, i)) {
            i += b;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            i += 2;
            while (i < n) {
                bool line_break = false;
                const std::size_t b = blank_at(s, i, &line_break);
                if (b && line_break) break;
                i += b ? b : 1;
            }
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            std::size_t depth = 1;
            i += 2;
            while (i < n && depth > 0) {
                if (s[i] == '/' && i + 1 < n && s[i + 1] == '*') {
                    ++depth;
                    i += 2;
                } else if (s[i] == '*' && i + 1 < n && s[i + 1] == '/') {
                    --depth;
                    i += 2;
                } else {
                    ++i;
                }
            }
            if (depth > 0) out.open_comment = true;
            continue;
        }
        const std::size_t start = i;
        if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
            ++i;
            while (i < n) {
                const unsigned char d = static_cast<unsigned char>(s[i]);
                const unsigned char prev = static_cast<unsigned char>(s[i - 1]);
                if (std::isalnum(d) || d == '.' || d == '_' ||
                    ((d == '+' || d == '-') && (prev == 'e' || prev == 'E' || prev == 'p' || prev == 'P'))) {
                    ++i;
                } else {
                    break;
                }
            }
            out.tokens.push_back({Kind::Number, s.substr(start, i - start), start});
            continue;
        }
        if (ident_byte(c)) {
            while (i < n && ident_byte(static_cast<unsigned char>(s[i])) && !blank_at(s, i)) ++i;
            out.tokens.push_back({Kind::Ident, s.substr(start, i - start), start});
            continue;
        }
        out.tokens.push_back({Kind::Punct, s.substr(i, 1), i});
        ++i;
    }
    return out;
}

bool is(const Token& t, char c) { return t.kind == Kind::Punct && t.text[0] == c; }
bool is(const Token& t, std::string_view word) { return t.kind == Kind::Ident && t.text == word; }

// Whether token i + 1 is the punctuation `c` right after token i.
bool adjacent(const std::vector<Token>& t, std::size_t i, char c) {
    return i + 1 < t.size() && is(t[i + 1], c) && t[i + 1].offset == t[i].offset + 1;
}

// The template lists: for each "<" that opens one, the index of its ">" (WGSL's template
// list discovery: a "<" after an identifier opens a candidate, closed by the first ">" at
// its bracket depth; assignments, statement ends, "&&" and "||" drop candidates).
std::map<std::size_t, std::size_t> template_lists(const std::vector<Token>& t) {
    std::map<std::size_t, std::size_t> lists;
    struct Pending {
        std::size_t at;
        std::size_t depth;
    };
    std::vector<Pending> pending;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const Token& k = t[i];
        if (k.kind == Kind::Ident) {
            if (i + 1 < t.size() && is(t[i + 1], '<')) {
                if (adjacent(t, i + 1, '<') || adjacent(t, i + 1, '=')) {
                    i += 2;  // "<<" or "<="
                } else {
                    pending.push_back({i + 1, depth});
                    i += 1;
                }
            }
            continue;
        }
        if (k.kind != Kind::Punct) continue;
        switch (k.text[0]) {
            case '>':
                if (!pending.empty() && pending.back().depth == depth) {
                    lists[pending.back().at] = i;
                    pending.pop_back();
                } else if (adjacent(t, i, '=')) {
                    ++i;
                }
                break;
            case '(':
            case '[': ++depth; break;
            case ')':
            case ']':
                while (!pending.empty() && pending.back().depth >= depth) pending.pop_back();
                depth = depth > 0 ? depth - 1 : 0;
                break;
            case '!':
                if (adjacent(t, i, '=')) ++i;
                break;
            case '=':
                if (adjacent(t, i, '=')) {
                    ++i;
                    break;
                }
                depth = 0;
                pending.clear();
                break;
            case ';':
            case '{':
            case ':':
                depth = 0;
                pending.clear();
                break;
            case '&':
            case '|':
                if (adjacent(t, i, k.text[0])) {
                    while (!pending.empty() && pending.back().depth >= depth) pending.pop_back();
                    ++i;
                }
                break;
            default: break;
        }
    }
    return lists;
}

// ---------------------------------------------------------------------------
// Forbidden calls

// Whether `name` is called as a token: the identifier followed by "(" or by a template
// list, comments and blankspace between them skipped.
bool called_as_token(const Lexed& lexed, std::string_view name) {
    const auto& t = lexed.tokens;
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        if (is(t[i], name) && (is(t[i + 1], '(') || is(t[i + 1], '<'))) return true;
    }
    return false;
}

bool forbidden_in(std::string_view text, const Lexed& lexed, std::string_view name) {
    const std::string call = std::string(name) + "(";
    return text.find(call) != std::string_view::npos || called_as_token(lexed, name);
}

// ---------------------------------------------------------------------------
// Names

constexpr std::array<std::string_view, 26> kKeywords = {
        "alias",    "break",    "case",   "const",  "const_assert", "continue", "continuing", "default", "diagnostic",
        "discard",  "else",     "enable", "false",  "fn",           "for",      "if",         "let",     "loop",
        "override", "requires", "return", "struct", "switch",       "true",     "var",        "while"};

constexpr std::array<std::string_view, 146> kReservedWords = {"NULL",
                                                              "Self",
                                                              "abstract",
                                                              "active",
                                                              "alignas",
                                                              "alignof",
                                                              "as",
                                                              "asm",
                                                              "asm_fragment",
                                                              "async",
                                                              "attribute",
                                                              "auto",
                                                              "await",
                                                              "become",
                                                              "binding_array",
                                                              "cast",
                                                              "catch",
                                                              "class",
                                                              "co_await",
                                                              "co_return",
                                                              "co_yield",
                                                              "coherent",
                                                              "column_major",
                                                              "common",
                                                              "compile",
                                                              "compile_fragment",
                                                              "concept",
                                                              "const_cast",
                                                              "consteval",
                                                              "constexpr",
                                                              "constinit",
                                                              "crate",
                                                              "debugger",
                                                              "decltype",
                                                              "delete",
                                                              "demote",
                                                              "demote_to_helper",
                                                              "do",
                                                              "dynamic_cast",
                                                              "enum",
                                                              "explicit",
                                                              "export",
                                                              "extends",
                                                              "extern",
                                                              "external",
                                                              "fallthrough",
                                                              "filter",
                                                              "final",
                                                              "finally",
                                                              "friend",
                                                              "from",
                                                              "fxgroup",
                                                              "get",
                                                              "goto",
                                                              "groupshared",
                                                              "highp",
                                                              "impl",
                                                              "implements",
                                                              "import",
                                                              "inline",
                                                              "instanceof",
                                                              "interface",
                                                              "layout",
                                                              "lowp",
                                                              "macro",
                                                              "macro_rules",
                                                              "match",
                                                              "mediump",
                                                              "meta",
                                                              "mod",
                                                              "module",
                                                              "move",
                                                              "mut",
                                                              "mutable",
                                                              "namespace",
                                                              "new",
                                                              "nil",
                                                              "noexcept",
                                                              "noinline",
                                                              "nointerpolation",
                                                              "noperspective",
                                                              "null",
                                                              "nullptr",
                                                              "of",
                                                              "operator",
                                                              "package",
                                                              "packoffset",
                                                              "partition",
                                                              "pass",
                                                              "patch",
                                                              "pixelfragment",
                                                              "precise",
                                                              "precision",
                                                              "premerge",
                                                              "priv",
                                                              "protected",
                                                              "pub",
                                                              "public",
                                                              "readonly",
                                                              "ref",
                                                              "regardless",
                                                              "register",
                                                              "reinterpret_cast",
                                                              "require",
                                                              "resource",
                                                              "restrict",
                                                              "self",
                                                              "set",
                                                              "shared",
                                                              "sizeof",
                                                              "smooth",
                                                              "snorm",
                                                              "static",
                                                              "static_assert",
                                                              "static_cast",
                                                              "std",
                                                              "subroutine",
                                                              "super",
                                                              "target",
                                                              "template",
                                                              "this",
                                                              "thread_local",
                                                              "throw",
                                                              "trait",
                                                              "try",
                                                              "type",
                                                              "typedef",
                                                              "typeid",
                                                              "typename",
                                                              "typeof",
                                                              "union",
                                                              "unless",
                                                              "unorm",
                                                              "unsafe",
                                                              "unsized",
                                                              "use",
                                                              "using",
                                                              "varying",
                                                              "virtual",
                                                              "volatile",
                                                              "wgsl",
                                                              "where",
                                                              "with",
                                                              "writeonly",
                                                              "yield"};

// The names WGSL predeclares, which a module-scope declaration would shadow in the whole
// shader, the engine's code included: built-in functions, types and type generators with
// their predeclared aliases, and enumerants (access modes, address spaces, texel formats).
constexpr std::string_view kBuiltinFunctions =
        "bitcast all any select arrayLength abs acos acosh asin asinh atan atanh atan2 ceil clamp cos cosh "
        "countLeadingZeros countOneBits countTrailingZeros cross degrees determinant distance dot dot4U8Packed "
        "dot4I8Packed exp exp2 extractBits faceForward firstLeadingBit firstTrailingBit floor fma fract frexp "
        "insertBits inverseSqrt ldexp length log log2 max min mix modf normalize pow quantizeToF16 radians reflect "
        "refract reverseBits round saturate sign sin sinh smoothstep sqrt step tan tanh transpose trunc dpdx "
        "dpdxCoarse dpdxFine dpdy dpdyCoarse dpdyFine fwidth fwidthCoarse fwidthFine textureDimensions "
        "textureGather textureGatherCompare textureLoad textureNumLayers textureNumLevels textureNumSamples "
        "textureSample textureSampleBias textureSampleCompare textureSampleCompareLevel textureSampleGrad "
        "textureSampleLevel textureSampleBaseClampToEdge textureStore atomicLoad atomicStore atomicAdd atomicSub "
        "atomicMax atomicMin atomicAnd atomicOr atomicXor atomicExchange atomicCompareExchangeWeak pack4x8snorm "
        "pack4x8unorm pack4xI8 pack4xU8 pack4xI8Clamp pack4xU8Clamp pack2x16snorm pack2x16unorm pack2x16float "
        "unpack4x8snorm unpack4x8unorm unpack4xI8 unpack4xU8 unpack2x16snorm unpack2x16unorm unpack2x16float "
        "storageBarrier textureBarrier workgroupBarrier workgroupUniformLoad subgroupAdd subgroupExclusiveAdd "
        "subgroupInclusiveAdd subgroupAll subgroupAnd subgroupAny subgroupBallot subgroupBroadcast "
        "subgroupBroadcastFirst subgroupElect subgroupMax subgroupMin subgroupMul subgroupExclusiveMul "
        "subgroupInclusiveMul subgroupOr subgroupShuffle subgroupShuffleDown subgroupShuffleUp subgroupShuffleXor "
        "subgroupXor quadBroadcast quadSwapDiagonal quadSwapX quadSwapY";
constexpr std::string_view kBuiltinTypes =
        "bool f16 f32 i32 u32 vec2 vec3 vec4 mat2x2 mat2x3 mat2x4 mat3x2 mat3x3 mat3x4 mat4x2 mat4x3 mat4x4 array "
        "atomic ptr sampler sampler_comparison texture_1d texture_2d texture_2d_array texture_3d texture_cube "
        "texture_cube_array texture_multisampled_2d texture_depth_multisampled_2d texture_external "
        "texture_storage_1d texture_storage_2d texture_storage_2d_array texture_storage_3d texture_depth_2d "
        "texture_depth_2d_array texture_depth_cube texture_depth_cube_array vec2i vec3i vec4i vec2u vec3u vec4u "
        "vec2f vec3f vec4f vec2h vec3h vec4h mat2x2f mat2x3f mat2x4f mat3x2f mat3x3f mat3x4f mat4x2f mat4x3f "
        "mat4x4f mat2x2h mat2x3h mat2x4h mat3x2h mat3x3h mat3x4h mat4x2h mat4x3h mat4x4h";
constexpr std::string_view kBuiltinEnumerants =
        "read write read_write function private workgroup uniform storage rgba8unorm rgba8snorm rgba8uint "
        "rgba8sint rgba16uint rgba16sint rgba16float r32uint r32sint r32float rg32uint rg32sint rg32float "
        "rgba32uint rgba32sint rgba32float bgra8unorm r8unorm r8snorm r8uint r8sint rg8unorm rg8snorm rg8uint "
        "rg8sint r16unorm r16snorm r16uint r16sint r16float rg16unorm rg16snorm rg16uint rg16sint rg16float "
        "rgba16unorm rgba16snorm rgb10a2uint rgb10a2unorm rg11b10ufloat";

// What `name` is among the names WGSL predeclares ("built-in function", ...), or nothing.
std::optional<std::string_view> builtin_kind(std::string_view name) {
    static const std::map<std::string_view, std::string_view> kinds = [] {
        std::map<std::string_view, std::string_view> out;
        const std::pair<std::string_view, std::string_view> lists[] = {{kBuiltinFunctions, "built-in function"},
                                                                       {kBuiltinTypes, "built-in type"},
                                                                       {kBuiltinEnumerants, "predeclared enumerant"}};
        for (auto [list, kind] : lists) {
            while (!list.empty()) {
                const std::size_t end = std::min(list.find(' '), list.size());
                out.emplace(list.substr(0, end), kind);
                list.remove_prefix(std::min(end + 1, list.size()));
            }
        }
        return out;
    }();
    const auto found = kinds.find(name);
    if (found == kinds.end()) return std::nullopt;
    return found->second;
}

// The name a declaration starting at token i declares, when token i is the keyword of one
// that may stand at module scope (`fn`, `struct`, `alias`, `const`, `override`, `var` with
// or without a template list).
std::optional<std::string_view> module_declaration_name(const std::vector<Token>& t, std::size_t i) {
    if (!is(t[i], "fn") && !is(t[i], "struct") && !is(t[i], "alias") && !is(t[i], "const") && !is(t[i], "override") &&
        !is(t[i], "var")) {
        return std::nullopt;
    }
    std::size_t j = i + 1;
    if (is(t[i], "var") && j < t.size() && is(t[j], '<')) {
        while (j < t.size() && !is(t[j], '>')) ++j;
        ++j;
    }
    if (j >= t.size() || t[j].kind != Kind::Ident) return std::nullopt;
    return t[j].text;
}

// The name as the error shows it: quoted, control and non-ASCII bytes escaped, a name
// past the length limit cut there.
std::string quoted(std::string_view name) {
    std::string out = "\"";
    for (const char ch : name.substr(0, kUserCodeMaxNameBytes)) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + (name.size() > kUserCodeMaxNameBytes ? "\"..." : "\"");
}

// ---------------------------------------------------------------------------
// Limits

constexpr std::uint64_t kSaturated = std::uint64_t(1) << 62;

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return std::min(a + b, kSaturated); }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kSaturated / b ? kSaturated : a * b;
}

Error parse_error(std::string_view code, std::string message) {
    return Error::WgslParseError(quoted_user_code(code), std::move(message));
}
Error validation_error(std::string_view code, std::string message) {
    return Error::WgslValidationError(quoted_user_code(code), std::move(message));
}

// The deepest nesting of brackets, parentheses, blocks, template lists and `else if`
// chains (each `else if` nests its branch one level deeper), relative to the text's start.
std::size_t nesting_depth(const std::vector<Token>& t, const std::map<std::size_t, std::size_t>& lists) {
    std::set<std::size_t> closers;
    for (const auto& [open, close] : lists) closers.insert(close);
    long depth = 0;
    long deepest = 0;
    std::vector<long> chains;  // per block depth: the `else if` branches of the chain open there
    long chain_total = 0;
    auto chain_at = [&](long d) -> long& {
        if (chains.size() <= std::size_t(d)) chains.resize(std::size_t(d) + 1, 0);
        return chains[std::size_t(d)];
    };
    long blocks = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const Token& k = t[i];
        if (is(k, "if") && i > 0 && is(t[i - 1], "else") && blocks >= 0) {
            ++chain_at(blocks);
            ++chain_total;
        } else if (k.kind == Kind::Punct) {
            const char c = k.text[0];
            if (c == '(' || c == '[' || (c == '<' && lists.count(i))) {
                ++depth;
            } else if (c == '{') {
                ++depth;
                ++blocks;
            } else if (c == ')' || c == ']' || (c == '>' && closers.count(i))) {
                --depth;
            } else if (c == '}') {
                --depth;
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

struct Function {
    std::uint64_t tokens = 0;
    std::uint64_t array_elements = 0;
    std::uint64_t dynamic_indexes = 0;
    std::uint64_t weight = 0;  // what its whole-array uses add to an iteration's tokens
    std::vector<std::string_view> calls;
};

struct Program {
    std::map<std::string_view, Function> functions;  // "" is the function body
    std::uint64_t module_tokens = 0;
    std::uint64_t module_array_elements = 0;
};

std::optional<std::uint64_t> integer_literal(std::string_view text) {
    std::string_view digits = text;
    while (!digits.empty() && (digits.back() == 'i' || digits.back() == 'u')) digits.remove_suffix(1);
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

class ArrayReader;

// What the texts of one piece of user code share: integer constants (the largest value
// declared under a name), and struct and alias declarations with the scalars their
// arrays hold, worked out on first use (declarations may follow their uses).
struct Declarations {
    std::map<std::string_view, std::uint64_t> constants;
    struct Named {
        ArrayReader* reader;
        std::size_t from, to;  // a struct's members, or an alias's type
        bool alias;
    };
    std::map<std::string_view, Named> named;
    std::map<std::string_view, std::uint64_t> scalars;
    std::set<std::string_view> resolving;
    // The array scalars a variable, constant or parameter of that name holds, and those a
    // function of that name returns (the largest of any so named).
    std::map<std::string_view, std::uint64_t> values;
    std::map<std::string_view, std::uint64_t> returns;
};

// The array scalars token i holds when it names a value holding arrays used whole: not
// indexed (followed by "["), no member taken (followed by "."), not a call.
std::uint64_t array_use(const std::vector<Token>& t, std::size_t i, const Declarations& d) {
    if (t[i].kind != Kind::Ident) return 0;
    if (i + 1 < t.size() && (is(t[i + 1], '[') || is(t[i + 1], '.') || is(t[i + 1], '('))) return 0;
    const auto v = d.values.find(t[i].text);
    return v == d.values.end() ? 0 : v->second;
}

// Reads the arrays of one text: the scalars each array type holds, the constants that
// may size them, the named types that hold arrays, functions and their calls.
class ArrayReader {
public:
    ArrayReader(const std::vector<Token>& t, const std::map<std::size_t, std::size_t>& lists, Declarations& d)
        : t_(t), lists_(lists), d_(d) {
        for (const auto& [open, close] : lists_) opener_of_[close] = open;
    }

    std::string failure;

    // Constants, structs and aliases of the text.
    void declare() {
        const std::size_t end = t_.size();
        for (std::size_t i = 0; i + 2 < end; ++i) {
            if (is(t_[i], "const") && t_[i + 1].kind == Kind::Ident) {
                std::size_t j = i + 2;
                while (j < end && !is(t_[j], '=') && !is(t_[j], ';')) ++j;
                if (j + 2 < end && is(t_[j], '=') && t_[j + 1].kind == Kind::Number && is(t_[j + 2], ';')) {
                    if (auto v = integer_literal(t_[j + 1].text)) {
                        std::uint64_t& c = d_.constants[t_[i + 1].text];
                        c = std::max(c, *v);
                    }
                }
            } else if (is(t_[i], "struct") && t_[i + 1].kind == Kind::Ident && is(t_[i + 2], '{')) {
                d_.named[t_[i + 1].text] = {this, i + 3, closing(i + 2, end), false};
            } else if (is(t_[i], "alias") && t_[i + 1].kind == Kind::Ident && is(t_[i + 2], '=')) {
                d_.named[t_[i + 1].text] = {this, i + 3, end, true};
            }
        }
    }

    // The array scalars functions return, then those every name holds: its declared type,
    // or without one, what it is initialised from (another name, or a call). Read in text
    // order, helpers before the body, after every text's `declare`.
    void declare_values() {
        const std::size_t end = t_.size();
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
        for (std::size_t i = 1; i + 1 < end; ++i) {
            if (t_[i].kind != Kind::Ident) continue;
            std::uint64_t n = 0;
            if (is(t_[i + 1], ':') && (declares(i) || is(t_[i - 1], '(') || is(t_[i - 1], ','))) {
                std::size_t next = i + 2;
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
        if (def == d_.named.end() || d_.resolving.count(name)) return 0;
        d_.resolving.insert(name);
        const Declarations::Named n = def->second;
        std::uint64_t scalars = 0;
        if (n.alias) {
            std::size_t next = n.from;
            scalars = n.reader->type_scalars(n.from, n.to, &next);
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
        const auto list = (i + 1 < end) ? lists_.find(i + 1) : lists_.end();
        if (list != lists_.end()) *next = list->second + 1;
        if (name == "array") {
            if (list == lists_.end()) return 1;
            std::size_t after = 0;
            const std::uint64_t element = type_scalars(i + 2, list->second, &after);
            if (after >= list->second || !is(t_[after], ',')) return element;  // runtime-sized
            const std::size_t count_at = after + 1;
            std::optional<std::uint64_t> count;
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
        if (name.size() >= 4 && name.substr(0, 3) == "vec" && name[3] >= '2' && name[3] <= '4') {
            return std::uint64_t(name[3] - '0');
        }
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
            if (is(k, "array") && i + 1 < to && lists_.count(i + 1)) {
                std::size_t next = i + 1;
                total = add(total, type_scalars(i, to, &next));
                i = next;
                continue;
            }
            if (is(k, "array") && i + 1 < to && is(t_[i + 1], '(')) {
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
                i += 2;
                continue;
            }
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
        return end;
    }

    // Functions, named types, constants and module-level arrays of a helpers text. A
    // function body is the body of the template's function up to a "}" that closes it
    // (code after such a brace is read as helpers).
    void read(Program& program, bool is_body) {
        const std::size_t end = t_.size();
        std::size_t from = 0;
        if (is_body) {
            long depth = 0;
            std::size_t split = 0;
            for (; split < end; ++split) {
                if (is(t_[split], '{')) ++depth;
                if (is(t_[split], '}') && --depth < 0) break;
            }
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
                type_scalars(i + 3, end, &next);
                program.module_tokens = add(program.module_tokens, next - i);
                i = next;
                continue;
            }
            if (is(k, "fn") && i + 1 < end && t_[i + 1].kind == Kind::Ident) {
                std::size_t open = i + 2;
                while (open < end && !is(t_[open], '{')) ++open;
                const std::size_t close = closing(open, end);
                Function& f = program.functions[t_[i + 1].text];
                f.tokens = add(f.tokens, close + 1 - i);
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
        for (std::size_t i = std::max<std::size_t>(from, 1); i < to; ++i) {
            if (!is(t_[i], '[')) continue;
            const Token& p = t_[i - 1];
            if (p.kind != Kind::Ident && !is(p, ']') && !is(p, ')')) continue;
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
        const auto open = opener_of_.find(i - 1);
        return open != opener_of_.end() && open->second > 0 && is(t_[open->second - 1], "var");
    }
    bool untyped_declaration(std::size_t i) const {
        return t_[i].kind == Kind::Ident && i + 2 < t_.size() && is(t_[i + 1], '=') && !adjacent(t_, i + 1, '=') &&
               declares(i);
    }
    // The array scalars of an initialiser that is a name, or a call of a function.
    std::uint64_t initializer_scalars(std::size_t j) const {
        if (j + 1 >= t_.size() || t_[j].kind != Kind::Ident) return 0;
        if (is(t_[j + 1], ';')) {
            if (auto v = d_.values.find(t_[j].text); v != d_.values.end()) return v->second;
        } else if (is(t_[j + 1], '(')) {
            if (auto r = d_.returns.find(t_[j].text); r != d_.returns.end()) return r->second;
        }
        return 0;
    }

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

// One piece of user code read whole: its helpers and its body share their declarations,
// and the functions of both make one program.
struct ReadCode {
    ReadCode(const std::vector<Token>& helpers, const std::map<std::size_t, std::size_t>& helper_lists,
             const std::vector<Token>& body, const std::map<std::size_t, std::size_t>& body_lists)
        : helper_reader(helpers, helper_lists, declarations), body_reader(body, body_lists, declarations) {
        helper_reader.declare();
        body_reader.declare();
        helper_reader.declare_values();
        body_reader.declare_values();
        helper_reader.read(program, false);
        body_reader.read(program, true);
    }
    Declarations declarations;
    ArrayReader helper_reader;
    ArrayReader body_reader;
    Program program;
};

struct Expanded {
    std::uint64_t tokens = 0;
    std::uint64_t array_elements = 0;
    std::uint64_t dynamic_indexes = 0;
    std::uint64_t weight = 0;  // besides the tokens, in a loop's iteration: whole-array uses, samples
};

// What a call of `name` adds to an iteration's tokens when it is no function of the code:
// reading an image (`sample`, or an image input's `sample...` helper) costs about as much
// as kUserCodeSampleTokens tokens of plain arithmetic.
std::uint64_t sample_weight(const Program& program, std::string_view name) {
    const bool sampling = name.substr(0, 6) == "sample" || name.substr(0, 7) == "texture";
    return sampling && !program.functions.count(name) ? kUserCodeSampleTokens : 0;
}

// A function's size with every call to a user function replaced by the callee's body.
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

}  // namespace

Result<void> check_forbidden_functions(std::string_view function_body, std::string_view helpers) {
    const Lexed body = lex(function_body);
    const Lexed help = lex(helpers);
    for (std::string_view name : {std::string_view("textureLoad"), std::string_view("textureDimensions")}) {
        if (forbidden_in(function_body, body, name) || forbidden_in(helpers, help, name)) {
            return Error::ImageRecipeCustomShaderForbiddenFunction(std::string(name) + "(");
        }
    }
    return {};
}

Result<void> check_input_name(std::string_view name) {
    auto refuse = [&](const char* why) {
        return Error::InvalidInput("custom shader input name " + quoted(name) + " " + why);
    };
    if (name.empty()) return refuse("is empty");
    if (name.size() > kUserCodeMaxNameBytes) {
        return refuse(("is longer than " + std::to_string(kUserCodeMaxNameBytes) + " bytes").c_str());
    }
    const unsigned char first = static_cast<unsigned char>(name[0]);
    bool plain = (std::isalpha(first) && first < 0x80) || first == '_';
    for (const char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        plain = plain && c < 0x80 && (std::isalnum(c) || c == '_');
    }
    if (!plain || name == "_") {
        return refuse("is not a WGSL identifier (an ASCII letter or underscore, then letters, digits and underscores)");
    }
    if (name.substr(0, 2) == "__") return refuse("starts with \"__\", which WGSL reserves");
    if (std::find(kKeywords.begin(), kKeywords.end(), name) != kKeywords.end() ||
        std::find(kReservedWords.begin(), kReservedWords.end(), name) != kReservedWords.end()) {
        return refuse("is a WGSL keyword or reserved word");
    }
    if (const auto kind = builtin_kind(name)) return refuse(("is the name of a WGSL " + std::string(*kind)).c_str());
    return {};
}

std::string_view user_shader_kind_name(UserShaderKind kind) {
    switch (kind) {
        case UserShaderKind::Freeform: return "freeform shader";
        case UserShaderKind::PointEffect: return "point effect shader";
        case UserShaderKind::SpatialDisplacement: return "spatial displacement shader";
        case UserShaderKind::ColorTransformer: return "colour transformer shader";
        case UserShaderKind::Fill: return "custom fill";
        case UserShaderKind::Brush: return "custom brush";
    }
    return "user shader";
}

namespace {

// Stand-ins for the user's code and for an input, in the templates rendered to read their
// names.
constexpr std::string_view kBodyMark = "_dl_user_code_body";
constexpr std::string_view kInputMark = "_dl_user_code_input";

// The template text of `kind` with the stand-ins (the painter's in each of its two shapes).
Result<std::vector<std::string>> rendered_templates(UserShaderKind kind) {
    const std::string body = "return " + std::string(kBodyMark) + ";";
    const CustomShaderPipelineInput input{std::string(kInputMark), "var<uniform> " + std::string(kInputMark) + ": f32"};
    std::vector<std::string> out;
    switch (kind) {
        case UserShaderKind::Freeform: {
            DL_TRY_ASSIGN(std::string text, render_freeform_shader({body, "", {input}}));
            out.push_back(std::move(text));
            break;
        }
        case UserShaderKind::PointEffect: {
            DL_TRY_ASSIGN(std::string text, render_point_effect_shader({body, "", {input}}));
            out.push_back(std::move(text));
            break;
        }
        case UserShaderKind::SpatialDisplacement: {
            DL_TRY_ASSIGN(std::string text, render_spacial_displacement_shader({body, "", {input}}));
            out.push_back(std::move(text));
            break;
        }
        case UserShaderKind::ColorTransformer: {
            ColorTransformerShaderParams params;
            params.declarations = {input.declaration};
            params.transformers = {body};
            DL_TRY_ASSIGN(std::string text, render_color_transformer_shader(params));
            out.push_back(std::move(text));
            break;
        }
        case UserShaderKind::Fill:
        case UserShaderKind::Brush: {
            for (const PainterShape shape : {PainterShape::VertexBuffers, PainterShape::Elliptical}) {
                PainterShaderParams params;
                params.painter_shape = shape;
                PainterShaderParamsPart part{body, "", {input}};
                (kind == UserShaderKind::Fill ? params.fill : params.brush) = std::move(part);
                DL_TRY_ASSIGN(std::string text, painter_shader_source(params));
                out.push_back(std::move(text));
            }
            break;
        }
    }
    return out;
}

// What a module-scope declaration with that keyword declares ("a function", ...).
std::string_view declaration_kind(const Token& keyword) {
    if (is(keyword, "fn")) return "a function";
    if (is(keyword, "var")) return "a variable";
    if (is(keyword, "const")) return "a constant";
    if (is(keyword, "override")) return "an override";
    return "a type";
}

// Adds the parameters of the function that holds the body's stand-in, then those of the
// one that holds the input's, then the names `text` declares at module scope (a name
// already added keeps what it was first).
void read_template_names(std::string_view text, std::map<std::string, std::string, std::less<>>& names) {
    const std::vector<Token> t = lex(text).tokens;
    std::vector<std::pair<std::string, std::string>> module;
    long depth = 0;
    std::size_t function = t.size();                            // the `fn` of the function the tokens are in
    std::array<std::size_t, 2> holders = {t.size(), t.size()};  // of the body's stand-in, of the input's
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (depth == 0) {
            if (const std::optional<std::string_view> name = module_declaration_name(t, i)) {
                if (*name != kInputMark) module.emplace_back(*name, declaration_kind(t[i]));
                if (is(t[i], "fn")) function = i;
            }
        }
        if (is(t[i], '{')) ++depth;
        if (is(t[i], '}') && --depth == 0) function = t.size();
        if (depth > 0 && function < t.size()) {
            if (is(t[i], kBodyMark)) holders[0] = std::min(holders[0], function);
            if (is(t[i], kInputMark)) holders[1] = std::min(holders[1], function);
        }
    }
    for (const std::size_t f : holders) {
        if (f + 1 >= t.size()) continue;
        const std::string what = "a parameter of " + std::string(t[f + 1].text);
        long parens = 0;
        for (std::size_t i = f + 2; i < t.size(); ++i) {
            if (is(t[i], '(')) ++parens;
            if (is(t[i], ')') && --parens == 0) break;
            if (parens == 1 && t[i].kind == Kind::Ident && i + 1 < t.size() && is(t[i + 1], ':')) {
                names.emplace(std::string(t[i].text), what);
            }
        }
    }
    for (auto& [name, what] : module) names.emplace(std::move(name), std::move(what));
}

}  // namespace

Result<const std::map<std::string, std::string, std::less<>>*> template_names(UserShaderKind kind) {
    using Names = std::map<std::string, std::string, std::less<>>;
    static const std::array<Result<Names>, kUserShaderKinds.size()> read = [] {
        auto of = [](UserShaderKind k) -> Result<Names> {
            DL_TRY_ASSIGN(std::vector<std::string> texts, rendered_templates(k));
            Names names;
            for (const std::string& text : texts) read_template_names(text, names);
            return names;
        };
        return std::array<Result<Names>, kUserShaderKinds.size()>{of(kUserShaderKinds[0]), of(kUserShaderKinds[1]),
                                                                  of(kUserShaderKinds[2]), of(kUserShaderKinds[3]),
                                                                  of(kUserShaderKinds[4]), of(kUserShaderKinds[5])};
    }();  // a function-local static: one thread reads, the others wait
    const Result<Names>& names = read[static_cast<std::size_t>(kind)];
    if (!names.ok()) return names.error();
    return &names.value();
}

Result<void> check_input_names(const std::vector<CustomTransformerShaderInput>& inputs, UserShaderKind kind) {
    DL_TRY_ASSIGN(const auto* names, template_names(kind));
    const std::string where =
            " is taken by the " + std::string(user_shader_kind_name(kind)) + "'s template, where it is ";
    std::map<std::string, std::string, std::less<>> declared;  // by the inputs before, each to its input's name
    for (const auto& input : inputs) {
        DL_TRY(check_input_name(input.name));
        const std::string refused = "custom shader input name " + quoted(input.name);
        for (const std::string& name : input.declared_names()) {
            // An image declares more names than its own ("{name}_tiles", "sample{Name}", ...).
            const std::string named =
                    name == input.name ? refused : refused + " gives its image the name " + quoted(name) + ", which";
            if (const auto found = names->find(name); found != names->end()) {
                return Error::InvalidInput(named + where + found->second);
            }
            if (const auto found = declared.find(name); found != declared.end()) {
                return Error::InvalidInput(named + " is taken by the input " + quoted(found->second) +
                                           (found->first == found->second ? "" : "'s image"));
            }
        }
        for (std::string& name : input.declared_names()) declared.emplace(std::move(name), input.name);
    }
    return {};
}

Result<void> check_user_code_limits(std::string_view function_body, std::string_view helpers,
                                    const std::vector<CustomTransformerShaderInput>& inputs) {
    // The helpers first: the body may use their constants and types.
    const std::array<std::string_view, 2> codes = {helpers, function_body};
    const std::array<const char*, 2> whats = {"the helper code", "the function body"};
    std::array<Lexed, 2> lexed;
    std::array<std::map<std::size_t, std::size_t>, 2> lists;
    for (std::size_t k = 0; k < 2; ++k) {
        if (codes[k].size() > kUserCodeMaxBytes) {
            return parse_error(codes[k], std::string(whats[k]) + " is " + std::to_string(codes[k].size()) +
                                                 " bytes long; user code is limited to " +
                                                 std::to_string(kUserCodeMaxBytes) + " bytes");
        }
    }
    for (std::size_t k = 0; k < 2; ++k) {
        lexed[k] = lex(codes[k]);
        if (lexed[k].open_comment) {
            return parse_error(codes[k], std::string(whats[k]) + " ends inside a block comment");
        }
        long blocks = 0;
        const std::vector<Token>& tokens = lexed[k].tokens;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            const Token& t = tokens[i];
            if (is(t, '{')) ++blocks;
            if (is(t, '}') && --blocks < 0) {
                return parse_error(codes[k], std::string(whats[k]) + " closes a block it did not open");
            }
            // The helpers' module-scope declarations (the body's are the function's own).
            if (k == 0 && blocks == 0) {
                if (const std::optional<std::string_view> name = module_declaration_name(tokens, i)) {
                    if (const auto kind = builtin_kind(*name)) {
                        return validation_error(codes[k], std::string(whats[k]) + " declares " + quoted(*name) +
                                                                  ", the name of a WGSL " + std::string(*kind) +
                                                                  "; user code may not declare the names WGSL "
                                                                  "predeclares");
                    }
                }
            }
            if (t.kind == Kind::Ident && t.text.substr(0, 4) == "_dl_" &&
                std::none_of(inputs.begin(), inputs.end(), [&](const auto& input) { return input.name == t.text; })) {
                return validation_error(codes[k], std::string(whats[k]) + " uses " + quoted_user_code(t.text) +
                                                          "; names starting with \"_dl_\" belong to the engine");
            }
        }
        lists[k] = template_lists(lexed[k].tokens);
        if (const std::size_t depth = nesting_depth(lexed[k].tokens, lists[k]); depth > kUserCodeMaxNesting) {
            return parse_error(codes[k], std::string(whats[k]) + " nests brackets, parentheses and blocks " +
                                                 std::to_string(depth) + " deep; user code may nest them at most " +
                                                 std::to_string(kUserCodeMaxNesting) + " deep");
        }
    }
    const ReadCode read(lexed[0].tokens, lists[0], lexed[1].tokens, lists[1]);
    const Program& program = read.program;
    for (std::size_t k = 0; k < 2; ++k) {
        const ArrayReader& reader = k == 0 ? read.helper_reader : read.body_reader;
        if (!reader.failure.empty()) return validation_error(codes[k], std::string(whats[k]) + ": " + reader.failure);
    }
    // Every function no other one calls is compiled with its callees inlined.
    std::set<std::string_view> called;
    for (const auto& [name, f] : program.functions) {
        for (std::string_view c : f.calls) {
            if (c != name) called.insert(c);
        }
    }
    std::map<std::string_view, Expanded> memo;
    std::set<std::string_view> active;
    Expanded total{program.module_tokens, program.module_array_elements};
    for (const auto& [name, f] : program.functions) {
        if (called.count(name) && !name.empty()) continue;
        const Expanded e = expand(program, name, memo, active);
        total.tokens = add(total.tokens, e.tokens);
        total.array_elements = add(total.array_elements, e.array_elements);
        total.dynamic_indexes = add(total.dynamic_indexes, e.dynamic_indexes);
    }
    const std::string_view code = function_body.empty() ? helpers : function_body;
    if (total.array_elements > kUserCodeMaxArrayElements) {
        return validation_error(code,
                                "the arrays of the user code hold " +
                                        (total.array_elements >= kSaturated ? std::string("too many")
                                                                            : std::to_string(total.array_elements)) +
                                        " values with every call inlined; user code may declare at most " +
                                        std::to_string(kUserCodeMaxArrayElements));
    }
    if (total.dynamic_indexes > kUserCodeMaxDynamicIndexes) {
        return validation_error(code,
                                "the user code indexes values by computed indices " +
                                        (total.dynamic_indexes >= kSaturated ? std::string("too many")
                                                                             : std::to_string(total.dynamic_indexes)) +
                                        " times with every call inlined; user code may do so at most " +
                                        std::to_string(kUserCodeMaxDynamicIndexes) + " times");
    }
    if (total.tokens > kUserCodeMaxInlinedTokens) {
        return validation_error(
                code, "the user code grows to " +
                              (total.tokens >= kSaturated ? std::string("too many") : std::to_string(total.tokens)) +
                              " tokens with every call to its functions inlined; the limit is " +
                              std::to_string(kUserCodeMaxInlinedTokens));
    }
    return {};
}

Error user_code_iteration_error() {
    return Error::InvalidInput("user shader code ran more than " + std::to_string(kUserCodeMaxIterations) +
                               " loop iterations in one pixel (an iteration of a long loop body counts as several); "
                               "its loops were stopped and the render failed");
}

Error user_code_render_iteration_error() {
    return Error::InvalidInput(
            "user shader code ran more than " + std::to_string(kUserCodeMaxRenderIterations) +
            " loop iterations in one render (an iteration of a long loop body counts as several, and "
            "pixels take them in shares ahead of use); its loops were stopped and the render failed");
}

Result<void> check_user_code_guard(std::span<const std::byte> words) {
    if (words.size() < 4) return Error::InternalUnexpected("the user code guard holds fewer than 4 bytes");
    std::uint32_t flags = 0;
    std::memcpy(&flags, words.data(), 4);
    if (flags & 1u) return user_code_iteration_error();
    if (flags & 2u) return user_code_render_iteration_error();
    return {};
}

std::string quoted_user_code(std::string_view code) {
    if (code.size() <= kUserCodeQuotedBytes) return std::string(code);
    std::size_t cut = kUserCodeQuotedBytes;
    while (cut > 0 && (static_cast<unsigned char>(code[cut]) & 0xC0) == 0x80) --cut;
    return std::string(code.substr(0, cut)) + "\n... (" + std::to_string(code.size() - cut) + " more bytes)";
}

namespace {

// The tokens of one iteration of the loop whose keyword is token `at` and whose body opens
// at `open` and closes at `close`: the body's (a `continuing` block is part of it), a
// `while` loop's condition, a `for` loop's condition and update (its initialiser runs
// once), and for every call to the code's own functions among them, the callee's tokens
// inlined.
std::uint64_t iteration_tokens(const std::vector<Token>& t, std::size_t at, std::size_t open, std::size_t close,
                               const Program& program, const Declarations& declarations,
                               std::map<std::string_view, Expanded>& memo) {
    std::size_t from = at + 1;
    std::uint64_t tokens = close - open;
    if (is(t[at], "for")) {
        // Past the initialiser: the first ";" inside the parentheses.
        long depth = 0;
        for (; from < open; ++from) {
            if (is(t[from], '(') || is(t[from], '[')) ++depth;
            if (is(t[from], ')') || is(t[from], ']')) --depth;
            if (depth == 1 && is(t[from], ';')) break;
        }
        ++from;
        // The condition and the update without the ";" between them and the ")".
        tokens = add(tokens, from + 2 <= open ? open - from - 2 : 0);
    } else if (is(t[at], "while")) {
        tokens = add(tokens, open - from);
    } else {
        from = open;
    }
    for (std::size_t i = from; i < close; ++i) {
        if (t[i].kind == Kind::Ident && i + 1 < t.size() && is(t[i + 1], '(')) {
            std::set<std::string_view> active;
            const Expanded e = expand(program, t[i].text, memo, active);
            tokens = add(tokens, add(add(e.tokens, e.weight), sample_weight(program, t[i].text)));
        }
        tokens = add(tokens, array_use(t, i, declarations));
    }
    return tokens;
}

// One text with a count at the start of every loop body, each loop's cost from the tokens
// of one iteration.
std::string guard_loops(std::string_view code, const std::vector<Token>& t, const Program& program,
                        const Declarations& declarations, std::map<std::string_view, Expanded>& memo, bool* has_loops,
                        std::vector<UserCodeInsertion>* insertions) {
    std::vector<std::pair<std::size_t, std::uint64_t>> inserts;  // after a body's "{", its cost
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (!is(t[i], "loop") && !is(t[i], "for") && !is(t[i], "while")) continue;
        // No loop header holds a brace, so the body opens at the first one.
        std::size_t open = i + 1;
        while (open < t.size() && !is(t[open], '{')) ++open;
        if (open >= t.size()) break;
        long depth = 0;
        std::size_t close = open;
        for (; close < t.size(); ++close) {
            if (is(t[close], '{')) ++depth;
            if (is(t[close], '}') && --depth == 0) break;
        }
        const std::uint64_t tokens = iteration_tokens(t, i, open, close, program, declarations, memo);
        const std::uint64_t cost =
                std::min<std::uint64_t>(1 + tokens / kUserCodeTokensPerIterationUnit, kUserCodeMaxIterations);
        inserts.emplace_back(t[open].offset + 1, cost);
        i = open;
    }
    if (has_loops) *has_loops = !inserts.empty();
    std::string out;
    std::size_t from = 0;
    for (const auto& [at, cost] : inserts) {
        out.append(code.substr(from, at - from));
        const std::string count = " if (_dl_user_loop_exhausted(" + std::to_string(cost) + "u)) { break; }";
        out.append(count);
        insertions->push_back({at, count.size()});
        from = at;
    }
    out.append(code.substr(from));
    return out;
}

}  // namespace

GuardedUserCode guard_user_code(std::string_view function_body, std::string_view helpers) {
    const std::vector<Token> help = lex(helpers).tokens;
    const std::vector<Token> body = lex(function_body).tokens;
    const std::map<std::size_t, std::size_t> help_lists = template_lists(help);
    const std::map<std::size_t, std::size_t> body_lists = template_lists(body);
    ReadCode read(help, help_lists, body, body_lists);
    Program& program = read.program;
    const Declarations& declarations = read.declarations;
    program.functions.erase("");  // the body is no function a loop can call
    std::map<std::string_view, Expanded> memo;
    GuardedUserCode out;
    bool body_loops = false, helper_loops = false;
    out.function_body =
            guard_loops(function_body, body, program, declarations, memo, &body_loops, &out.body_insertions);
    out.helpers = guard_loops(helpers, help, program, declarations, memo, &helper_loops, &out.helper_insertions);
    out.has_loops = body_loops || helper_loops;
    return out;
}

GuardedUserCode guard_code(std::string_view function_body, std::string_view helpers, bool engine_code) {
    if (!engine_code) return guard_user_code(function_body, helpers);
    GuardedUserCode out;
    out.function_body = function_body;
    out.helpers = helpers;
    return out;
}

std::vector<PlacedUserCode> placed_user_code(std::string_view function_body, std::string_view helpers,
                                             const GuardedUserCode& code, std::string_view whose,
                                             std::string_view body_prefix) {
    const std::string lead = whose.empty() ? std::string("the ") : "the " + std::string(whose) + "'s ";
    std::vector<PlacedUserCode> out(2);
    out[0].what = lead + "function body";
    out[0].code = function_body;
    out[0].placed = std::string(body_prefix) + code.function_body;
    if (!body_prefix.empty()) out[0].insertions.push_back({0, body_prefix.size()});
    out[0].insertions.insert(out[0].insertions.end(), code.body_insertions.begin(), code.body_insertions.end());
    out[1].what = lead + "helper code";
    out[1].code = helpers;
    out[1].placed = code.helpers;
    out[1].insertions = code.helper_insertions;
    return out;
}

namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether `text` holds nothing but blankspace and line comments.
bool blank_or_line_comments(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t b = blank_at(text, i)) {
            i += b;
        } else if (text.substr(i, 2) == "//") {
            i = std::min(text.find('\n', i), text.size());
        } else {
            return false;
        }
    }
    return true;
}

// The byte of the user's text that byte `at` of its placed copy comes from (the place of
// an insertion for a byte of the inserted text).
std::size_t user_byte(const PlacedUserCode& piece, std::size_t at) {
    std::size_t shift = 0;
    for (const UserCodeInsertion& insertion : piece.insertions) {
        const std::size_t start = insertion.at + shift;
        if (at < start) break;
        if (at < start + insertion.length) return insertion.at;
        shift += insertion.length;
    }
    return std::min(at - std::min(at, shift), piece.code.size());
}

}  // namespace

Error locate_in_user_code(Error error, std::span<const PlacedUserCode> pieces) {
    const bool parse = error.code() == ErrorCode::WgslParseError;
    if (!parse && error.code() != ErrorCode::WgslValidationError) return error;
    const auto location = diagnostic_location(error.error_message());
    if (!location) return error;
    const std::string_view shader = error.shader();
    const std::optional<std::size_t> offset = byte_at(shader, location->first, location->second);
    if (!offset) return error;
    // The piece holding the place, else one the place's token is the first after.
    const PlacedUserCode* found = nullptr;
    std::size_t user = 0;
    for (const bool inside : {true, false}) {
        for (const PlacedUserCode& piece : pieces) {
            if (found || piece.placed.empty()) continue;
            for (std::size_t at = shader.find(piece.placed); at != std::string_view::npos && at <= *offset;
                 at = shader.find(piece.placed, at + 1)) {
                if (at > 0 && shader[at - 1] != '\n') continue;
                const std::size_t end = at + piece.placed.size();
                if (inside && *offset <= end) {
                    found = &piece;
                    user = user_byte(piece, *offset - at);
                    break;
                }
                if (!inside && *offset > end && blank_or_line_comments(shader.substr(end, *offset - end))) {
                    // Just past the user's last character that is not blankspace.
                    found = &piece;
                    user = piece.code.size();
                    while (user > 0 && std::isspace(static_cast<unsigned char>(piece.code[user - 1]))) --user;
                    break;
                }
            }
        }
    }
    if (!found) return error;
    const std::string_view code = found->code;
    const std::size_t feed = user == 0 ? std::string_view::npos : code.rfind('\n', user - 1);
    const std::size_t line_start = feed == std::string_view::npos ? 0 : feed + 1;
    const std::size_t line = 1 + std::size_t(std::count(code.begin(), code.begin() + line_start, '\n'));
    const std::size_t column = 1 + std::size_t(std::count_if(code.begin() + line_start, code.begin() + user,
                                                             [](char c) { return !continuation_byte(c); }));
    std::string_view text = code.substr(line_start, std::min(code.find('\n', line_start), code.size()) - line_start);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::string shown(text.substr(0, kUserCodeQuotedBytes));
    if (text.size() > kUserCodeQuotedBytes) {
        while (!shown.empty() && continuation_byte(text[shown.size()])) shown.pop_back();
        shown += "...";
    }
    std::string message = found->what + ", line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
                          shown + "\n" + error.error_message();
    std::string source(shader);
    return parse ? Error::WgslParseError(std::move(source), std::move(message))
                 : Error::WgslValidationError(std::move(source), std::move(message));
}

Error locate_in_user_code(Error error, std::span<const PlacedUserCode> pieces, const Result<tmpl::Rendered>& shader) {
    const bool compiler_error =
            error.code() == ErrorCode::WgslParseError || error.code() == ErrorCode::WgslValidationError;
    if (!compiler_error) return error;
    const std::string message = error.error_message();
    Error located = locate_in_user_code(std::move(error), pieces);
    if (located.error_message() != message || !shader.ok()) return located;
    return locate_in_template(std::move(located), *shader, false);
}

std::string user_code_guard_wgsl() {
    // The invocation's own count, what it holds of the units it took, what it spent (up to
    // the largest share), whether it stopped, and the counter it takes its next share from
    // (a hash of the count it last took from: invocations on different threads then seldom
    // write the same word).
    std::string wgsl = R"(var<private> _dl_user_iterations: u32 = 0u;
var<private> _dl_user_held: u32 = 0u;
var<private> _dl_user_spent: u32 = 0u;
var<private> _dl_user_stopped: bool = false;
var<private> _dl_user_counter: u32 = 0u;
fn _dl_user_loop_exhausted(cost: u32) -> bool {
    if (_dl_user_stopped) {
        return true;
    }
    if (cost > LIMIT - _dl_user_iterations) {
        atomicOr(&FLAGS, 1u);
        _dl_user_stopped = true;
        return true;
    }
    _dl_user_iterations += cost;
    if (cost > _dl_user_held) {
        let flags = atomicLoad(&FLAGS);
        if ((flags & 3u) != 0u) {
            _dl_user_stopped = true;
            return true;
        }
        let share = max(max(cost, SMALLEST), _dl_user_spent);
        var counter = _dl_user_counter;
        var taken = false;
        for (var n = 0u; n < COUNTERS; n++) {
            if ((flags & (256u << counter)) == 0u) {
                let before = atomicAdd(&GUARD[FIRST + STRIDE * counter], share);
                if (share <= QUOTA - min(before, QUOTA)) {
                    _dl_user_counter = (before * 2654435761u) >> SHIFT;
                    taken = true;
                    break;
                }
                atomicOr(&FLAGS, 256u << counter);
            }
            counter = (counter + 1u) % COUNTERS;
        }
        if (!taken) {
            atomicOr(&FLAGS, 2u);
            _dl_user_stopped = true;
            return true;
        }
        _dl_user_held += share;
    }
    _dl_user_held -= cost;
    _dl_user_spent = min(_dl_user_spent + cost, LARGEST);
    return false;
}
)";
    const std::string guard(kUserCodeGuardName);
    int shift = 32;
    for (std::uint32_t n = kUserCodeGuardCounters; n > 1; n /= 2) --shift;
    const std::pair<std::string_view, std::string> names[] = {
            {"LIMIT", std::to_string(kUserCodeMaxIterations) + "u"},
            {"FLAGS", guard + "[0]"},
            {"GUARD", guard},
            {"COUNTERS", std::to_string(kUserCodeGuardCounters) + "u"},
            {"FIRST", std::to_string(kUserCodeGuardWordsApart) + "u"},
            {"STRIDE", std::to_string(kUserCodeGuardWordsApart) + "u"},
            {"QUOTA", std::to_string(kUserCodeMaxRenderIterations / kUserCodeGuardCounters) + "u"},
            {"SHIFT", std::to_string(shift) + "u"},
            {"SMALLEST", std::to_string(kUserCodeSmallestShare) + "u"},
            {"LARGEST", std::to_string(kUserCodeLargestShare) + "u"},
    };
    for (const auto& [name, value] : names) {
        for (std::size_t at = wgsl.find(name); at != std::string::npos; at = wgsl.find(name, at + value.size())) {
            wgsl.replace(at, name.size(), value);
        }
    }
    return wgsl;
}

std::string user_code_guard_declaration() {
    return "var<storage, read_write> " + std::string(kUserCodeGuardName) + ": array<atomic<u32>, " +
           std::to_string(kUserCodeGuardBytes / 4) + ">";
}

Result<void> check_user_code(std::string_view function_body, std::string_view helpers,
                             const std::vector<CustomTransformerShaderInput>& inputs, UserShaderKind kind) {
    DL_TRY(check_input_names(inputs, kind));
    DL_TRY(check_forbidden_functions(function_body, helpers));
    return check_user_code_limits(function_body, helpers, inputs);
}

}  // namespace dl
