#pragma once
// Square single-precision matrices stored by rows. Points are column vectors:
// a matrix acts on a point from the left, and the translation of a 3x3 matrix
// lies in its third column, entries (0, 2) and (1, 2).

#include <array>
#include <cstddef>
#include <optional>

#include <xxhash.h>

#include "linalg/hash_bytes.h"
#include "linalg/tuple.h"

namespace dl {

template <std::size_t N>
struct SquareMatrix;

namespace detail {
std::optional<SquareMatrix<3>> inverse3(const SquareMatrix<3>& m);
std::array<float, 12> std140_columns3(const SquareMatrix<3>& m);
}  // namespace detail

template <std::size_t N>
struct SquareMatrix {
    static_assert(N == 3 || N == 4);
    // Entry (r, c) is m[r * N + c].
    std::array<float, N * N> m{};

    static constexpr SquareMatrix identity() {
        SquareMatrix r;
        for (std::size_t i = 0; i < N; ++i) r.m[i * N + i] = 1.0f;
        return r;
    }

    constexpr float operator()(std::size_t row, std::size_t col) const { return m[row * N + col]; }
    constexpr float& operator()(std::size_t row, std::size_t col) { return m[row * N + col]; }

    // The inverse, or none when |det| < 1e-9 (an absolute test; a NaN determinant passes it).
    std::optional<SquareMatrix> inverse() const requires(N == 3) { return detail::inverse3(*this); }

    // The std140 / WGSL mat3x3<f32> layout: three columns, each padded to four floats.
    std::array<float, 12> to_std140_columns() const requires(N == 3) { return detail::std140_columns3(*this); }

    // Exact float comparison entry by entry (-0 equals 0, NaN equals nothing).
    constexpr bool operator==(const SquareMatrix&) const = default;
};

using SquareMatrix3 = SquareMatrix<3>;
using SquareMatrix4 = SquareMatrix<4>;

// Entry (i, j) is inner_product(a(i,0), b(0,j), a(i,1), b(1,j), ...): the products
// summed from the last towards the first.
SquareMatrix<3> operator*(const SquareMatrix<3>& a, const SquareMatrix<3>& b);
SquareMatrix<4> operator*(const SquareMatrix<4>& a, const SquareMatrix<4>& b);

// Maps a 2-D point through a 3x3 matrix:
// x' = m(0,2) + (x*m(0,0) + y*m(0,1)), y' likewise, w = m(2,2) + (x*m(2,0) + y*m(2,1)),
// then (x'/w, y'/w) unless w is exactly 1.
Point2f map_point(const SquareMatrix<3>& m, const Point2f& p);

// Hash bytes: the N*N entries' bit patterns row by row, no count.
template <std::size_t N>
void hash_into(XXH3_state_t* state, const SquareMatrix<N>& matrix) {
    for (float v : matrix.m) hash_bytes::write_f32(state, v);
}

}  // namespace dl
