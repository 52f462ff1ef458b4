/*
 * Builds rotations, composes transforms and measures their scale, deriving each inverse from known
 * inverses or a transpose instead of inverting a matrix numerically.
 */
#include "linalg/transform.h"

#include <cmath>

namespace dl {

Transform2 Transform2::rotation(float angle) {
    const float s = std::sin(angle);
    const float c = std::cos(angle);
    Transform2 t;
    t.forward.m = {c, -s, 0.0f, s, c, 0.0f, 0.0f, 0.0f, 1.0f};
    // The inverse of a rotation is its transpose, so only the sign of `s` changes places.
    t.inverse.m = {c, s, 0.0f, -s, c, 0.0f, 0.0f, 0.0f, 1.0f};
    return t;
}

bool Transform2::is_identity() const {
    const auto identity = SquareMatrix<3>::identity();
    return forward == identity && inverse == identity;
}

float Transform2::max_scale_component() const {
    const float a = forward(0, 0);
    const float b = forward(1, 0);
    const float c = forward(0, 1);
    const float d = forward(1, 1);
    // Lengths are taken down the columns: columns (3, 4) and (0, 2) give 5 and 2, so the result is
    // 5.
    const float first = std::sqrt(a * a + b * b);
    const float second = std::sqrt(c * c + d * d);
    return std::fmax(first, second);
}

Transform2 operator*(const Transform2& a, const Transform2& b) {
    Transform2 r;
    r.forward = a.forward * b.forward;
    // The order is reversed because undoing "b, then a" means undoing a first.
    r.inverse = b.inverse * a.inverse;
    return r;
}

Transform3 operator*(const Transform3& a, const Transform3& b) {
    Transform3 r;
    r.forward = a.forward * b.forward;
    r.inverse = b.inverse * a.inverse;
    return r;
}

}  // namespace dl
