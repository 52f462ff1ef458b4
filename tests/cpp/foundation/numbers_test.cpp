/*
 * Checks the conversions from float to integers at their edges: halves, both ends of the range,
 * infinities and NaN. Out-of-range input saturates and NaN gives 0.
 */
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "foundation/numbers.h"

namespace dl {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Numbers, FloatToIntRoundsHalfAwayAndSaturates) {
    struct Case {
        float x;
        std::int32_t expected;
    };
    // 8388609 is above 2^23, where floats are whole numbers: adding 0.5 to it in float would round
    // to 8388610.
    const Case cases[] = {
            {0.0f, 0},
            {-0.0f, 0},
            {0.49999997f, 0},  // adding 0.5 and truncating would give 1
            {0.5f, 1},
            {-0.5f, -1},
            {1.5f, 2},
            {2.5f, 3},
            {-2.5f, -3},
            {-1.4f, -1},
            {8388609.0f, 8388609},
            {2147483520.0f, 2147483520},  // the largest float below 2^31
            {2147483648.0f, INT32_MAX},
            {1e20f, INT32_MAX},
            {kInf, INT32_MAX},
            {-2147483648.0f, INT32_MIN},
            {-2147483904.0f, INT32_MIN},
            {-kInf, INT32_MIN},
            {kNaN, 0},
            {-kNaN, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(float_to_int(c.x), c.expected) << c.x;
}

TEST(Numbers, FloatUnitToU16) {
    struct Case {
        float x;
        std::uint16_t expected;
    };
    // 0.5 * 65535 = 32767.5, and the half rounds up to 32768.
    const Case cases[] = {
            {-0.5f, 0},    {0.0f, 0},  {0.5f, 32768}, {1.0f, 65535},        {1.2f, 65535},
            {kInf, 65535}, {-kInf, 0}, {kNaN, 0},     {1.0f / 65535.0f, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(float_unit_to_u16(c.x), c.expected) << c.x;
}

TEST(Numbers, FloatToU8Fixed8) {
    struct Case {
        float x;
        std::uint16_t expected;
    };
    // The scale is 256: 2.2 gives 563.2 and so 563, and 255.99 gives 65533.44 and so 65533.
    // 255.998 gives 65535.488, which still rounds to the largest value, while 300 is cut down to
    // it.
    const Case cases[] = {
            {1.5f, 384}, {-1.0f, 0},        {300.0f, 65535},  {kNaN, 0},         {2.2f, 563},
            {1.0f, 256}, {255.998f, 65535}, {255.99f, 65533}, {0.001953125f, 1},  // 0.5/256 rounds up
    };
    for (const auto& c : cases) EXPECT_EQ(float_to_u8_fixed_8(c.x), c.expected) << c.x;
}

}  // namespace
}  // namespace dl
