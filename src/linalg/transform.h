#pragma once
// 2-D and 3-D projective transforms carrying their forward matrix together with
// its inverse. Every operation here keeps `inverse` the inverse of `forward`.

#include <xxhash.h>

#include "linalg/matrix.h"
#include "linalg/tuple.h"

namespace dl {

struct Transform2 {
    SquareMatrix<3> forward = SquareMatrix<3>::identity();
    SquareMatrix<3> inverse = SquareMatrix<3>::identity();

    static Transform2 identity() { return {}; }
    // A positive angle (in radians) turns the x axis towards the y axis.
    static Transform2 rotation(float angle);

    // Exact comparison of all eighteen entries with the identity's (-0 counts as 0, no tolerance).
    bool is_identity() const;
    // The larger length of the two columns of the linear part of `forward`; a NaN length loses.
    float max_scale_component() const;
    // Maps a point through `forward`.
    Point2f map_point(const Point2f& p) const { return dl::map_point(forward, p); }

    bool operator==(const Transform2&) const = default;
};

// a * b acts as b first, then a: forward = a.forward * b.forward, inverse = b.inverse * a.inverse.
Transform2 operator*(const Transform2& a, const Transform2& b);

struct Transform3 {
    SquareMatrix<4> forward = SquareMatrix<4>::identity();
    SquareMatrix<4> inverse = SquareMatrix<4>::identity();

    static Transform3 identity() { return {}; }
    bool operator==(const Transform3&) const = default;
};

Transform3 operator*(const Transform3& a, const Transform3& b);

// Hash bytes of a Transform2: its forward matrix alone.
inline void hash_into(XXH3_state_t* state, const Transform2& t) { hash_into(state, t.forward); }

}  // namespace dl
