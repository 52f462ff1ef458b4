#pragma once
// The Lloyd iterations of k-means: each point assigned to its nearest centre, then each
// centre moved to the mean of its points, until the centres stay put.

#include <cstddef>
#include <span>
#include <vector>

#include "linalg/kmeans_points.h"
#include "linalg/tuple.h"

namespace dl::clustering {

// Iterates from `centres` until no centre moves by more than `tolerance` (compared as
// squares) or `max_iterations` (at least 1) have run. The centres are those of comparing
// every point with every centre in every pass and summing each cluster in point order; a
// point is compared again only where bounds on its distances leave a doubt about its
// nearest centre, and a cluster summed again only when its points changed.
std::vector<Point3f> lloyd_iterations(std::span<const Point3f> points, std::vector<Point3f> centres,
                                      std::size_t max_iterations, float tolerance, PointPasses& passes);

}  // namespace dl::clustering
