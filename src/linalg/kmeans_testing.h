#pragma once
// What the k-means tests reach beyond `kmeans`: the clustering with the caller's random
// draws.

#include <cstddef>
#include <span>
#include <vector>

#include "linalg/kmeans.h"
#include "linalg/kmeans_random.h"
#include "linalg/tuple.h"

namespace dl {

// `kmeans` with the caller's random source.
std::vector<Point3f> kmeans_with(std::span<const Point3f> points, std::size_t k, std::size_t max_iterations,
                                 float tolerance, KmeansRandom& random, ThreadPool* workers = nullptr);

}  // namespace dl
