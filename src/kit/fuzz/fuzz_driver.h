// The standalone fuzz driver shared by the fuzz targets (src/*/fuzz), for builds without
// libFuzzer. A target defines LLVMFuzzerTestOneInput and `standalone_target`; the
// driver's `main` runs it:
//   <name> [--seconds N] [--seed S] [--max-len N] SEED...   fuzz for N seconds (default
//       10) from the seed files (files, or folders of files)
//   <name> FILE...                                           run the target once per file
// On a crash the input being run is written to <name>_crash.bin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace dl::fuzz {

using Bytes = std::vector<std::uint8_t>;

struct Target {
    std::string_view name = {};  // the program's name, for its messages and crash file
    // Makes one change to an input in place; inputs grow to `max_len` bytes at most. A
    // mutated seed takes 1 to `max_changes` changes, a quarter of them the driver's own (a
    // bit flipped or a byte set anywhere).
    std::function<void(Bytes& input, std::mt19937_64& rng, std::size_t max_len)> mutate = {};
    int max_changes = 4;
    // One run in 16 takes random bytes, fewer than `random_len` (0: never), half of them
    // with one of `magics` written at `magic_at`.
    std::size_t random_len = 0;
    std::vector<std::string_view> magics = {};
    std::size_t magic_at = 0;
    std::size_t max_len = 1 << 20;  // the default of --max-len
};

// Defined by each fuzz target.
Target standalone_target();

}  // namespace dl::fuzz
