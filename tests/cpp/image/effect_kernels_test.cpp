// Blur kernels: Gaussian weights against numpy float32 (exp, then a sum in index order),
// box weights, and the size limits that refuse kernels no texture can hold.
#include "image/effects/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dl {
namespace {

// The number of weights is checked along with their values. It follows from a radius of ceil(3
// sigma): sigma 1 gives radius 3 and 7 taps, 0.1 gives 1 and 3 taps, 2.5 gives 8 and 17 taps.
TEST(GaussianWeights, EqualNumpyFloat32) {
    struct Case {
        float sigma;
        std::vector<float> expected;  // numpy float32
    } cases[] = {
            {1.0f,
             {0.004433047957718372f, 0.05400557816028595f, 0.24203622341156006f, 0.3990502655506134f,
              0.24203622341156006f, 0.05400557816028595f, 0.004433047957718372f}},
            {0.1f, {1.9287573402006837e-22f, 1.0f, 1.9287573402006837e-22f}},
            {2.5f,
             {0.0009542271145619452f, 0.0031681451946496964f, 0.008963370695710182f, 0.02160978876054287f,
              0.044395867735147476f, 0.07772262394428253f, 0.11594852805137634f, 0.14739947021007538f,
              0.1596759408712387f, 0.14739947021007538f, 0.11594852805137634f, 0.07772262394428253f,
              0.044395867735147476f, 0.02160978876054287f, 0.008963370695710182f, 0.0031681451946496964f,
              0.0009542271145619452f}},
    };
    for (const auto& c : cases) {
        auto w = effects::gaussian_weights(c.sigma, std::nullopt);
        ASSERT_TRUE(w.ok()) << c.sigma;
        ASSERT_EQ(w->size(), c.expected.size()) << c.sigma;
        for (std::size_t i = 0; i < w->size(); ++i) {
            // The tolerance is relative to each weight, so the outer taps of sigma 0.1, near
            // 2e-22, are really tested. A fixed tolerance would accept zero there.
            EXPECT_NEAR((*w)[i], c.expected[i], 2e-7f * c.expected[i]) << c.sigma << " tap " << i;
        }
    }
}

TEST(GaussianWeights, UnderflowingSigmaIsTheIdentity) {
    // 2 sigma^2 underflows to 0: exp(-0/0) would be NaN.
    auto w = effects::gaussian_weights(1e-30f, std::nullopt);
    ASSERT_TRUE(w.ok());
    // The radius is still ceil(3 sigma) = 1, hence three taps with all the weight on the centre.
    EXPECT_EQ(*w, (std::vector<float>{0.0f, 1.0f, 0.0f}));
    auto subnormal = effects::gaussian_weights(std::numeric_limits<float>::denorm_min(), std::nullopt);
    ASSERT_TRUE(subnormal.ok());
    EXPECT_EQ(*subnormal, (std::vector<float>{0.0f, 1.0f, 0.0f}));
}

TEST(GaussianWeights, KernelsWiderThanTheLimitAreRefused) {
    // 101 taps: radius 50, so ceil(3 sigma) <= 50.
    EXPECT_EQ(effects::gaussian_weights(16.66f, 101u)->size(), 101u);
    // 3 x 16.7 = 50.1 rounds up to radius 51, which needs 103 taps. The limit in the message is 50
    // / 3.
    auto wide = effects::gaussian_weights(16.7f, 101u);
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().to_string(), "Invalid input: gaussian_blur sigma must be at most 16.666666, got 16.7");
    // ceil(3 sigma) far beyond any integer.
    auto huge = effects::gaussian_weights(1e30f, std::nullopt);
    // Without a limit from the caller, a size that cannot be represented is refused all the same.
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().code(), ErrorCode::InvalidInput);
    auto infinite = effects::gaussian_weights(std::numeric_limits<float>::infinity(), 8192u);
    ASSERT_FALSE(infinite.ok());
}

TEST(BoxWeights, UniformAndBounded) {
    // The dimension is a radius: d gives 2d + 1 equal weights, so 1 gives three taps and 0 a
    // single tap of weight 1.
    EXPECT_EQ(*effects::box_weights("box_blur", 1, std::nullopt), (std::vector<float>{1 / 3.0f, 1 / 3.0f, 1 / 3.0f}));
    EXPECT_EQ(*effects::box_weights("box_blur", 0, std::nullopt), (std::vector<float>{1.0f}));
    struct Case {
        std::int32_t dimension;
        std::optional<std::uint32_t> max_taps;
        const char* text;
    } cases[] = {
            {-1, std::nullopt, "Invalid input: box_blur dimension must be non-negative, got -1"},
            {51, 101u, "Invalid input: box_blur dimension must be at most 50, got 51"},
            {std::numeric_limits<std::int32_t>::max(), std::nullopt,
             "Invalid input: box_blur dimension must be at most 1073741823, got 2147483647"},
    };
    // 101 taps allow (101 - 1) / 2 = 50. With no limit given the largest dimension is 1073741823,
    // whose 2d + 1 = 2147483647 is the last value a signed 32-bit integer holds.
    for (const auto& c : cases) {
        auto r = effects::box_weights("box_blur", c.dimension, c.max_taps);
        ASSERT_FALSE(r.ok()) << c.dimension;
        EXPECT_EQ(r.error().to_string(), c.text);
    }
    // The bound is inclusive: dimension 50 needs exactly the 101 taps allowed.
    EXPECT_TRUE(effects::check_kernel_dimension("morphological_max", 50, 101u).ok());
}

}  // namespace
}  // namespace dl
