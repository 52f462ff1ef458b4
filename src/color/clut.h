// Shared, immutable lookup tables made from ICC tables, in ICC table order (the first
// input channel varies slowest).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "color/color_representation.h"
#include "kit/unique_id.h"

namespace dl {

// One table entry: the first three output channels of a grid point.
struct RGB {
    float r = 0.0f, g = 0.0f, b = 0.0f;
    friend bool operator==(const RGB&, const RGB&) = default;
};

// A four-input, three-output table; `entries` holds exactly grid_size^4 entries, the
// entry of grid indices (c, m, y, k) at ((c * g + m) * g + y) * g + k.
struct Clut4ChannelTo3Channel {
    UniqueId id;
    std::vector<RGB> entries;
    uint64_t grid_size = 0;

    // Quadrilinear lookup of four values clamped to 0..1 (a CPU evaluation of the pass).
    RGB lookup(std::array<float, 4> input) const;
};

// A three-input table; the entry of (i0, i1, i2) at (i0 * g + i1) * g + i2. Inputs from
// `domain_min` to `domain_max` map to the first and the last grid point.
struct Clut {
    UniqueId id;
    std::optional<ColorRepresentation> input_representation;
    uint64_t grid_size = 0;
    std::vector<RGB> entries;
    std::array<float, 3> domain_min{0.0f, 0.0f, 0.0f};
    std::array<float, 3> domain_max{1.0f, 1.0f, 1.0f};

    // Trilinear lookup, clamped to the domain (a CPU evaluation of the pass).
    RGB lookup(std::array<float, 3> input) const;
};

// ICC table values in groups of three (a last incomplete group dropped), each divided by
// 65535 (16-bit) or 255 (8-bit).
std::vector<RGB> clut_entries_from_u16(const std::vector<uint16_t>& values);
std::vector<RGB> clut_entries_from_u8(const std::vector<uint8_t>& values);

}  // namespace dl
