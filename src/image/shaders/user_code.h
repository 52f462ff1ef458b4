#pragma once
// Checks on user-written WGSL (custom colour transformers, point, spatial and freeform
// shaders, custom fills and brushes) and on the names of their inputs, made before the
// code is put into a template and long before it reaches the shader compiler, whose
// recursive parser and the driver's compiler would otherwise crash the process or run it
// out of memory.
//
// Each text (function body, helpers) is read as WGSL tokens, comments and blankspace
// skipped, and refused when
// - it is longer than kUserCodeMaxBytes (WgslParseError);
// - it ends inside a block comment, or closes a block it did not open (the function it is
//   written in, say) (WgslParseError);
// - it uses a name starting with "_dl_" (the engine's own shader code uses them) other
//   than one of its inputs' names (WgslValidationError);
// - its helpers declare at module scope (a function, struct, alias, constant, override or
//   variable) a name WGSL predeclares: a built-in function, type or enumerant, which the
//   declaration would shadow in the whole shader, the loop guard's code included
//   (WgslValidationError naming it; inside a function such names may be taken);
// - brackets, parentheses, blocks, template lists and `else if` chains nest deeper than
//   kUserCodeMaxNesting (WgslParseError);
// - an array type's element count is not an integer literal or a constant declared as one,
//   or the arrays it declares hold more than kUserCodeMaxArrayElements scalars in all,
//   counting vector and matrix components, every inlined call, and every value that holds
//   a copy of an array: a name declared without a type from another name or from a call
//   returning arrays, parameters and return values (WgslValidationError);
// - it indexes values by an index other than an integer literal more than
//   kUserCodeMaxDynamicIndexes times, every inlined call counted (WgslValidationError): the
//   driver's compiler spends milliseconds on each such access of an array;
// - its functions, inlined into their callers as the driver does, would make more than
//   kUserCodeMaxInlinedTokens tokens (WgslValidationError): helpers each calling the one
//   before twice double the size at every step.
// The fused colour pass keeps the user code of one shader under kUserCodeMaxBytes too.
// Messages quote at most the first kUserCodeQuotedBytes bytes of the code they refuse.
//
// Loops cannot be bounded by reading them, so their work is bounded while they run: every
// `loop`, `for` and `while` body starts by counting what one iteration costs
// (`guard_user_code`): 1, plus 1 for every kUserCodeTokensPerIterationUnit tokens of the
// iteration (the body with its `continuing` block, a `while` loop's condition, a `for`
// loop's condition and update), the calls to the code's own functions among them counted
// as inlined; besides, every use of a whole value holding arrays (a copy, an argument, a
// declaration) counts as many tokens as the value holds scalars, and every call that reads
// an image (`sample`, an image input's `sample...` helper, a `texture...` built-in) as
// kUserCodeSampleTokens. Two budgets bound that count:
// - one invocation (one pixel of a pass, one sample or fragment of a drawn instance) may
//   spend kUserCodeMaxIterations over all the loops of its code;
// - all the invocations of a render together (every pass, draw and instance that records
//   into it) may spend kUserCodeMaxRenderIterations. An invocation takes the render's
//   units in shares ahead of use, from counters in the render's guard buffer (each holds
//   an equal part of the budget; a share goes to the next one that has room when the one
//   the invocation picked is full, and the render's budget has run out when none has): a
//   share is
//   the largest of what the iteration costs, kUserCodeSmallestShare, and what the
//   invocation has spent so far up to kUserCodeLargestShare. So it takes at least
//   kUserCodeSmallestShare, at most twice what it spends and at most kUserCodeLargestShare
//   more, and asks the counter about log2 of what it spends times, then once for every
//   kUserCodeLargestShare units (each ask costs an atomic operation on a word that other
//   threads write too, which is what keeps shares from being smaller; an invocation's
//   first share comes from the first counter with room, later ones from a counter picked
//   by what it last took).
// The iteration past either budget breaks out of its loop, as does every later one of that
// invocation, and sets a flag in the render's guard buffer (1 for an invocation's budget,
// 2 for the render's); an invocation that asks for a share after a flag is set stops too.
// The render reads the flags when it is submitted and turns them into an error
// (`check_user_code_guard`).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "image/custom_shader_input.h"
#include "image/shaders/template_engine.h"
#include "kit/result.h"

namespace dl {

inline constexpr std::size_t kUserCodeMaxBytes = 64 * 1024;
inline constexpr std::size_t kUserCodeMaxNesting = 64;
inline constexpr std::uint64_t kUserCodeMaxArrayElements = 1024;
inline constexpr std::uint64_t kUserCodeMaxDynamicIndexes = 64;
inline constexpr std::uint64_t kUserCodeMaxInlinedTokens = 200000;
inline constexpr std::size_t kUserCodeMaxNameBytes = 255;
inline constexpr std::size_t kUserCodeQuotedBytes = 256;
inline constexpr std::uint32_t kUserCodeMaxIterations = 1u << 20;
// What 64 x 64 pixels spend at their own limit: a few seconds of short iterations on one
// lavapipe thread (small images are drawn on one), a second or two on all of them.
inline constexpr std::uint64_t kUserCodeMaxRenderIterations = std::uint64_t(1) << 32;
inline constexpr std::uint32_t kUserCodeSmallestShare = 8;
inline constexpr std::uint32_t kUserCodeLargestShare = 1u << 16;
inline constexpr std::uint64_t kUserCodeTokensPerIterationUnit = 32;
// A bilinear sample (four texel loads, each finding its tile) takes lavapipe about as
// long as 30 to 50 short iterations; counted as 16 units it keeps a render of samples
// within a few tens of seconds on one thread.
inline constexpr std::uint64_t kUserCodeSampleTokens = 512;

// The render's guard buffer: its first word holds the flags (1 when an invocation ran out
// of its budget, 2 when the render did, 256 << k when counter k is full), then come
// kUserCodeGuardCounters counters of the units taken of the render's budget, each of
// which may hold an equal part of it; words kUserCodeGuardWordsApart apart (64 bytes), so
// that writes of one counter do not slow reads of the flags or writes of another.
inline constexpr std::string_view kUserCodeGuardName = "_dl_user_code_guard";
inline constexpr std::uint32_t kUserCodeGuardCounters = 8;
inline constexpr std::uint32_t kUserCodeGuardWordsApart = 16;
inline constexpr std::size_t kUserCodeGuardBytes = 4 * kUserCodeGuardWordsApart * (kUserCodeGuardCounters + 1);

// The forbidden calls: the names "textureLoad" and "textureDimensions" anywhere followed by
// "(" (a plain substring, as in a comment or a longer identifier), or called as tokens
// (blankspace and comments before "(", or a template list). Searched in this order:
// textureLoad in the body, in the helpers, then textureDimensions in the body, in the
// helpers; ImageRecipeCustomShaderForbiddenFunction with "textureLoad(" or
// "textureDimensions(".
Result<void> check_forbidden_functions(std::string_view function_body, std::string_view helpers);

// The kinds of user code, each put into its own template.
enum class UserShaderKind : std::uint8_t { Freeform, PointEffect, SpatialDisplacement, ColorTransformer, Fill, Brush };
inline constexpr std::array<UserShaderKind, 6> kUserShaderKinds = {
        UserShaderKind::Freeform,         UserShaderKind::PointEffect, UserShaderKind::SpatialDisplacement,
        UserShaderKind::ColorTransformer, UserShaderKind::Fill,        UserShaderKind::Brush};
// As messages name it: "freeform shader", "point effect shader", "spatial displacement
// shader", "colour transformer shader", "custom fill", "custom brush".
std::string_view user_shader_kind_name(UserShaderKind kind);

// The names the template of `kind` gives its user code or needs itself, each with what it
// is there ("a function", "a variable", "a constant", "a type", "a parameter of
// render_freeform"): read from the template rendered with a body and one input, they are
// every name it declares at module scope, and the parameters of the function the body is
// put in and of the one that names the inputs (there a parameter hides an input of its
// name). A fill's and a brush's come from both painter templates. TemplateRenderFailed
// when a template does not render.
Result<const std::map<std::string, std::string, std::less<>>*> template_names(UserShaderKind kind);

// A plain WGSL identifier: an ASCII letter or underscore, then letters, digits and
// underscores, at most kUserCodeMaxNameBytes bytes, not "_", not starting with "__", not
// a keyword or reserved word, not a name WGSL predeclares (a module-scope variable of that
// name would shadow it). Otherwise InvalidInput naming the name.
Result<void> check_input_name(std::string_view name);
// Each name as check_input_name checks it and, for user code of `kind`, not one of
// template_names(kind): InvalidInput naming the name, the kind and what the name is there.
Result<void> check_input_names(const std::vector<CustomTransformerShaderInput>& inputs, UserShaderKind kind);

// The limits above, for one piece of user code with its inputs.
Result<void> check_user_code_limits(std::string_view function_body, std::string_view helpers,
                                    const std::vector<CustomTransformerShaderInput>& inputs);

// Everything a builder checks before accepting user code of `kind`: the input names, the
// forbidden calls, then the limits.
Result<void> check_user_code(std::string_view function_body, std::string_view helpers,
                             const std::vector<CustomTransformerShaderInput>& inputs, UserShaderKind kind);

// Text put into user code: `length` bytes inserted before byte `at` of the user's text.
struct UserCodeInsertion {
    std::size_t at = 0;
    std::size_t length = 0;
};

// User code with an iteration count at the start of every loop body; `has_loops` tells
// whether it has any (and so needs `user_code_guard_wgsl` and the guard binding). The
// insertions are the counts, in order.
struct GuardedUserCode {
    std::string function_body;
    std::string helpers;
    bool has_loops = false;
    std::vector<UserCodeInsertion> body_insertions;
    std::vector<UserCodeInsertion> helper_insertions;
};
GuardedUserCode guard_user_code(std::string_view function_body, std::string_view helpers);

// guard_user_code of user code; the engine's own code (`engine_code`: a built-in effect's
// snippet, whose loops the parameters its effect allows bound) as it is, its loops counted
// by neither budget.
GuardedUserCode guard_code(std::string_view function_body, std::string_view helpers, bool engine_code);

// One piece of user code as a generated shader holds it: `what` names it in messages ("the
// function body"), `code` is the user's text, and `placed` the shader's copy of it, which
// starts a line of the shader and differs from `code` by `insertions`.
struct PlacedUserCode {
    std::string what;
    std::string_view code;
    std::string placed;
    std::vector<UserCodeInsertion> insertions;
};

// The function body and the helpers as guard_user_code made them into `code`; `whose`
// names the user code they belong to ("fill": "the fill's function body"), and
// `body_prefix` is put ahead of the body on its first line.
std::vector<PlacedUserCode> placed_user_code(std::string_view function_body, std::string_view helpers,
                                             const GuardedUserCode& code, std::string_view whose = {},
                                             std::string_view body_prefix = {});

// An error of compiling a shader that holds `pieces`: a WgslParseError or
// WgslValidationError whose diagnostic points into one of them, or at the first token after
// one (where its last statement lacks a ";", say), has its message led by a line naming
// the place in the user's own text, "the helper code, line 3, column 7: " and that line
// (lines counted from 1 at line feeds, columns in characters, as the compiler counts
// them). Other errors come back unchanged.
Error locate_in_user_code(Error error, std::span<const PlacedUserCode> pieces);
// The same, and when the place lies in none of the pieces, its place in the templates
// that `shader` (the shader as rendered) was made of, the whole text kept
// (locate_in_template in image/shaders/source.h).
Error locate_in_user_code(Error error, std::span<const PlacedUserCode> pieces, const Result<tmpl::Rendered>& shader);

// A statement that starts the iteration count of the pixel again, for a shader that runs
// several pieces of user code one after the other, each with its own budget.
inline constexpr std::string_view kUserCodeRestartCount = "_dl_user_iterations = 0u; ";

// The counter the guarded loops call, for the helpers of a shader whose user code has
// loops. The shader declares the guard buffer (`user_code_guard_declaration`) beside it.
std::string user_code_guard_wgsl();
std::string user_code_guard_declaration();

// The errors of a render whose user code ran out of iterations: in one invocation, or in
// the whole render.
Error user_code_iteration_error();
Error user_code_render_iteration_error();

// The error the guard buffer's words (read back after the render ran) tell of, if any.
Result<void> check_user_code_guard(std::span<const std::byte> words);

// `code` as messages quote it: whole when short, else its first kUserCodeQuotedBytes
// bytes (cut at a character boundary) and a note of how much was left out.
std::string quoted_user_code(std::string_view code);

}  // namespace dl
