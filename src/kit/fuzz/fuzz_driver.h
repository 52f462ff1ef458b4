// The standalone fuzz driver shared by the fuzz targets (src/*/fuzz), for builds without
// libFuzzer. A target defines LLVMFuzzerTestOneInput and `standalone_target`; the
// driver's `main` runs it:
//   <name> [--seconds N] [--seed S] [--max-len N] SEED...   fuzz for N seconds (default
//       10) from the seed files (files, or folders of files) and the target's own seeds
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
    std::string_view name;  // the program's name, for its messages and crash file
    // Makes one change to an input in place; inputs grow to `max_len` bytes at most. A
    // mutated seed takes 1 to `max_changes` changes, a quarter of them the driver's own (a
    // bit flipped or a byte set anywhere).
    std::function<void(Bytes& input, std::mt19937_64& rng, std::size_t max_len)> mutate;
    int max_changes = 4;
    // Makes an input from nothing, tried once in 16 runs (none: always a mutated seed).
    std::function<void(Bytes& input, std::mt19937_64& rng)> random_input;
    // Seeds of the target's own, beside those named on the command line.
    std::function<std::vector<Bytes>()> seeds;
    std::size_t max_len = 1 << 20;  // the default of --max-len
};

// Defined by each fuzz target.
Target standalone_target();

}  // namespace dl::fuzz
