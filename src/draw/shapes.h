#pragma once
// Drawable shapes: rotated rectangles, rotated ellipses and paths; their bounds, the
// outline and triangles of a rectangle, and the tessellation of flattened paths into
// fill triangles (even-odd by nesting, holes joined by the ear clipper).

#include <array>
#include <optional>
#include <variant>
#include <vector>

#include <xxhash.h>

#include "draw/flatten.h"
#include "draw/path.h"
#include "linalg/bounds.h"

namespace dl {

using Triangle = std::array<Point2f, 3>;

// A rotated ellipse: `dimensions` are its two diameters, `rotation` turns +x towards +y.
struct Ellipse {
    PathPoint center;
    Vector2f dimensions;
    float rotation = 0.0f;

    // The corners of the rotated w x h box, in the order (-,-), (+,-), (+,+), (-,+).
    std::array<Point2f, 4> corners() const;
    // Feeds centre x, centre y, width, height and rotation as f32 bit patterns.
    void hash(XXH3_state_t* state) const;

    friend bool operator==(const Ellipse&, const Ellipse&) = default;
};

// A rotated rectangle, with the fields and corners of an ellipse.
struct Rectangle {
    PathPoint center;
    Vector2f dimensions;
    float rotation = 0.0f;

    std::array<Point2f, 4> corners() const;
    void hash(XXH3_state_t* state) const;
    // The closed outline: one list of four segments, corner k to corner k + 1, without
    // segment indices or cap flags.
    FlattenedPath rasterize() const;
    // (c0, c1, c2) and (c0, c2, c3).
    std::vector<Triangle> tessellate() const;

    friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

// One drawable shape of a painter; the variant order is Rectangle, Path, Ellipse.
class Illustration {
public:
    using Variant = std::variant<Rectangle, PathRef, Ellipse>;

    Illustration(Rectangle r) : v_(std::move(r)) {}
    Illustration(PathRef p) : v_(std::move(p)) {}
    Illustration(Ellipse e) : v_(std::move(e)) {}

    const Variant& variant() const { return v_; }
    const Rectangle* rectangle() const { return std::get_if<Rectangle>(&v_); }
    const Path* path() const {
        const PathRef* p = std::get_if<PathRef>(&v_);
        return p ? p->get() : nullptr;
    }
    const PathRef* path_ref() const { return std::get_if<PathRef>(&v_); }
    const Ellipse* ellipse() const { return std::get_if<Ellipse>(&v_); }

    // The path's bounds (none without polylines) or the box of the four corners.
    std::optional<Bounds2f> bounds() const;

private:
    Variant v_;
};

// Closes each flattened polyline into a loop, nests the loops by containment, pairs
// every loop of even depth with its children as holes and triangulates each polygon.
std::vector<Triangle> tessellate_segments(const FlattenedPath& lists);

}  // namespace dl
