#include "foundation/numbers.h"

#include <cmath>

namespace dl {

namespace {

// Rounds half away from zero, then saturates into [lo, hi]; NaN gives 0.
template <class Int>
Int round_saturating(float x, float lo, float hi, Int lo_int, Int hi_int) {
    if (std::isnan(x)) return 0;
    const float r = std::round(x);
    if (r <= lo) return lo_int;
    if (r >= hi) return hi_int;
    return static_cast<Int>(r);
}

}  // namespace

std::int32_t float_to_int(float x) {
    // -2^31 and 2^31 are exact floats; every float strictly between converts exactly.
    return round_saturating<std::int32_t>(x, -2147483648.0f, 2147483648.0f, INT32_MIN, INT32_MAX);
}

std::uint16_t float_unit_to_u16(float x) {
    if (x < 0.0f) x = 0.0f;
    if (x > 1.0f) x = 1.0f;
    return round_saturating<std::uint16_t>(x * 65535.0f, 0.0f, 65535.0f, 0, 65535);
}

std::uint16_t float_to_u8_fixed_8(float x) {
    return round_saturating<std::uint16_t>(x * 256.0f, 0.0f, 65535.0f, 0, 65535);
}

}  // namespace dl
