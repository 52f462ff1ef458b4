/*
 * Cuts the points into boxes, largest error first, and returns the boxes' weighted means. A box is
 * a range of one shared index list, `order`, so a split only rearranges indices within its own
 * range and the other boxes stay valid. The lower part takes its parent's place in `boxes` and the
 * upper one is appended; both are queued again, so no queue entry outlives the box it was measured
 * from.
 */
#include "linalg/kmeans_boxes.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <queue>
#include <utility>

namespace dl::clustering {

namespace {

// A box: a range of the ordered points, their weighted mean, and how far in squares they
// lie from it, in all and along each axis.
struct Box {
    std::size_t begin, end;
    double mean[3];
    double spread[3];
    double error;
};

float along(const Point3f& p, int axis) { return axis == 0 ? p.x : axis == 1 ? p.y : p.z; }

Box measure_box(const DistinctPoints& distinct, const std::vector<std::uint32_t>& order, std::size_t begin,
                std::size_t end) {
    Box box{begin, end, {0, 0, 0}, {0, 0, 0}, 0.0};
    double weight = 0.0;
    for (std::size_t j = begin; j < end; ++j) {
        const Point3f& p = distinct.points[order[j]];
        const double w = distinct.counts[order[j]];
        weight += w;
        for (int a = 0; a < 3; ++a) box.mean[a] += w * along(p, a);
    }
    // The counts in the range must sum to more than zero. Points at x = 0 counted 3 times and x =
    // 4 once give a mean of 1 and a spread of 3 * 1 + 1 * 9 = 12.
    for (int a = 0; a < 3; ++a) box.mean[a] /= weight;
    for (std::size_t j = begin; j < end; ++j) {
        const Point3f& p = distinct.points[order[j]];
        const double w = distinct.counts[order[j]];
        for (int a = 0; a < 3; ++a) {
            const double d = along(p, a) - box.mean[a];
            box.spread[a] += w * d * d;
        }
    }
    box.error = box.spread[0] + box.spread[1] + box.spread[2];
    return box;
}

}  // namespace

std::vector<Point3f> split_into_boxes(const DistinctPoints& distinct, std::size_t k) {
    const std::size_t n = distinct.points.size();
    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::vector<Box> boxes{measure_box(distinct, order, 0, n)};
    boxes.reserve(k);
    // The box of largest error first; between equal errors the one made first.
    using Entry = std::pair<double, std::size_t>;
    auto later = [](const Entry& a, const Entry& b) {
        return a.first < b.first || (a.first == b.first && a.second > b.second);
    };
    std::priority_queue<Entry, std::vector<Entry>, decltype(later)> queue(later);
    queue.push({boxes[0].error, 0});
    while (boxes.size() < k && !queue.empty()) {
        const std::size_t b = queue.top().second;
        queue.pop();
        // Copied because boxes[b] is overwritten by the lower part while box.end is still needed
        // for the upper one.
        const Box box = boxes[b];
        // Such a box leaves the queue but stays in the result, so fewer than k centres can come
        // back.
        if (!(box.error > 0.0) || box.end - box.begin < 2) continue;
        const int axis = static_cast<int>(std::max_element(box.spread, box.spread + 3) - box.spread);
        auto first = order.begin() + static_cast<std::ptrdiff_t>(box.begin);
        auto last = order.begin() + static_cast<std::ptrdiff_t>(box.end);
        auto mid = std::partition(first, last,
                                  [&](std::uint32_t i) { return along(distinct.points[i], axis) < box.mean[axis]; });
        // When rounding puts the mean at the lowest coordinate, no point lies under it. With at
        // least two points, the middle position fills both sides, and the index breaks ties
        // between equal coordinates.
        if (mid == first || mid == last) {
            mid = first + (last - first) / 2;
            std::nth_element(first, mid, last, [&](std::uint32_t i, std::uint32_t j) {
                const float a = along(distinct.points[i], axis);
                const float c = along(distinct.points[j], axis);
                return a < c || (a == c && i < j);
            });
        }
        const std::size_t split = static_cast<std::size_t>(mid - order.begin());
        boxes[b] = measure_box(distinct, order, box.begin, split);
        boxes.push_back(measure_box(distinct, order, split, box.end));
        queue.push({boxes[b].error, b});
        queue.push({boxes.back().error, boxes.size() - 1});
    }
    std::vector<Point3f> centres;
    centres.reserve(boxes.size());
    for (const Box& box : boxes) {
        centres.emplace_back(static_cast<float>(box.mean[0]), static_cast<float>(box.mean[1]),
                             static_cast<float>(box.mean[2]));
    }
    return centres;
}

}  // namespace dl::clustering
