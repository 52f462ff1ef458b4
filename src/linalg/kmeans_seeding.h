#pragma once
// k-means++ seeding: the centres the Lloyd iterations start from.

#include <cstddef>
#include <span>
#include <vector>

#include "linalg/kmeans.h"
#include "linalg/kmeans_points.h"
#include "linalg/tuple.h"

namespace dl::clustering {

// Adds centres to `centres` (which holds the first one) until it holds k, each drawn
// among the points with a weight of its smallest squared distance to the centres so far;
// stops early when kKmeansMaxRedraws draws in a row find no point.
void seed_centres(std::span<const Point3f> points, std::size_t k, std::vector<Point3f>& centres, KmeansRandom& random,
                  PointPasses& passes);

}  // namespace dl::clustering
