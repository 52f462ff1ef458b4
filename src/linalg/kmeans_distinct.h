#pragma once
// The distinct points of a list and how many times each occurs.

#include <cstdint>
#include <span>
#include <vector>

#include "linalg/tuple.h"

namespace dl::clustering {

struct DistinctPoints {
    // Each distinct point once, in the order of its first occurrence.
    std::vector<Point3f> points;
    // How many points equal each.
    std::vector<std::uint32_t> counts;
};

// Points are equal when their coordinates are (-0 equals +0; NaN coordinates compare by
// their bits). Sorts a copy of the points with their indices: memory linear in the
// points. Fewer than 2^32 points.
DistinctPoints distinct_points(std::span<const Point3f> points);

}  // namespace dl::clustering
