#include "linalg/kmeans_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dl::clustering {

namespace {

// Coordinates no larger than this keep every squared distance, sum and mean of the
// iterations far from overflow, which the bounds below rely on.
constexpr float kBoundedCoordinate = 0x1p50f;

// The bounds hold true Euclidean distances (not squared) between the float coordinates,
// in single precision, widened outward:
// - the float squared distance d is within 5 units of 2^-24 (relative) of the true one,
//   plus at most 3 * 2^-150 from squares below the normal range; so the true distance
//   lies within sqrt(d) * (1 -+ 1e-6) -+ 1e-21, with room for the rounding of the sqrt,
//   the product and the sum;
// - an update adds or takes away a move and then multiplies by kUp or kDown, which
//   covers the rounding of both steps (where the sum is a subnormal it is exact, and the
//   product of a representable number and kUp does not round below it);
// - `certainly_nearest` then asks for a margin of 4e-6 relative, which the rounding of
//   its own two steps leaves above the 2 * 5 units of 2^-24 by which the float squared
//   distances of two centres may stray in opposite directions.
constexpr float kUp = 1.0f + 0x1p-22f;
constexpr float kDown = 1.0f - 0x1p-22f;

float upper_of(float squared) { return std::sqrt(squared) * (1.0f + 1e-6f) + 1e-21f; }
float lower_of(float squared) { return std::sqrt(squared) * (1.0f - 1e-6f) - 1e-21f; }

// True when every centre at a true distance of at least `lower` is certainly farther by
// the float squared distance than the assigned one at a true distance of at most `upper`:
// then a pass comparing every centre, too, finds the assigned centre strictly nearest.
bool certainly_nearest(float upper, float lower) { return upper * (1.0f + 4e-6f) + 1e-19f < lower; }

// A double rounded to single precision upward or downward.
float rounded_up(double v) {
    const float f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}
float rounded_down(double v) {
    const float f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}

// With more centres than this besides a point's own, a point in doubt is compared only
// with the centres near enough to its own to be nearer.
constexpr std::size_t kAllCentresUpTo = 24;
// From this many centres on, the centres' lists of others are made over the workers.
constexpr std::size_t kNeighboursOverWorkersFrom = 128;
// Points in doubt fetched ahead of their turn.
constexpr std::size_t kPointsAhead = 8;

// The nearest centre of `p` as a comparison with every centre finds it, and the rest of
// `Nearest`, given its centre `own`, an upper bound `upper` on its true distance from it,
// and the other centres by distance from `own`. A centre farther than twice `upper` (and a
// margin) from `own` is farther from `p` than `own` by the float squared distances too, so
// it can neither be nearest nor tie; those are not compared, and `beyond` is set to a
// lower bound on their true distances from `p`.
Nearest nearest_within(const Point3f& p, std::uint32_t own, float upper, const std::vector<Point3f>& centres,
                       std::span<const Neighbour> others, float& beyond) {
    const float reach = upper * (2.0f + 8e-6f) + 2e-19f;
    Nearest found{own, squared_distance(p, centres[own]), std::numeric_limits<float>::infinity()};
    for (const Neighbour& other : others) {
        if (other.distance > reach) {
            beyond = (other.distance - upper) * kDown;
            break;
        }
        found.take(squared_distance(p, centres[other.index]), other.index);
    }
    return found;
}

}  // namespace

bool within_bounds(std::span<const Point3f> points) {
    for (const Point3f& p : points) {
        if (!(std::fabs(p.x) <= kBoundedCoordinate && std::fabs(p.y) <= kBoundedCoordinate &&
              std::fabs(p.z) <= kBoundedCoordinate))
            return false;
    }
    return true;
}

DistanceBounds::DistanceBounds(std::size_t points, std::size_t centres, std::size_t chunks)
    : count_(centres),
      upper_(points),
      lower_(points),
      doubtful_in_chunk_(chunks * kChunk),
      moved_(centres, 0.0),
      own_move_(centres, 0.0f),
      other_move_(centres, 0.0f),
      gap_(centres, 0.0f),
      neighbours_(centres * (centres - 1)) {}

void DistanceBounds::set(std::size_t i, const Nearest& found) {
    upper_[i] = upper_of(found.best);
    lower_[i] = lower_of(found.second);
}

// Centre c's others by distance from it, the nearest first: every other centre is at least
// the gap to the nearest away from a point less the point's distance to its centre.
void DistanceBounds::list_neighbours(std::size_t c, const std::vector<Point3f>& centres) {
    Neighbour* const list = neighbours_.data() + c * (count_ - 1);
    std::size_t listed = 0;
    for (std::size_t o = 0; o < count_; ++o) {
        if (o == c) continue;
        list[listed++] = Neighbour{rounded_down(true_distance(centres[c], centres[o]) * (1.0 - 1e-12)),
                                   static_cast<std::uint32_t>(o)};
    }
    auto nearer = [](const Neighbour& x, const Neighbour& y) { return x.distance < y.distance; };
    if (count_ > 1 && count_ - 1 <= kAllCentresUpTo) {
        gap_[c] = std::min_element(list, list + listed, nearer)->distance;
    } else {
        std::sort(list, list + listed, nearer);
        gap_[c] = listed > 0 ? list[0].distance : std::numeric_limits<float>::infinity();
    }
}

void DistanceBounds::prepare(const std::vector<Point3f>& before, const std::vector<Point3f>& centres,
                             PointPasses& passes) {
    for (std::size_t c = 0; c < count_; ++c) moved_[c] = true_distance(before[c], centres[c]);
    // A point's other centres moved by at most the largest move of any centre but its own.
    std::size_t farthest = 0;
    for (std::size_t c = 1; c < count_; ++c) {
        if (moved_[c] > moved_[farthest]) farthest = c;
    }
    double second_farthest = 0.0;
    for (std::size_t c = 0; c < count_; ++c) {
        if (c != farthest) second_farthest = std::max(second_farthest, moved_[c]);
    }
    for (std::size_t c = 0; c < count_; ++c) {
        other_move_[c] = rounded_up((c == farthest ? second_farthest : moved_[farthest]) * (1.0 + 1e-12));
        own_move_[c] = rounded_up(moved_[c] * (1.0 + 1e-12));
    }
    if (count_ >= kNeighboursOverWorkersFrom) {
        passes.run_jobs(count_, [&](std::size_t c) { list_neighbours(c, centres); });
    } else {
        for (std::size_t c = 0; c < count_; ++c) list_neighbours(c, centres);
    }
}

void DistanceBounds::assign_chunk(std::size_t chunk, std::size_t first, std::size_t end,
                                  std::span<const Point3f> points, const std::vector<Point3f>& centres,
                                  const CentreColumns& columns, Clusters& clusters) {
    float* const uppers = upper_.data();
    float* const lowers = lower_.data();
    const float* const own = own_move_.data();
    const float* const other = other_move_.data();
    const float* const gaps = gap_.data();
    // First the bounds of every point, without branches; then the points they leave in
    // doubt.
    std::uint32_t* const doubtful = doubtful_in_chunk_.data() + chunk * kChunk;
    std::size_t doubts = 0;
    for (std::size_t i = first; i < end; ++i) {
        const std::uint32_t a = clusters.of(i);
        const float u = (uppers[i] + own[a]) * kUp;
        const float l = (lowers[i] - other[a]) * kDown;
        uppers[i] = u;
        lowers[i] = l;
        doubtful[doubts] = static_cast<std::uint32_t>(i);
        doubts += certainly_nearest(u, std::max(l, (gaps[a] - u) * kDown)) ? 0 : 1;
    }
    for (std::size_t j = 0; j < doubts; ++j) {
        if (j + kPointsAhead < doubts) __builtin_prefetch(&points[doubtful[j + kPointsAhead]]);
        const std::size_t i = doubtful[j];
        const std::uint32_t a = clusters.of(i);
        const float u = upper_of(squared_distance(points[i], centres[a]));
        uppers[i] = u;
        if (certainly_nearest(u, std::max(lowers[i], (gaps[a] - u) * kDown))) continue;
        float beyond = std::numeric_limits<float>::infinity();
        const Nearest found =
                count_ - 1 <= kAllCentresUpTo
                        ? nearest(points[i], columns)
                        : nearest_within(points[i], a, u, centres,
                                         std::span(neighbours_.data() + a * (count_ - 1), count_ - 1), beyond);
        uppers[i] = upper_of(found.best);
        lowers[i] = std::min(lower_of(found.second), beyond);
        if (found.index != a) clusters.move(chunk, first, i, found.index);
    }
}

}  // namespace dl::clustering
