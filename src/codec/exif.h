// The orientation tag of an EXIF block.
#pragma once

#include <cstdint>
#include <span>

namespace dl::codec {

// The orientation (1 to 8) in the first IFD of an EXIF block, which may start with
// "Exif\0\0" or directly with the TIFF header; 0 when there is none, it does not fit in
// the block, or its value is out of range. Only the low byte of the value is read.
uint8_t parse_exif_orientation(std::span<const uint8_t> exif);

}  // namespace dl::codec
