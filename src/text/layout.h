#pragma once
// Line breaking and glyph placement of styled text: runs of one font are shaped, each
// glyph is given to the character it came from, glyphs are broken into lines at
// newline characters and, when wrapping, after whitespace, each line is measured with
// its fonts' line metrics, and every glyph gets a translation that puts its outline
// (origin on the font's ascent line) on the line's baseline. All in f32.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "linalg/tuple.h"
#include "text/font.h"

namespace dl {

// What the layout reads of one styled character.
struct LayoutCharacter {
    std::string_view text;  // one extended grapheme cluster, UTF-8
    const Font* font = nullptr;
    float size = 0;  // drawing units per em
};

// Where the text goes: the origin is the top left of the first line; lines wrap at
// `wrap_width` when it is set and end only at newlines otherwise.
struct LayoutFrame {
    Point2f origin{};
    std::optional<float> wrap_width;
};

// One glyph with the character it belongs to (an index into the characters).
struct GlyphToDraw {
    std::uint32_t character = 0;
    ShapedGlyph glyph;
};

// One finished line: its glyphs (indices into LayoutResult::glyphs) and its metrics in
// drawing units; `top` is where the line starts.
struct LayoutLine {
    std::vector<std::uint32_t> glyphs;
    float ascent = 0;
    float descent = 0;
    float leading = 0;
    float top = 0;
};

// One placed glyph: the translation of its outline.
struct PlacedGlyph {
    std::uint32_t glyph = 0;  // index into LayoutResult::glyphs
    float tx = 0;
    float ty = 0;
};

struct LayoutResult {
    std::vector<GlyphToDraw> glyphs;  // every shaped glyph, newlines included, in text order
    std::vector<LayoutLine> lines;
    std::vector<PlacedGlyph> placed;  // in line order, then glyph order
};

// Whether every code point of the text is in the Unicode White_Space set.
bool is_all_whitespace(std::string_view text);
// Exactly U+000A, U+000D or U+000D U+000A.
bool is_newline(std::string_view text);

// Lays the characters out. Runs are cut where the font's id changes; `line_spacing`
// multiplies each line's ascent + descent + leading to give the next line's top.
LayoutResult layout_text(std::span<const LayoutCharacter> characters, const LayoutFrame& frame, float line_spacing);

}  // namespace dl
