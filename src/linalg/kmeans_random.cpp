/*
 * Expands a 64-bit seed into four words of state and steps them to give 64-bit outputs, from which
 * word and index draws are cut. The same seed and order of calls repeat the same draws.
 */
#include "linalg/kmeans_random.h"

#include <bit>

namespace dl {

namespace {

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

KmeansGenerator::KmeansGenerator(std::uint64_t seed) {
    std::uint64_t s = seed;
    // `s` moves on with each call, so the four words differ and cannot all be zero, a state that
    // would never change again.
    for (auto& word : state_) word = splitmix64(s);
}

std::uint64_t KmeansGenerator::next() {
    const std::uint64_t result = std::rotl(state_[0] + state_[3], 23) + state_[0];
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = std::rotl(state_[3], 45);
    return result;
}

std::uint32_t KmeansGenerator::word() { return static_cast<std::uint32_t>(next() >> 32); }

std::size_t KmeansGenerator::index(std::size_t n) {
    // Multiply-and-shift with rejection of the biased low products.
    const std::uint64_t range = n;
    // This is 2^64 mod n: for n = 3 it is 1, so only a low half of 0 is redrawn; for a power of
    // two nothing is.
    const std::uint64_t threshold = (0 - range) % range;
    while (true) {
        const unsigned __int128 product = static_cast<unsigned __int128>(next()) * range;
        if (static_cast<std::uint64_t>(product) >= threshold) return static_cast<std::size_t>(product >> 64);
    }
}

}  // namespace dl
