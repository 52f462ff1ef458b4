#include "image/shaders/user_code.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "image/shaders/user_code_program.h"
#include "kit/error.h"

namespace dl {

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

namespace user_code {

using namespace wgsl;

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

}  // namespace user_code

GuardedUserCode guard_user_code(std::string_view function_body, std::string_view helpers) {
    using namespace user_code;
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

}  // namespace dl
