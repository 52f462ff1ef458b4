#pragma once
// k-means++ seeding: the centres the Lloyd iterations start from.

#include <cstddef>
#include <span>
#include <vector>

#include "linalg/kmeans_points.h"
#include "linalg/kmeans_random.h"
#include "linalg/tuple.h"

namespace dl::clustering {

// How seeding ended.
enum class Seeded {
    // k centres chosen, or no more could be drawn.
    kCentres,
    // Every point is at a squared distance of 0 from a chosen centre (the centres hold
    // every distinct point, some perhaps more than once).
    kEveryPoint,
};

// Adds centres to `centres` (which holds the first one) until it holds k, each drawn
// among the points with a weight of its smallest squared distance to the centres so far;
// stops early when kKmeansMaxRedraws draws in a row find no point, or when every weight
// is 0.
Seeded seed_centres(std::span<const Point3f> points, std::size_t k, std::vector<Point3f>& centres, KmeansRandom& random,
                    PointPasses& passes);

}  // namespace dl::clustering
