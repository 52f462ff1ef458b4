#pragma once
// The random draws of k-means++ seeding, and the seeded generator that makes them.

#include <cstddef>
#include <cstdint>

namespace dl {

// The two kinds of random draw that k-means makes.
class KmeansRandom {
public:
    virtual ~KmeansRandom() = default;
    // A uniformly distributed index in 0 ... n-1 (n >= 1).
    virtual std::size_t index(std::size_t n) = 0;
    // A 32-bit output word.
    virtual std::uint32_t word() = 0;
};

// The seeded generator behind `kmeans` (xoshiro256++ expanded from the seed by splitmix64).
class KmeansGenerator final : public KmeansRandom {
public:
    explicit KmeansGenerator(std::uint64_t seed);
    std::size_t index(std::size_t n) override;
    std::uint32_t word() override;

private:
    std::uint64_t next();
    std::uint64_t state_[4];
};

// How many times in a row seeding redraws when no point qualifies before it
// gives up on further centres.
inline constexpr int kKmeansMaxRedraws = 64;

}  // namespace dl
