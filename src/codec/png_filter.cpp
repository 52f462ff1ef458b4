#include "codec/png_filter.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dl::codec {

namespace {

enum FilterType : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// What each filter predicts a byte from: `a` the byte a pixel to the left, `b` the byte
// above, `c` the byte above `a` (zero where there is no such byte).
inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
    const int p = b - c, q = a - c;
    const int pa = p < 0 ? -p : p, pb = q < 0 ? -q : q, pc = p + q < 0 ? -(p + q) : p + q;
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

template <uint8_t kType>
inline uint8_t predicted(uint8_t a, uint8_t b, uint8_t c) {
    if constexpr (kType == kSub) return a;
    if constexpr (kType == kUp) return b;
    if constexpr (kType == kAverage) return static_cast<uint8_t>((a + b) >> 1);
    if constexpr (kType == kPaeth) return paeth(a, b, c);
    return 0;
}

// A filtered byte read as a signed magnitude: v below 128, else 256 - v.
inline uint8_t magnitude(uint8_t v) { return std::min(v, static_cast<uint8_t>(-v)); }

// The five filters' scores, in filter type order.
struct Scores {
    uint64_t sum[5] = {};

    void add(uint8_t x, uint8_t a, uint8_t b, uint8_t c) {
        sum[kNone] += magnitude(x);
        sum[kSub] += magnitude(static_cast<uint8_t>(x - a));
        sum[kUp] += magnitude(static_cast<uint8_t>(x - b));
        sum[kAverage] += magnitude(static_cast<uint8_t>(x - predicted<kAverage>(a, b, c)));
        sum[kPaeth] += magnitude(static_cast<uint8_t>(x - paeth(a, b, c)));
    }

    // The smallest score's filter, the earlier one on a tie.
    uint8_t best() const {
        uint8_t type = kNone;
        for (uint8_t t = kSub; t <= kPaeth; ++t)
            if (sum[t] < sum[type]) type = t;
        return type;
    }
};

// One filter's score of bytes [from, to) of the row, all at or beyond `bpp`: a loop of its
// own, which compilers turn into vector code, summed in pieces short enough for 32 bits.
template <uint8_t kType>
uint64_t score_plain(const uint8_t* row, const uint8_t* prev, size_t from, size_t to, size_t bpp) {
    uint64_t sum = 0;
    for (size_t piece = from; piece < to;) {
        const size_t end = std::min(to, piece + (size_t{1} << 24));
        uint32_t part = 0;
        for (size_t i = piece; i < end; ++i)
            part += magnitude(static_cast<uint8_t>(row[i] - predicted<kType>(row[i - bpp], prev[i], prev[i - bpp])));
        sum += part;
        piece = end;
    }
    return sum;
}

void score_plain(const uint8_t* row, const uint8_t* prev, size_t from, size_t to, size_t bpp, Scores& scores) {
    scores.sum[kNone] += score_plain<kNone>(row, prev, from, to, bpp);
    scores.sum[kSub] += score_plain<kSub>(row, prev, from, to, bpp);
    scores.sum[kUp] += score_plain<kUp>(row, prev, from, to, bpp);
    scores.sum[kAverage] += score_plain<kAverage>(row, prev, from, to, bpp);
    scores.sum[kPaeth] += score_plain<kPaeth>(row, prev, from, to, bpp);
}

template <uint8_t kType>
void write_plain(const uint8_t* row, const uint8_t* prev, size_t from, size_t to, size_t bpp, uint8_t* out) {
    for (size_t i = from; i < to; ++i)
        out[i] = static_cast<uint8_t>(row[i] - predicted<kType>(row[i - bpp], prev[i], prev[i - bpp]));
}

#if defined(__SSE2__)
constexpr bool kVectors = true;

// Sixteen bytes at a time, in the instructions every x86-64 processor has.
inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}
inline __m128i at_most(__m128i x, __m128i y) { return _mm_cmpeq_epi8(_mm_subs_epu8(x, y), _mm_setzero_si128()); }

// Paeth's choice within bytes, without branches: the distance |a + b - 2c| is the sum of
// |b - c| and |a - c| when b - c and a - c have the same sign, else their difference; the
// sum saturates at 255, which is still at least either of them, so every comparison with
// it comes out as with the exact value.
inline __m128i paeth(__m128i a, __m128i b, __m128i c) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i b_over_c = _mm_subs_epu8(b, c), c_over_b = _mm_subs_epu8(c, b);
    const __m128i a_over_c = _mm_subs_epu8(a, c), c_over_a = _mm_subs_epu8(c, a);
    const __m128i pa = _mm_or_si128(b_over_c, c_over_b);  // |b - c|
    const __m128i pb = _mm_or_si128(a_over_c, c_over_a);  // |a - c|
    const __m128i same_sign = _mm_cmpeq_epi8(_mm_cmpeq_epi8(b_over_c, zero), _mm_cmpeq_epi8(a_over_c, zero));
    const __m128i difference = _mm_or_si128(_mm_subs_epu8(pa, pb), _mm_subs_epu8(pb, pa));
    const __m128i pc = select(same_sign, _mm_adds_epu8(pa, pb), difference);
    const __m128i take_a = at_most(pa, _mm_min_epu8(pb, pc));
    return select(take_a, a, select(at_most(pb, pc), b, c));
}

// (a + b) / 2 rounded down: the rounded-up average less the bit lost.
inline __m128i average(__m128i a, __m128i b) {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

template <uint8_t kType>
inline __m128i predicted(__m128i a, __m128i b, __m128i c) {
    if constexpr (kType == kSub) return a;
    if constexpr (kType == kUp) return b;
    if constexpr (kType == kAverage) return average(a, b);
    if constexpr (kType == kPaeth) return paeth(a, b, c);
    return _mm_setzero_si128();
}

// The sum of the magnitudes of sixteen filtered bytes x - p, as two 64-bit halves, from
// x + 128 - p: a byte v read as a signed magnitude is the distance of v + 128 from 128.
inline __m128i magnitude_sums(__m128i biased_x, __m128i p) {
    const __m128i bias = _mm_set1_epi8(-128);
    return _mm_sad_epu8(_mm_sub_epi8(biased_x, p), bias);
}

inline uint64_t total(__m128i halves) {
    uint64_t h[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), halves);
    return h[0] + h[1];
}

// Scores bytes from `from` (at least `bpp`) in steps of sixteen; returns where it stopped.
size_t score_vectors(const uint8_t* row, const uint8_t* prev, size_t from, size_t to, size_t bpp, Scores& scores) {
    __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0, s4 = s0;
    size_t i = from;
    for (; i + 16 <= to; i += 16) {
        const __m128i x = load(row + i), a = load(row + i - bpp), b = load(prev + i), c = load(prev + i - bpp);
        const __m128i biased_x = _mm_xor_si128(x, _mm_set1_epi8(-128));
        s0 = _mm_add_epi64(s0, magnitude_sums(biased_x, _mm_setzero_si128()));
        s1 = _mm_add_epi64(s1, magnitude_sums(biased_x, a));
        s2 = _mm_add_epi64(s2, magnitude_sums(biased_x, b));
        s3 = _mm_add_epi64(s3, magnitude_sums(biased_x, average(a, b)));
        s4 = _mm_add_epi64(s4, magnitude_sums(biased_x, paeth(a, b, c)));
    }
    scores.sum[kNone] += total(s0);
    scores.sum[kSub] += total(s1);
    scores.sum[kUp] += total(s2);
    scores.sum[kAverage] += total(s3);
    scores.sum[kPaeth] += total(s4);
    return i;
}

template <uint8_t kType>
size_t write_vectors(const uint8_t* row, const uint8_t* prev, size_t from, size_t to, size_t bpp, uint8_t* out) {
    size_t i = from;
    for (; i + 16 <= to; i += 16) {
        const __m128i x = load(row + i), a = load(row + i - bpp), b = load(prev + i), c = load(prev + i - bpp);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(x, predicted<kType>(a, b, c)));
    }
    return i;
}
#else
constexpr bool kVectors = false;
#endif

template <bool kUseVectors, uint8_t kType>
void write_row(const uint8_t* row, const uint8_t* prev, size_t n, size_t head, size_t bpp, uint8_t* out) {
    for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - predicted<kType>(0, prev[i], 0));
    size_t i = head;
#if defined(__SSE2__)
    if constexpr (kUseVectors) i = write_vectors<kType>(row, prev, i, n, bpp, out);
#endif
    write_plain<kType>(row, prev, i, n, bpp, out);
}

template <bool kUseVectors>
void filter_row(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
    // The first pixel has no left neighbour: `a` and `c` are zero.
    const size_t head = std::min(bpp, n);
    Scores scores;
    for (size_t i = 0; i < head; ++i) scores.add(row[i], 0, prev[i], 0);
    size_t i = head;
#if defined(__SSE2__)
    if constexpr (kUseVectors) i = score_vectors(row, prev, i, n, bpp, scores);
#endif
    score_plain(row, prev, i, n, bpp, scores);

    const uint8_t type = scores.best();
    out[0] = type;
    switch (type) {
        case kNone: std::memcpy(out + 1, row, n); break;
        case kSub: write_row<kUseVectors, kSub>(row, prev, n, head, bpp, out + 1); break;
        case kUp: write_row<kUseVectors, kUp>(row, prev, n, head, bpp, out + 1); break;
        case kAverage: write_row<kUseVectors, kAverage>(row, prev, n, head, bpp, out + 1); break;
        default: write_row<kUseVectors, kPaeth>(row, prev, n, head, bpp, out + 1); break;
    }
}

}  // namespace

void filter_png_row(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
    filter_row<kVectors>(row, prev, n, bpp, out);
}

void filter_png_row_plain(const uint8_t* row, const uint8_t* prev, size_t n, size_t bpp, uint8_t* out) {
    filter_row<false>(row, prev, n, bpp, out);
}

}  // namespace dl::codec
