#pragma once
// k-means clustering of three-component points: k-means++ seeding followed by
// Lloyd iterations, deterministic for given input.
//
// Given workers, the passes over the points are spread over them in chunks; the result
// is the same to the bit with or without them, and up to kExactCentresUpTo centres the
// same as comparing every point with every centre in every pass (a point is compared
// again only where distance bounds leave a doubt about its nearest centre).

#include <cstddef>
#include <span>
#include <vector>

#include "linalg/tuple.h"

namespace dl {

class ThreadPool;

// Up to this many centres the clustering is k-means++ seeding and Lloyd iterations over
// every point, at a cost of points times centres for each; more centres are taken
// another way (see `kmeans`).
inline constexpr std::size_t kExactCentresUpTo = 256;

// Cluster centres of the points, in the order seeding chose them: empty only when k == 0
// or there are no points. The random choices come from a generator seeded afresh with 0
// on every call, so equal input always gives equal centres.
//
// Equal points are one colour each: when every point equals one of the centres seeding
// chose (fewer distinct points than k), the result is those distinct points, each once,
// in the order chosen, with no iterations. Beyond kExactCentresUpTo centres the work and
// the memory grow with the points and the centres, not with their product: k at least the
// number of distinct points gives the distinct points (in the order of their first
// occurrence, or as with kExactCentresUpTo when there are no more than that), and fewer
// start from boxes of the distinct points split at their means, iterated over the
// distinct points weighed by their counts. Input on which seeding cannot go on (points
// with infinite or NaN coordinates whose weights never yield a pick) gives fewer centres,
// and at most kExactCentresUpTo.
std::vector<Point3f> kmeans(std::span<const Point3f> points, std::size_t k, std::size_t max_iterations, float tolerance,
                            ThreadPool* workers = nullptr);

}  // namespace dl
