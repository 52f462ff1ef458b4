/*
 * Builds, joins, intersects and transforms axis-aligned boxes. The float joins start from an
 * existing box or first point and grow it through take_in, so they share its strict comparisons.
 * The integer functions use the corners as they stand and do not reorder them.
 */
#include "linalg/bounds.h"

#include <algorithm>
#include <utility>

#include "linalg/matrix.h"
#include "linalg/transform.h"

namespace dl {

namespace {

// Signed overflow is undefined, so the sum is formed unsigned: 2147483647 + 1 gives -2147483648.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// A NaN coordinate fails each comparison and leaves the box unchanged, as does an equal one, so
// -0.0 does not replace 0.0.
void take_in(Bounds2f& b, const Point2f& p) {
    if (p.x < b.min.x) b.min.x = p.x;
    if (p.x > b.max.x) b.max.x = p.x;
    if (p.y < b.min.y) b.min.y = p.y;
    if (p.y > b.max.y) b.max.y = p.y;
}

}  // namespace

Bounds2i Bounds2i::new_from_point_with_size(Point2i point, Tuple2i size) {
    return Bounds2i(point, Point2i(wrapping_add(point.x, size.x), wrapping_add(point.y, size.y)));
}

Bounds2i Bounds2i::expanding_with_bounds(const Bounds2i& other) const {
    return Bounds2i(Point2i(std::min(min.x, other.min.x), std::min(min.y, other.min.y)),
                    Point2i(std::max(max.x, other.max.x), std::max(max.y, other.max.y)));
}

std::optional<Bounds2i> Bounds2i::intersect(const Bounds2i& other) const {
    const Point2i lo(std::max(min.x, other.min.x), std::max(min.y, other.min.y));
    const Point2i hi(std::min(max.x, other.max.x), std::min(max.y, other.max.y));
    // Spans 0..10 and 6..20 overlap in 6..10; spans 0..10 and 10..20 give 10 for both ends, which
    // the strict test refuses.
    if (lo.x < hi.x && lo.y < hi.y) return Bounds2i(lo, hi);
    return std::nullopt;
}

Bounds2f::Bounds(const Bounds2i& b) {
    // Integers beyond 2^24 in magnitude may round: 16777217 becomes 16777216.
    const float x0 = static_cast<float>(b.min.x);
    const float x1 = static_cast<float>(b.max.x);
    const float y0 = static_cast<float>(b.min.y);
    const float y1 = static_cast<float>(b.max.y);
    min = Point2f(std::min(x0, x1), std::min(y0, y1));
    max = Point2f(std::max(x0, x1), std::max(y0, y1));
}

std::optional<Bounds2f> Bounds2f::from_points(std::vector<Point2f> points) {
    if (points.empty()) return std::nullopt;
    // Starting from the first point, not from a default box, keeps the origin out of the result.
    Bounds2f b(points.front(), points.front());
    for (std::size_t i = 1; i < points.size(); ++i) take_in(b, points[i]);
    return b;
}

Bounds2f Bounds2f::expanding_with_bounds(const Bounds2f& other) const {
    Bounds2f b = *this;
    take_in(b, Point2f(other.min.x, other.min.y));
    take_in(b, Point2f(other.max.x, other.min.y));
    take_in(b, Point2f(other.max.x, other.max.y));
    take_in(b, Point2f(other.min.x, other.max.y));
    return b;
}

Bounds2f Bounds2f::applying_transform_and_then_axis_aligned(const Transform2& transform) const {
    // A rotation can make any corner an extreme, so two are not enough: turning the unit square by
    // 45 degrees puts (0, 0) and (1, 1) at the same x, while the other two lie about 0.71 to
    // either side.
    const Point2f corners[4] = {
            map_point(transform.forward, Point2f(min.x, min.y)),
            map_point(transform.forward, Point2f(max.x, min.y)),
            map_point(transform.forward, Point2f(max.x, max.y)),
            map_point(transform.forward, Point2f(min.x, max.y)),
    };
    Bounds2f b(corners[0], corners[0]);
    for (int i = 1; i < 4; ++i) take_in(b, corners[i]);
    return b;
}

Bounds2fWrapped Bounds2fWrapped::create(float x, float y, float width, float height) {
    const float x2 = x + width;
    const float y2 = y + height;
    Bounds2fWrapped w;
    // With x = 10 and width = -4, x2 is 6 and the box runs from 6 to 10. A NaN x2 fails both
    // comparisons, leaving x at both ends.
    w.bounds.min = Point2f(x2 < x ? x2 : x, y2 < y ? y2 : y);
    w.bounds.max = Point2f(x2 > x ? x2 : x, y2 > y ? y2 : y);
    return w;
}

}  // namespace dl
