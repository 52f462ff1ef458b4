// Which small positive alphas a half-float texture written by this device keeps above zero.
// Below the smallest half (2^-24) a value written into a half-float texel is rounded as
// the device rounds: to nearest (up from just above 2^-25), half away (from 2^-25), toward
// zero (from 2^-24). A pass that replaces another pass's rendering into such a texture
// tests the alpha it would have stored by the same rule.
#pragma once

#include <cstdint>

#include "gpu/context.h"
#include "kit/result.h"

namespace dl {

enum class StoredAlphaFloor : std::uint8_t {
    AboveHalfOfSmallest = 1,  // kept when above 2^-25 (rounding to nearest, ties to even)
    FromHalfOfSmallest = 2,   // kept from 2^-25 on (ties away from zero)
    FromSmallest = 3,         // kept from 2^-24 on (toward zero)
    AboveZero = 4,            // every positive value kept
};

// Measured once per Context and kept in its cache: a stencil pass writes alphas of 1/4,
// 1/2 and 3/4 of 2^-24 from a float texture into half-float texels, which are read back.
Result<StoredAlphaFloor> stored_alpha_floor(const Context& context);

}  // namespace dl
