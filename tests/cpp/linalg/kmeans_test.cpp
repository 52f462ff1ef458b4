#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kit/async/thread_pool.h"
#include "linalg/kmeans_testing.h"

namespace dl {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Plays back fixed draws; once the script runs out it repeats the last one.
class ScriptedRandom final : public KmeansRandom {
public:
    ScriptedRandom(std::vector<std::size_t> indices, std::vector<std::uint32_t> words)
        : indices_(std::move(indices)), words_(std::move(words)) {}
    std::size_t index(std::size_t n) override { return take(indices_) % n; }
    std::uint32_t word() override {
        ++words_drawn;
        return take(words_);
    }
    int words_drawn = 0;

private:
    template <class T>
    T take(std::vector<T>& script) {
        const T v = script.front();
        if (script.size() > 1) script.erase(script.begin());
        return v;
    }
    std::vector<std::size_t> indices_;
    std::vector<std::uint32_t> words_;
};

const std::vector<Point3f> kTwoGroups = {
        Point3f(0, 0, 0), Point3f(10, 10, 10), Point3f(1, 0, 0), Point3f(11, 10, 10),
        Point3f(0, 1, 0), Point3f(10, 11, 10), Point3f(0, 0, 1), Point3f(10, 10, 11),
};

TEST(Kmeans, EmptyResultWithoutCentresOrPoints) {
    EXPECT_TRUE(kmeans(kTwoGroups, 0, 10, 1e-6f).empty());
    EXPECT_TRUE(kmeans(std::vector<Point3f>{}, 1, 10, 1e-6f).empty());
}

TEST(Kmeans, MoreCentresThanPointsGiveOneCentrePerPoint) {
    // Every point becomes a centre, as with k equal to the number of points, however far
    // k lies beyond it.
    const std::size_t n = kTwoGroups.size();
    for (std::size_t max_iterations : {0, 10}) {
        const std::vector<Point3f> all = kmeans(kTwoGroups, n, max_iterations, 1e-6f);
        ASSERT_EQ(all.size(), n);
        EXPECT_TRUE(std::is_permutation(all.begin(), all.end(), kTwoGroups.begin()));
        for (std::size_t k : {n + 1, 2 * n, std::numeric_limits<std::size_t>::max()}) {
            EXPECT_EQ(kmeans(kTwoGroups, k, max_iterations, 1e-6f), all) << "k " << k;
        }
    }
}

TEST(Kmeans, SeparatedGroupsGiveTheirMeansEveryTime) {
    const std::vector<Point3f> first = kmeans(kTwoGroups, 2, 2000, 1e-6f);
    ASSERT_EQ(first.size(), 2u);
    const Point3f low(0.25f, 0.25f, 0.25f);
    const Point3f high(10.25f, 10.25f, 10.25f);
    EXPECT_TRUE((first[0] == low && first[1] == high) || (first[0] == high && first[1] == low));
    for (int run = 0; run < 3; ++run) EXPECT_EQ(kmeans(kTwoGroups, 2, 2000, 1e-6f), first);
}

TEST(Kmeans, SingleCentre) {
    const std::vector<Point3f> points = {Point3f(0, 0, 0), Point3f(2, 0, 3), Point3f(4, 6, 0)};
    EXPECT_EQ(kmeans(points, 1, 1, 0.0f), std::vector<Point3f>{Point3f(2, 2, 1)});
    const auto seeded = kmeans(points, 1, 0, 0.0f);
    ASSERT_EQ(seeded.size(), 1u);
    EXPECT_NE(std::find(points.begin(), points.end(), seeded[0]), points.end());
}

TEST(Kmeans, TiesGoToTheLowerCentre) {
    // Seeding picks (0,0,0) and then, with t = 2.5 of the total 5, (2,0,0).
    // (1,0,0) is as far from both and joins centre 0.
    const std::vector<Point3f> points = {Point3f(0, 0, 0), Point3f(2, 0, 0), Point3f(1, 0, 0)};
    ScriptedRandom random({0}, {0x80000000u});
    EXPECT_EQ(kmeans_with(points, 2, 1, 0.0f, random), (std::vector<Point3f>{Point3f(0.5f, 0, 0), Point3f(2, 0, 0)}));
}

TEST(Kmeans, NaNCentreZeroKeepsEveryPoint) {
    // Seeding starts from the NaN point; every weight stays infinite, so the draw takes the
    // first point. Every point's distance to centre 0 is NaN, and no later centre is
    // strictly nearer than that: all join centre 0, and centre 1 stays where it was drawn.
    const std::vector<Point3f> points = {Point3f(1, 0, 0), Point3f(2, 0, 0), Point3f(3, 0, 0), Point3f(kNaN, 0, 0)};
    ScriptedRandom random({3}, {0x80000000u});
    const std::vector<Point3f> centres = kmeans_with(points, 2, 10, 0.0f, random);
    ASSERT_EQ(centres.size(), 2u);
    EXPECT_TRUE(std::isnan(centres[0].x));
    EXPECT_EQ(centres[1], Point3f(1, 0, 0));
}

TEST(Kmeans, EqualPointsGiveOneCentreEach) {
    // Once every point lies on a centre, the centres are the distinct points, each once
    // and exactly (no mean of equal points rounded), whatever k beyond their number.
    const Point3f p(0.1f, 0.7f, 0.3f);
    const Point3f q(4, 5, 6);
    const std::vector<Point3f> points = {p, p, q, p, q, p, p};
    for (std::size_t k : {std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{1000}}) {
        for (std::size_t max_iterations : {0, 50}) {
            std::vector<Point3f> centres = kmeans(points, k, max_iterations, 0.0f);
            std::sort(centres.begin(), centres.end(), [](const Point3f& a, const Point3f& b) { return a.x < b.x; });
            EXPECT_EQ(centres, (std::vector<Point3f>{p, q})) << "k " << k;
        }
    }
    const std::vector<Point3f> flat(5000, p);
    EXPECT_EQ(kmeans(flat, 1, 2000, 1e-6f), std::vector<Point3f>{p});
}

TEST(Kmeans, EmptyClustersStay) {
    // The word 0 draws t = 0, which takes the first point whatever its weight: centres 1
    // and 2 repeat centre 0, in the first iteration every point joins centre 0 (ties to
    // the lower index), and the two empty clusters keep their centres.
    const std::vector<Point3f> points = {Point3f(0, 0, 0), Point3f(3, 0, 0), Point3f(0, 6, 0)};
    ScriptedRandom random({0}, {0});
    EXPECT_EQ(kmeans_with(points, 3, 1, 0.0f, random),
              (std::vector<Point3f>{Point3f(1, 2, 0), Point3f(0, 0, 0), Point3f(0, 0, 0)}));
}

TEST(Kmeans, ZeroToleranceRunsUntilNothingMoves) {
    // A long chain converges slowly; with tolerance 0 the result must be a fixed
    // point, so one more iteration from it changes nothing.
    std::vector<Point3f> points;
    for (int i = 0; i < 40; ++i) points.emplace_back(static_cast<float>(i * i % 17), static_cast<float>(i), 0.0f);
    const auto converged = kmeans(points, 4, 100000, 0.0f);
    const auto longer = kmeans(points, 4, 200000, 0.0f);
    EXPECT_EQ(converged, longer);
    const auto one_step = kmeans(points, 4, 1, 0.0f);
    EXPECT_NE(one_step, converged);
}

TEST(Kmeans, SeedingThatFindsNoPointGivesUp) {
    // The word 0 makes t = total * 0, which is NaN when the total is infinite:
    // no point ever qualifies, so seeding stops with the centres it has.
    const std::vector<Point3f> points = {Point3f(0, 0, 0), Point3f(kInf, 0, 0), Point3f(1, 0, 0)};
    ScriptedRandom random({0}, {0});
    const auto centres = kmeans_with(points, 3, 5, 1e-6f, random);
    EXPECT_EQ(centres.size(), 1u);
    EXPECT_EQ(random.words_drawn, kKmeansMaxRedraws);
}

TEST(Kmeans, NonFiniteInputTerminates) {
    const std::vector<Point3f> points = {Point3f(kNaN, 0, 0), Point3f(kInf, kInf, 0), Point3f(1, 2, 3),
                                         Point3f(-kInf, 0, kNaN), Point3f(1, 2, 3)};
    for (std::size_t k = 1; k <= points.size(); ++k) {
        const auto centres = kmeans(points, k, 2000, 1e-6f);
        EXPECT_GE(centres.size(), 1u);
        EXPECT_LE(centres.size(), k);
    }
}

// The clustering written out plainly: every weight recomputed against every chosen
// centre, every point compared with every centre, the sums added in point order.
float plain_squared_distance(const Point3f& p, const Point3f& q) {
    const float dx = p.x - q.x;
    const float dy = p.y - q.y;
    const float dz = p.z - q.z;
    return (dx * dx + dy * dy) + dz * dz;
}

std::vector<Point3f> plain_kmeans(const std::vector<Point3f>& points, std::size_t k, std::size_t max_iterations,
                                  float tolerance) {
    const std::size_t n = points.size();
    if (k == 0 || k > n || k > kExactCentresUpTo) return {};
    KmeansGenerator random(0);
    std::vector<Point3f> centres{points[random.index(n)]};
    // Equal points are one centre each: once every point lies on a centre, the result is
    // the distinct centres.
    auto every_point_on_a_centre = [&] {
        return std::all_of(points.begin(), points.end(), [&](const Point3f& p) {
            return std::any_of(centres.begin(), centres.end(),
                               [&](const Point3f& c) { return plain_squared_distance(p, c) == 0.0f; });
        });
    };
    auto each_once = [&] {
        std::vector<Point3f> once;
        for (const Point3f& c : centres) {
            if (std::none_of(once.begin(), once.end(), [&](const Point3f& o) { return o == c; })) once.push_back(c);
        }
        return once;
    };
    while (centres.size() < k) {
        bool chosen = false;
        for (int attempt = 0; attempt < kKmeansMaxRedraws && !chosen; ++attempt) {
            std::vector<float> weights(n);
            float total = 0.0f;
            for (std::size_t i = 0; i < n; ++i) {
                float best = kInf;
                for (const Point3f& c : centres) {
                    const float d = plain_squared_distance(points[i], c);
                    if (d < best) best = d;
                }
                weights[i] = best;
                total += best;
            }
            if (total == 0.0f) return each_once();
            const std::uint32_t u = random.word();
            const float t = total * (std::bit_cast<float>(0x3F800000u | (u >> 9)) - 1.0f);
            float running = 0.0f;
            for (std::size_t i = 0; i < n && !chosen; ++i) {
                running += weights[i];
                if (running >= t) {
                    centres.push_back(points[i]);
                    chosen = true;
                }
            }
        }
        if (!chosen) break;
    }
    if (every_point_on_a_centre()) return each_once();
    if (max_iterations == 0) return centres;
    std::vector<std::size_t> assignment(n);
    for (std::size_t iteration = 1;; ++iteration) {
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t best_index = 0;
            float best = plain_squared_distance(points[i], centres[0]);
            for (std::size_t c = 1; c < centres.size(); ++c) {
                const float d = plain_squared_distance(points[i], centres[c]);
                if (d < best) {
                    best = d;
                    best_index = c;
                }
            }
            assignment[i] = best_index;
        }
        std::vector<Vector3f> sums(centres.size());
        std::vector<std::size_t> counts(centres.size());
        for (std::size_t i = 0; i < n; ++i) {
            sums[assignment[i]].x += points[i].x;
            sums[assignment[i]].y += points[i].y;
            sums[assignment[i]].z += points[i].z;
            ++counts[assignment[i]];
        }
        float shift = 0.0f;
        for (std::size_t c = 0; c < centres.size(); ++c) {
            const Point3f old = centres[c];
            if (counts[c] > 0) {
                const float divisor = static_cast<float>(counts[c]);
                centres[c] = Point3f(sums[c].x / divisor, sums[c].y / divisor, sums[c].z / divisor);
            }
            const float d = plain_squared_distance(old, centres[c]);
            if (d > shift) shift = d;
        }
        if (shift <= tolerance * tolerance || iteration >= max_iterations) return centres;
    }
}

// Points like a photograph's colours: smooth ramps with noise, optionally rounded to a
// coarse grid so that many points coincide and many distances tie.
std::vector<Point3f> ramps_with_noise(std::size_t n, std::uint64_t seed, float grid) {
    KmeansGenerator random(seed);
    auto noise = [&] { return static_cast<float>(random.word() >> 8) / 16777216.0f - 0.5f; };
    std::vector<Point3f> points(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float s = static_cast<float>(i % 257) / 257.0f;
        const float t = static_cast<float>(i / 257) / static_cast<float>(n / 257 + 1);
        Point3f p(0.3f + 0.6f * s * t + 0.05f * noise(), 0.2f * (s - t) + 0.03f * noise(),
                  0.1f * std::sin(6.0f * s) + 0.03f * noise());
        if (grid > 0)
            p = Point3f(std::round(p.x / grid) * grid, std::round(p.y / grid) * grid, std::round(p.z / grid) * grid);
        points[i] = p;
    }
    return points;
}

TEST(Kmeans, EqualsThePlainClusteringCentreForCentre) {
    struct Case {
        std::size_t n;
        float grid;
        std::size_t k;
        std::size_t max_iterations;
        float tolerance;
        float scale = 1.0f;
        float offset = 0.0f;
    };
    const Case cases[] = {
            {3000, 0.0f, 1, 2000, 1e-6f},
            {3000, 0.0f, 7, 2000, 1e-6f},
            {20000, 0.0f, 16, 2000, 1e-6f},
            {20000, 0.0f, 64, 2000, 1e-6f},
            {20000, 0.02f, 24, 2000, 1e-6f},
            {20000, 0.05f, 40, 2000, 0.0f},
            {30000, 0.0f, 100, 30, 1e-6f},
            {5000, 0.1f, 200, 2000, 1e-6f},
            {256, 0.0f, 256, 5, 1e-6f},
            // Squared distances near and below the normal range, far from 1, coordinates whose
            // last bits are lost to an offset, and coordinates too large for distance bounds.
            {3000, 0.0f, 12, 200, 0.0f, 3e-18f},
            {10000, 0.0f, 20, 200, 1e-6f, 1e9f},
            {10000, 0.0f, 20, 200, 0.0f, 1.0f, 1000.0f},
            {10000, 0.0f, 20, 200, 1e-6f, 1e20f},
    };
    // With no workers, and with workers (one pass running on the caller, the others on
    // four workers), to the bit: the same floats, not merely close ones.
    auto pool = ThreadPool::create(4);
    ASSERT_TRUE(pool.ok());
    auto bits = [](const std::vector<Point3f>& centres) {
        std::vector<std::uint32_t> out;
        for (const Point3f& p : centres) {
            for (float v : {p.x, p.y, p.z}) out.push_back(std::bit_cast<std::uint32_t>(v));
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " grid " << c.grid << " k " << c.k << " scale " << c.scale
                                        << " offset " << c.offset);
        std::vector<Point3f> points = ramps_with_noise(c.n, c.n + c.k, c.grid);
        for (Point3f& p : points) p = Point3f(p.x * c.scale + c.offset, p.y * c.scale, p.z * c.scale);
        const auto expected = bits(plain_kmeans(points, c.k, c.max_iterations, c.tolerance));
        EXPECT_EQ(bits(kmeans(points, c.k, c.max_iterations, c.tolerance)), expected);
        EXPECT_EQ(bits(kmeans(points, c.k, c.max_iterations, c.tolerance, (*pool).get())), expected);
    }
}

// The distinct points in the order of their first occurrence.
std::vector<Point3f> first_occurrences(const std::vector<Point3f>& points) {
    std::map<std::tuple<float, float, float>, bool> seen;
    std::vector<Point3f> distinct;
    for (const Point3f& p : points) {
        if (seen.emplace(std::tuple(p.x, p.y, p.z), true).second) distinct.push_back(p);
    }
    return distinct;
}

TEST(Kmeans, AtLeastAsManyCentresAsDistinctPointsGiveThem) {
    // Beyond the seeded sizes, in the order of first occurrence, at once; within them, in
    // the order seeding meets them.
    auto pool = ThreadPool::create(4);
    ASSERT_TRUE(pool.ok());
    for (float grid : {0.1f, 0.02f}) {
        const std::vector<Point3f> points = ramps_with_noise(20000, 9, grid);
        const std::vector<Point3f> distinct = first_occurrences(points);
        SCOPED_TRACE(testing::Message() << "distinct " << distinct.size());
        EXPECT_EQ(distinct.size() > kExactCentresUpTo, grid < 0.1f);
        const std::vector<Point3f> all = kmeans(points, distinct.size(), 2000, 1e-6f);
        if (distinct.size() > kExactCentresUpTo) {
            EXPECT_EQ(all, distinct);
        } else {
            EXPECT_TRUE(std::is_permutation(all.begin(), all.end(), distinct.begin(), distinct.end()));
        }
        for (std::size_t k : {distinct.size() + 1, std::size_t{1} << 30, std::numeric_limits<std::size_t>::max()}) {
            for (std::size_t max_iterations : {0, 2000}) {
                EXPECT_EQ(kmeans(points, k, max_iterations, 1e-6f), all) << "k " << k;
                EXPECT_EQ(kmeans(points, k, max_iterations, 1e-6f, (*pool).get()), all) << "k " << k;
            }
        }
    }
}

TEST(Kmeans, ManyCentresSettleOnTheMeansOfTheirPoints) {
    // More centres than are seeded and fewer than the distinct points: k different centres,
    // the same with and without workers, each the mean of the points nearest to it once
    // the iterations have settled.
    auto pool = ThreadPool::create(4);
    ASSERT_TRUE(pool.ok());
    struct Case {
        std::size_t n;
        float grid;
        std::size_t k;
    };
    for (const Case& c : {Case{30000, 0.0f, 300}, Case{30000, 0.01f, 1000}, Case{8000, 0.0f, 7999}}) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " grid " << c.grid << " k " << c.k);
        const std::vector<Point3f> points = ramps_with_noise(c.n, c.k, c.grid);
        const std::vector<Point3f> centres = kmeans(points, c.k, 2000, 1e-6f);
        ASSERT_EQ(centres.size(), c.k);
        EXPECT_EQ(kmeans(points, c.k, 2000, 1e-6f, (*pool).get()), centres);
        EXPECT_EQ(first_occurrences(centres).size(), c.k);
        std::vector<double> sums(3 * c.k, 0.0);
        std::vector<std::size_t> counts(c.k, 0);
        for (const Point3f& p : points) {
            std::size_t best = 0;
            for (std::size_t j = 1; j < c.k; ++j) {
                if (plain_squared_distance(p, centres[j]) < plain_squared_distance(p, centres[best])) best = j;
            }
            sums[3 * best] += p.x;
            sums[3 * best + 1] += p.y;
            sums[3 * best + 2] += p.z;
            ++counts[best];
        }
        for (std::size_t j = 0; j < c.k; ++j) {
            if (counts[j] == 0) continue;
            EXPECT_NEAR(sums[3 * j] / double(counts[j]), centres[j].x, 1e-5) << "centre " << j;
            EXPECT_NEAR(sums[3 * j + 1] / double(counts[j]), centres[j].y, 1e-5) << "centre " << j;
            EXPECT_NEAR(sums[3 * j + 2] / double(counts[j]), centres[j].z, 1e-5) << "centre " << j;
        }
    }
}

TEST(Kmeans, ManyCentresOfNonFiniteInputAreSeededOnly) {
    std::vector<Point3f> points = ramps_with_noise(2000, 4, 0.0f);
    points[7] = Point3f(kNaN, 0, 0);
    points[70] = Point3f(kInf, 1, 0);
    const auto centres = kmeans(points, 1000, 2000, 1e-6f);
    EXPECT_GE(centres.size(), 1u);
    EXPECT_LE(centres.size(), kExactCentresUpTo);
}

}  // namespace
}  // namespace dl
