/*
 * Checks layout_text by comparing its lines and placed glyphs with values recomputed from the
 * font's own metrics and advances. Text gathers characters, each with a font and size, and hands
 * them over with a frame; the result refers back by index, a line listing glyph indices and a
 * glyph naming its character. Positions are compared exactly, so the expected values are computed
 * in float too. The tests go from newlines and line heights through wrapping and the pen to font
 * runs, clusters and the whitespace and newline predicates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "text/layout.h"
#include "text_fixtures.h"

namespace dl {
namespace {

// Three parallel vectors with one entry per character, filled together by add so that one index
// fits all of them. A character may be several bytes, such as "\r\n".
struct Text {
    std::vector<std::string> texts;
    std::vector<const Font*> fonts;
    std::vector<float> sizes;

    Text& add(const std::string& s, float size, const Font* font = &test::dejavu()) {
        texts.push_back(s);
        fonts.push_back(font);
        sizes.push_back(size);
        return *this;
    }
    Text& each(const std::string& ascii, float size, const Font* font = &test::dejavu()) {
        // Splits by byte, so a multi-byte character would be torn apart.
        for (char c : ascii) add(std::string(1, c), size, font);
        return *this;
    }
    LayoutResult layout(LayoutFrame frame, float line_spacing = 1.0f) const {
        std::vector<LayoutCharacter> chars;
        for (std::size_t i = 0; i < texts.size(); ++i) chars.push_back({texts[i], fonts[i], sizes[i]});
        return layout_text(chars, frame, line_spacing);
    }
};

// The characters of each line, as text.
std::vector<std::string> line_texts(const Text& t, const LayoutResult& r) {
    std::vector<std::string> out;
    for (const auto& line : r.lines) {
        std::string s;
        // Goes from glyph index to glyph to character. Characters without a glyph in the line do
        // not show: "ab\n" reads "ab", and a ligature gives only its first character.
        for (auto gi : line.glyphs) s += t.texts[r.glyphs[gi].character];
        out.push_back(s);
    }
    return out;
}

// Shaped advances are for size 1 and are scaled here. Only the first glyph counts, so s should be
// a single character.
float advance(const std::string& s, float size) { return test::dejavu().shape(s)[0].x_advance * size; }

TEST(Layout, EmptyTextAndNewlinesOnlyPlaceNothing) {
    Text empty;
    auto r = empty.layout({});
    EXPECT_TRUE(r.lines.empty());
    EXPECT_TRUE(r.placed.empty());
    Text newlines;
    newlines.add("\n", 10).add("\r\n", 10).add("\r", 10);
    r = newlines.layout({});
    // "\r\n" was added as one character and ends one line, not two.
    EXPECT_EQ(r.lines.size(), 3u);
    EXPECT_TRUE(r.placed.empty());
}

TEST(Layout, ANewlineLineIncludesTheNewlinesOwnSize) {
    Text t;
    t.add("A", 10).add("\n", 40).add("B", 10);
    const Point2f origin{5.0f, 7.0f};
    auto r = t.layout({origin, std::nullopt}, 1.5f);
    ASSERT_EQ(r.lines.size(), 2u);
    const LineMetrics m = test::dejavu().line_metrics();
    EXPECT_EQ(r.lines[0].ascent, m.ascent * 40.0f);
    EXPECT_EQ(r.lines[0].descent, m.descent * 40.0f);
    // The newline's size 40 governs the height of the first line, and the spacing factor scales
    // the leading as well.
    const float second_top = 7.0f + 1.5f * (m.ascent * 40.0f + m.descent * 40.0f + m.leading * 40.0f);
    EXPECT_EQ(r.lines[1].top, second_top);
    ASSERT_EQ(r.placed.size(), 2u);
    const auto& b = r.placed[1];
    EXPECT_EQ(b.tx, 5.0f);
    const float baseline = second_top + m.ascent * 10.0f;
    // ty is the baseline moved up by the glyph's own ascent, so without a y offset B starts at the
    // top of its line, up to rounding.
    EXPECT_EQ(b.ty, baseline - 10.0f * m.ascent + 10.0f * r.glyphs[b.glyph].glyph.y_offset);
}

TEST(Layout, TwoNewlinesLeaveALineThatAdvancesByTheSecondNewline) {
    Text t;
    t.add("A", 10).add("\n", 10).add("\n", 30).add("B", 10);
    auto r = t.layout({});
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_TRUE(r.lines[1].glyphs.empty());
    const LineMetrics m = test::dejavu().line_metrics();
    const float h10 = m.ascent * 10.0f + m.descent * 10.0f + m.leading * 10.0f;
    const float h30 = m.ascent * 30.0f + m.descent * 30.0f + m.leading * 30.0f;
    // The first newline closes the line of A at size 10. The second stands alone on the next line,
    // so its size 30 alone sets that height.
    EXPECT_EQ(r.lines[2].top, (0.0f + h10) + h30);
}

TEST(Layout, WrappingRules) {
    // Widths are built from measured advances, and the extra 0.01 in some cases absorbs rounding.
    // For "ab cd" the width holds a, b and the space; c overflows, so the break falls after the
    // space and "cd" moves down.
    const float a = advance("a", 10), b = advance("b", 10), sp = advance(" ", 10);
    // A line takes at least one letter however narrow the width, so 0 and -1 still make progress.
    // NaN gives no break because comparisons with it are false.
    struct Case {
        const char* name;
        std::string text;
        float width;
        std::vector<std::string> lines;
    } cases[] = {
            {"width 0: each letter starts a line, spaces stay behind", "ab c  d", 0.0f, {"a", "b ", "c  ", "d"}},
            {"break after the space, the space kept", "ab cd", a + b + sp + 0.01f, {"ab ", "cd"}},
            {"a word wider than the width is cut where it overflows", "aaaaa", a * 2 + 0.01f, {"aa", "aa", "a"}},
            {"a long word after a break is cut too", "a bbbbb", b * 3 + 0.01f, {"a ", "bbb", "bb"}},
            {"the word carried over overflows again: it keeps its own line", ". mmm", 27.0f, {". ", "mm", "m"}},
            {"spaces never wrap", "a      ", a, {"a      "}},
            {"NaN width never overflows", "abcabc", std::numeric_limits<float>::quiet_NaN(), {"abcabc"}},
            {"negative width wraps like zero", "ab", -1.0f, {"a", "b"}},
            {"a trailing newline adds no line", "ab\n", 1000.0f, {"ab"}},
    };
    for (const auto& c : cases) {
        Text t;
        // Size 10 must match the size used for the advances above, or the widths would no longer
        // fit the cases.
        t.each(c.text, 10);
        auto r = t.layout({Point2f{}, c.width});
        EXPECT_EQ(line_texts(t, r), c.lines) << c.name;
    }
}

TEST(Layout, FreeNeverWraps) {
    Text t;
    t.each("a b c d e f g", 10);
    // A default frame has no wrap width, which is not the same as width 0, where each letter would
    // start a line.
    EXPECT_EQ(t.layout({}).lines.size(), 1u);
}

TEST(Layout, PlacementFollowsThePenInF32) {
    Text t;
    t.each("AV", 20).add("a", 33.5f);
    const Point2f origin{1.25f, -3.0f};
    auto r = t.layout({origin, std::nullopt});
    ASSERT_EQ(r.placed.size(), 3u);
    const LineMetrics m = test::dejavu().line_metrics();
    // The largest size on the line, 33.5, sets the baseline shared by all three glyphs.
    const float ascent = std::max(m.ascent * 20.0f, m.ascent * 33.5f);
    const float baseline = -3.0f + ascent;
    float pen = 1.25f;
    for (const auto& p : r.placed) {
        const auto& g = r.glyphs[p.glyph];
        const float s = t.sizes[g.character];
        EXPECT_EQ(p.tx, pen + s * g.glyph.x_offset);
        EXPECT_EQ(p.ty, baseline - s * m.ascent + s * g.glyph.y_offset);
        // Offsets shift a glyph without moving the pen; only the advance does. Adding in placement
        // order keeps the rounding equal to that of the layout.
        pen += s * g.glyph.x_advance;
    }
    // Sizes do not cut runs: A and V kern although their sizes differ.
    Text kerned;
    kerned.add("A", 20).add("V", 40);
    auto k = kerned.layout({});
    // Kerning shows as a smaller advance on A, the first of the pair. Advances are for size 1, so
    // the sizes 20 and 40 do not disturb the comparison.
    EXPECT_LT(k.glyphs[0].glyph.x_advance, test::dejavu().shape("A")[0].x_advance);
}

TEST(Layout, AChangeOfFontCutsTheRunAndLigaturesJoinCharacters) {
    const Font other = test::load_font(test::kDejaVuSans);  // same bytes, another font
    Text one;
    one.each("fi", 10);
    auto r = one.layout({});
    // Whether f and i join is left to the font, so the ligature check below runs only if they did.
    const bool ligature = r.glyphs.size() == 1;
    Text two;
    two.add("f", 10).add("i", 10, &other);
    auto r2 = two.layout({});
    EXPECT_EQ(r2.glyphs.size(), 2u);
    // The index counts through the whole text and does not restart with the second run.
    EXPECT_EQ(r2.glyphs[1].character, 1u);
    if (ligature) {
        EXPECT_EQ(r.glyphs[0].character, 0u);  // i merged into the glyph of f: no group of its own
    }
}

TEST(Layout, ClustersFindTheirCharacterByOffset) {
    Text t;
    t.add("\xC3\xA9", 10).add("x", 10).add("e\xCC\x81", 10);  // precomposed, ascii, decomposed pair as one char
    auto r = t.layout({});
    for (const auto& g : r.glyphs) {
        // The characters start at bytes 0, 2 and 3. A cluster of 3 or more belongs to the third,
        // whether its accent is composed or a glyph of its own.
        const std::uint32_t expected = g.glyph.cluster < 2 ? 0 : g.glyph.cluster < 3 ? 1 : 2;
        EXPECT_EQ(g.character, expected);
    }
    EXPECT_GE(r.glyphs.size(), 3u);
}

TEST(Layout, WhitespaceSetIsUnicodeWhiteSpace) {
    for (const char* s : {" ", "\t", "\xC2\xA0", "\xE2\x80\xAF", "\xE3\x80\x80", "\xC2\x85", "  "})
        EXPECT_TRUE(is_all_whitespace(s)) << s;
    // One character outside the set is enough to fail, even after a leading space.
    for (const char* s : {"a", "\xE2\x80\x8B" /* zero width space is not */, " a"}) EXPECT_FALSE(is_all_whitespace(s));
    EXPECT_TRUE(is_newline("\r\n"));
    EXPECT_FALSE(is_newline("\n\n"));
}

}  // namespace
}  // namespace dl
