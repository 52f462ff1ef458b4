#pragma once
// Lloyd iterations for many centres over distinct points weighed by their counts: memory
// linear in the points and the centres, and each pass looks up the nearest centres in a
// tree only for the points whose distance bounds leave a doubt.

#include <cstddef>
#include <vector>

#include "linalg/kmeans_distinct.h"
#include "linalg/kmeans_points.h"
#include "linalg/tuple.h"

namespace dl::clustering {

// Iterates from `centres` until no centre moves by more than `tolerance` (compared as
// squares) or `max_iterations` (at least 1) have run: each distinct point goes to its
// nearest centre (ties to the lowest index) and each centre to the mean of its points,
// counted as often as they occur (a centre without points stays). The points are bounded
// and finite; `passes` runs over them.
std::vector<Point3f> many_centre_iterations(const DistinctPoints& distinct, std::vector<Point3f> centres,
                                            std::size_t max_iterations, float tolerance, PointPasses& passes);

}  // namespace dl::clustering
