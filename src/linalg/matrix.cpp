/*
 * Multiplies 3x3 and 4x4 matrices, inverts 3x3 ones, lays them out in padded columns and maps 2-D
 * points through them. Both products share one template that hands the factors of each entry to
 * `inner_product`. The inverse is built from 2x2 determinants taken with fused multiply-adds,
 * which limits the loss when two products nearly cancel.
 */
#include "linalg/matrix.h"

#include <cmath>

#include "linalg/inner_product.h"

namespace dl {

namespace {

template <std::size_t N>
SquareMatrix<N> multiply(const SquareMatrix<N>& a, const SquareMatrix<N>& b) {
    SquareMatrix<N> r;
    std::array<float, 2 * N> pairs;
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < N; ++j) {
            for (std::size_t k = 0; k < N; ++k) {
                pairs[2 * k] = a(i, k);
                pairs[2 * k + 1] = b(k, j);
            }
            r(i, j) = inner_product(pairs);
        }
    }
    return r;
}

// a*d - b*c with the rounding error of b*c recovered by fused multiply-adds.
float difference_of_products(float a, float d, float b, float c) {
    const float w = b * c;
    // `w` is b*c rounded, so this is w - b*c, the amount rounding added; adding it to a*d - w
    // below takes it back out.
    const float error = std::fma(-b, c, w);
    const float difference = std::fma(a, d, -w);
    return difference + error;
}

}  // namespace

SquareMatrix<3> operator*(const SquareMatrix<3>& a, const SquareMatrix<3>& b) { return multiply(a, b); }
SquareMatrix<4> operator*(const SquareMatrix<4>& a, const SquareMatrix<4>& b) { return multiply(a, b); }

namespace detail {

std::optional<SquareMatrix<3>> inverse3(const SquareMatrix<3>& matrix) {
    const auto& m = matrix.m;
    const float a0 = difference_of_products(m[4], m[8], m[5], m[7]);
    const float a1 = difference_of_products(m[3], m[8], m[5], m[6]);
    const float a2 = difference_of_products(m[3], m[7], m[4], m[6]);
    // Expansion along the first row: m[0]*a0 - m[1]*a1 + m[2]*a2, the last term added with a
    // single rounding.
    const float d = difference_of_products(m[0], a0, m[1], a1);
    const float det = std::fma(m[2], a2, d);
    // The limit does not follow the matrix's scale: diag(1e-5, 1e-5, 1) has a determinant of about
    // 1e-10 and gets no inverse.
    if (std::fabs(det) < 1e-9f) return std::nullopt;
    const float r = 1.0f / det;
    SquareMatrix<3> inv;
    // The transposed cofactors over the determinant. Negative cofactors come from swapping the two
    // products, as in entry (0, 1): m[2]*m[7] - m[1]*m[8].
    inv.m = {
            difference_of_products(m[4], m[8], m[5], m[7]) * r, difference_of_products(m[2], m[7], m[1], m[8]) * r,
            difference_of_products(m[1], m[5], m[2], m[4]) * r, difference_of_products(m[5], m[6], m[3], m[8]) * r,
            difference_of_products(m[0], m[8], m[2], m[6]) * r, difference_of_products(m[2], m[3], m[0], m[5]) * r,
            difference_of_products(m[3], m[7], m[4], m[6]) * r, difference_of_products(m[1], m[6], m[0], m[7]) * r,
            difference_of_products(m[0], m[4], m[1], m[3]) * r,
    };
    return inv;
}

std::array<float, 12> std140_columns3(const SquareMatrix<3>& m) {
    return {
            m(0, 0), m(1, 0), m(2, 0), 0.0f,  //
            m(0, 1), m(1, 1), m(2, 1), 0.0f,  //
            m(0, 2), m(1, 2), m(2, 2), 0.0f,
    };
}

}  // namespace detail

Point2f map_point(const SquareMatrix<3>& m, const Point2f& p) {
    const float x = m(0, 2) + (p.x * m(0, 0) + p.y * m(0, 1));
    const float y = m(1, 2) + (p.x * m(1, 0) + p.y * m(1, 1));
    const float w = m(2, 2) + (p.x * m(2, 0) + p.y * m(2, 1));
    // A bottom row of 0, 0, 1 gives exactly 1 for finite points, which then skip the division. A w
    // of 0 yields infinite or NaN coordinates.
    if (w == 1.0f) return Point2f(x, y);
    return Point2f(x / w, y / w);
}

}  // namespace dl
