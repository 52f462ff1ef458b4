#pragma once
// Fonts for the text tests, from the Debian font packages the set-up installs.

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

// One DejaVu Sans shared by a test binary (its id stays the same).
inline const Font& dejavu() {
    static const Font font = load_font(kDejaVuSans);
    return font;
}

}  // namespace dl::test
