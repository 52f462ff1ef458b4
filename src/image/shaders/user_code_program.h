// One piece of user code read as a program, for the limits on it and the guard of its
// loops: its functions and their calls, the integer constants and the types that hold
// arrays, how many scalars its arrays hold, and each function's size with its calls
// inlined. Counts saturate at kSaturated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "image/shaders/wgsl_lexer.h"
#include "image/shaders/wgsl_names.h"

namespace dl::user_code {

using namespace wgsl;

inline constexpr std::uint64_t kSaturated = std::uint64_t(1) << 62;

std::uint64_t add(std::uint64_t a, std::uint64_t b);
std::uint64_t mul(std::uint64_t a, std::uint64_t b);

// The deepest nesting of brackets, parentheses, blocks, template lists and `else if`
// chains (each `else if` nests its branch one level deeper), relative to the text's start.
std::size_t nesting_depth(const std::vector<Token>& t, const std::map<std::size_t, std::size_t>& lists);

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
std::uint64_t array_use(const std::vector<Token>& t, std::size_t i, const Declarations& d);

// One piece of user code read whole: its helpers and its body share their declarations,
// and the functions of both make one program.
struct ReadCode {
    ReadCode(const std::vector<Token>& helpers, const std::map<std::size_t, std::size_t>& helper_lists,
             const std::vector<Token>& body, const std::map<std::size_t, std::size_t>& body_lists);
    ~ReadCode();
    // Why the helpers (or the body) cannot be read; empty when they can.
    const std::string& failure(bool helpers) const;

    Declarations declarations;
    std::unique_ptr<ArrayReader> helper_reader;
    std::unique_ptr<ArrayReader> body_reader;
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
std::uint64_t sample_weight(const Program& program, std::string_view name);

// A function's size with every call to a user function replaced by the callee's body.
Expanded expand(const Program& program, std::string_view name, std::map<std::string_view, Expanded>& memo,
                std::set<std::string_view>& active);

}  // namespace dl::user_code
