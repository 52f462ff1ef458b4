#include "linalg/kmeans.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "linalg/kmeans_boxes.h"
#include "linalg/kmeans_bounds.h"
#include "linalg/kmeans_distinct.h"
#include "linalg/kmeans_lloyd.h"
#include "linalg/kmeans_many.h"
#include "linalg/kmeans_points.h"
#include "linalg/kmeans_seeding.h"
#include "linalg/kmeans_testing.h"

namespace dl {

namespace {

// The centres without their repeats (at a squared distance of 0 from an earlier one).
std::vector<Point3f> each_once(const std::vector<Point3f>& centres) {
    std::vector<Point3f> once;
    for (const Point3f& c : centres) {
        const bool repeated = std::any_of(once.begin(), once.end(),
                                          [&](const Point3f& o) { return clustering::squared_distance(o, c) == 0.0f; });
        if (!repeated) once.push_back(c);
    }
    return once;
}

// k-means++ seeding and Lloyd iterations over every point, k at most kExactCentresUpTo.
std::vector<Point3f> seeded_clustering(std::span<const Point3f> points, std::size_t k, std::size_t max_iterations,
                                       float tolerance, KmeansRandom& random, ThreadPool* workers) {
    const std::size_t n = points.size();
    // No more centres than points can be drawn.
    k = std::min(k, n);
    clustering::PointPasses passes(workers, n);
    std::vector<Point3f> centres;
    centres.reserve(k);
    centres.push_back(points[random.index(n)]);
    if (clustering::seed_centres(points, k, centres, random, passes) == clustering::Seeded::kEveryPoint)
        return each_once(centres);
    if (max_iterations == 0) return centres;
    return clustering::lloyd_iterations(points, std::move(centres), max_iterations, tolerance, passes);
}

// More than kExactCentresUpTo centres, over the distinct points of bounded finite input.
std::vector<Point3f> many_centres(std::span<const Point3f> points, std::size_t k, std::size_t max_iterations,
                                  float tolerance, KmeansRandom& random, ThreadPool* workers) {
    clustering::DistinctPoints distinct = clustering::distinct_points(points);
    const std::size_t count = distinct.points.size();
    // Seeding meets every distinct point within kExactCentresUpTo centres.
    if (count <= kExactCentresUpTo)
        return seeded_clustering(points, kExactCentresUpTo, max_iterations, tolerance, random, workers);
    if (k >= count) return std::move(distinct.points);
    std::vector<Point3f> centres = clustering::split_into_boxes(distinct, k);
    if (max_iterations == 0) return centres;
    clustering::PointPasses passes(workers, count);
    return clustering::many_centre_iterations(distinct, std::move(centres), max_iterations, tolerance, passes);
}

}  // namespace

std::vector<Point3f> kmeans(std::span<const Point3f> points, std::size_t k, std::size_t max_iterations, float tolerance,
                            ThreadPool* workers) {
    KmeansGenerator generator(0);
    return kmeans_with(points, k, max_iterations, tolerance, generator, workers);
}

std::vector<Point3f> kmeans_with(std::span<const Point3f> points, std::size_t k, std::size_t max_iterations,
                                 float tolerance, KmeansRandom& random, ThreadPool* workers) {
    if (k == 0 || points.empty()) return {};
    if (k <= kExactCentresUpTo) return seeded_clustering(points, k, max_iterations, tolerance, random, workers);
    // Points the bounds and the tree cannot take (infinite, NaN or huge), or too many to
    // count, are seeded as far as kExactCentresUpTo.
    if (points.size() > std::numeric_limits<std::uint32_t>::max() || !clustering::within_bounds(points))
        return seeded_clustering(points, kExactCentresUpTo, max_iterations, tolerance, random, workers);
    return many_centres(points, k, max_iterations, tolerance, random, workers);
}

}  // namespace dl
