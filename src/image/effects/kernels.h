// The convolution kernels of the blur effects, with the size limits every effect that
// convolves or dilates shares: a kernel of n taps is a texture n texels wide, so n must
// fit a signed 32-bit count and the device's largest 2-D texture.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kit/result.h"

namespace dl::effects {

// Normalised Gaussian weights for `sigma` (finite and > 0): radius r = max(ceil(3 sigma), 1),
// 2r + 1 weights exp(-(i - r)^2 / (2 sigma^2)) in single precision, each divided by their
// sum taken in index order. A sigma so small that 2 sigma^2 is 0 gives (0, 1, 0).
// `max_taps` bounds 2r + 1 (the device's texture limit); a larger kernel fails with
// InvalidInput "{name} must be at most {largest}, got {sigma}", checked before anything is
// converted to an integer; `name` is the setting as the caller's node names it.
Result<std::vector<float>> gaussian_weights(float sigma, std::optional<std::uint32_t> max_taps,
                                            std::string_view name = "gaussian_blur sigma");

// n = 2 dimension + 1 weights of 1/n. A negative dimension fails with InvalidInput
// "{method} dimension must be non-negative, got {dimension}", one whose kernel passes
// `max_taps` (or a signed 32-bit count) with "{method} dimension must be at most
// {largest}, got {dimension}".
Result<std::vector<float>> box_weights(std::string_view method, std::int32_t dimension,
                                       std::optional<std::uint32_t> max_taps);

// The check of box_weights alone, for kernels sized 2 dimension + 1 (morphology too).
Result<void> check_kernel_dimension(std::string_view method, std::int32_t dimension,
                                    std::optional<std::uint32_t> max_taps);

}  // namespace dl::effects
