#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "linalg/kmeans.h"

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

TEST(Kmeans, EmptyResultWhenKIsOutOfRange) {
    EXPECT_TRUE(kmeans(kTwoGroups, 0, 10, 1e-6f).empty());
    EXPECT_TRUE(kmeans(kTwoGroups, kTwoGroups.size() + 1, 10, 1e-6f).empty());
    EXPECT_TRUE(kmeans(std::vector<Point3f>{}, 1, 10, 1e-6f).empty());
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

TEST(Kmeans, RepeatedPointsGiveRepeatedCentresAndEmptyClustersStay) {
    const Point3f p(1, 2, 3);
    const Point3f q(4, 5, 6);
    std::vector<Point3f> centres = kmeans(std::vector<Point3f>{p, p, q}, 3, 50, 0.0f);
    ASSERT_EQ(centres.size(), 3u);
    std::sort(centres.begin(), centres.end(), [](const Point3f& a, const Point3f& b) { return a.x < b.x; });
    EXPECT_EQ(centres, (std::vector<Point3f>{p, p, q}));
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

}  // namespace
}  // namespace dl
