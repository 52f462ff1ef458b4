// Fuzz target for fonts: creation (the validation gate and HarfBuzz's face), shaping,
// line metrics, glyph outlines and the layout over them.
//
// With libFuzzer (clang, -fsanitize=fuzzer) it is a libFuzzer target; otherwise the
// standalone driver of kit/fuzz/fuzz_driver.h runs it, from the system's seed fonts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/character.h"
#include "kit/fuzz/fuzz_driver.h"
#include "text/font.h"
#include "text/layout.h"

namespace {

class CountingSink : public dl::OutlineSink {
public:
    std::size_t ops = 0;
    bool move_to(dl::Point2f) override { return ++ops < 100000; }
    bool line_to(dl::Point2f) override { return ++ops < 100000; }
    bool quad_to(dl::Point2f, dl::Point2f) override { return ++ops < 100000; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)dl::font_bytes_acceptable(std::span<const uint8_t>(data, size));
    auto font = dl::Font::create(std::vector<uint8_t>(data, data + size));
    if (!font.ok()) return 0;
    (void)font->line_metrics();
    static constexpr std::string_view kTexts[] = {
            "AVATAR office \xC3\xA9\n",
            "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7",                                  // Arabic
            "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",  // Devanagari
            "e\xCC\x81\xE4\xB8\x80\xFF\xFE",                                             // a mark, CJK, bad UTF-8
    };
    std::vector<uint32_t> glyphs = {0, 1, font->glyph_count(), font->glyph_count() - 1, 0xFFFFFFFFu};
    for (auto text : kTexts)
        for (const auto& g : font->shape(text)) glyphs.push_back(g.glyph_id);
    for (uint32_t g : glyphs) {
        CountingSink sink;
        (void)font->draw_outline(g, 64.0f, sink);
    }
    // The layout over the font's metrics and advances, wrapped narrowly.
    std::vector<dl::Character> characters;
    for (auto text : kTexts)
        for (auto& c : dl::Character::split(text)) characters.push_back(std::move(c));
    std::vector<dl::LayoutCharacter> layout;
    for (std::size_t i = 0; i < characters.size(); ++i)
        layout.push_back({characters[i].as_str(), &*font, i % 3 == 0 ? 12.0f : 30.0f});
    (void)dl::layout_text(layout, dl::LayoutFrame{dl::Point2f(0, 0), 40.0f}, 1.0f);
    return 0;
}

namespace {

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

uint32_t interesting_u32(std::mt19937_64& rng, size_t size) {
    const uint32_t values[] = {0,
                               1,
                               2,
                               4,
                               0x7FFF,
                               0x8000,
                               0xFFFF,
                               0x10000,
                               0x7FFFFFFF,
                               0x80000000,
                               0xFFFFFFFF,
                               static_cast<uint32_t>(size),
                               static_cast<uint32_t>(size - 1),
                               static_cast<uint32_t>(size / 2)};
    return values[rng() % std::size(values)];
}

// Mutations that reach the tables: the directory's offsets and lengths, and bytes near
// the start of a table, where the headers and counts live.
void mutate(std::vector<uint8_t>& b, std::mt19937_64& rng) {
    if (b.size() < 16) return;
    const size_t tables = std::min<size_t>((size_t(b[4]) << 8) | b[5], (b.size() - 12) / 16);
    switch (rng() % 6) {
        case 0:
            if (tables) put_be32(b, 12 + 16 * (rng() % tables) + 8 + 4 * (rng() % 2), interesting_u32(rng, b.size()));
            break;
        case 1:
        case 2:
        case 3: {
            if (!tables) break;
            const uint32_t offset = be32(b, 12 + 16 * (rng() % tables) + 8);
            const size_t at = size_t(offset) + rng() % 96;
            if (at < b.size()) b[at] = (rng() % 2) ? static_cast<uint8_t>(rng()) : b[at] ^ uint8_t(1u << (rng() % 8));
            break;
        }
        case 4: {
            if (!tables) break;
            const uint32_t offset = be32(b, 12 + 16 * (rng() % tables) + 8);
            const size_t at = (size_t(offset) + (rng() % 48)) & ~size_t{1};
            if (at + 4 <= b.size()) put_be32(b, at, interesting_u32(rng, b.size()));
            break;
        }
        default: b.resize(rng() % (b.size() + 1)); break;
    }
}

}  // namespace

dl::fuzz::Target dl::fuzz::standalone_target() {
    // Random inputs now and then, half of them with a font file's tag in front.
    return {.name = "font_fuzz",
            .mutate = [](Bytes& input, std::mt19937_64& rng, std::size_t) { mutate(input, rng); },
            .random_len = 256,
            .magics = {std::string_view("\x00\x01\x00\x00", 4), "OTTO", "true"},
            .max_len = 1 << 24};
}
