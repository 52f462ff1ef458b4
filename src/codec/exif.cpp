/*
 * Walks the first directory of a TIFF structure to the orientation tag. The byte-order mark picks
 * how the u16 and u32 lambdas assemble numbers; neither checks bounds, so their reads rely on an
 * earlier size test or fits call.
 */
#include "codec/exif.h"

#include <cstring>

namespace dl::codec {

uint8_t parse_exif_orientation(std::span<const uint8_t> exif) {
    // Offsets are relative to the TIFF header and checked in 64-bit arithmetic.
    std::span<const uint8_t> tiff = exif;
    if (exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0) tiff = exif.subspan(6);
    const uint64_t size = tiff.size();
    if (size < 8) return 0;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I') {
        little = true;
    } else if (tiff[0] == 'M' && tiff[1] == 'M') {
        little = false;
    } else {
        return 0;
    }
    // Subtracting only after the first test avoids wraparound: with size 20, at 18 and len 12, 12
    // <= 2 fails.
    auto fits = [&](uint64_t at, uint64_t len) { return at <= size && len <= size - at; };
    auto u16 = [&](uint64_t at) -> uint32_t {
        return little ? uint32_t{tiff[at]} | (uint32_t{tiff[at + 1]} << 8) : (uint32_t{tiff[at]} << 8) | tiff[at + 1];
    };
    auto u32 = [&](uint64_t at) -> uint64_t {
        return little ? uint64_t{tiff[at]} | (uint64_t{tiff[at + 1]} << 8) | (uint64_t{tiff[at + 2]} << 16) |
                                (uint64_t{tiff[at + 3]} << 24)
                      : (uint64_t{tiff[at]} << 24) | (uint64_t{tiff[at + 1]} << 16) | (uint64_t{tiff[at + 2]} << 8) |
                                uint64_t{tiff[at + 3]};
    };
    const uint64_t ifd = u32(4);
    if (!fits(ifd, 2)) return 0;
    const uint32_t entries = u16(ifd);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint64_t entry = ifd + 2 + uint64_t{i} * 12;
        // Checked per entry, so a tag ahead of the cut in a truncated directory is still found.
        if (!fits(entry, 12)) return 0;
        if (u16(entry) != 0x0112) continue;
        const uint32_t type = u16(entry + 2);
        const uint64_t count = u32(entry + 4);
        if (count == 0) return 0;
        uint8_t value = 0;
        if ((type == 3 || type == 1) && count == 1) {
            // A 16-bit 6 is stored as 00 06 in big-endian order, so its low byte is at entry + 9.
            value = (type == 3 && !little) ? tiff[entry + 9] : tiff[entry + 8];
        } else if (type == 3 || type == 1) {
            const uint64_t at = u32(entry + 8) + ((type == 3 && !little) ? 1 : 0);
            value = at < size ? tiff[at] : 0;
        } else {
            return 0;
        }
        // The first matching entry decides, even when its value is out of range.
        return value >= 1 && value <= 8 ? value : 0;
    }
    return 0;
}

}  // namespace dl::codec
