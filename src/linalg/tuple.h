#pragma once
// Tuples, points and vectors of two to four components.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <xxhash.h>

#include "linalg/hash_bytes.h"

namespace dl {

namespace detail {
template <std::size_t N, class T>
struct Components;
template <class T>
struct Components<2, T> {
    T x{}, y{};
    constexpr bool operator==(const Components&) const = default;
};
template <class T>
struct Components<3, T> {
    T x{}, y{}, z{};
    constexpr bool operator==(const Components&) const = default;
};
template <class T>
struct Components<4, T> {
    T x{}, y{}, z{}, w{};
    constexpr bool operator==(const Components&) const = default;
};
}  // namespace detail

// N components of T in the order x, y, z, w. T is float or int32_t.
template <std::size_t N, class T>
struct Tuple : detail::Components<N, T> {
    static_assert(N >= 2 && N <= 4);
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, std::int32_t>);
    using value_type = T;
    static constexpr std::size_t size = N;

    constexpr Tuple() = default;
    constexpr Tuple(T x, T y) requires(N == 2) : detail::Components<N, T>{x, y} {}
    constexpr Tuple(T x, T y, T z) requires(N == 3) : detail::Components<N, T>{x, y, z} {}
    constexpr Tuple(T x, T y, T z, T w) requires(N == 4) : detail::Components<N, T>{x, y, z, w} {}

    constexpr T operator[](std::size_t i) const {
        if constexpr (N == 2) {
            return i == 0 ? this->x : this->y;
        } else if constexpr (N == 3) {
            return i == 0 ? this->x : i == 1 ? this->y : this->z;
        } else {
            return i == 0 ? this->x : i == 1 ? this->y : i == 2 ? this->z : this->w;
        }
    }
    constexpr T& operator[](std::size_t i) {
        if constexpr (N == 2) {
            return i == 0 ? this->x : this->y;
        } else if constexpr (N == 3) {
            return i == 0 ? this->x : i == 1 ? this->y : this->z;
        } else {
            return i == 0 ? this->x : i == 1 ? this->y : i == 2 ? this->z : this->w;
        }
    }

    constexpr bool operator==(const Tuple&) const = default;
};

// A position: one tuple of N components of T.
template <std::size_t N, class T>
struct Point : Tuple<N, T> {
    using Tuple<N, T>::Tuple;
    constexpr Point() = default;
    constexpr explicit Point(const Tuple<N, T>& tuple) : Tuple<N, T>(tuple) {}
    constexpr const Tuple<N, T>& tuple() const { return *this; }
    constexpr bool operator==(const Point&) const = default;
};

// A displacement: one tuple of N components of T.
template <std::size_t N, class T>
struct Vector : Tuple<N, T> {
    using Tuple<N, T>::Tuple;
    constexpr Vector() = default;
    constexpr explicit Vector(const Tuple<N, T>& tuple) : Tuple<N, T>(tuple) {}
    constexpr const Tuple<N, T>& tuple() const { return *this; }
    constexpr bool operator==(const Vector&) const = default;
};

using Tuple2i = Tuple<2, std::int32_t>;
using Tuple2f = Tuple<2, float>;
using Tuple3f = Tuple<3, float>;
using Tuple4f = Tuple<4, float>;
using Point2f = Point<2, float>;
using Point2i = Point<2, std::int32_t>;
using Point3f = Point<3, float>;
using Vector2f = Vector<2, float>;
using Vector3f = Vector<3, float>;

// Component-wise float arithmetic, each component rounded on its own.
template <std::size_t N>
constexpr Vector<N, float> operator-(const Point<N, float>& a, const Point<N, float>& b) {
    Vector<N, float> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = a[i] - b[i];
    return r;
}
template <std::size_t N>
constexpr Point<N, float> operator+(const Point<N, float>& a, const Vector<N, float>& b) {
    Point<N, float> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = a[i] + b[i];
    return r;
}
template <std::size_t N>
constexpr Vector<N, float> operator+(const Vector<N, float>& a, const Vector<N, float>& b) {
    Vector<N, float> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = a[i] + b[i];
    return r;
}
template <std::size_t N>
constexpr Vector<N, float> operator-(const Vector<N, float>& a, const Vector<N, float>& b) {
    Vector<N, float> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = a[i] - b[i];
    return r;
}
template <std::size_t N>
constexpr Vector<N, float> operator*(const Vector<N, float>& a, float s) {
    Vector<N, float> r;
    for (std::size_t i = 0; i < N; ++i) r[i] = a[i] * s;
    return r;
}

// Hash bytes of an integer tuple, point or vector: the count N as 8 bytes, then
// the components as 4-byte signed integers, all little-endian.
template <std::size_t N>
void hash_into(XXH3_state_t* state, const Tuple<N, std::int32_t>& t) {
    hash_bytes::write_u64(state, N);
    for (std::size_t i = 0; i < N; ++i) hash_bytes::write_i32(state, t[i]);
}

// Hash bytes of a float tuple, point or vector: the components' bit patterns, no count.
template <std::size_t N>
void hash_into(XXH3_state_t* state, const Tuple<N, float>& t) {
    for (std::size_t i = 0; i < N; ++i) hash_bytes::write_f32(state, t[i]);
}

}  // namespace dl
