/*
 * Checks how styled text turns into a painter and how glyph outlines turn into paths. The painter
 * tests build a StyledString with the helpers below, pass it to to_painter with a cache local to
 * the test, and read back illustrations, which group the placed characters by glyph, size and
 * style content. Expected positions come from running layout_text on the same characters, and
 * expected outlines from looking the cache up by key. The path tests ask the font directly, and
 * the last one follows outlines through flattening and tessellation by comparing areas.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "draw/flatten.h"
#include "draw/painter.h"
#include "draw/shapes.h"
#include "kit/cache.h"
#include "text/glyph_key.h"
#include "text/layout.h"
#include "text/styled_text.h"
#include "text_fixtures.h"

namespace dl {
namespace {

// Each call makes a style with an id of its own, even for an equal body, so a test that needs one
// identical style must reuse the returned pointer.
std::shared_ptr<const RenderStyle> fill_style(const std::string& body = "return vec4<f32>(1.0);") {
    Fill fill;
    fill.function_body = body;
    return std::make_shared<const RenderStyle>(RenderStyle::create(std::nullopt, fill));
}

std::shared_ptr<const Font> shared_dejavu() {
    // This is a copy of test::dejavu(), and the tests look outlines up under test::dejavu().id(),
    // so they rely on the copy keeping that id.
    static const auto font = std::make_shared<const Font>(test::dejavu());
    return font;
}

// Sizes and styles repeat by index: with sizes {14, 21}, characters 0, 2, 4 get 14 and 1, 3, 5 get
// 21. Both lists need at least one entry when there are texts, and each text must be one valid
// character, because the result of create is dereferenced unchecked.
StyledString styled(const std::vector<std::string>& texts, std::vector<float> sizes,
                    std::vector<std::shared_ptr<const RenderStyle>> styles, StyledStringLayout layout = {},
                    std::shared_ptr<const Font> font = shared_dejavu()) {
    std::vector<StyledCharacter> chars;
    for (std::size_t i = 0; i < texts.size(); ++i)
        chars.emplace_back(*Character::create(texts[i]), font, sizes[i % sizes.size()], styles[i % styles.size()]);
    return StyledString(std::move(chars), std::move(layout));
}

// Cuts at every byte, so the input must be ASCII: a multi-byte UTF-8 character would fall apart
// into invalid pieces.
std::vector<std::string> split(const std::string& ascii) {
    std::vector<std::string> out;
    for (char c : ascii) out.emplace_back(1, c);
    return out;
}

TEST(ToPainter, EmptyTextAndNewlinesOnlyGiveTheEmptyPainter) {
    Cache cache;
    // "\r\n" is passed as a single character here, which split() could not produce.
    for (auto texts : {std::vector<std::string>{}, std::vector<std::string>{"\n", "\r\n", "\n"}}) {
        auto painter = styled(texts, {10}, {fill_style()}).to_painter(cache);
        ASSERT_TRUE(painter.ok());
        EXPECT_EQ((*painter)->illustrations().size(), 0u);
    }
}

TEST(ToPainter, EqualStylesShareAnIllustrationSizesDoNotAndOrderIsFirstAppearance) {
    Cache cache;
    // Two styles of equal content (different ids) and one of other content.
    auto a = fill_style(), b = fill_style(), other = fill_style("return vec4<f32>(0.5);");
    ASSERT_NE(a->id, b->id);
    StyledString s = styled({"x", "o", "x", "x", "x"}, {10, 10, 10, 20, 10}, {a, a, b, a, other});
    auto painter = s.to_painter(cache);
    ASSERT_TRUE(painter.ok());
    const auto& items = (*painter)->illustrations();
    // x@10 (a and b together), o@10, x@20, x@10 with the other style.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items.get(0)->instances.size(), 2u);
    EXPECT_EQ(items.get(1)->instances.size(), 1u);
    EXPECT_EQ(items.get(2)->instances.size(), 1u);
    EXPECT_EQ(items.get(3)->instances.size(), 1u);
    EXPECT_EQ(items.get(0)->render_style.id, a->id);  // the first occurrence's style draws them all
    const Font& f = test::dejavu();
    const std::uint32_t x = f.shape("x")[0].glyph_id;
    // The glyph outlines come from the cache under their keys.
    auto x10 = cache.get<const Path>(glyph_outline_key(x, f.id(), 10.0f));
    auto x20 = cache.get<const Path>(glyph_outline_key(x, f.id(), 20.0f));
    // ok() only says that the lookup worked; the pointer inside must also be non-null for a hit,
    // so both are checked before the ids are read.
    ASSERT_TRUE(x10.ok() && *x10 && x20.ok() && *x20);
    EXPECT_EQ(items.get(0)->illustration.path()->id(), (*x10)->id());
    EXPECT_EQ(items.get(2)->illustration.path()->id(), (*x20)->id());
    // Style is no part of the outline key, so illustrations 0 and 3 stay separate yet draw the
    // same cached path.
    EXPECT_EQ(items.get(3)->illustration.path()->id(), (*x10)->id());
}

TEST(ToPainter, InstancesAreTheLayoutsTranslations) {
    Cache cache;
    StyledStringLayout layout{StyledStringLayout::MaxWidth{Point2f(3.0f, 4.0f), 40.0f}};
    StyledString s = styled(split("ab cd ab"), {12.5f}, {fill_style()}, layout);
    auto painter = s.to_painter(cache);
    ASSERT_TRUE(painter.ok());
    std::vector<LayoutCharacter> chars;
    // Each entry points at a font reached through s, so s has to outlive the list.
    for (const auto& c : s.characters()) chars.push_back({c.character().as_str(), &c.font(), c.size()});
    const LayoutResult r = layout_text(chars, LayoutFrame{Point2f(3.0f, 4.0f), 40.0f}, 1.0f);
    std::vector<std::pair<float, float>> expected, got;
    for (const auto& p : r.placed) expected.emplace_back(p.tx, p.ty);
    for (std::size_t i = 0; i < (*painter)->illustrations().size(); ++i)
        for (const auto& t : (*painter)->illustrations().get(i)->instances) {
            // The inverse of a pure translation is its negation, so exact equality holds without a
            // tolerance.
            EXPECT_EQ(t.inverse(0, 2), -t.forward(0, 2));
            EXPECT_EQ(t.inverse(1, 2), -t.forward(1, 2));
            got.emplace_back(t.forward(0, 2), t.forward(1, 2));
        }
    // Instances are grouped by illustration, not by reading order: both a's of "ab cd ab" come
    // before the first b. Sorting both lists compares positions regardless of grouping.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    // Guards the test itself: if the text fitted on one line, wrapping would go unchecked.
    EXPECT_GT(r.lines.size(), 1u);
}

TEST(ToPainter, FixedStartsAtTheMinimumCornerWrapsAtTheWidthAndRunsBelowTheBounds) {
    Cache cache;
    const Bounds2f bounds(Point2f(10.0f, 20.0f), Point2f(60.0f, 25.0f));
    StyledString s = styled(split("aaaa bbbb cccc"), {10}, {fill_style()}, {StyledStringLayout::Fixed{bounds}});
    std::vector<LayoutCharacter> chars;
    for (const auto& c : s.characters()) chars.push_back({c.character().as_str(), &c.font(), c.size()});
    // The frame keeps only the corner and the width, 60 - 10 = 50; the height of the bounds has no
    // place in it.
    const LayoutResult r = layout_text(chars, LayoutFrame{Point2f(10.0f, 20.0f), 50.0f}, 1.0f);
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0].top, 20.0f);
    EXPECT_GT(r.lines[2].top, 25.0f);  // not clipped to the bounds
    auto painter = s.to_painter(cache);
    ASSERT_TRUE(painter.ok());
    // The start values lie far outside the layout, so a painter without instances fails both
    // checks below.
    float min_tx = 1e9f, max_ty = -1e9f;
    for (std::size_t i = 0; i < (*painter)->illustrations().size(); ++i)
        for (const auto& t : (*painter)->illustrations().get(i)->instances) {
            min_tx = std::min(min_tx, t.forward(0, 2));
            max_ty = std::max(max_ty, t.forward(1, 2));
        }
    EXPECT_EQ(min_tx, 10.0f);  // DejaVu's a has no x offset
    EXPECT_GT(max_ty, 25.0f);
}

TEST(ToPainter, CachedOutlinesKeepTheirIdsForAHundredTicks) {
    Cache cache;
    StyledString s = styled(split("hello"), {30}, {fill_style()});
    // Lists path ids in illustration order. "hello" gives four, since the two l's share one
    // illustration.
    auto ids = [&] {
        std::vector<UniqueId> out;
        auto p = s.to_painter(cache);
        EXPECT_TRUE(p.ok());
        for (std::size_t i = 0; i < (*p)->illustrations().size(); ++i)
            out.push_back((*p)->illustrations().get(i)->illustration.path()->id());
        return out;
    };
    const auto first = ids();
    const std::size_t entries = cache.size();
    EXPECT_EQ(ids(), first);  // built none
    EXPECT_EQ(cache.size(), entries);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(cache.execution_tick().ok());
    // This use also renews the entries, so the ticks that follow count from here and not from when
    // the outlines were built.
    const auto second = ids();  // still cached: used 100 ticks ago
    EXPECT_EQ(second, first);
    for (int i = 0; i < 101; ++i) ASSERT_TRUE(cache.execution_tick().ok());
    const auto third = ids();  // evicted, built anew
    ASSERT_EQ(third.size(), first.size());
    // Compared one by one, because unequal vectors would only prove that at least one outline was
    // rebuilt.
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_NE(third[i], first[i]);
}

TEST(ToPainter, LayoutsOnManyThreadsShareOneCache) {
    Cache cache;
    const StyledString s = styled(split("concurrent layouts of one text"), {14, 21}, {fill_style()});
    std::vector<std::size_t> counts(6);
    std::vector<std::thread> threads;
    // Each thread writes only its own element of counts, picked by the t captured by value, and
    // the elements are read after the joins, so no lock is needed. A failed ASSERT leaves just
    // that thread's lambda.
    for (std::size_t t = 0; t < counts.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                auto p = s.to_painter(cache);
                ASSERT_TRUE(p.ok());
                counts[t] = (*p)->illustrations().size();
            }
        });
    for (auto& th : threads) th.join();
    for (std::size_t c : counts) EXPECT_EQ(c, counts[0]);
    EXPECT_GT(counts[0], 10u);
}

TEST(ToPainter, Failures) {
    Cache cache;
    // A style with neither fill nor brush.
    auto bare = std::make_shared<const RenderStyle>(RenderStyle::create(std::nullopt, std::nullopt));
    auto r = styled({"a"}, {10}, {bare}).to_painter(cache);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "User input error: RenderStyle must have a fill, a brush, or both");

    // A font whose cmap maps A past its glyph count.
    std::vector<std::uint8_t> bytes = test::read_file(test::kDejaVuSans);
    const std::uint32_t a = test::dejavu().shape("A")[0].glyph_id;
    // Sets the glyph count to A's own id. Valid ids then end at a - 1, which makes A the first
    // glyph out of range while the cmap still leads to it.
    test::patch_table_u16(bytes, "maxp", 4, static_cast<std::uint16_t>(a));
    auto short_font = std::make_shared<const Font>(*Font::create(bytes));
    r = styled({" ", "A"}, {10}, {fill_style()}, {}, short_font).to_painter(cache);
    ASSERT_FALSE(r.ok());
    // The message names A's id, so the space before it passed without an error.
    EXPECT_EQ(r.error().to_string(), "Font glyph not found: " + std::to_string(a));

    Cache poisoned;
    poisoned.poison_for_testing();
    // Text and style are valid here, which leaves the cache's lock as the cause of the failure.
    r = styled({"a"}, {10}, {fill_style()}).to_painter(poisoned);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Lock failed");
}

TEST(GlyphPath, MapsOutlinesIntoPathsAndSpacesHaveNoPolylines) {
    const Font& f = test::dejavu();
    auto space = f.path(f.shape(" ")[0].glyph_id, 20.0f);
    // A glyph without an outline is a success with an empty path, unlike an id that doesn't exist,
    // which is an error.
    ASSERT_TRUE(space.ok());
    EXPECT_EQ((*space)->polylines().size(), 0u);
    auto o = f.path(f.shape("o")[0].glyph_id, 20.0f);
    ASSERT_TRUE(o.ok());
    EXPECT_EQ((*o)->polylines().size(), 2u);  // outer and inner contour, not cut at repeated points
    const Bounds2f b = *(*o)->bounds();
    // The ascent is stored per unit of size, hence the factor 20. The half unit either way below
    // leaves room for round letters that dip slightly past the baseline.
    const float baseline = f.line_metrics().ascent * 20.0f;
    EXPECT_GT(b.max[1], baseline - 0.5f);  // o reaches the baseline (y down from the ascent line)
    EXPECT_LT(b.max[1], baseline + 0.5f);
    // At size 0 every point collapses onto one: each contour stays one polyline of its
    // start point instead of a new polyline per repeated point.
    auto collapsed = f.path(f.shape("o")[0].glyph_id, 0.0f);
    ASSERT_TRUE(collapsed.ok());
    ASSERT_EQ((*collapsed)->polylines().size(), 2u);
    EXPECT_EQ((*collapsed)->polylines().get(0)->points.size(), 1u);
    // Ids run from 0 to glyph_count() - 1, so the count itself is the smallest missing id.
    auto missing = f.path(f.glyph_count(), 20.0f);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "Font glyph not found: " + std::to_string(f.glyph_count()));
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

// Adds half the cross product of two edges per triangle: (0,0), (4,0), (0,3) gives |4 * 3 - 0 * 0|
// / 2 = 6. Taking the magnitude each time makes winding irrelevant, and overlapping triangles
// count twice instead of cancelling.
double triangles_area(const std::vector<Triangle>& triangles) {
    double area = 0;
    for (const auto& t : triangles)
        area += std::abs((double(t[1][0]) - t[0][0]) * (double(t[2][1]) - t[0][1]) -
                         (double(t[2][0]) - t[0][0]) * (double(t[1][1]) - t[0][1])) /
                2.0;
    return area;
}

double segments_area(const FlattenedPath& lists) {
    double area = 0;  // signed shoelace over each closed loop, by magnitude per loop with holes subtracted by sign
    for (const auto& list : lists) {
        double a = 0;
        // Needs closed loops whose holes run opposite to their outer contour: a square of side 4
        // sums to 32 and adds 16, a reversed hole of side 2 adds -4, and the total is 12.
        for (const auto& s : list)
            a += double(s.start.position[0]) * s.end.position[1] - double(s.end.position[0]) * s.start.position[1];
        area += a / 2.0;
    }
    // The overall sign depends only on which way the outer contours run, so it is dropped at the
    // end, after the holes have been subtracted.
    return std::abs(area);
}

TEST(GlyphPath, OutlinesTessellateToTheirArea) {
    // Closed contours (explicit closing line included) go through the draw layer's
    // flattening and tessellation with their holes.
    const Font& f = test::dejavu();
    for (const char* text : {"o", "A", "B", "8", "e", "%"}) {
        auto path = f.path(f.shape(text)[0].glyph_id, 100.0f);
        ASSERT_TRUE(path.ok());
        const FlattenedPath lists = rasterize_path(**path, 1.0f);
        // Both areas come from the same flattened segments, so the error of replacing curves by
        // lines cancels out and only the tessellation is measured.
        const double expected = segments_area(lists);
        // The tolerance is a thousandth of the area, so a filled hole, as in o or 8, or a lost
        // piece shows up clearly.
        EXPECT_NEAR(triangles_area(tessellate_segments(lists)), expected, expected * 1e-3) << text;
    }
}

}  // namespace
}  // namespace dl
