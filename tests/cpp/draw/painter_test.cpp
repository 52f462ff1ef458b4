/*
 * Checks the boxes, order and identity of Painter versions, the content hash of RenderStyle, and
 * the shader bodies and inputs made for solid and dashed colours. add_illustration and append
 * leave their inputs as they are and return a new Painter. Two boxes come out of it: bounds()
 * takes in the origin and leaves erasers out, while drawn_bounds() covers what is drawn, erasers
 * included, and has no value when nothing is drawn. Expected boxes and hash bytes are worked out
 * by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "draw/painter.h"
#include "draw_test_support.h"

namespace dl {
namespace {

Transform2 translation(float x, float y) {
    Transform2 t;
    t.forward(0, 2) = x;
    t.forward(1, 2) = y;
    t.inverse(0, 2) = -x;
    t.inverse(1, 2) = -y;
    return t;
}

Brush test_brush(float radius) {
    Brush b;
    b.function_body = "return vec4<f32>(1.0);";
    b.radius = radius;
    return b;
}
Fill test_fill() {
    Fill f;
    f.function_body = "return vec4<f32>(1.0);";
    return f;
}

Bounds2f box(float x0, float y0, float x1, float y1) { return Bounds2f(Point2f(x0, y0), Point2f(x1, y1)); }

Rectangle rect(float cx, float cy, float w, float h) { return Rectangle{PathPoint::at(cx, cy), Vector2f(w, h), 0.0f}; }

// rect(10, 10, 2, 2) is placed by its center and spans 9..11. A brush of radius 1 widens that to
// 8..12, a fill adds nothing. The eraser leaves bounds() at the origin box of an empty painter.
// The instance shifted by 100 spans 109..111 in x, so both together reach from 9 to 111 and still
// count as one illustration.
TEST(Painter, BoundsTable) {
    struct Case {
        const char* name;
        RenderStyle style;
        std::vector<Transform2> instances;
        Bounds2f expected;
        Bounds2f drawn;  // what is drawn, erasers included, without the origin
    } cases[] = {
            {"brush widens",
             RenderStyle::create(test_brush(1), std::nullopt),
             {Transform2::identity()},
             box(0, 0, 12, 12),
             box(8, 8, 12, 12)},
            {"fill only",
             RenderStyle::create(std::nullopt, test_fill()),
             {Transform2::identity()},
             box(0, 0, 11, 11),
             box(9, 9, 11, 11)},
            {"eraser keeps",
             RenderStyle::create(test_brush(1), std::nullopt).with_mode(RenderStyleMode::Eraser),
             {Transform2::identity()},
             box(0, 0, 0, 0),
             box(8, 8, 12, 12)},
            {"two instances",
             RenderStyle::create(std::nullopt, test_fill()),
             {Transform2::identity(), translation(100, 0)},
             box(0, 0, 111, 11),
             box(9, 9, 111, 11)},
    };
    for (auto& c : cases) {
        auto p = Painter::add_illustration(Painter::make(), rect(10, 10, 2, 2), c.style, c.instances);
        ASSERT_TRUE(p.ok()) << c.name;
        EXPECT_EQ((*p)->bounds(), c.expected) << c.name;
        EXPECT_EQ((*p)->drawn_bounds(), c.drawn) << c.name;
        EXPECT_EQ((*p)->illustrations().size(), 1u) << c.name;
    }
}

TEST(Painter, EmptyInstancesSkipTheStyleTest) {
    auto base = Painter::make();
    EXPECT_EQ(base->bounds(), box(0, 0, 0, 0));
    RenderStyle nothing = RenderStyle::create(std::nullopt, std::nullopt);
    // With no instances there is nothing to draw, so a style without fill and brush is accepted
    // and the result is an empty painter, yet under a new id.
    auto same = Painter::add_illustration(base, rect(10, 10, 2, 2), nothing, {});
    ASSERT_TRUE(same.ok());
    EXPECT_NE((*same)->id(), base->id());
    EXPECT_EQ((*same)->illustrations().size(), 0u);
    // NEXT_ID is a shared counter, so it is read right before the call; the same value afterwards
    // shows that a refused call draws no id.
    const auto before = NEXT_ID.load();
    auto refused = Painter::add_illustration(base, rect(10, 10, 2, 2), nothing, {Transform2::identity()});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "User input error: RenderStyle must have a fill, a brush, or both");
    EXPECT_EQ(NEXT_ID.load(), before);
}

TEST(Painter, PathWithoutPolylinesKeepsBounds) {
    // An empty path has no box to move or widen, so neither the shift by 50 nor the radius of 5
    // leaves a mark. drawn_bounds() then has no value, which differs from a box at the origin.
    auto p = Painter::add_illustration(Painter::make(), Illustration(Path::make()),
                                       RenderStyle::create(test_brush(5), std::nullopt), {translation(50, 50)});
    ASSERT_TRUE(p.ok());
    EXPECT_EQ((*p)->bounds(), box(0, 0, 0, 0));
    EXPECT_EQ((*p)->drawn_bounds(), std::nullopt);
}

TEST(Painter, AppendKeepsOrderAndInputs) {
    auto style = RenderStyle::create(std::nullopt, test_fill());
    auto a = Painter::add_illustration(Painter::make(), rect(1, 1, 2, 2), style, {Transform2::identity()}).value();
    auto b = Painter::add_illustration(Painter::make(), rect(-5, -5, 2, 2), style, {Transform2::identity()}).value();
    auto c = Painter::append(a, b);
    ASSERT_EQ(c->illustrations().size(), 2u);
    EXPECT_EQ(c->illustrations()[0].illustration.rectangle()->center.position, Point2f(1, 1));
    EXPECT_EQ(c->illustrations()[1].illustration.rectangle()->center.position, Point2f(-5, -5));
    // a spans 0..2 and b spans -6..-4, so the union is -6..2. Appending b to an empty painter ends
    // at -4 instead, because drawn_bounds() does not take in the origin.
    EXPECT_EQ(c->bounds(), box(-6, -6, 2, 2));
    EXPECT_EQ(c->drawn_bounds(), box(-6, -6, 2, 2));
    EXPECT_EQ(Painter::append(Painter::make(), b)->drawn_bounds(), box(-6, -6, -4, -4));
    EXPECT_NE(c->id(), a->id());
    EXPECT_EQ(a->illustrations().size(), 1u);
}

TEST(RenderStyle, HashIgnoresIdButNotPresenceOrMode) {
    auto s1 = RenderStyle::create(test_brush(2), test_fill());
    auto s2 = RenderStyle::create(test_brush(2), test_fill());
    EXPECT_NE(s1.id, s2.id);
    EXPECT_EQ(s1.content_hash(), s2.content_hash());
    // Both styles have the same function body, so a hash of the bare text could mix them up; which
    // of the two is present has to count as well.
    Fill same_as_brush = test_fill();
    Brush b = test_brush(0);
    auto brush_only = RenderStyle::create(b, std::nullopt);
    auto fill_only = RenderStyle::create(std::nullopt, same_as_brush);
    EXPECT_NE(brush_only.content_hash(), fill_only.content_hash());
    auto eraser = s1.with_mode(RenderStyleMode::Eraser);
    EXPECT_NE(eraser.id, s1.id);
    EXPECT_NE(eraser.content_hash(), s1.content_hash());
}

TEST(RenderStyle, HashBytesLaidOutByHand) {
    // Fill-only style: u64 0, u64 1, body, 0xFF, helpers, 0xFF, u64 1 (inputs), the
    // input (name, 0xFF, u64 variant 1, f32), then u64 mode.
    Fill f;
    f.function_body = "ab";
    f.inputs.push_back(CustomTransformerShaderInput::float_input("x", 0.5f));
    auto style = RenderStyle::create(std::nullopt, f);
    std::vector<unsigned char> bytes;
    auto u64 = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back((v >> (8 * i)) & 0xFF);
    };
    u64(0);
    u64(1);
    for (char ch : std::string("ab")) bytes.push_back(ch);
    // The first 0xFF closes the body and the second closes the empty helpers. Without these marks
    // "ab" plus "" and "a" plus "b" would hash alike; 0xFF does not occur in UTF-8 text.
    bytes.push_back(0xFF);
    bytes.push_back(0xFF);
    u64(1);
    bytes.push_back('x');
    bytes.push_back(0xFF);
    u64(1);
    const float half = 0.5f;
    unsigned char fb[4];
    std::memcpy(fb, &half, 4);
    bytes.insert(bytes.end(), fb, fb + 4);
    u64(0);
    EXPECT_EQ(style.content_hash(), XXH3_64bits(bytes.data(), bytes.size()));
}

TEST(FillBrush, SolidAndDashedBodies) {
    const Context& ctx = test::draw_context();
    auto red = ProfiledColor::new_rgba(1, 0, 0, 1, ColorRepresentation::srgb()).value();
    auto blue = ProfiledColor::new_rgba(0, 0, 1, 1, ColorRepresentation::srgb()).value();
    auto fill = Fill::solid(ctx, red).value();
    EXPECT_EQ(fill.function_body, "return _dl_solid_fill_color;");
    EXPECT_TRUE(fill.helpers.empty());
    ASSERT_EQ(fill.inputs.size(), 1u);
    EXPECT_EQ(fill.inputs[0].name, "_dl_solid_fill_color");
    auto brush = Brush::solid(ctx, red, 3).value();
    EXPECT_EQ(brush.function_body, "return _dl_solid_brush_color;");
    EXPECT_EQ(brush.radius, 3.0f);
    // The body wraps the distance to the length of one pair of dashes. With lengths 10 for color 1
    // and 5 for color 2 the total is 15: at distance 32 the rest is 2, not above 5, so color 2; at
    // 22 it is 7, so color 1. A pair thus begins with color 2.
    auto dashed = Brush::dashed(ctx, red, blue, 10, 5, 2).value();
    EXPECT_EQ(dashed.function_body,
              "\nlet total = _dl_dashed_color_1_length + _dl_dashed_color_2_length;\n"
              "let modulo = distance_along_path - total * floor(distance_along_path / total);\n"
              "if (modulo > _dl_dashed_color_2_length) {\n    return _dl_dashed_color_1;\n}\n"
              "return _dl_dashed_color_2;");
    ASSERT_EQ(dashed.inputs.size(), 4u);
    const char* names[] = {"_dl_dashed_color_1", "_dl_dashed_color_1_length", "_dl_dashed_color_2",
                           "_dl_dashed_color_2_length"};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(dashed.inputs[k].name, names[k]);
    // sRGB red in linear ACEScg: the sRGB primaries matrix row (about 0.613, 0.070, 0.021).
    const auto& v = std::get<CustomTransformerShaderInputType::Vector4f>(fill.inputs[0].type.value).values;
    EXPECT_NEAR(v[0], 0.6131f, 2e-3);
    EXPECT_NEAR(v[1], 0.0702f, 2e-3);
    EXPECT_NEAR(v[2], 0.0206f, 2e-3);
    EXPECT_NEAR(v[3], 1.0f, 1e-6);
    // Oklab is not an RGB representation, so asking for it as the target has to end in an error.
    auto oklab = ProfiledColor::new_oklaba(0.5f, 0, 0, 1);
    EXPECT_FALSE(profiled_color_to_rgb(oklab, ctx, ColorRepresentation::oklaba()).ok());
}

}  // namespace
}  // namespace dl
