#include "linalg/kmeans_distinct.h"

#include <algorithm>
#include <bit>
#include <tuple>

namespace dl::clustering {

namespace {

// A point's coordinates as bits (with -0 made +0) and its index.
struct KeyedPoint {
    std::uint32_t x, y, z, index;
    auto key() const { return std::tie(x, y, z); }
};

std::uint32_t coordinate_key(float v) { return std::bit_cast<std::uint32_t>(v + 0.0f); }

}  // namespace

DistinctPoints distinct_points(std::span<const Point3f> points) {
    std::vector<KeyedPoint> keyed(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        keyed[i] = KeyedPoint{coordinate_key(points[i].x), coordinate_key(points[i].y), coordinate_key(points[i].z),
                              static_cast<std::uint32_t>(i)};
    }
    std::sort(keyed.begin(), keyed.end(), [](const KeyedPoint& a, const KeyedPoint& b) {
        return std::tie(a.x, a.y, a.z, a.index) < std::tie(b.x, b.y, b.z, b.index);
    });
    // Each run of equal points as its first index and its length, reusing the front of
    // the sorted list.
    std::size_t runs = 0;
    for (std::size_t i = 0; i < keyed.size();) {
        std::size_t end = i + 1;
        while (end < keyed.size() && keyed[end].key() == keyed[i].key()) ++end;
        keyed[runs++] = KeyedPoint{0, 0, static_cast<std::uint32_t>(end - i), keyed[i].index};
        i = end;
    }
    keyed.resize(runs);
    std::sort(keyed.begin(), keyed.end(), [](const KeyedPoint& a, const KeyedPoint& b) { return a.index < b.index; });
    DistinctPoints distinct;
    distinct.points.reserve(runs);
    distinct.counts.reserve(runs);
    for (const KeyedPoint& run : keyed) {
        distinct.points.push_back(points[run.index]);
        distinct.counts.push_back(run.z);
    }
    return distinct;
}

}  // namespace dl::clustering
