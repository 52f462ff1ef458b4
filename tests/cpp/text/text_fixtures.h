#pragma once
// Fonts for the text tests, from the Debian font packages the set-up installs.

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/font.h"

namespace dl::test {

inline constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kDejaVuSansBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

inline std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing test font " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline Font load_font(const char* path) {
    auto r = Font::create(read_file(path));
    if (!r.ok()) throw std::runtime_error("cannot load test font");
    return std::move(r).value();
}

// Overwrites one big-endian u16 inside a table of a font file.
inline void patch_table_u16(std::vector<std::uint8_t>& data, const char* tag, std::size_t offset, std::uint16_t value) {
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16) |
               (std::uint32_t(data[at + 2]) << 8) | data[at + 3];
    };
    const std::size_t tables = (std::size_t(data[4]) << 8) | data[5];
    for (std::size_t i = 0; i < tables; ++i) {
        const std::size_t rec = 12 + 16 * i;
        if (std::memcmp(&data[rec], tag, 4) == 0) {
            const std::size_t at = be32(rec + 8) + offset;
            data[at] = static_cast<std::uint8_t>(value >> 8);
            data[at + 1] = static_cast<std::uint8_t>(value);
            return;
        }
    }
    throw std::runtime_error("no such table");
}

// One DejaVu Sans shared by a test binary (its id stays the same).
inline const Font& dejavu() {
    static const Font font = load_font(kDejaVuSans);
    return font;
}

}  // namespace dl::test
