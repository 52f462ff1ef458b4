#pragma once
// Float to integer conversions. All round to the nearest integer with halves
// away from zero, saturate at the limits of the target type, and turn NaN into 0.

#include <cstdint>

namespace dl {

// A Float to an Int.
std::int32_t float_to_int(float x);

// A unit float to a 16-bit value: clamped to [0, 1], times 65535, rounded.
std::uint16_t float_unit_to_u16(float x);

// A float to unsigned 8.8 fixed point: times 256, rounded, clamped to [0, 65535].
std::uint16_t float_to_u8_fixed_8(float x);

}  // namespace dl
