/*
 * Evaluates three- and four-input lookup tables on the CPU and builds table entries from integer
 * values. Both lookups share one template: it finds the grid cell of each input, gathers the 2^N
 * surrounding entries and blends them into one colour. The three-input table first rescales its
 * inputs from its domain to 0..1.
 */
#include "color/clut.h"

#include <cmath>

namespace dl {

namespace {

// Grid cell and fraction of a value in 0..1 over g points.
void locate(float v, uint64_t g, uint64_t& i, float& f) {
    // The negated test also sends NaN to 0, which keeps the integer cast below defined.
    if (!(v > 0.0f)) v = 0.0f;
    if (v > 1.0f) v = 1.0f;
    const float p = v * static_cast<float>(g - 1);
    float fl = std::floor(p);
    i = static_cast<uint64_t>(fl);
    // The top grid point belongs to the last cell, so base + 1 stays on the grid: g = 5 and v = 1
    // give p = 4, then i = 3 and f = 1.
    if (i >= g - 1) {
        i = g >= 2 ? g - 2 : 0;
        fl = static_cast<float>(i);
    }
    f = g >= 2 ? p - fl : 0.0f;
}

RGB lerp(RGB a, RGB b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

template <size_t N>
RGB multilinear(const std::vector<RGB>& entries, uint64_t g, std::array<float, N> input) {
    if (g == 0 || entries.empty()) return {};
    std::array<uint64_t, N> base;
    std::array<float, N> frac;
    for (size_t k = 0; k < N; ++k) locate(input[k], g, base[k], frac[k]);
    // Corners in order, interpolated axis by axis from the last (fastest) input.
    std::array<RGB, (1u << N)> corners;
    for (size_t c = 0; c < corners.size(); ++c) {
        uint64_t index = 0;
        for (size_t k = 0; k < N; ++k) {
            const uint64_t bit = (c >> (N - 1 - k)) & 1u;
            const uint64_t coord = g >= 2 ? base[k] + bit : 0;
            // With g = 3, coordinates 1, 0, 2 give (1 * 3 + 0) * 3 + 2 = 11.
            index = index * g + coord;
        }
        // A table shorter than its grid yields zeros here instead of a read past the end.
        corners[c] = index < entries.size() ? entries[index] : RGB{};
    }
    size_t count = corners.size();
    for (size_t k = N; k-- > 0;) {
        count /= 2;
        // Adjacent corners differ only in input k. Slot c is written after 2c and 2c + 1 are read,
        // so the array can shrink in place.
        for (size_t c = 0; c < count; ++c) corners[c] = lerp(corners[2 * c], corners[2 * c + 1], frac[k]);
    }
    return corners[0];
}

}  // namespace

RGB Clut4ChannelTo3Channel::lookup(std::array<float, 4> input) const {
    return multilinear<4>(entries, grid_size, input);
}

RGB Clut::lookup(std::array<float, 3> input) const {
    std::array<float, 3> unit;
    for (size_t k = 0; k < 3; ++k) unit[k] = (input[k] - domain_min[k]) / (domain_max[k] - domain_min[k]);
    return multilinear<3>(entries, grid_size, unit);
}

std::vector<RGB> clut_entries_from_u16(const std::vector<uint16_t>& values) {
    std::vector<RGB> out;
    out.reserve(values.size() / 3);
    for (size_t i = 0; i + 3 <= values.size(); i += 3) {
        out.push_back({static_cast<float>(values[i]) / 65535.0f, static_cast<float>(values[i + 1]) / 65535.0f,
                       static_cast<float>(values[i + 2]) / 65535.0f});
    }
    return out;
}

std::vector<RGB> clut_entries_from_u8(const std::vector<uint8_t>& values) {
    std::vector<RGB> out;
    out.reserve(values.size() / 3);
    for (size_t i = 0; i + 3 <= values.size(); i += 3) {
        out.push_back({static_cast<float>(values[i]) / 255.0f, static_cast<float>(values[i + 1]) / 255.0f,
                       static_cast<float>(values[i + 2]) / 255.0f});
    }
    return out;
}

}  // namespace dl
