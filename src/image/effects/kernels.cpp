#include "image/effects/kernels.h"

#include <cmath>
#include <limits>
#include <string>

#include "kit/error.h"

namespace dl::effects {

namespace {

// The largest radius whose kernel of 2r + 1 taps fits the limit and an i32 count.
std::int64_t largest_radius(std::optional<std::uint32_t> max_taps) {
    std::int64_t taps = std::numeric_limits<std::int32_t>::max();
    if (max_taps && *max_taps < taps) taps = *max_taps;
    return taps < 1 ? 0 : (taps - 1) / 2;
}

}  // namespace

Result<std::vector<float>> gaussian_weights(float sigma, std::optional<std::uint32_t> max_taps, std::string_view name) {
    // Decide on the radius in double precision first: ceil(3 sigma) may not fit an
    // integer at all.
    const std::int64_t largest = largest_radius(max_taps);
    const float three_sigma = 3.0f * sigma;
    if (!(std::ceil(double(three_sigma)) <= double(largest))) {
        // The largest sigma whose radius still fits: ceil(3 sigma) <= largest.
        float limit = static_cast<float>(double(largest) / 3.0);
        while (limit > 0.0f && std::ceil(double(3.0f * limit)) > double(largest)) {
            limit = std::nextafter(limit, 0.0f);
        }
        return Error::InvalidInput(std::string(name) + " must be at most " + float_display(limit) + ", got " +
                                   float_display(sigma));
    }
    const auto radius = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(three_sigma)), 1);
    const std::size_t n = static_cast<std::size_t>(2 * radius + 1);
    std::vector<float> weights(n, 0.0f);
    const float two_sigma_squared = 2.0f * (sigma * sigma);
    if (two_sigma_squared == 0.0f) {
        // exp(-0 / 0) would make the centre NaN; such a sigma blurs nothing.
        weights[static_cast<std::size_t>(radius)] = 1.0f;
        return weights;
    }
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float d = static_cast<float>(static_cast<std::int64_t>(i) - radius);
        weights[i] = std::exp(-(d * d) / two_sigma_squared);
        sum += weights[i];
    }
    for (float& w : weights) w /= sum;
    return weights;
}

Result<void> check_kernel_dimension(std::string_view method, std::int32_t dimension,
                                    std::optional<std::uint32_t> max_taps) {
    if (dimension < 0) {
        return Error::InvalidInput(std::string(method) + " dimension must be non-negative, got " +
                                   std::to_string(dimension));
    }
    const std::int64_t largest = largest_radius(max_taps);
    if (dimension > largest) {
        return Error::InvalidInput(std::string(method) + " dimension must be at most " + std::to_string(largest) +
                                   ", got " + std::to_string(dimension));
    }
    return {};
}

Result<std::vector<float>> box_weights(std::string_view method, std::int32_t dimension,
                                       std::optional<std::uint32_t> max_taps) {
    DL_TRY(check_kernel_dimension(method, dimension, max_taps));
    const std::size_t n = 2 * static_cast<std::size_t>(dimension) + 1;
    return std::vector<float>(n, 1.0f / static_cast<float>(n));
}

}  // namespace dl::effects
