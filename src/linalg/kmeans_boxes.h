#pragma once
// Starting centres for many clusters without drawing them: boxes of the points split one
// at a time, in time and memory linear in the points (and the logarithm of the boxes).

#include <cstddef>
#include <vector>

#include "linalg/kmeans_distinct.h"
#include "linalg/tuple.h"

namespace dl::clustering {

// k centres (k below the number of distinct points): starting from one box of every
// point, the box whose points, weighed by their counts, lie farthest in squares from their
// mean is split across its axis of widest spread at its mean (at its middle point when
// that leaves a side empty), until there are k; each centre is the weighted mean of a
// box, in the order the boxes were made.
std::vector<Point3f> split_into_boxes(const DistinctPoints& distinct, std::size_t k);

}  // namespace dl::clustering
