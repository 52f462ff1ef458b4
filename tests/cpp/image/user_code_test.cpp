// Checks on user WGSL before it reaches the compiler: forbidden calls in every spelling,
// input names, and the limits on size, nesting, arrays and inlined calls, each at its
// boundary; the code that passes goes through the compiler too.
#include "image/shaders/user_code.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "image/image_recipe.h"
#include "image/shaders/source.h"
#include "kit/error.h"

namespace dl {
namespace {

// Reserves the whole length first, since the tests build texts of tens of thousands of bytes from
// short pieces. An n of 0 gives an empty string. Callers that pass a limit minus a small number
// rely on the limit being the larger, as std::size_t wraps round below zero.
std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// What the check says: "ok", the forbidden function, or the error kind and its message.
std::string verdict(const std::string& body, const std::string& helpers,
                    const std::vector<CustomTransformerShaderInput>& inputs = {}) {
    // The kind decides which template's names the inputs are checked against; the rows that go
    // through this helper pass no inputs, so one kind serves them all.
    auto checked = check_user_code(body, helpers, inputs, UserShaderKind::Freeform);
    if (checked.ok()) return "ok";
    // The user's code follows the message after the "shader:" line; cutting there lets a row
    // compare the message alone. Without that marker find gives npos, and substr keeps the whole
    // text.
    return checked.error().to_string().substr(0, checked.error().to_string().find("\nshader:"));
}

// The whole expected verdict, ending at the parenthesis: whether a blank, a comment or a template
// list stands between name and parenthesis, the message names the call in this one form.
constexpr const char* kLoad = "Custom shader uses forbidden function: textureLoad(";
constexpr const char* kDimensions = "Custom shader uses forbidden function: textureDimensions(";

// Two rules work together in the expected column. The plain text "textureLoad(" is refused
// wherever it stands, even in a comment or as the tail of my_textureLoad. With something between
// the name and its parenthesis (blanks, line breaks, comments, template arguments), it is refused
// just as a real call by exactly that name, so "my_textureLoad (p)" passes, and so does
// "textureLoad (t)" inside a comment.
TEST(UserCode, ForbiddenCallsInEverySpelling) {
    struct Row {
        const char* body;
        const char* helpers;
        const char* expected;
    };
    // A hex escape in C++ takes in all the hex digits after it, so the bytes of U+2028 and U+0085
    // stand directly before an opening parenthesis, which ends the escape. A letter from a to f in
    // that place would become part of the number.
    const Row rows[] = {
            {"return textureLoad(t, p, 0);", "", kLoad},
            {"return textureLoad (t, p, 0);", "", kLoad},
            {"return textureLoad\t(t, p, 0);", "", kLoad},
            {"return textureLoad\n(t, p, 0);", "", kLoad},
            {"return textureLoad\r\n(t, p, 0);", "", kLoad},
            {"return textureLoad\xE2\x80\xA8(t, p, 0);", "", kLoad},  // U+2028, a WGSL line break
            {"return textureLoad\xC2\x85(t, p, 0);", "", kLoad},      // U+0085
            {"return textureLoad /* a /* nested */ comment */ (t, p, 0);", "", kLoad},
            {"return textureLoad // a comment\n (t, p, 0);", "", kLoad},
            {"return textureLoad<f32>(t, p, 0);", "", kLoad},
            {"return x;", "fn f() -> vec2<u32> { return textureDimensions /**/ (t); }", kDimensions},
            // textureLoad first, each in the body before the helpers.
            {"let d = textureDimensions (t);", "fn f() { textureLoad (t, p, 0); }", kLoad},
            // As before: the plain text with its parenthesis anywhere, comments included.
            {"return x; // textureLoad(", "", kLoad},
            {"return my_textureLoad(t);", "", kLoad},
            // Not calls: a comment without a parenthesis, longer names, a name in a string of
            // identifiers, a call in a comment spelled with a space.
            {"return x; // reads no textureLoad here", "", "ok"},
            {"return my_textureLoad (p);", "fn my_textureLoad (p: f32) -> f32 { return p; }", "ok"},
            {"return textureLoadish(p);", "", "ok"},
            {"return myTextureLoad(p);", "", "ok"},
            {"/* textureLoad (t) */ return x;", "", "ok"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body);
        // The whole verdict is compared, so a refusal for another reason fails the row too. The
        // code need not compile: t, p and x are declared nowhere, and the check does not resolve
        // them.
        EXPECT_EQ(verdict(r.body, r.helpers), r.expected);
    }
}

// check_input_name looks at one name by itself; clashes with a template or with another input are
// found by check_input_names, tested at the end. The last row shows why a name must be a bare
// identifier: pasted into WGSL, it would end one declaration and add a function and a binding of
// its own.
TEST(UserCode, InputNamesArePlainIdentifiers) {
    // A name starting with "_dl_" passes here, although code may not use such a name unless an
    // input has it. Two leading underscores, as in "__hidden" below, do not pass.
    for (const char* good : {"gain", "_x", "a1", "A_b_2", "image_bounds", "_dl_solid_fill_color", "x_"}) {
        EXPECT_TRUE(check_input_name(good).ok()) << good;
    }
    struct Row {
        std::string name;
        std::string why;
    };
    // Each why is a part of the message. Length is counted in bytes, so 256 letters are one past
    // the limit of 255. The check is narrower than WGSL, which allows é in an identifier;
    // "texture" passes, as it is neither a keyword nor a reserved word.
    const std::vector<Row> rows = {
            {"", "is empty"},
            {"1a", "is not a WGSL identifier"},
            {"a-b", "is not a WGSL identifier"},
            {"a b", "is not a WGSL identifier"},
            {"_", "is not a WGSL identifier"},
            {"caf\xC3\xA9", "is not a WGSL identifier"},
            {"__hidden", "starts with \"__\""},
            {"fn", "is a WGSL keyword or reserved word"},
            {"var", "is a WGSL keyword or reserved word"},
            {"texture", "ok"},
            {"self", "is a WGSL keyword or reserved word"},
            {std::string(256, 'a'), "is longer than 255 bytes"},
            {"gain: f32;\nfn injected() -> f32 { return 1.0; }\n@group(3) @binding(9) var<uniform> other",
             "is not a WGSL identifier"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto checked = check_input_name(r.name);
        if (r.why == "ok") {
            EXPECT_TRUE(checked.ok());
            continue;
        }
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().code(), ErrorCode::InvalidInput);
        EXPECT_NE(checked.error().to_string().find(r.why), std::string::npos) << checked.error().to_string();
        // rfind from position 0 can match just at the start, so this asks how the message begins.
        // It stops at the opening quote because the name after it may be cut or escaped.
        EXPECT_EQ(checked.error().to_string().rfind("Invalid input: custom shader input name \"", 0), 0u);
    }
    // A long name is quoted up to the limit.
    const std::string long_name = check_input_name(std::string(100000, 'a')).error().to_string();
    EXPECT_NE(long_name.find("\"" + std::string(kUserCodeMaxNameBytes, 'a') + "\"... is longer"), std::string::npos);
    // The quoted 255 bytes and the words around them fit in 400, although the name had 100000.
    EXPECT_LT(long_name.size(), 400u);
    // The injected key as the error names it, escaped.
    EXPECT_NE(check_input_name("gain: f32;\nfn").error().to_string().find("\"gain: f32;\\nfn\""), std::string::npos);
    // A builder refuses the name before looking at the code.
    const std::vector<CustomTransformerShaderInput> bad = {CustomTransformerShaderInput::float_input("a b", 1)};
    EXPECT_EQ(check_user_code("return textureLoad(t);", "", bad, UserShaderKind::Freeform).error().code(),
              ErrorCode::InvalidInput);
}

// Several limits are met from both sides: a text at the limit passes, and one just past it fails
// with the number it reached. As the rows look for a part of the message, the numbers in them (65
// deep, 16385 values, 66 times) pin how the check counts and not merely that it refuses.
TEST(UserCode, LimitsAtTheirBoundaries) {
    const std::size_t depth = kUserCodeMaxNesting;
    // The constructor's own parenthesis adds a level to the repeated ones. With a limit of 64,
    // depth - 2 of them make 63 levels and pass, while depth of them make 65 and do not.
    const std::string ok_parens = "return vec4<f32>(" + repeat("(", depth - 2) + "1.0" + repeat(")", depth - 2) + ");";
    const std::string deep_parens = "return vec4<f32>(" + repeat("(", depth) + "1.0" + repeat(")", depth) + ");";
    // Each else-if added to this chain counts as one level deeper, although the braces before it
    // are closed by then: depth links after the first if are refused, depth - 2 pass.
    const std::string chain = "var x = 0.0;\nif (x > 1.0) { x = 1.0; }";
    // depth + 1 template lists, each closed by ", 1>"; with two levels it would read
    // array<array<f32, 1>, 1>. Sizes of 1 keep the number of values at 1, so the row meets the
    // nesting limit and not the one on arrays.
    const std::string array_type = repeat("array<", depth + 1) + "f32" + repeat(", 1>", depth + 1);
    // g0 calls nothing and each later function calls the one before it twice, so inlining gk makes
    // 2^k copies of g0: 4096 for k = 12, which passes, and 8192 for k = 13, which does not. The
    // text grows by just one line per step, so the size limit would not catch this.
    auto calls = [](int k) {
        std::string h = "fn g0(x: f32) -> f32 { return x + 1.0; }\n";
        for (int i = 1; i <= k; ++i) {
            h += "fn g" + std::to_string(i) + "(x: f32) -> f32 { return g" + std::to_string(i - 1) + "(x) + g" +
                 std::to_string(i - 1) + "(x * 0.5); }\n";
        }
        return h;
    };
    // body is the inside of the shader's function, helpers stand at module scope. What a helper
    // holds counts once per call: an array of 8000 in a function called three times is 24000
    // values, and 33 computed indices in one called twice are 66. A literal index is not computed,
    // so a[k] += a[3] adds one, not two.
    struct Row {
        const char* name;
        std::string body, helpers;
        const char* expected;  // "ok" or a text the message holds
    };
    // Sizes count scalar values: 4097 vec4s are 4 * 4097 = 16388, and 1025 mat4x4s are 16 * 1025 =
    // 16400. Arrays copied whole meet a lower bound: 512 values and their copy make 1024 and pass,
    // 513 and their copy make 1026 and fail. Parameters and returned values count as copies, so
    // the row with g has a, p, the result and b, 4 * 300 = 1200. Reading one element copies no
    // array.
    const std::vector<Row> rows = {
            {"parentheses at the limit", ok_parens, "", "ok"},
            {"parentheses past it", deep_parens, "", "nests brackets, parentheses and blocks 65 deep"},
            {"blocks past it", repeat("{", depth + 1) + repeat("}", depth + 1), "", "65 deep"},
            {"template lists past it", "var a: " + array_type + ";", "", "nests brackets"},
            {"template lists within it",
             "var a: " + repeat("array<", depth - 1) + "f32" + repeat(", 1>", depth - 1) + ";", "", "ok"},
            {"else-if chain past it", chain + repeat(" else if (x > 2.0) { x = 2.0; }", depth), "", "nests brackets"},
            {"else-if chain within it", chain + repeat(" else if (x > 2.0) { x = 2.0; }", depth - 2), "", "ok"},
            {"comparisons are not template lists", "return vec4<f32>(f32(" + repeat("a < b || ", 80) + "true));", "",
             "ok"},
            {"code at the size limit", "return x;" + repeat(" ", kUserCodeMaxBytes - 9), "", "ok"},
            {"code past it", "return x;" + repeat(" ", kUserCodeMaxBytes - 8), "",
             "user code is limited to 65536 bytes"},
            {"helpers past it", "return x;", repeat("\n", kUserCodeMaxBytes + 1), "the helper code is"},
            {"an open block comment", "return x; /* never closed", "", "ends inside a block comment"},
            {"a brace closing the function", "return x; }\nfn g() -> f32 { return 1.0;", "",
             "closes a block it did not open"},
            {"an engine name", "return _dl_color_transform_fn_pass_1(input);", "", "names starting with \"_dl_\""},
            {"array at the bound", "var a: array<f32, " + std::to_string(kUserCodeMaxArrayElements) + ">;", "", "ok"},
            {"a copy counts again", "var a: array<f32, 513>;\nvar b = a;", "", "hold 1026 values"},
            {"a copy within the bound", "var a: array<f32, 512>;\nvar b = a;\nreturn vec4<f32>(b[1]);", "", "ok"},
            {"a chain of copies", "var a: array<f32, 400>;\nlet b = a;\nvar c = b;", "", "hold 1200 values"},
            {"a private array copied", "var b = a;\nreturn vec4<f32>(b[0]);", "var<private> a: array<f32, 600>;",
             "hold 1200 values"},
            {"a parameter, a return and their copy", "var a: array<f32, 300>;\nvar b = g(a);",
             "fn g(p: array<f32, 300>) -> array<f32, 300> { return p; }", "hold 1200 values"},
            {"a returned struct copied", "var b = g();",
             "struct S { v: array<f32, 600> }\nfn g() -> S { var s: S; return s; }", "hold 1800 values"},
            {"an element is no copy", "var a: array<f32, 1000>;\nlet x = a[1];\nvar y = x;\nreturn vec4<f32>(y);", "",
             "ok"},
            {"computed indices at the bound",
             "var a: array<f32, 16>;\nvar k = 1u;\n" + repeat("a[k] += a[3];\n", kUserCodeMaxDynamicIndexes) +
                     "return vec4<f32>(a[2]);",
             "", "ok"},
            {"computed indices past it",
             "var a: array<f32, 16>;\nvar k = 1u;\n" + repeat("a[k] += 1.0;\n", kUserCodeMaxDynamicIndexes + 1), "",
             "indexes values by computed indices 65 times"},
            {"computed indices per inlined call", "return vec4<f32>(g(1u) + g(2u));",
             "fn g(k: u32) -> f32 { var a: array<f32, 4>; " + repeat("a[k] += 1.0; ", 33) + "return a[0]; }",
             "indexes values by computed indices 66 times"},
            {"array past it", "var a: array<f32, 16385>;", "", "hold 16385 values"},
            {"a vec4 array counts components", "var a: array<vec4<f32>, 4097>;", "", "hold 16388 values"},
            {"a mat4x4 array", "var a: array<mat4x4f, 1025>;", "", "hold 16400 values"},
            {"nested arrays multiply", "var a: array<array<f32, 1000>, 1000>;", "", "hold 1000000 values"},
            {"a constant size", "const n = 100000000u;\nvar a: array<f32, n>;", "", "hold 100000000 values"},
            {"a helpers constant", "var a: array<f32, n>;", "const n = 20000;", "hold 20000 values"},
            {"an expression size", "var a: array<f32, 1000 * 1000>;", "", "must be an integer literal or a constant"},
            {"a struct used twice", "var a: S;\nvar b: S;", "struct S { v: array<f32, 10000>, }", "hold 20000 values"},
            {"a struct declared after use", "", "fn g() { var a: S; var b: S; }\nstruct S { v: array<f32, 10000> }",
             "hold 20000 values"},
            {"an alias", "var a: A;", "alias A = array<vec2<f32>, 9000>;", "hold 18000 values"},
            {"an array per inlined call", "return vec4<f32>(g() + g() + g());",
             "fn g() -> f32 { var a: array<f32, 8000>; return a[0]; }", "hold 24000 values"},
            {"a constructor without a type", "let a = array(" + repeat("1,", 16384) + "1);", "", "hold 16385 values"},
            {"twelve doublings", "return vec4<f32>(g12(0.0));", calls(12), "ok"},
            {"a long sum", "var a = 1.0;\nlet x = a" + repeat("+a", 30000) + ";\nreturn vec4<f32>(x);", "", "ok"},
            {"thirteen doublings", "return vec4<f32>(g13(0.0));", calls(13),
             "with every call to its functions inlined"},
            {"eighteen doublings", "return vec4<f32>(g18(0.0));", calls(18),
             "with every call to its functions inlined"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string got = verdict(r.body, r.helpers);
        // Wrapped in std::string to compare the characters; two char pointers would compare by
        // address.
        if (std::string(r.expected) == "ok") {
            EXPECT_EQ(got, "ok");
            // What passes reaches the compiler, which compiles it or reports an error
            // (a body without a return, say) and does not crash.
            auto compiled = freeform_shader_source({r.body, r.helpers, {}}, test::engine_context().device());
            if (!compiled.ok()) {
                EXPECT_TRUE(compiled.error().code() == ErrorCode::WgslParseError ||
                            compiled.error().code() == ErrorCode::WgslValidationError)
                        << compiled.error().to_string().substr(0, 300);
            }
        } else {
            EXPECT_NE(got.find(r.expected), std::string::npos) << got;
        }
    }
    // The kinds: syntax limits are parse errors, what the code declares validation errors,
    // each with the offending text as its shader.
    auto deep = check_user_code(deep_parens, "", {}, UserShaderKind::Freeform);
    EXPECT_EQ(deep.error().code(), ErrorCode::WgslParseError);
    // deep_parens has 17 + 64 + 3 + 64 + 2 = 150 characters, short enough to be quoted whole after
    // the message.
    EXPECT_NE(deep.error().to_string().find("shader:\n" + deep_parens), std::string::npos);
    EXPECT_EQ(check_user_code("var a: array<f32, 16385>;", "", {}, UserShaderKind::Freeform).error().code(),
              ErrorCode::WgslValidationError);
    // An input's own name may start with "_dl_".
    EXPECT_TRUE(check_user_code("return _dl_tint;", "", {CustomTransformerShaderInput::float_input("_dl_tint", 1)},
                                UserShaderKind::Freeform)
                        .ok());
}

// guard_user_code rewrites text: right after the opening brace of a loop's body it inserts a call
// that asks whether the loop budget is used up, and breaks if so. The call passes a cost, 1 + n /
// 32 in whole numbers, where n is the tokens of one round with called functions counted as inlined
// and extra weight for samples and array copies. A long body therefore cannot pass for one cheap
// round. Rows compare the text exactly, blanks included.
TEST(UserCode, EveryLoopBodyCountsItsIterations) {
    // The leading blank belongs to the inserted text, so a body that starts right after its brace,
    // as in the "while" row, gets no blank behind the count.
    auto count = [](int cost) { return " if (_dl_user_loop_exhausted(" + std::to_string(cost) + "u)) { break; }"; };
    // A cost of 1 covers up to 31 counted tokens, as 31 / 32 is 0 in whole numbers.
    const std::string c1 = count(1);
    // 40 statements of 8 tokens and the opening brace: 1 + 321 / 32.
    const std::string long_body = repeat(" x = x * 2.0 + 1.0;", 40);
    // g is 19 tokens, h 21 and g twice (59); the body 13 and h twice: 1 + 131 / 32.
    const std::string helpers =
            "fn g(v: f32) -> f32 { return v * 2.0 + 1.0; }\nfn h(v: f32) -> f32 { return g(g(v)); }";
    // expected is the body after the rewrite. The helpers in these rows hold no loops and must
    // come back unchanged. loops is the expected has_loops, false where the words stand in
    // comments or inside longer names such as for_x.
    struct Row {
        const char* name;
        std::string code, helpers, expected;
        bool loops;
    };
    // How a cost adds up, for the row with s2: its 30 tokens, two samples of 512 each and the
    // loop's own 9 make 1063; 1063 / 32 is 33, so the cost is 34. An array copied whole weighs
    // twice its values, 5 + 2 * 64 = 133, which gives 5. The initialiser of a for runs once and is
    // left out, while its condition and update run each round and count.
    const std::vector<Row> rows = {
            {"no loop", "return vec4<f32>(1.0);", "", "return vec4<f32>(1.0);", false},
            {"loop", "loop { x += 1.0; }", "", "loop {" + c1 + " x += 1.0; }", true},
            {"for", "for (var i = 0; i < 4; i++) { x += 1.0; }", "",
             "for (var i = 0; i < 4; i++) {" + c1 + " x += 1.0; }", true},
            {"while", "while x < 4.0 {x += 1.0;}", "", "while x < 4.0 {" + c1 + "x += 1.0;}", true},
            {"nested", "loop { for (;;) { break; } break; }", "",
             "loop {" + c1 + " for (;;) {" + c1 + " break; } break; }", true},
            {"a continuing block stays as it is", "loop { continuing { break if true; } }", "",
             "loop {" + c1 + " continuing { break if true; } }", true},
            {"words in comments and names", "// loop {\n/* while { */ let for_x = 1; let loops = 2;", "",
             "// loop {\n/* while { */ let for_x = 1; let loops = 2;", false},
            {"an attribute before the body", "loop @diagnostic(off, derivative_uniformity) { }", "",
             "loop @diagnostic(off, derivative_uniformity) {" + c1 + " }", true},
            {"a long body costs more", "loop {" + long_body + " }", "", "loop {" + count(11) + long_body + " }", true},
            {"calls count inlined", "loop { x = h(x) + h(x); }", helpers, "loop {" + count(5) + " x = h(x) + h(x); }",
             true},
            // The condition: 13 tokens with its parentheses, h twice (118) and the body's 6.
            {"a while condition counts", "while (h(x) + h(x)) > 0.0 { x -= 1.0; }", helpers,
             "while (h(x) + h(x)) > 0.0 {" + count(5) + " x -= 1.0; }", true},
            // The condition (3 tokens) and update (11, h twice), not the initialiser and
            // its call: 1 + (14 + 118 + 1) / 32.
            {"a for condition and update count", "for (var i = h(0.0); i < 4.0; i = h(i) + h(i)) { }", helpers,
             "for (var i = h(0.0); i < 4.0; i = h(i) + h(i)) {" + count(5) + " }", true},
            {"a header without a condition or update", "for (;;) { break; }", "", "for (;;) {" + c1 + " break; }",
             true},
            // Reading the image: 11 tokens and 512 for the sample.
            {"a sample costs more", "loop { x += sample(p).r; }", "", "loop {" + count(17) + " x += sample(p).r; }",
             true},
            // s2 is 30 tokens and samples twice; the body 9: 1 + 1063 / 32.
            {"samples in a called helper count", "loop { x += s2(q); }",
             "fn s2(p: vec2<f32>) -> f32 { return sample(p).r + sample(p).g; }",
             "loop {" + count(34) + " x += s2(q); }", true},
            {"a function of the code named sample costs its tokens", "loop { x = sampleIt(x); }",
             "fn sampleIt(v: f32) -> f32 { return v; }", "loop {" + c1 + " x = sampleIt(x); }", true},
            // 5 tokens, and 64 values copied from a into b: 1 + 133 / 32.
            {"a copy of an array costs its values", "var a: array<f32, 64>;\nvar b = a;\nloop { b = a; }", "",
             "var a: array<f32, 64>;\nvar b = a;\nloop {" + count(5) + " b = a; }", true},
            {"an element of an array costs a token", "var a: array<f32, 64>;\nloop { a[1] = a[2]; }", "",
             "var a: array<f32, 64>;\nloop {" + c1 + " a[1] = a[2]; }", true},
            // A continuing block is part of the body: 22 tokens, h twice.
            {"a continuing block counts", "loop { continuing { x = h(x) + h(x); break if x > 0.0; } }", helpers,
             "loop {" + count(5) + " continuing { x = h(x) + h(x); break if x > 0.0; } }", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The tokens are counted in the text without compiling it, so x, p and q need no
        // declaration in a row.
        const GuardedUserCode guarded = guard_user_code(r.code, r.helpers);
        EXPECT_EQ(guarded.function_body, r.expected);
        EXPECT_EQ(guarded.helpers, r.helpers);
        EXPECT_EQ(guarded.has_loops, r.loops);
    }
    // The engine's own code runs as written, its loops uncounted; user code through
    // guard_code is guarded as above.
    const GuardedUserCode engine = guard_code(rows[4].code, "fn g() { loop { break; } }", true);
    EXPECT_EQ(engine.function_body, rows[4].code);
    EXPECT_EQ(engine.helpers, "fn g() { loop { break; } }");
    EXPECT_FALSE(engine.has_loops);
    EXPECT_TRUE(engine.body_insertions.empty() && engine.helper_insertions.empty());
    EXPECT_EQ(guard_code(rows[4].code, "", false).function_body, rows[4].expected);
    // Loops in the helpers count too.
    const GuardedUserCode in_helpers = guard_user_code("return vec4<f32>(1.0);", "fn g() { loop { break; } }");
    EXPECT_EQ(in_helpers.helpers, "fn g() { loop {" + c1 + " break; } }");
    EXPECT_TRUE(in_helpers.has_loops);
    // The guarded code with the counter and the guard word compiles.
    const std::string body =
            "var x = canvas_position.x;\nloop { x = x * 1.0000001 + 1.0; if (x < -1.0) { break; } }\n"
            "for (var i = 0; i < 3; i++) { while x > 2.0 { x -= 1.0; } }\nreturn vec4<f32>(x);";
    // The helper function is not called, yet its loop gets a count as well, so the guard's own
    // function has to be visible to the helpers and not just to the body.
    const GuardedUserCode guarded = guard_user_code(body, "fn g() { loop { break; } }");
    // The guard's function and its variable go in with the helpers, at module scope.
    // user_code_guard_declaration leaves out the binding attributes and the semicolon, which are
    // added here. check_user_code would refuse the "_dl_" names in this text, so user code has to
    // be checked before it is guarded, not after.
    const std::string with_guard = guarded.helpers + "\n" + user_code_guard_wgsl() + "@group(1) @binding(0) " +
                                   user_code_guard_declaration() + ";\n";
    auto compiled = freeform_shader_source({guarded.function_body, with_guard, {}}, test::engine_context().device());
    // The streamed message is evaluated just when the expectation fails, so error() is not called
    // on a result that holds a shader.
    EXPECT_TRUE(compiled.ok()) << compiled.error().to_string().substr(0, 2000);
}

TEST(UserCode, HelpersMayNotTakeTheNamesTheGuardUses) {
    // The identifiers of everything the guard puts into a shader, but the engine's own
    // (_dl_), WGSL's keywords and the locals of the guard's function: each names a WGSL
    // built-in that a declaration at module scope would shadow in the guard too.
    const std::set<std::string> keywords = {"var", "fn",   "if",    "return", "let",
                                            "for", "loop", "break", "true",   "false"};
    // The parameters and locals of the guard's function are left out because they hide a
    // module-scope declaration of the same name inside that function; a helper called "cost"
    // cannot change what the guard reads.
    const std::set<std::string> locals = {"cost", "flags", "share", "counter", "taken", "n", "before"};
    const std::string guarded = guard_user_code("loop { break; }", "").function_body;
    // The text is taken from the library's own functions and not copied here, so a built-in that
    // the guard starts to use turns up in names and fails the comparison below until it is listed,
    // and then has to be refused as well.
    const std::string text =
            user_code_guard_wgsl() + user_code_guard_declaration() + guarded + std::string(kUserCodeRestartCount);
    std::set<std::string> names;
    // The word boundary keeps literal suffixes out: in "1u" there is none between the digit and
    // the letter, so u is not taken for a name.
    const std::regex identifier(R"(\b[A-Za-z_][A-Za-z0-9_]*)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), identifier); it != std::sregex_iterator(); ++it) {
        const std::string name = it->str();
        if (name.rfind("_dl_", 0) != 0 && !keywords.count(name) && !locals.count(name)) names.insert(name);
    }
    // Besides types and functions the set holds private, storage and read_write. WGSL predeclares
    // address spaces and access modes as ordinary names too, so a declaration could shadow them.
    EXPECT_EQ(names, (std::set<std::string>{"array", "atomic", "atomicAdd", "atomicLoad", "atomicOr", "bool", "max",
                                            "min", "private", "read_write", "storage", "u32"}));
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Declarations at module scope in several forms, with and without an address space or an
        // attribute. The last one stands after another function, so a scan that looked at the
        // first declaration alone would miss it.
        for (const std::string& declaration : std::vector<std::string>{
                     "fn " + name + "() {}", "const " + name + " = 1;", "alias " + name + " = f32;",
                     "struct " + name + " { a: f32 }", "var<private> " + name + ": f32;", "var " + name + ": f32;",
                     "@id(0) override " + name + ": f32;", "fn g() {}\nconst " + name + " = 1u;"}) {
            // The message goes on with the kind of built-in, a function for max, a type for vec4f,
            // which differs between these names, so it is cut before that. A verdict of "ok" has
            // no such part, stays whole and fails the comparison.
            const std::string refused = verdict("return x;", declaration);
            EXPECT_EQ(refused.substr(0, refused.find(", the name of a WGSL ")),
                      "WGSL validation error:\n the helper code declares \"" + name + "\"")
                    << declaration;
        }
        // An input's name is declared in the shader as well, so the names closed to helpers are
        // closed to inputs.
        EXPECT_FALSE(check_input_name(name).ok());
        // Inside a function the name shadows nothing of the guard's.
        EXPECT_EQ(verdict("let " + name + " = 1.0;\nreturn x;", "fn g(" + name + ": f32) { var " + name + " = 2; }"),
                  "ok");
    }
    EXPECT_EQ(verdict("return x;", "fn max(a: u32, b: u32) -> u32 { return 0u; }"),
              "WGSL validation error:\n the helper code declares \"max\", the name of a WGSL built-in function; "
              "user code may not declare the names WGSL predeclares");
    EXPECT_EQ(check_input_name("vec4f").error().to_string(),
              "Invalid input: custom shader input name \"vec4f\" is the name of a WGSL built-in type");
}

TEST(UserCode, CompilerErrorsNameThePlaceInTheUsersText) {
    // The user's helpers with a loop's count inserted on line 2, placed at line 3 of a
    // shader; the compiler's diagnostic points at a line and column of the shader.
    const std::string helpers = "fn g() -> f32 {\n  var x = 1.0; loop { x += 1.0; y; }\n  return x\n}\n\n";
    const GuardedUserCode code = guard_user_code("return x;", helpers);
    // Without a loop nothing would be inserted, and at(0) on the insertions below would throw.
    ASSERT_TRUE(code.has_loops);
    const std::string shader =
            "// shader\nfn f() {}\n" + code.helpers + "// ENDMARK\n}\nfn \xC3\xA9() -> f32 { return 1.0; }\n";
    // The guarded text is what the shader holds and the user's own is what the message quotes; the
    // recorded insertions turn a place in the first into one in the second.
    const std::vector<PlacedUserCode> placed = placed_user_code("return x;", helpers, code);
    const std::size_t count = code.helper_insertions.at(0).length;  // the count's characters
    struct Row {
        const char* name;
        std::size_t line, column;
        std::string lead;  // empty: the message stays as it was
    };
    const std::vector<Row> rows = {
            {"the first character", 3, 1, "the helper code, line 1, column 1: fn g() -> f32 {"},
            {"before the count", 4, 14, "the helper code, line 2, column 14: var x = 1.0; loop { x += 1.0; y; }"},
            {"inside the count: where it is inserted", 4, 25,
             "the helper code, line 2, column 22: var x = 1.0; loop { x += 1.0; y; }"},
            {"after the count", 4, 33 + count,
             "the helper code, line 2, column 33: var x = 1.0; loop { x += 1.0; y; }"},
            {"the end of a line", 5, 11, "the helper code, line 3, column 11: return x"},
            // The first token after the user's text (past blank lines and a comment): just
            // after its last character.
            {"the token after the text", 9, 1, "the helper code, line 4, column 2: }"},
            {"the shader's own code", 2, 4, ""},
            {"past the token after the text", 10, 4, ""},
            {"a column past the line", 3, 40, ""},
            {"a line past the shader", 40, 1, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The place is read from the form the compiler prints: a box-drawing corner and dash, then
        // wgsl:line:column.
        const std::string diagnostic =
                "Shader '' parsing error: oops\n   \xE2\x94\x8C\xE2\x94\x80 wgsl:" + std::to_string(r.line) + ":" +
                std::to_string(r.column) + "\n   \xE2\x94\x82\n";
        // Both kinds of compiler error are located alike and keep their code and the whole shader.
        // The lead goes before the diagnostic, whose own line and column remain those of the
        // shader.
        for (const bool parse : {true, false}) {
            const Error error =
                    parse ? Error::WgslParseError(shader, diagnostic) : Error::WgslValidationError(shader, diagnostic);
            const Error located = locate_in_user_code(error, placed);
            EXPECT_EQ(located.code(), error.code());
            EXPECT_EQ(located.shader(), shader);
            EXPECT_EQ(located.error_message(), r.lead.empty() ? diagnostic : r.lead + "\n" + diagnostic);
        }
    }
    // Another error, or one without a place, comes back as it was.
    EXPECT_EQ(locate_in_user_code(Error::InvalidInput("x \xE2\x94\x8C\xE2\x94\x80 wgsl:3:1"), placed).to_string(),
              "Invalid input: x \xE2\x94\x8C\xE2\x94\x80 wgsl:3:1");
    EXPECT_EQ(locate_in_user_code(Error::WgslParseError(shader, "no place"), placed).error_message(), "no place");
    // Columns count characters; a long line is cut at a character's start (here inside
    // an "\xC3\xA9", and so before it).
    const std::string wide = "let \xC3\xA9 = 1.0;  " + repeat("\xC3\xA9", kUserCodeQuotedBytes) + "+*;";
    // There is no loop, so nothing is inserted and the columns are the same in the user's text and
    // in the shader.
    const GuardedUserCode plain = guard_user_code(wide, "");
    const Error long_line = locate_in_user_code(
            Error::WgslParseError("fn f() {\n" + wide + "\n}",
                                  "e\n\xE2\x94\x8C\xE2\x94\x80 wgsl:2:" + std::to_string(15 + kUserCodeQuotedBytes)),
            placed_user_code(wide, "", plain));
    EXPECT_EQ(long_line.error_message(),
              "the function body, line 1, column " + std::to_string(15 + kUserCodeQuotedBytes) + ": " +
                      wide.substr(0, kUserCodeQuotedBytes - 1) +
                      "...\ne\n\xE2\x94\x8C\xE2\x94\x80 wgsl:2:" + std::to_string(15 + kUserCodeQuotedBytes));
}

// render_shader returns the text along with what is needed to trace a line back to its template.
// Given that as a third argument, locate_in_user_code can name the template's file and line;
// without it, a place outside the user's text leaves the message as it was, as the test before
// this one shows.
TEST(UserCode, ErrorsOutsideTheUsersTextNameTheTemplateLine) {
    const std::string body = "return vec4<f32>(canvas_position, 0.0, 1.0);";
    const FreeformShaderParams params{body, "", {}};
    auto shader = render_shader(params);
    ASSERT_TRUE(shader.ok()) << shader.error().to_string();
    const std::string& text = shader->text;
    // The line numbers (from 1) of `what` in `in`.
    auto line_of = [](std::string_view in, std::string_view what) -> std::size_t {
        const std::size_t at = in.find(what);
        // Counts the line breaks before the match, so a match on the first line gives 1 and 0 is
        // free to mean "not found".
        return at == std::string::npos ? 0 : 1 + std::count(in.begin(), in.begin() + at, '\n');
    };
    // A line of the template's own text, in the shader and in the template, and the user's.
    const std::size_t own = line_of(text, "fn vs_main(");
    const std::size_t own_in_template = line_of(embedded_shader_template("freeform.wgsl"), "fn vs_main(");
    const std::size_t users = line_of(text, body);
    // If the template no longer holds this function, the test stops here and prints the shader,
    // and does not go on with a line of 0.
    ASSERT_TRUE(own > 0 && own_in_template > 0 && users > 0) << text;
    const GuardedUserCode code = guard_user_code(body, "");
    // The diagnostic names the shader by an empty pair of quotes, which is where a template's file
    // name can be filled in.
    auto diagnostic = [](std::size_t line) {
        return "Shader '' parsing error: oops\n   \xE2\x94\x8C\xE2\x94\x80 wgsl:" + std::to_string(line) + ":2\n";
    };
    // In the template's own text: its file and line lead, the whole shader kept.
    const Error in_template =
            locate_in_user_code(Error::WgslParseError(text, diagnostic(own)), placed_user_code(body, "", code), shader);
    // The opening Shader '' is cut off by its length and the form with the file name put in its
    // place. The rest stays as the compiler gave it, with the rendered shader's line, so the
    // message holds both line numbers.
    EXPECT_EQ(in_template.error_message(), "freeform.wgsl, line " + std::to_string(own_in_template) +
                                                   ": fn vs_main(vertex: VertexInput) -> VertexOutput {\n" +
                                                   "Shader 'freeform.wgsl'" +
                                                   diagnostic(own).substr(std::string_view("Shader ''").size()));
    EXPECT_EQ(in_template.shader(), text);
    // In the user's text: as before, the place in the user's code alone.
    const Error in_users = locate_in_user_code(Error::WgslValidationError(text, diagnostic(users)),
                                               placed_user_code(body, "", code), shader);
    // The quotes stay empty here, as the place is in the user's text. Column 2 remains column 2
    // because the body's line is not indented in the shader.
    EXPECT_EQ(in_users.error_message(), "the function body, line 1, column 2: " + body + "\n" + diagnostic(users));
    EXPECT_EQ(in_users.code(), ErrorCode::WgslValidationError);
}

// The guard's words come back as bytes: the flags first, and taken kUserCodeGuardWordsApart words
// further on. Bit 1 reports the budget of one invocation, bit 2 that of the whole render. The
// result rests on these two bits: 0xff00 sets none of them and passes, 0xff02 fails by its low bit
// pair, and a large taken without flags passes too.
TEST(UserCode, TheGuardFlagsTellWhichBudgetRanOut) {
    struct Row {
        std::uint32_t flags, taken;
        std::optional<std::string> message;
    };
    const std::vector<Row> rows = {
            {0, 0, std::nullopt},
            {0, 0xfffff000u, std::nullopt},
            {1, 5, user_code_iteration_error().to_string()},
            {2, 3, user_code_render_iteration_error().to_string()},
            {3, 3, user_code_iteration_error().to_string()},  // an invocation's budget is named first
            {0xff00, 3, std::nullopt},                        // full counters alone are no error
            {0xff02, 3, user_code_render_iteration_error().to_string()},
    };
    for (const Row& r : rows) {
        // Zeroed, so that the bytes outside the two words written below have a known value.
        std::array<std::byte, kUserCodeGuardBytes> words{};
        std::memcpy(words.data(), &r.flags, 4);
        // The distance is counted in words of 4 bytes. memcpy is used because an array of bytes
        // need not be aligned for a 32-bit integer.
        std::memcpy(words.data() + 4 * kUserCodeGuardWordsApart, &r.taken, 4);
        const Result<void> checked = check_user_code_guard(words);
        EXPECT_EQ(checked.ok(), !r.message.has_value()) << r.flags;
        if (r.message) {
            EXPECT_EQ(checked.error().to_string(), *r.message);
        }
    }
    // The limit is 2^20 and counts costs, not rounds: a loop whose body costs 5 uses it up after
    // about 209715 rounds, which is why the message speaks of an iteration counting as several.
    EXPECT_EQ(user_code_iteration_error().to_string(),
              "Invalid input: user shader code ran more than 1048576 loop iterations in one pixel (an iteration of a "
              "long loop body counts as several); its loops were stopped and the render failed");
}

// Four texts refused by different rules: a body and then helpers 9 bytes past the size limit, an
// array too large in a text within that limit, and an engine name of 60004 characters. Errors
// carry the user's text, so without a cut each message would repeat thousands of bytes.
TEST(UserCode, MessagesQuoteAShortPrefix) {
    const std::string long_body = "return x;" + repeat(" ", kUserCodeMaxBytes);
    // The list needs one type for its pairs, so a bare literal is wrapped in std::string;
    // otherwise that pair would be deduced with a const char* and the list would not compile.
    for (const auto& [body, helpers] :
         {std::pair{long_body, std::string()}, std::pair{std::string("return x;"), long_body},
          std::pair{"var a: array<f32, 100000>;" + repeat("\n", 4000), std::string()},
          std::pair{"return _dl_" + repeat("a", 60000) + ";", std::string()}}) {
        auto checked = check_user_code(body, helpers, {}, UserShaderKind::Freeform);
        ASSERT_FALSE(checked.ok());
        const std::string text = checked.error().to_string();
        // 900 bytes leave room for the message, the quoted prefix and the note on how many bytes
        // follow, which the next line looks for.
        EXPECT_LT(text.size(), 900u) << text.substr(0, 900);
        EXPECT_NE(text.find("more bytes)"), std::string::npos) << text.substr(0, 600);
    }
    // A cut never splits a character: here it falls inside the 128th "é" and moves before it.
    const std::string wide = "x" + repeat("\xC3\xA9", kUserCodeQuotedBytes);
    // With 256 quoted bytes, wide has 1 + 2 * 256 = 513. The cut moves from 256 back to 255, so
    // 513 - 256 + 1 = 258 bytes are reported as left out.
    const std::string quoted = quoted_user_code(wide);
    EXPECT_EQ(quoted, wide.substr(0, kUserCodeQuotedBytes - 1) + "\n... (" +
                              std::to_string(wide.size() - kUserCodeQuotedBytes + 1) + " more bytes)");
    // A text within the limit comes back as it is, with no note after it.
    EXPECT_EQ(quoted_user_code("return x;"), "return x;");
}

TEST(UserCode, InputNamesTheTemplatesTakeAreRefused) {
    // What each kind's template gives its code and needs itself, read from the template; a
    // few names of each sort per kind, and names free there.
    struct Row {
        UserShaderKind kind;
        std::vector<std::pair<std::string, std::string>> taken;  // name, what it is there
        std::vector<std::string> free;
    };
    // Whether a name is free depends on the kind: sample is free in freeform code but a function
    // for a point effect, and position is a parameter there but free for a fill. The same input
    // can thus pass for one kind and be refused for another.
    const std::vector<Row> rows = {
            {UserShaderKind::Freeform,
             {{"canvas_position", "a parameter of render_freeform"},
              {"render_freeform", "a function"},
              {"_dl_transform_to_homogeneous_clip_space", "a variable"},
              {"Tile", "a type"}},
             {"sample", "position", "input", "gain", "transform_to_homogeneous_clip_space", "freeform_placement"}},
            {UserShaderKind::PointEffect,
             {{"position", "a parameter of execute_point_effect"},
              {"distance_from_center", "a parameter of execute_point_effect"},
              {"sample", "a function"},
              {"effect_center_point", "a variable"},
              {"effect_radius", "a variable"},
              {"_dl_input_tiles", "a variable"},
              {"I32_MAX", "a constant"}},
             {"canvas_position", "gain", "input_tiles", "textureLoadInput"}},
            {UserShaderKind::SpatialDisplacement,
             {{"position", "a parameter of transform_tex_value"},
              {"sample", "a function"},
              {"_dl_input", "a variable"}},
             {"effect_radius", "distance_from_center", "canvas_position", "gain", "input", "output_tiles",
              "loadInput"}},
            {UserShaderKind::ColorTransformer,
             {{"input", "a parameter of _dl_color_transform_fn_pass_1"},
              {"fragment_position", "a parameter of fs_main"},
              {"transform_tex_value", "a function"}},
             {"position", "sample", "gain"}},
            {UserShaderKind::Fill,
             {{"canvas_position", "a parameter of render_fill"},
              {"stroke_radius", "a variable"},
              {"brush_radius", "a variable"},
              {"mode", "a variable"}},
             {"pressure", "time", "position", "gain"}},
            {UserShaderKind::Brush,
             {{"pressure", "a parameter of render_brush"},
              {"distance_along_path", "a parameter of render_brush"},
              {"canvas_position", "a parameter of render_brush"},
              {"render_fill", "a function"}},
             {"position", "gain"}},
    };
    // A kind added to kUserShaderKinds without a row here stops the test.
    ASSERT_EQ(rows.size(), kUserShaderKinds.size());
    for (const Row& r : rows) {
        const std::string kind(user_shader_kind_name(r.kind));
        SCOPED_TRACE(kind);
        // The result holds a pointer to the map from a name to what it is, hence the double
        // dereference in the loops below.
        auto names = template_names(r.kind);
        ASSERT_TRUE(names.ok()) << names.error().to_string();
        for (const auto& [name, what] : r.taken) {
            const auto found = (*names)->find(name);
            ASSERT_NE(found, (*names)->end()) << name;
            EXPECT_EQ(found->second, what) << name;
        }
        for (const std::string& name : r.free) {
            EXPECT_EQ((*names)->count(name), 0u) << name;
            EXPECT_TRUE(check_input_names({CustomTransformerShaderInput::float_input(name, 1)}, r.kind).ok()) << name;
        }
        // The stand-ins the names are read with are none of them.
        for (const auto& [name, what] : **names) EXPECT_EQ(name.find("_dl_user_code_"), std::string::npos) << name;
        // Every name taken is refused as an input of that kind, before the code is read,
        // the message naming the key; the inputs before it pass.
        for (const auto& [name, what] : **names) {
            // gain is listed as free for each kind, so it passes and the message has to name the
            // second input. The forbidden call in the code would give a different message if the
            // code were read first.
            const std::vector<CustomTransformerShaderInput> inputs = {
                    CustomTransformerShaderInput::float_input("gain", 1),
                    CustomTransformerShaderInput::float_input(name, 1)};
            auto checked = check_user_code("return textureLoad(t);", "", inputs, r.kind);
            ASSERT_FALSE(checked.ok()) << name;
            EXPECT_EQ(checked.error().code(), ErrorCode::InvalidInput);
            EXPECT_EQ(checked.error().to_string(), "Invalid input: custom shader input name \"" + name +
                                                           "\" is taken by the " + kind + "'s template, where it is " +
                                                           what);
        }
    }
    // An image input declares more names: its tiles uniform and its helpers, checked alike,
    // and against the names the inputs before it declare.
    auto image = [](std::string name) {
        return CustomTransformerShaderInput{
                std::move(name), {CustomTransformerShaderInputType::ImageRecipe{ImageRecipe::transparent()}}};
    };
    // The helpers take the name with its first letter raised, FgBlur, while the tiles name keeps
    // it as written. The order is the input's own name first, then the derived ones.
    EXPECT_EQ(image("fgBlur").declared_names(), (std::vector<std::string>{"fgBlur", "fgBlur_tiles", "_loadFgBlur",
                                                                          "_textureLoadFgBlur", "sampleFgBlur"}));
    EXPECT_EQ(CustomTransformerShaderInput::float_input("gain", 1).declared_names(), std::vector<std::string>{"gain"});
    // Inputs are checked in order, each against the template and the inputs before it, so the
    // later of two is the one blamed. sampleImg meets a helper of the image before it; a meets the
    // earlier a_tiles through its own tiles name. Where the clash is over a derived name, the
    // message also gives the key it comes from, as the user did not write that name.
    const std::pair<std::vector<CustomTransformerShaderInput>, std::string> clashes[] = {
            {{image("_dl_output")},
             "custom shader input name \"_dl_output\" gives its image the name \"_dl_output_tiles\", which is "
             "taken by the point effect shader's template, where it is a variable"},
            {{image("img"), CustomTransformerShaderInput::float_input("sampleImg", 1)},
             "custom shader input name \"sampleImg\" is taken by the input \"img\"'s image"},
            {{CustomTransformerShaderInput::float_input("a_tiles", 1), image("a")},
             "custom shader input name \"a\" gives its image the name \"a_tiles\", which is taken by the input "
             "\"a_tiles\""},
    };
    for (const auto& [inputs, message] : clashes) {
        auto checked = check_input_names(inputs, UserShaderKind::PointEffect);
        ASSERT_FALSE(checked.ok()) << message;
        EXPECT_EQ(checked.error().to_string(), "Invalid input: " + message);
    }
    // The freeform shader's template has no "_dl_output_tiles"; the others name their own
    // tiles in the engine's namespace, so "output" gives no other template's name.
    EXPECT_TRUE(check_input_names({image("_dl_output")}, UserShaderKind::Freeform).ok());
    EXPECT_TRUE(check_input_names({image("output")}, UserShaderKind::PointEffect).ok());
    // The names derived from img and from other differ, so several images can stand beside each
    // other and beside a plain value.
    EXPECT_TRUE(check_input_names({image("img"), image("other"), CustomTransformerShaderInput::float_input("gain", 1)},
                                  UserShaderKind::PointEffect)
                        .ok());
}

}  // namespace
}  // namespace dl
