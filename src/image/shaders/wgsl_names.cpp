/*
 * Answers questions about single WGSL names: whether the language takes a word for itself, which
 * predeclared thing a word names, what a token declares, and how a name is printed in an error
 * message. The word tests compare whole, case-sensitive names with fixed lists; two lists are
 * scanned in place, and three are split once into a map that later calls share. The declaration
 * reader works on the lexer's tokens and hands back a view into the lexed text, so that text has
 * to outlive the result. The quoting helper returns a string of its own. No function here needs
 * another to have run first.
 */
#include "image/shaders/wgsl_names.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "image/shaders/user_code.h"

namespace dl::wgsl {

namespace {

// The stated size has to match the list: one word too many does not compile, while one too few
// leaves a default, empty view at the end, which an empty name would then match.
constexpr std::array<std::string_view, 26> kKeywords = {
        "alias",    "break",    "case",   "const",  "const_assert", "continue", "continuing", "default", "diagnostic",
        "discard",  "else",     "enable", "false",  "fn",           "for",      "if",         "let",     "loop",
        "override", "requires", "return", "struct", "switch",       "true",     "var",        "while"};

// Case counts, so spellings that differ only in case have entries of their own: "NULL" and "null",
// "Self" and "self", while "Null" matches nothing. The search does not rely on the order, so a new
// word may go anywhere as long as the array size grows with it.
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
// Exactly one space separates two names, across the joined literals as well: without the space
// after "array" at the end of the first piece, the map would hold "arrayatomic" and find neither
// "array" nor "atomic". Aliases such as "vec2f" need entries of their own because the lookup takes
// whole names and strips no suffix.
constexpr std::string_view kBuiltinTypes =
        "bool f16 f32 i32 u32 vec2 vec3 vec4 mat2x2 mat2x3 mat2x4 mat3x2 mat3x3 mat3x4 mat4x2 mat4x3 mat4x4 array "
        "atomic ptr sampler sampler_comparison texture_1d texture_2d texture_2d_array texture_3d texture_cube "
        "texture_cube_array texture_multisampled_2d texture_depth_multisampled_2d texture_external "
        "texture_storage_1d texture_storage_2d texture_storage_2d_array texture_storage_3d texture_depth_2d "
        "texture_depth_2d_array texture_depth_cube texture_depth_cube_array vec2i vec3i vec4i vec2u vec3u vec4u "
        "vec2f vec3f vec4f vec2h vec3h vec4h mat2x2f mat2x3f mat2x4f mat3x2f mat3x3f mat3x4f mat4x2f mat4x3f "
        "mat4x4f mat2x2h mat2x3h mat2x4h mat3x2h mat3x3h mat3x4h mat4x2h mat4x3h mat4x4h";
// Names that stand inside template lists, such as "storage" and "read_write" in var<storage,
// read_write>. "function" is here as an address space; the keyword that declares a function is
// "fn", so "function" is found by builtin_kind and not by keyword_or_reserved. The one-space
// layout matters here too.
constexpr std::string_view kBuiltinEnumerants =
        "read write read_write function private workgroup uniform storage rgba8unorm rgba8snorm rgba8uint "
        "rgba8sint rgba16uint rgba16sint rgba16float r32uint r32sint r32float rg32uint rg32sint rg32float "
        "rgba32uint rgba32sint rgba32float bgra8unorm r8unorm r8snorm r8uint r8sint rg8unorm rg8snorm rg8uint "
        "rg8sint r16unorm r16snorm r16uint r16sint r16float rg16unorm rg16snorm rg16uint rg16sint rg16float "
        "rgba16unorm rgba16snorm rgb10a2uint rgb10a2unorm rg11b10ufloat";

}  // namespace

// True only for a whole-word match in one of the two lists: "for" is refused, "fort" is not.
// Predeclared names are a separate question, answered by builtin_kind: "f32" gives false here
// although WGSL defines it.
bool keyword_or_reserved(std::string_view name) {
    // A plain linear scan, at most 26 + 146 = 172 comparisons, and it stops at the first hit; the
    // reserved words are searched only when no keyword matched.
    return std::find(kKeywords.begin(), kKeywords.end(), name) != kKeywords.end() ||
           std::find(kReservedWords.begin(), kReservedWords.end(), name) != kReservedWords.end();
}

// Looks the name up in a map from each predeclared name to the words that describe its list:
// "clamp" gives "built-in function", "vec2f" gives "built-in type", and an ordinary name or a
// keyword such as "fn" gives nullopt.
std::optional<std::string_view> builtin_kind(std::string_view name) {
    // Built on the first call and only read afterwards. Initialization of a function-local static
    // is thread-safe, and concurrent lookups in a const map need no lock.
    static const std::map<std::string_view, std::string_view> kinds = [] {
        // Keys and values are views into string literals, which live as long as the program, so
        // the map copies no text and its views cannot dangle.
        std::map<std::string_view, std::string_view> out;
        const std::pair<std::string_view, std::string_view> lists[] = {{kBuiltinFunctions, "built-in function"},
                                                                       {kBuiltinTypes, "built-in type"},
                                                                       {kBuiltinEnumerants, "predeclared enumerant"}};
        // The pair is taken by value on purpose: the inner loop eats `list` from the front, which
        // the const array itself would not allow. The constants keep their full text.
        for (auto [list, kind] : lists) {
            while (!list.empty()) {
                // The last word has no space after it, so find gives npos and the minimum turns
                // that into the remaining length. For "bool f16" the first pass has end = 4 and
                // the second, on "f16", end = 3.
                const std::size_t end = std::min(list.find(' '), list.size());
                // emplace keeps an existing entry, so a name present in two lists would keep the
                // kind of the earlier one; the order of `lists` decides.
                out.emplace(list.substr(0, end), kind);
                // Drops the word and its space. After the last word end + 1 is one past the length
                // ("f16": 4 against 3), and removing more than the view holds is undefined, hence
                // the clamp; the view is then empty and the loop ends.
                list.remove_prefix(std::min(end + 1, list.size()));
            }
        }
        return out;
    }();
    const auto found = kinds.find(name);
    if (found == kinds.end()) return std::nullopt;
    // The returned view points at a literal, not at the caller's `name`, so it stays valid after
    // the argument is gone.
    return found->second;
}

// Reads the name declared by the keyword at token i, or gives nullopt when token i is no such
// keyword or no identifier follows where the name belongs. The caller guarantees i < t.size(), and
// also the scope: `const` and `var` inside a function body look the same here, which is why
// read_template_names asks only at brace depth 0.
std::optional<std::string_view> module_declaration_name(const std::vector<Token>& t, std::size_t i) {
    // Whole identifier tokens are compared, so "const_assert", which the lexer keeps as one token,
    // is not taken for "const". Attributes before a declaration need no handling: the caller steps
    // past them token by token until it reaches the keyword.
    if (!is(t[i], "fn") && !is(t[i], "struct") && !is(t[i], "alias") && !is(t[i], "const") && !is(t[i], "override") &&
        !is(t[i], "var")) {
        return std::nullopt;
    }
    std::size_t j = i + 1;
    // A variable may carry its address space and access mode before the name. In `var<storage,
    // read_write> data` with i = 0, j starts at 1 on "<", runs to 5 on ">", and ends at 6 on
    // "data".
    if (is(t[i], "var") && j < t.size() && is(t[j], '<')) {
        while (j < t.size() && !is(t[j], '>')) ++j;
        // If no ">" was found, j is now t.size() + 1, so the check below has to be >= and not ==.
        ++j;
    }
    // Covers text that ends after the keyword as well as a number or punctuation in place of the
    // name, as in `fn (`.
    if (j >= t.size() || t[j].kind != Kind::Ident) return std::nullopt;
    // A view into the source that was lexed, not into the token vector: it survives the vector but
    // not the source text.
    return t[j].text;
}

// Puts a name between quotes for an error message, as check_input_names does with names that come
// from the caller. Quotes, backslashes, control characters and non-ASCII bytes are escaped, so the
// result stays on one line of printable ASCII whatever the name holds.
std::string quoted(std::string_view name) {
    std::string out = "\"";
    // The limit counts bytes of the name, not of the output, where one byte can become four
    // characters. substr clamps the length, so a shorter or empty name is fine. A cut through a
    // multi-byte character does no harm, since its bytes are escaped one by one.
    for (const char ch : name.substr(0, kUserCodeMaxNameBytes)) {
        // Where char is signed, bytes from 0x80 up are negative; unconverted, they would pass for
        // values below 0x20 and print sign-extended, such as FFFFFFC3 in place of C3.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            // Newline and tab are tested before the general range below, which would otherwise
            // print them as \x0A and \x09.
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7F) {
            // Room for the longest result, a backslash, "x", two hex digits and the terminator, 5
            // bytes in all. The two UTF-8 bytes C3 A9 come out as \xC3\xA9.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    // The dots go outside the closing quote, so they read as a mark for the cut and not as part of
    // the name. A name of exactly the limit is shown whole and gets none.
    return out + (name.size() > kUserCodeMaxNameBytes ? "\"..." : "\"");
}

}  // namespace dl::wgsl
