#pragma once
// Axis-aligned two-axis bounds with float or integer coordinates.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <xxhash.h>

#include "linalg/tuple.h"

namespace dl {

struct Transform2;

template <std::size_t N, class T>
struct Bounds;

template <>
struct Bounds<2, std::int32_t> {
    Point<2, std::int32_t> min;
    Point<2, std::int32_t> max;

    constexpr Bounds() = default;
    constexpr Bounds(Point<2, std::int32_t> min_corner, Point<2, std::int32_t> max_corner)
        : min(min_corner), max(max_corner) {}

    // `min` is the point; `max` is the point plus the size (width, height), with
    // wrapping addition. The axes are not reordered, so a negative size leaves `max` below `min`.
    static Bounds new_from_point_with_size(Point<2, std::int32_t> point, Tuple<2, std::int32_t> size);

    // Per-axis minimum of the `min` corners and maximum of the `max` corners.
    Bounds expanding_with_bounds(const Bounds& other) const;
    // The overlap, or none when it is empty on either axis (touching edges do not overlap).
    std::optional<Bounds> intersect(const Bounds& other) const;

    constexpr bool operator==(const Bounds&) const = default;
};

template <>
struct Bounds<2, float> {
    Point<2, float> min;
    Point<2, float> max;

    constexpr Bounds() = default;
    constexpr Bounds(Point<2, float> min_corner, Point<2, float> max_corner) : min(min_corner), max(max_corner) {}
    // Each coordinate converted to the nearest float, then each axis ordered.
    explicit Bounds(const Bounds<2, std::int32_t>& b);

    // The box of the points (none for an empty list). A coordinate replaces the
    // running minimum (maximum) only when strictly smaller (greater).
    static std::optional<Bounds> from_points(std::vector<Point<2, float>> points);

    // Grows this box by the four corners of `other`, one at a time.
    Bounds expanding_with_bounds(const Bounds& other) const;
    // The axis-aligned box of the four corners mapped through `transform.forward`.
    Bounds applying_transform_and_then_axis_aligned(const Transform2& transform) const;

    constexpr bool operator==(const Bounds&) const = default;
};

using Bounds2f = Bounds<2, float>;
using Bounds2i = Bounds<2, std::int32_t>;

// The float bounds held by a graph value of type Bounds2f.
struct Bounds2fWrapped {
    Bounds2f bounds;

    // The box spanned by (x, y) and (x + width, y + height); negative extents allowed.
    static Bounds2fWrapped create(float x, float y, float width, float height);

    constexpr bool operator==(const Bounds2fWrapped&) const = default;
};

// The integer bounds held by a graph value of type Bounds2i.
struct Bounds2iWrapped {
    Bounds2i bounds;

    constexpr bool operator==(const Bounds2iWrapped&) const = default;
};

// `min` moved by -(dx, dy) and `max` by +(dx, dy); the axes are not reordered.
inline Bounds2f grown(Bounds2f b, float dx, float dy) {
    b.min.x -= dx;
    b.min.y -= dy;
    b.max.x += dx;
    b.max.y += dy;
    return b;
}
// `min` moved by -d and `max` by +d on both axes; the axes are not reordered.
inline Bounds2f grown(const Bounds2f& b, float d) { return grown(b, d, d); }
// Each axis ordered: `min` the smaller coordinate, `max` the larger.
inline Bounds2f ordered(Bounds2f b) {
    if (b.max.x < b.min.x) std::swap(b.min.x, b.max.x);
    if (b.max.y < b.min.y) std::swap(b.min.y, b.max.y);
    return b;
}
// Grown by (dx, dy), then each axis ordered.
inline Bounds2f widened(const Bounds2f& b, float dx, float dy) { return ordered(grown(b, dx, dy)); }

// Hash bytes of bounds: `min`, then `max`, each as its tuple (32 bytes for
// integer bounds, 16 for float bounds). The wrappers hash as their bounds.
inline void hash_into(XXH3_state_t* state, const Bounds2i& b) {
    hash_into(state, b.min);
    hash_into(state, b.max);
}
inline void hash_into(XXH3_state_t* state, const Bounds2f& b) {
    hash_into(state, b.min);
    hash_into(state, b.max);
}
inline void hash_into(XXH3_state_t* state, const Bounds2fWrapped& b) { hash_into(state, b.bounds); }
inline void hash_into(XXH3_state_t* state, const Bounds2iWrapped& b) { hash_into(state, b.bounds); }

}  // namespace dl
