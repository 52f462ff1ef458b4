/*
 * Checks Font with DejaVu Sans as the sample: which bytes Font::create refuses, how ids and bytes
 * are shared, and what shaping, outlines and line metrics return. The tests follow one path: bytes
 * are parsed into a Font, text is shaped into glyph ids, and those ids are drawn into an
 * OutlineSink. The ids drawn come from shape or glyph_count, not from constants. The sinks defined
 * here record or count the calls, and can stop an outline by returning false. The last test runs
 * shaping and drawing from eight threads on one Font.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "text/font.h"
#include "text_fixtures.h"

namespace dl {
namespace {

TEST(FontCreate, RefusesWhatIsNoSingleFont) {
    const std::vector<std::uint8_t> font = test::read_file(test::kDejaVuSans);
    auto with_magic = [&](const char* magic) {
        std::vector<std::uint8_t> b = font;
        std::memcpy(b.data(), magic, 4);
        return b;
    };
    // Keeps the 12-byte header and three 16-byte entries, 60 bytes in all, while the header still
    // announces the font's full table count.
    std::vector<std::uint8_t> truncated(font.begin(), font.begin() + 12 + 16 * 3);  // directory cut short
    // A valid magic and an empty table directory.
    const std::vector<std::uint8_t> no_tables = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The table `tag` renamed in the directory, so the font lacks it; or moved past the end.
    auto directory_entry = [&](std::vector<std::uint8_t>& b, const char* tag) -> std::uint8_t* {
        // The table count is a big-endian 16-bit number at byte 4: bytes 0x01 0x02 would give 258.
        // Entries follow from byte 12, each starting with its four-byte tag.
        const std::size_t n = (std::size_t(b[4]) << 8) | b[5];
        for (std::size_t i = 0; i < n; ++i) {
            if (std::memcmp(b.data() + 12 + 16 * i, tag, 4) == 0) return b.data() + 12 + 16 * i;
        }
        ADD_FAILURE() << "no table " << tag;
        return nullptr;
    };
    auto without = [&](const char* tag) {
        std::vector<std::uint8_t> b = font;
        // Only the tag changes, cmap becoming xmap; sizes and offsets stay, so the missing table
        // is the sole reason to refuse.
        if (std::uint8_t* entry = directory_entry(b, tag)) entry[0] = 'x';
        return b;
    };
    auto beyond_the_end = [&](const char* tag) {
        std::vector<std::uint8_t> b = font;
        // Bytes 8 to 11 of an entry hold the table's offset, which becomes 4294967295.
        if (std::uint8_t* entry = directory_entry(b, tag)) std::memset(entry + 8, 0xFF, 4);
        return b;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
            {"empty", {}},
            {"eleven bytes", std::vector<std::uint8_t>(font.begin(), font.begin() + 11)},
            {"bad magic", with_magic("abcd")},
            {"collection", with_magic("ttcf")},
            {"woff", with_magic("wOFF")},
            {"woff2", with_magic("wOF2")},
            {"truncated table directory", truncated},
            {"no tables", no_tables},
            {"no cmap", without("cmap")},
            {"no head", without("head")},
            {"no hhea", without("hhea")},
            {"no hmtx", without("hmtx")},
            {"no maxp", without("maxp")},
            {"no glyf", without("glyf")},
            {"no loca", without("loca")},
            {"cmap past the end", beyond_the_end("cmap")},
    };
    for (auto& c : cases) {
        auto r = Font::create(c.bytes);
        // ASSERT rather than EXPECT, because error() is read next and needs a failed result. The
        // first case accepted therefore ends the test.
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().to_string(), "Font parsing failed") << c.name;
    }
}

TEST(FontCreate, AcceptsTheThreeMagicsAndDrawsAnIdOnlyOnSuccess) {
    const std::vector<std::uint8_t> font = test::read_file(test::kDejaVuSans);
    // Draws an id as the baseline. If it is 7, the next successful create must get 8; any other
    // draw in between would break the equality below.
    const auto before = UniqueId::next();
    ASSERT_FALSE(Font::create({1, 2, 3}).ok());
    auto a = Font::create(font);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->id()._internal, before._internal + 1);  // the refusal drew none
    std::vector<std::uint8_t> as_true = font;
    std::memcpy(as_true.data(), "true", 4);
    EXPECT_TRUE(Font::create(as_true).ok());
    EXPECT_TRUE(font_bytes_acceptable(font));
}

TEST(Font, CopiesKeepTheIdAndShareTheBytesTwoLoadsDoNot) {
    const std::vector<std::uint8_t> bytes = test::read_file(test::kDejaVuSans);
    Font a = *Font::create(bytes);
    Font copy = a;
    Font b = *Font::create(bytes);
    EXPECT_EQ(copy.id(), a.id());
    // Compares addresses, not contents: a copy that duplicated the buffer would fail although its
    // bytes were equal.
    EXPECT_EQ(copy.bytes().data(), a.bytes().data());
    EXPECT_NE(b.id(), a.id());
    EXPECT_TRUE(a.location().empty());
    EXPECT_TRUE(a.variation_settings().empty());
}

TEST(FontShape, ClustersAreByteOffsetsAndEmptyTextGivesNoGlyph) {
    Font f = test::dejavu();
    EXPECT_TRUE(f.shape("").empty());
    // The x may directly follow \xA9 because it is no hex digit; a letter from a to f there would
    // be read as part of the escape.
    auto glyphs = f.shape("\xC3\xA9x");  // e acute (2 bytes), x
    ASSERT_EQ(glyphs.size(), 2u);
    EXPECT_EQ(glyphs[0].cluster, 0u);
    EXPECT_EQ(glyphs[1].cluster, 2u);
    EXPECT_GT(glyphs[0].x_advance, 0.0f);
    EXPECT_EQ(glyphs[0].y_advance, 0.0f);
}

TEST(FontShape, LongRunsOfMarksAreShapedInPiecesAndShortOnesWhole) {
    Font f = test::dejavu();
    std::string acutes;
    // Mark k, counted from 0, begins at byte 1 + 2k, after the one-byte a. With 200 marks the cuts
    // fall at k = 64, 128 and 192, so at bytes 129, 257 and 385.
    for (int i = 0; i < 200; ++i) acutes += "\u0301";  // two bytes each
    // The 65th mark of a run starts a piece, then every 64th; a non-mark ends the run.
    EXPECT_EQ(mark_run_cuts("a" + acutes), (std::vector<std::size_t>{1 + 2 * 64, 1 + 2 * 128, 1 + 2 * 192}));
    // Sixty-four marks is the longest run left whole. The b restarts the count; without that, the
    // first mark after it would be the 65th and cause a cut.
    EXPECT_TRUE(mark_run_cuts("a" + acutes.substr(0, 2 * 64) + "b" + acutes.substr(0, 2 * 64)).empty());
    const std::vector<ShapedGlyph> whole = f.shape("a" + acutes.substr(0, 2 * 64));
    const std::vector<ShapedGlyph> long_run = f.shape("a" + acutes);
    // Glyph 0 covers a and mark 0, so from there on glyph i is mark i, and glyph 64 opens the
    // second piece. ASSERT guards the indexing below.
    ASSERT_EQ(long_run.size(), 200u);  // "a" and the first acute compose
    // The first piece is shaped as the short text alone is.
    EXPECT_EQ(std::vector<ShapedGlyph>(long_run.begin(), long_run.begin() + std::ptrdiff_t(whole.size())), whole);
    // A later piece's marks keep their own offsets in the whole text; no dotted circle.
    EXPECT_EQ(long_run[64].cluster, 1u + 2 * 64);
    // A shaper may put a dotted circle under a mark without a base, which is what the first mark
    // of a later piece looks like.
    const std::uint32_t dotted_circle = f.shape("\u25CC").at(0).glyph_id;
    for (const ShapedGlyph& g : long_run) EXPECT_NE(g.glyph_id, dotted_circle);
    EXPECT_EQ(long_run[64].glyph_id, long_run[63].glyph_id);
}

TEST(FontShape, MissingCharactersShapeToGlyphZero) {
    Font f = test::dejavu();
    auto glyphs = f.shape("\xE4\xB8\x80");  // a CJK ideograph DejaVu Sans lacks
    ASSERT_EQ(glyphs.size(), 1u);
    EXPECT_EQ(glyphs[0].glyph_id, 0u);
}

// Stores each call as a letter with its coordinates, in call order. The end point comes last for
// every kind of call, after the control point in a Q.
struct Recorded : OutlineSink {
    std::vector<std::pair<char, std::vector<float>>> ops;
    int refuse_after = -1;
    bool push(char k, std::vector<float> v) {
        // A negative limit accepts everything. With 3, three calls are kept and the fourth returns
        // false without being recorded.
        if (refuse_after >= 0 && int(ops.size()) >= refuse_after) return false;
        ops.emplace_back(k, std::move(v));
        return true;
    }
    bool move_to(Point2f p) override { return push('M', {p[0], p[1]}); }
    bool line_to(Point2f p) override { return push('L', {p[0], p[1]}); }
    bool quad_to(Point2f c, Point2f p) override { return push('Q', {c[0], c[1], p[0], p[1]}); }
};

TEST(FontOutline, GlyphIdsAtOrAboveTheCountAreNotFound) {
    Font f = test::dejavu();
    Recorded sink;
    // Ids start at 0, so the count itself is the lowest id refused and the count less one, tried
    // below, is the last accepted.
    auto r = f.draw_outline(f.glyph_count(), 12.0f, sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Font glyph not found: " + std::to_string(f.glyph_count()));
    EXPECT_TRUE(f.draw_outline(f.glyph_count() - 1, 12.0f, sink).ok());
}

TEST(FontOutline, ASpaceDrawsNothingAndContoursCloseExplicitly) {
    Font f = test::dejavu();
    Recorded space;
    // A space has a glyph of its own, only without contours, so success with no calls is expected,
    // not an error.
    ASSERT_TRUE(f.draw_outline(f.shape(" ")[0].glyph_id, 64.0f, space).ok());
    EXPECT_TRUE(space.ops.empty());

    Recorded o;
    ASSERT_TRUE(f.draw_outline(f.shape("o")[0].glyph_id, 64.0f, o).ok());
    // Every contour ends where it began.
    std::vector<float> start;
    int contours = 0;
    for (std::size_t i = 0; i < o.ops.size(); ++i) {
        auto& [k, v] = o.ops[i];
        if (k == 'M') {
            start = v;
            ++contours;
        }
        // The bounds test comes first, so the entry after the last one is not read.
        const bool last = i + 1 == o.ops.size() || o.ops[i + 1].first == 'M';
        if (last) {
            const auto& end = v;
            EXPECT_EQ(end[end.size() - 2], start[0]);
            EXPECT_EQ(end[end.size() - 1], start[1]);
        }
    }
    // The outer edge and the hole. This also keeps the loop from passing on an empty outline.
    EXPECT_EQ(contours, 2);
}

TEST(FontOutline, ARefusingSinkFailsTheOutline) {
    Font f = test::dejavu();
    Recorded sink;
    // The outline of a takes more than three calls, so the sink refuses in the middle of it.
    sink.refuse_after = 3;
    auto r = f.draw_outline(f.shape("a")[0].glyph_id, 64.0f, sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Font parsing failed");
}

TEST(FontMetrics, DejaVuSansHhea) {
    // DejaVu Sans: 2048 units per em, hhea ascender 1901, descender -483, line gap 0.
    const LineMetrics m = test::dejavu().line_metrics();
    // A power of two, so the scaling is exact and EXPECT_EQ can be used: 1901 / 2048 =
    // 0.92822265625. The descent is negative in hhea but comes back positive.
    const float s = 1.0f / 2048.0f;
    EXPECT_EQ(m.ascent, 1901.0f * s);
    EXPECT_EQ(m.descent, -(-483.0f * s));
    EXPECT_EQ(m.leading, 0.0f);
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

TEST(Font, ShapesAndDrawsFromManyThreadsAlike) {
    const Font font = test::load_font(test::kDejaVuSans);  // fresh: its tables fill under contention
    const std::string text = "AVATAR office \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 wave";
    // Sized before the threads start and written one slot per thread, so no lock is needed and no
    // element moves.
    std::vector<std::vector<ShapedGlyph>> results(8);
    std::vector<std::size_t> ops(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is shared by
        // reference and must outlive the threads.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) results[t] = font.shape(text);
            struct Count : OutlineSink {
                std::size_t n = 0;
                // The incremented count converts to true, so the outline goes on.
                bool move_to(Point2f) override { return ++n; }
                bool line_to(Point2f) override { return ++n; }
                bool quad_to(Point2f, Point2f) override { return ++n; }
            } count;
            for (const auto& g : results[t]) (void)font.draw_outline(g.glyph_id, 30.0f, count);
            ops[t] = count.n;
        });
    }
    // Joining first makes the threads' writes visible to the comparisons below.
    for (auto& th : threads) th.join();
    for (int t = 1; t < 8; ++t) {
        EXPECT_EQ(results[t], results[0]);
        EXPECT_EQ(ops[t], ops[0]);
    }
    // Eight empty results would also be equal, so one must hold glyphs.
    EXPECT_FALSE(results[0].empty());
}

}  // namespace
}  // namespace dl
