// The reply of the remote segmentation ("sam3_image"): a list of detected objects and a
// mask image in one byte buffer.
//
//   offset 0, 4 bytes: N, unsigned 32-bit little-endian, the length of the JSON text
//   offset 4, N bytes: JSON text, one array of detections
//   offset 4 + N:      the mask, the bytes of an encoded image (possibly none)
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kit/result.h"

namespace dl {

struct SAM3ImageDetection {
    // Two opposite corners of a box: x and y of one, then x and y of the other.
    std::array<double, 4> bbox{};
    double score = 0.0;
    std::string label;
};

struct SAM3ImageResult {
    std::vector<SAM3ImageDetection> detections;
    std::vector<std::uint8_t> mask;

    // Splits and reads a reply. UserInputError with "payload too short",
    // "payload truncated: need N bytes for JSON, have M" or
    // "failed to parse detections JSON: " and the reader's text. Keeps no reference to
    // `bytes`.
    static Result<SAM3ImageResult> from_bytes(std::span<const std::uint8_t> bytes);
};

}  // namespace dl
