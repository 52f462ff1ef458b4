#pragma once
// k-means clustering of three-component points: k-means++ seeding followed by
// Lloyd iterations, deterministic for given input.
//
// Given workers, the passes over the points are spread over them in chunks; the result
// is the same to the bit with or without them, and the same as comparing every point
// with every centre in every pass (a point is compared again only where distance bounds
// leave a doubt about its nearest centre).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "linalg/tuple.h"

namespace dl {

class ThreadPool;

// Returns min(k, points.size()) cluster centres in the order seeding chose them:
// empty only when k == 0 or there are no points. The random choices come from a
// generator seeded afresh with 0 on every call, so equal input always gives equal
// centres. Fewer distinct points than centres give repeated centres; input on which
// seeding cannot go on (points with infinite or NaN coordinates whose weights never
// yield a pick) gives fewer centres.
std::vector<Point3f> kmeans(std::span<const Point3f> points, std::size_t k, std::size_t max_iterations, float tolerance,
                            ThreadPool* workers = nullptr);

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

// `kmeans` with the caller's random source.
std::vector<Point3f> kmeans_with(std::span<const Point3f> points, std::size_t k, std::size_t max_iterations,
                                 float tolerance, KmeansRandom& random, ThreadPool* workers = nullptr);

// How many times in a row seeding redraws when no point qualifies before it
// gives up on further centres.
inline constexpr int kKmeansMaxRedraws = 64;

}  // namespace dl
