/*
 * Pins the exact float results of the linear algebra code, and the bytes its types feed to the
 * hash. Inputs are chosen so that a different order of summing, a fused multiply-add or a
 * tolerance would change the answer, which is why many checks compare exactly and only truly
 * rounded results use a small margin. The tests build up from inner products and matrix products
 * through inverses and transforms to bounds, and end by comparing streamed hashes with byte
 * sequences built by hand.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "linalg/bounds.h"
#include "linalg/inner_product.h"
#include "linalg/matrix.h"
#include "linalg/transform.h"

namespace dl {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Comparing bit patterns tells -0 from +0, which == on floats does not.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Entries are given row by row, so entry 3 * row + column lands at that row and column.
SquareMatrix3 m3(std::array<float, 9> entries) {
    SquareMatrix3 m;
    m.m = entries;
    return m;
}

// ---- inner product and matrix products --------------------------------------

TEST(InnerProduct, SumsFromTheLastPairWithoutFusing) {
    const float x = 1.0f + 0x1p-12f;  // x*x = 1 + 2^-11 + 2^-24, which rounds to 1 + 2^-11
    struct Case {
        std::vector<float> values;
        float expected;
    };
    // The values are read as pairs whose products are summed, so {1, 2, 3, 4} is 1*2 + 3*4 = 14.
    // In the third case the sum from the end is -1e8, then 0, then 1; from the front, the first 1
    // is lost when 1e8 is added.
    const Case cases[] = {
            {{}, 0.0f},
            {{1, 2, 3, 4}, 14.0f},
            {{1, 1, 1e8f, 1, -1e8f, 1}, 1.0f},      // summing from the first pair would give 0
            {{x, x, -(1.0f + 0x1p-11f), 1}, 0.0f},  // a fused multiply-add would give 2^-24
    };
    for (const auto& c : cases) EXPECT_EQ(bits(inner_product(c.values)), bits(c.expected));
    // The sum starts at +0, so negative-zero products give +0.
    EXPECT_EQ(bits(inner_product(std::vector<float>{1.0f, -0.0f})), bits(0.0f));
}

TEST(SquareMatrix, ProductSumsEachEntryFromTheLastTerm) {
    const SquareMatrix3 a = m3({1, 1e8f, -1e8f, 2, 0, 0, 0, 0, 1});
    const SquareMatrix3 b = m3({1, 0, 0, 1, 1, 0, 1, 0, 1});
    const SquareMatrix3 p = a * b;
    // Row 0, column 0: 1*1 + (1e8*1 + (-1e8*1)) = 1 (left to right would give 0).
    const SquareMatrix3 expected = m3({1, 1e8f, -1e8f, 2, 0, 0, 1, 0, 1});
    for (int i = 0; i < 9; ++i) EXPECT_EQ(bits(p.m[i]), bits(expected.m[i])) << "entry " << i;
    EXPECT_EQ(SquareMatrix3::identity() * a, a);

    SquareMatrix4 c = SquareMatrix4::identity();
    c(0, 3) = 5.0f;
    SquareMatrix4 d = SquareMatrix4::identity();
    d(0, 0) = 2.0f;
    d(0, 3) = 1.0f;
    // Entry (0, 3) is 1*1 + 5*1 = 6. The other order, d * c, would give 2*5 + 1 = 11.
    const SquareMatrix4 cd = c * d;  // scale and shift by 1, then shift by 5
    EXPECT_EQ(cd(0, 0), 2.0f);
    EXPECT_EQ(cd(0, 3), 6.0f);
    EXPECT_EQ(cd(3, 3), 1.0f);
}

// ---- 3x3 inverse ---------------------------------------------------------------

TEST(SquareMatrix, InverseThresholdIsAbsolute) {
    const float threshold = 1e-9f;
    const float below = std::nextafter(threshold, 0.0f);
    // The determinant is about 1e-10, under the limit of 1e-9. The matrix is refused although it
    // is a plain scale, because the limit does not adapt to the size of the entries.
    EXPECT_FALSE(m3({0.001f, 0, 0, 0, 0.001f, 0, 0, 0, 0.0001f}).inverse().has_value());
    EXPECT_FALSE(m3({below, 0, 0, 0, 1, 0, 0, 0, 1}).inverse().has_value());
    EXPECT_FALSE(m3({0, 0, 0, 0, 0, 0, 0, 0, 0}).inverse().has_value());
    // A determinant equal to the limit is accepted, so the refusing comparison must be strict.
    const auto at = m3({threshold, 0, 0, 0, 1, 0, 0, 0, 1}).inverse();
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->m[0], 1.0f / threshold);

    const auto diag = m3({2, 0, 0, 0, 4, 0, 0, 0, 1}).inverse();
    ASSERT_TRUE(diag.has_value());
    EXPECT_EQ(*diag, m3({0.5f, 0, 0, 0, 0.25f, 0, 0, 0, 1}));

    // A NaN determinant is not refused.
    const auto nan = m3({kNaN, 0, 0, 0, 1, 0, 0, 0, 1}).inverse();
    // Comparisons with NaN are false, so a test for "below the limit" lets it through; the
    // opposite test, refusing whatever is not at or above the limit, would change this result.
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(nan->m[0]));
}

TEST(SquareMatrix, InverseRecoversCancelledDeterminant) {
    // a*d - b*c = 2^-24 exactly, while the rounded products are equal: a plain
    // difference would call the matrix singular.
    const float a = 1.0f + 0x1p-12f;
    const float b = 1.0f + 0x1p-11f;
    // The determinant 2^-24 is about 6e-8, above the limit. Dividing by it multiplies the
    // cofactors by 2^24, and the last entry is 1 only if its own cofactor, the same a*d - b*c,
    // keeps the small difference too.
    const auto inv = m3({a, b, 0, 1, a, 0, 0, 0, 1}).inverse();
    ASSERT_TRUE(inv.has_value());
    EXPECT_EQ(*inv, m3({a * 0x1p24f, -b * 0x1p24f, 0, -0x1p24f, a * 0x1p24f, 0, 0, 0, 1}));
}

TEST(SquareMatrix, InverseTimesMatrixIsIdentity) {
    // The determinant is 2*4 - 1*0.75 + 3*(-1) = 4.25, far from the limit, so only rounding
    // separates the product from the identity.
    const SquareMatrix3 m = m3({2, 1, 3, 0.5f, 4, -1, 0.25f, 0, 1});
    const auto inv = m.inverse();
    ASSERT_TRUE(inv.has_value());
    const SquareMatrix3 p = *inv * m;
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(p.m[i], SquareMatrix3::identity().m[i], 1e-6f) << i;
}

TEST(SquareMatrix, Std140ColumnsArePaddedColumns) {
    const SquareMatrix3 m = m3({1, 2, 3, 4, 5, 6, 7, 8, 9});
    // The std140 layout gives each column of a 3x3 matrix the space of four floats, hence a zero
    // after every three entries.
    const std::array<float, 12> expected = {1, 4, 7, 0, 2, 5, 8, 0, 3, 6, 9, 0};
    EXPECT_EQ(m.to_std140_columns(), expected);
}

// ---- point mapping and transforms ---------------------------------------------

TEST(MapPoint, SumsLinearPartBeforeTranslationAndDividesOnlyWhenNeeded) {
    // x' = -1e8 + (1e8*1 + 1*1) = 0; adding the translation first would give 1.
    const Point2f p = map_point(m3({1, 1, -1e8f, 0, 1, 0, 0, 0, 1}), Point2f(1e8f, 1));
    EXPECT_EQ(bits(p.x), bits(0.0f));
    EXPECT_EQ(p.y, 1.0f);

    // The third row gives w = 2, so (3, 5) is halved.
    const Point2f q = map_point(m3({1, 0, 0, 0, 1, 0, 0, 0, 2}), Point2f(3, 5));
    EXPECT_EQ(q, Point2f(1.5f, 2.5f));
    const Point2f r = map_point(m3({1, 0, 0, 0, 1, 0, 0.5f, 0, 1}), Point2f(2, 4));  // w = 2
    EXPECT_EQ(r, Point2f(1, 2));
}

TEST(Transform2, IsIdentityComparesExactly) {
    struct Case {
        Transform2 t;
        bool expected;
    };
    // A default Transform2 is the identity in both matrices. The loops change only the sign of its
    // zeros, which == ignores.
    Transform2 negative_zero;
    for (float& v : negative_zero.forward.m) v = v == 0.0f ? -0.0f : v;
    for (float& v : negative_zero.inverse.m) v = v == 0.0f ? -0.0f : v;
    Transform2 forward_off;
    forward_off.forward(0, 0) = std::nextafter(1.0f, 2.0f);
    // Such a tiny entry in the inverse alone must count, so neither a tolerance nor a look at the
    // forward matrix alone would do.
    Transform2 inverse_off;
    inverse_off.inverse(1, 2) = 1e-30f;
    Transform2 nan;
    nan.inverse(2, 2) = kNaN;
    const Case cases[] = {
            {Transform2::identity(), true}, {negative_zero, true}, {forward_off, false},
            {inverse_off, false},           {nan, false},          {Transform2::rotation(0.5f), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.t.is_identity(), c.expected);
}

TEST(Transform2, RotationTurnsXTowardsY) {
    const Transform2 t = Transform2::rotation(0.25f);
    const float s = std::sin(0.25f);
    const float c = std::cos(0.25f);
    EXPECT_EQ(t.forward, m3({c, -s, 0, s, c, 0, 0, 0, 1}));
    EXPECT_EQ(t.inverse, m3({c, s, 0, -s, c, 0, 0, 0, 1}));
    // The float nearest to pi/2 is not an exact right angle, so the cosine is tiny but not zero
    // and the results need a margin.
    const Point2f p = Transform2::rotation(static_cast<float>(M_PI / 2)).map_point(Point2f(1, 0));
    EXPECT_NEAR(p.x, 0.0f, 1e-6f);
    EXPECT_NEAR(p.y, 1.0f, 1e-6f);
}

TEST(Transform2, MaxScaleComponentIgnoresNaNColumn) {
    Transform2 t;
    // The column lengths are 5 and 12. The translation (7, 9), about 11.4 long, must not count, or
    // the next check would not give 5.
    t.forward = m3({3, 0, 7, 4, 12, 9, 0, 0, 1});  // columns (3, 4) and (0, 12)
    EXPECT_EQ(t.max_scale_component(), 12.0f);
    t.forward(1, 1) = 1.0f;
    EXPECT_EQ(t.max_scale_component(), 5.0f);
    // The second column's length becomes NaN, and the maximum has to keep the first column's 5.
    t.forward(0, 1) = kNaN;
    EXPECT_EQ(t.max_scale_component(), 5.0f);
}

TEST(Transform, ProductKeepsInverse) {
    Transform2 scale;
    scale.forward = m3({2, 0, 1, 0, 4, -3, 0, 0, 1});
    // The determinant is 2*4*1 = 8, so the optional holds a value and can be dereferenced.
    scale.inverse = *scale.forward.inverse();
    // For the product to stay consistent, its inverse must multiply the two inverses in the
    // opposite order, b's on the left of a's.
    const Transform2 ab = Transform2::rotation(0.7f) * scale;
    const SquareMatrix3 p2 = ab.inverse * ab.forward;
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(p2.m[i], SquareMatrix3::identity().m[i], 1e-6f) << i;
    // b acts first: the point (0, 0) goes to scale's translation, then is rotated.
    const Point2f moved = ab.map_point(Point2f(0, 0));
    const Point2f expected = Transform2::rotation(0.7f).map_point(Point2f(1, -3));
    EXPECT_NEAR(moved.x, expected.x, 1e-6f);
    EXPECT_NEAR(moved.y, expected.y, 1e-6f);

    Transform3 a3;
    a3.forward = SquareMatrix4::identity();
    a3.forward(0, 0) = 2.0f;
    a3.forward(1, 3) = 5.0f;
    a3.inverse = SquareMatrix4::identity();
    a3.inverse(0, 0) = 0.5f;
    a3.inverse(1, 3) = -5.0f;
    Transform3 b3;
    b3.forward = SquareMatrix4::identity();
    b3.forward(0, 1) = 3.0f;
    b3.inverse = SquareMatrix4::identity();
    b3.inverse(0, 1) = -3.0f;
    const Transform3 ab3 = a3 * b3;
    // All entries here are small values that floats hold exactly, so the product can be compared
    // without a margin.
    EXPECT_EQ(ab3.inverse * ab3.forward, SquareMatrix4::identity());
}

// ---- bounds --------------------------------------------------------------------

TEST(Bounds2f, FromPoints) {
    EXPECT_FALSE(Bounds2f::from_points({}).has_value());
    EXPECT_EQ(Bounds2f::from_points({Point2f(3, 4)}), Bounds2f(Point2f(3, 4), Point2f(3, 4)));
    EXPECT_EQ(Bounds2f::from_points({Point2f(3, 4), Point2f(-1, 9), Point2f(2, -2)}),
              Bounds2f(Point2f(-1, -2), Point2f(3, 9)));
    // A NaN never replaces a finite coordinate, but a NaN first point stays.
    const auto later_nan = Bounds2f::from_points({Point2f(1, 1), Point2f(kNaN, 5)});
    EXPECT_EQ(*later_nan, Bounds2f(Point2f(1, 1), Point2f(1, 5)));
    const auto first_nan = Bounds2f::from_points({Point2f(kNaN, 0), Point2f(2, 1)});
    // The first point seeds both corners. Later comparisons with NaN are false, so x stays NaN
    // while y still grows to 1.
    EXPECT_TRUE(std::isnan(first_nan->min.x) && std::isnan(first_nan->max.x));
    EXPECT_EQ(first_nan->max.y, 1.0f);
}

TEST(Bounds2f, ExpandingTakesInAllCornersOfOther) {
    const Bounds2f self(Point2f(0, 0), Point2f(1, 1));
    const Bounds2f reversed(Point2f(5, -2), Point2f(3, -4));  // min above max on both axes
    // Both corners of the other box count towards both ends. Using only its min for the lower end
    // would give y = -2 instead of -4.
    EXPECT_EQ(self.expanding_with_bounds(reversed), Bounds2f(Point2f(0, -4), Point2f(5, 1)));
}

TEST(Bounds2f, TransformedBoundsUseDividedCorners) {
    const Bounds2f box(Point2f(0, 0), Point2f(2, 4));
    // A quarter turn sends (x, y) to (-y, x), so the 2 by 4 box spans -4 to 0 in x and 0 to 2 in
    // y.
    Transform2 rotate = Transform2::rotation(static_cast<float>(M_PI / 2));
    const Bounds2f rotated = box.applying_transform_and_then_axis_aligned(rotate);
    EXPECT_NEAR(rotated.min.x, -4.0f, 1e-5f);
    EXPECT_NEAR(rotated.max.x, 0.0f, 1e-5f);
    EXPECT_NEAR(rotated.min.y, 0.0f, 1e-5f);
    EXPECT_NEAR(rotated.max.y, 2.0f, 1e-5f);

    Transform2 projective;
    projective.forward = m3({1, 0, 0, 0, 1, 0, 0, 0, 2});
    projective.inverse = m3({1, 0, 0, 0, 1, 0, 0, 0, 0.5f});
    EXPECT_EQ(box.applying_transform_and_then_axis_aligned(projective), Bounds2f(Point2f(0, 0), Point2f(1, 2)));
}

TEST(Bounds2i, IntegerOperations) {
    const Bounds2i a(Point2i(0, 0), Point2i(10, 10));
    // Boxes that only touch along an edge or at a corner have no intersection, rather than one of
    // zero size.
    EXPECT_FALSE(a.intersect(Bounds2i(Point2i(10, 0), Point2i(20, 10))).has_value());
    EXPECT_FALSE(a.intersect(Bounds2i(Point2i(10, 10), Point2i(20, 20))).has_value());
    EXPECT_EQ(a.intersect(Bounds2i(Point2i(5, 5), Point2i(20, 20))), Bounds2i(Point2i(5, 5), Point2i(10, 10)));
    EXPECT_EQ(a.expanding_with_bounds(Bounds2i(Point2i(-3, 4), Point2i(5, 12))),
              Bounds2i(Point2i(-3, 0), Point2i(10, 12)));
    // The corners are not sorted: a negative size leaves max.x at 2 - 5 = -3, below min.x.
    EXPECT_EQ(Bounds2i::new_from_point_with_size(Point2i(2, 3), Tuple2i(-5, 4)),
              Bounds2i(Point2i(2, 3), Point2i(-3, 7)));
    // The sum wraps around on overflow, which plain signed addition does not guarantee.
    EXPECT_EQ(Bounds2i::new_from_point_with_size(Point2i(INT32_MAX, 0), Tuple2i(1, 0)).max.x, INT32_MIN);
    // Converting to float bounds does sort the corners on each axis.
    EXPECT_EQ(Bounds2f(Bounds2i(Point2i(5, 5), Point2i(1, 1))), Bounds2f(Point2f(1, 1), Point2f(5, 5)));
    // 16777217 is 2^24 + 1, which a float cannot hold; it rounds to the even neighbour 2^24.
    EXPECT_EQ(Bounds2f(Bounds2i(Point2i(16777217, 0), Point2i(0, 0))).max.x, 16777216.0f);
}

TEST(Bounds2fWrapped, NegativeExtentsGiveTheSameBox) {
    // x runs from 10 + (-4) = 6 to 10, so the corner is moved and the extent made positive, as if
    // created from (6, 10) with width 4.
    EXPECT_EQ(Bounds2fWrapped::create(10, 10, -4, 6).bounds, Bounds2f(Point2f(6, 10), Point2f(10, 16)));
    EXPECT_EQ(Bounds2fWrapped::create(6, 10, 4, 6).bounds, Bounds2f(Point2f(6, 10), Point2f(10, 16)));
}

// ---- hash bytes ----------------------------------------------------------------

class ByteSequence {
public:
    // Appends the low byte first whatever the host's byte order, and returns the object so that
    // calls can be chained in hash order.
    ByteSequence& u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    ByteSequence& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    // Keeps the exact bit pattern, so the sign of zero and a NaN's payload reach the hash.
    ByteSequence& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
    std::size_t size() const { return bytes_.size(); }
    XXH128_hash_t hash() const { return XXH3_128bits(bytes_.data(), bytes_.size()); }

private:
    std::vector<unsigned char> bytes_;
};

// A streamed XXH3 digest equals the one-shot hash of the same bytes however they were split into
// updates, so a match proves the bytes and their order, not the number of calls. The state is
// freed before returning.
template <class T>
XXH128_hash_t streamed(const T& value) {
    XXH3_state_t* state = XXH3_createState();
    XXH3_128bits_reset(state);
    hash_into(state, value);
    const XXH128_hash_t h = XXH3_128bits_digest(state);
    XXH3_freeState(state);
    return h;
}

void expect_same(XXH128_hash_t a, XXH128_hash_t b) { EXPECT_TRUE(XXH128_isEqual(a, b)); }

TEST(HashBytes, MatchHandBuiltSequences) {
    const Bounds2i bi(Point2i(1, -2), Point2i(3, 400000));
    ByteSequence bi_bytes;
    // Each integer point is preceded by its count of coordinates as 64 bits, so a point takes 8 +
    // 4 + 4 = 16 bytes and the box 32.
    bi_bytes.u64(2).u32(1).u32(static_cast<std::uint32_t>(-2)).u64(2).u32(3).u32(400000);
    EXPECT_EQ(bi_bytes.size(), 32u);
    expect_same(streamed(bi), bi_bytes.hash());
    expect_same(streamed(Bounds2iWrapped{bi}), bi_bytes.hash());

    const float payload_nan = std::bit_cast<float>(0x7FC00123u);
    const Bounds2f bf(Point2f(-0.0f, 1.5f), Point2f(payload_nan, 2.0f));
    // Float bounds carry no counts, just four floats of 4 bytes.
    ByteSequence bf_bytes;
    bf_bytes.f32(-0.0f).f32(1.5f).f32(payload_nan).f32(2.0f);
    EXPECT_EQ(bf_bytes.size(), 16u);
    expect_same(streamed(bf), bf_bytes.hash());
    expect_same(streamed(Bounds2fWrapped{bf}), bf_bytes.hash());
    // -0 and +0 hash differently.
    EXPECT_FALSE(XXH128_isEqual(streamed(Bounds2f(Point2f(0.0f, 1.5f), bf.max)), bf_bytes.hash()));

    Transform2 t = Transform2::rotation(1.0f);
    ByteSequence t_bytes;
    for (float v : t.forward.m) t_bytes.f32(v);
    EXPECT_EQ(t_bytes.size(), 36u);
    expect_same(streamed(t), t_bytes.hash());
    // Only the forward matrix is hashed, so transforms that differ just in their inverse get the
    // same hash.
    Transform2 other_inverse = t;
    other_inverse.inverse(0, 0) = 42.0f;
    expect_same(streamed(other_inverse), t_bytes.hash());

    ByteSequence p_bytes;
    p_bytes.u64(2).u32(7).u32(8);
    expect_same(streamed(Point2i(7, 8)), p_bytes.hash());
    ByteSequence v_bytes;
    v_bytes.f32(1).f32(2).f32(3);
    expect_same(streamed(Vector3f(1, 2, 3)), v_bytes.hash());
    ByteSequence m4_bytes;
    for (float v : SquareMatrix4::identity().m) m4_bytes.f32(v);
    EXPECT_EQ(m4_bytes.size(), 64u);
    expect_same(streamed(SquareMatrix4::identity()), m4_bytes.hash());
}

}  // namespace
}  // namespace dl
