// Painters rendered through the image engine against a supersampled coverage oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "color/color_recipe.h"
#include "color/conversion_planning.h"
#include "draw/paint_pass.h"
#include "draw/painter_buffer_manager.h"
#include "draw_test_support.h"
#include "image/effects/blur.h"
#include "image/image_recipe.h"
#include "image/render_to_image.h"
#include "result_assertions.h"

namespace dl {
namespace {

constexpr float kPi = 3.14159265358979f;

// Unpacks a 16-bit half float: one sign bit, five exponent bits, ten mantissa bits. The tests read
// RGBA16Float texels as raw bytes and turn their channels into comparable numbers here. 0x3C00 has
// exponent 15 and mantissa 0, which gives 1024 * 2^-10 = 1.
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1F, mant = h & 0x3FF;
    float v;
    if (exp == 0) {
        // Subnormals have no implied leading bit, so the mantissa counts steps of 2^-24. Zero
        // takes this branch too.
        v = std::ldexp(float(mant), -24);
    } else if (exp == 31) {
        v = mant ? NAN : INFINITY;
    } else {
        // 0x400 puts back the implied leading one. The significand is then an integer 2^10 too
        // large, so the bias of 15 grows to 25: 0x3800 has exponent 14 and gives 1024 * 2^-11 =
        // 0.5.
        v = std::ldexp(float(mant | 0x400), int(exp) - 25);
    }
    return sign ? -v : v;
}

// A texture read back to the CPU: RGBA floats row after row without padding, so pixel (x, y) sits
// at y * width + x. `at` checks no bounds; callers must stay inside the picture.
struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::array<float, 4>> pixels;
    const std::array<float, 4>& at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
};

// Blocks until the painter is rendered on the shared test context, then reads layer 0 back. A
// failed render comes back as the Result's error, which the broken fill test relies on. The size
// is that of the texture, so a test that needs a fixed canvas has to pin it, as `with` does.
Result<Picture> render(const PainterRef& painter) {
    const Context& ctx = test::draw_context();
    DL_TRY_ASSIGN(RenderOutput out, block_on(ImageRecipe::painter(painter)->render_to_texture_raw(ctx)));
    // An output without a texture becomes an error here, before the texture is dereferenced below.
    if (!out.texture) return Error::InternalUnexpected("nothing rendered");
    DL_TRY_ASSIGN(std::vector<std::byte> bytes, ctx.device().read_texture(out.texture->texture(), 0, 1));
    Picture p;
    p.width = out.texture->width();
    p.height = out.texture->height();
    // A texel is 8 bytes, four half floats. The bound stops before a partial texel at the end.
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        std::array<float, 4> px;
        for (int c = 0; c < 4; ++c) {
            std::uint16_t h;
            // Copied rather than read through a cast pointer, which would break the aliasing rules
            // for a byte buffer.
            std::memcpy(&h, bytes.data() + i + 2 * c, 2);
            px[c] = half_to_float(h);
        }
        p.pixels.push_back(px);
    }
    return p;
}

// Coverage of each pixel by `inside`, 8 x 8 samples per pixel.
std::vector<float> oracle(std::uint32_t w, std::uint32_t h, const std::function<bool(float, float)>& inside) {
    std::vector<float> out(std::size_t(w) * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            int n = 0;
            for (int sy = 0; sy < 8; ++sy) {
                // Samples sit at the centres of the 8 x 8 cells, from 1/16 to 15/16 of the pixel,
                // so none falls on a pixel's edge. A shape whose edges lie on whole pixels
                // therefore gets exactly 0 or 1.
                for (int sx = 0; sx < 8; ++sx) n += inside(x + (sx + 0.5f) / 8, y + (sy + 0.5f) / 8);
            }
            out[std::size_t(y) * w + x] = n / 64.0f;
        }
    }
    return out;
}

// Coverage of a stroke of radius r given the distance to its centre line: exact 0 or 1
// away from the edge, supersampled near it.
std::vector<float> stroke_oracle(std::uint32_t w, std::uint32_t h, float r,
                                 const std::function<float(float, float)>& distance,
                                 const std::function<bool(float, float)>& also) {
    std::vector<float> out(std::size_t(w) * h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // No point of a pixel is more than 0.71 from its centre, and a distance changes no
            // faster than the point moves. With a margin of 1 the centre alone thus settles pixels
            // away from the edge, which saves 64 calls of a `distance` that may walk hundreds of
            // segments.
            const float d = distance(x + 0.5f, y + 0.5f);
            float c;
            if (d > r + 1) {
                c = 0;
            } else if (d < r - 1) {
                c = 1;
            } else {
                int n = 0;
                for (int sy = 0; sy < 8; ++sy) {
                    for (int sx = 0; sx < 8; ++sx) n += distance(x + (sx + 0.5f) / 8, y + (sy + 0.5f) / 8) <= r;
                }
                c = n / 64.0f;
            }
            // `also` is asked once, at the pixel's centre, and gives full coverage. That is exact
            // only for shapes made of whole pixels, such as the corner square.
            if (also(x + 0.5f, y + 0.5f)) c = 1;
            out[std::size_t(y) * w + x] = c;
        }
    }
    return out;
}

// Alpha equal where the oracle is flat (0 or 1) over a 2-pixel neighbourhood, mean
// difference at most 0.03, total coverage within 2 %.
void compare(const Picture& p, const std::vector<float>& expected, const char* name) {
    // Only alpha is compared: the styles passed through here are opaque, so alpha equals coverage.
    // `expected` is indexed with the picture's own size and must have been made for the same width
    // and height.
    double diff = 0, total_got = 0, total_expected = 0;
    int interior_mismatch = 0;
    for (std::uint32_t y = 0; y < p.height; ++y) {
        for (std::uint32_t x = 0; x < p.width; ++x) {
            const float a = p.at(x, y)[3];
            const float e = expected[std::size_t(y) * p.width + x];
            diff += std::fabs(a - e);
            total_got += a;
            total_expected += e;
            // Pixels near an edge are left to the averages below, since the painter takes 4
            // samples a texel and the expected coverage 64; the two may well differ there.
            bool flat = true;
            for (int dy = -2; dy <= 2 && flat; ++dy) {
                for (int dx = -2; dx <= 2 && flat; ++dx) {
                    const int xx = int(x) + dx, yy = int(y) + dy;
                    // Neighbours outside the canvas are skipped, so a shape that reaches the
                    // border still has interior pixels there.
                    if (xx < 0 || yy < 0 || xx >= int(p.width) || yy >= int(p.height)) continue;
                    flat = expected[std::size_t(yy) * p.width + xx] == e;
                }
            }
            // An edge pixel could by chance have an expected coverage of 0 or 1 as well, which is
            // why being flat is asked for on top of the value.
            if (flat && (e == 0.0f || e == 1.0f) && std::fabs(a - e) > 1e-3f) ++interior_mismatch;
        }
    }
    EXPECT_EQ(interior_mismatch, 0) << name;
    EXPECT_LE(diff / (double(p.width) * p.height), 0.03) << name;
    // The totals keep the sign of the error, so they catch a shape slightly too large or too small
    // all round, which the mean over a mostly empty canvas could let through.
    EXPECT_NEAR(total_got, total_expected, 0.02 * total_expected) << name;
}

// An opaque sRGB colour used for the fill, the stroke or both. A radius of 0 leaves the brush out.
// SolidSrgbColourComesBack expects exactly these three channel values, so they have to change
// together.
RenderStyle solid_style(bool fill, float radius = 0) {
    const Context& ctx = test::draw_context();
    auto color = ProfiledColor::new_rgba(0.2f, 0.6f, 0.9f, 1, ColorRepresentation::srgb()).value();
    return RenderStyle::create(
            radius > 0 ? std::optional<Brush>(Brush::solid(ctx, color, radius).value()) : std::nullopt,
            fill ? std::optional<Fill>(Fill::solid(ctx, color).value()) : std::nullopt);
}

// Builds the painter most tests render: the corner square first, then the illustration over it.
// The square is centred at 255.5 with size 1, so it covers exactly pixel (255, 255), and an
// expected coverage has to include it through `in_corner`.
PainterRef with(const Illustration& i, const RenderStyle& s,
                std::vector<Transform2> instances = {Transform2::identity()}) {
    // A far corner pins the canvas to 256 x 256.
    auto p = Painter::add_illustration(Painter::make(), Rectangle{PathPoint::at(255.5f, 255.5f), Vector2f(1, 1), 0},
                                       solid_style(true), {Transform2::identity()})
                     .value();
    return Painter::add_illustration(p, i, s, std::move(instances)).value();
}

// The square that `with` adds, as a coverage predicate. It has to match that rectangle.
bool in_corner(float x, float y) { return x >= 255 && y >= 255; }

// Turns the offset from the centre by -angle into the box's own axes, where the test is a plain
// comparison with half the width and height. Points on the edge count as inside.
bool in_rotated_box(float x, float y, float cx, float cy, float w, float h, float angle) {
    const float dx = x - cx, dy = y - cy;
    const float u = std::cos(angle) * dx + std::sin(angle) * dy;
    const float v = -std::sin(angle) * dx + std::cos(angle) * dy;
    return std::fabs(u) <= w / 2 && std::fabs(v) <= h / 2;
}

TEST(PaintPass, RotatedRectangleAndEllipseFills) {
    const float angle = 0.5f;
    auto rect = render(with(Rectangle{PathPoint::at(100, 120), Vector2f(120, 60), angle}, solid_style(true)));
    ASSERT_TRUE(rect.ok()) << rect.error().to_string();
    // The expected coverage below is laid out for 256 columns, so a picture of another width would
    // be compared at the wrong places.
    ASSERT_EQ(rect->width, 256u);
    compare(*rect,
            oracle(256, 256,
                   [&](float x, float y) { return in_corner(x, y) || in_rotated_box(x, y, 100, 120, 120, 60, angle); }),
            "rectangle");
    // The size is the full extent, so 160 x 80 gives the half axes 80 and 40 in the ellipse
    // equation below.
    auto ellipse = render(with(Ellipse{PathPoint::at(128, 128), Vector2f(160, 80), angle}, solid_style(true)));
    ASSERT_TRUE(ellipse.ok()) << ellipse.error().to_string();
    compare(*ellipse,
            oracle(256, 256,
                   [&](float x, float y) {
                       const float dx = x - 128, dy = y - 128;
                       const float u = std::cos(angle) * dx + std::sin(angle) * dy;
                       const float v = -std::sin(angle) * dx + std::cos(angle) * dy;
                       return in_corner(x, y) || (u * u) / (80.0f * 80) + (v * v) / (40.0f * 40) <= 1;
                   }),
            "ellipse");
}

// Projects the point on the line through a and b and clamps the parameter to [0, 1], so beyond an
// end the distance is that to the end point. Thresholding it at a radius gives a segment with
// round caps.
float distance_to_segment(float px, float py, Point2f a, Point2f b) {
    const float dx = b.x - a.x, dy = b.y - a.y;
    const float len2 = dx * dx + dy * dy;
    // Two equal points would divide by zero; t = 0 then gives the distance to that point.
    float t = len2 > 0 ? ((px - a.x) * dx + (py - a.y) * dy) / len2 : 0;
    t = std::fmax(0, std::fmin(1, t));
    return std::hypot(a.x + t * dx - px, a.y + t * dy - py);
}

// The expected stroke is every point within r of the curve. The distance function does not stop at
// the curve's ends, so it produces the round caps without further code.
TEST(PaintPass, StrokedQuadraticWithRoundCaps) {
    auto path = Path::quadratic_bezier_to(Path::move_to(Path::make(), PathPoint::at(30, 200)), Point2f(128, -60),
                                          PathPoint::at(226, 200))
                        .value();
    const float r = 6;
    auto pic = render(with(Illustration(path), solid_style(false, r)));
    ASSERT_TRUE(pic.ok()) << pic.error().to_string();
    // The points here are start, end and control, while the path above takes the control point
    // before the end. Both describe one curve, whose top is at y = 0.25 * 200 - 0.5 * 60 + 0.25 *
    // 200 = 70.
    QuadraticBezier q{{30, 200}, {226, 200}, {128, -60}};
    std::vector<Point2f> dense;
    // 601 points give 600 chords over a curve a few hundred pixels long, so a chord strays from it
    // by far less than a sample's spacing of 1/8 pixel.
    for (int k = 0; k <= 600; ++k) dense.push_back(q.point_at(k / 600.0f));
    auto distance = [&](float x, float y) {
        float best = INFINITY;
        for (std::size_t k = 1; k < dense.size(); ++k)
            best = std::fmin(best, distance_to_segment(x, y, dense[k - 1], dense[k]));
        return best;
    };
    compare(*pic, stroke_oracle(256, 256, r, distance, in_corner), "quadratic stroke");
}

// Walks one pixel row along a horizontal dashed line and checks which of the two colours wins in
// each column. The channels are only compared with each other, because the texels are not in the
// sRGB space the colours were given in.
TEST(PaintPass, DashedBrushDrawsBothColours) {
    const Context& ctx = test::draw_context();
    auto red = ProfiledColor::new_rgba(1, 0, 0, 1, ColorRepresentation::srgb()).value();
    auto green = ProfiledColor::new_rgba(0, 1, 0, 1, ColorRepresentation::srgb()).value();
    auto dashed = RenderStyle::create(Brush::dashed(ctx, red, green, 10, 5, 4).value(), std::nullopt);
    auto path = Path::line_to(Path::move_to(Path::make(), PathPoint::at(20, 128)), PathPoint::at(230, 128)).value();
    auto pic = render(with(Illustration(path), dashed));
    ASSERT_TRUE(pic.ok()) << pic.error().to_string();
    // Distance along the line d = x - 20: colour 2 (green) while d mod 15 <= 5.
    int checked = 0;
    // The range stays a little inside the line's ends at 20 and 230, away from the caps.
    for (int x = 22; x < 228; ++x) {
        const float d = x + 0.5f - 20;
        const float m = std::fmod(d, 15.0f);
        // One period is 10 + 5 = 15 pixels. Pixel centres fall on m = 0.5, 1.5 and so on, so this
        // skips 0.5, 4.5, 5.5 and 14.5, where a pixel straddles two colours. At x = 22, m is 2.5
        // and green is expected; at x = 30, m is 10.5 and red is.
        if (std::fabs(m - 5) < 1 || m < 1 || m > 14) continue;  // near a change of colour
        const auto& px = pic->at(std::uint32_t(x), 128);
        const bool green_expected = m <= 5;
        EXPECT_EQ(px[1] > px[0], green_expected) << "x " << x;
        ++checked;
    }
    // Guards against a loop that skips nearly everything: of the 206 columns, 11 in 15 are
    // compared, 152 in all.
    EXPECT_GT(checked, 100);
}

// Checks the drawing order across instances. It has to be fill, stroke, fill, stroke; drawing both
// fills before both strokes would leave the first instance's right edge visible.
TEST(PaintPass, FillUnderStrokePerInstance) {
    // Two overlapping instances of a filled and stroked square: the second instance's
    // fill covers the first one's stroke, its own stroke lies over its fill.
    const Context& ctx = test::draw_context();
    auto red = ProfiledColor::new_rgba(1, 0, 0, 1, ColorRepresentation::srgb()).value();
    auto blue = ProfiledColor::new_rgba(0, 0, 1, 1, ColorRepresentation::srgb()).value();
    auto style = RenderStyle::create(Brush::solid(ctx, red, 3).value(), Fill::solid(ctx, blue).value());
    Transform2 shift;
    // A transform holds its matrix and the inverse separately, so both are set, with opposite
    // signs.
    shift.forward(0, 2) = 40;
    shift.inverse(0, 2) = -40;
    auto pic = render(
            with(Rectangle{PathPoint::at(100, 128), Vector2f(80, 80), 0}, style, {Transform2::identity(), shift}));
    ASSERT_TRUE(pic.ok()) << pic.error().to_string();
    // The first square spans x from 60 to 140 and the second, moved by 40, from 100 to 180. So x =
    // 140 is the first one's right edge and the middle of the second.
    const auto& covered_stroke = pic->at(140, 128);  // first instance's right edge, under the second fill
    EXPECT_GT(covered_stroke[2], covered_stroke[0]);
    const auto& second_stroke = pic->at(100, 128);  // second instance's left edge, over its own fill
    EXPECT_GT(second_stroke[0], second_stroke[2]);
    const auto& first_stroke = pic->at(60, 128);
    EXPECT_GT(first_stroke[0], first_stroke[2]);
}

// Compares one combined draw with the same two steps drawn separately. Equality is exact, without
// a tolerance, so the combined path may not blend or round differently from the separate ones.
TEST(PaintPass, EllipseWithFillAndBrushDrawsBoth) {
    // One elliptical pipeline draws the fill, then the stroke: the same pixels as the
    // ellipse filled, then stroked as a second illustration (exact, same shaders).
    const Ellipse ellipse{PathPoint::at(128, 128), Vector2f(200, 120), 0};
    auto both = render(with(ellipse, solid_style(true, 4)));
    ASSERT_TRUE(both.ok()) << both.error().to_string();
    // Used twice: as the base of `apart` and rendered alone below. Adding the stroke must
    // therefore leave this painter as it was.
    auto filled = with(ellipse, solid_style(true));
    auto apart =
            render(Painter::add_illustration(filled, ellipse, solid_style(false, 4), {Transform2::identity()}).value());
    ASSERT_TRUE(apart.ok()) << apart.error().to_string();
    auto fill_only = render(filled);
    ASSERT_TRUE(fill_only.ok()) << fill_only.error().to_string();
    int differing = 0;
    for (std::size_t k = 0; k < both->pixels.size(); ++k) {
        // Counts channels rather than pixels, so a difference in colour under equal alpha is found
        // too.
        for (int c = 0; c < 4; ++c) differing += both->pixels[k][c] != apart->pixels[k][c];
    }
    EXPECT_EQ(differing, 0);
    // The stroke reaches 4 pixels past the fill's edge at x = 228.
    EXPECT_EQ(both->at(230, 128)[3], 1.0f);
    // The centre of pixel 230 is 2.5 past the fill's edge: wholly inside the stroke's 4 pixels and
    // wholly outside the fill. This shows that the equality above was not reached by leaving the
    // stroke out.
    EXPECT_EQ(fill_only->at(230, 128)[3], 0.0f);
}

// A filled and stroked rotated ellipse and a stroked arc across a 256 x 256 canvas.
PainterRef ellipse_and_arc() {
    // Shared by the tests of tiles and of bands, because its curved and slanted edges cross the
    // tile edges at 128 and a good many band edges. A seam or an offset there shows up as
    // differing texels.
    auto p = with(Ellipse{PathPoint::at(128, 128), Vector2f(200, 120), 0.3f}, solid_style(true, 4));
    auto path = Path::quadratic_bezier_to(Path::move_to(Path::make(), PathPoint::at(10, 240)), Point2f(128, 0),
                                          PathPoint::at(246, 240))
                        .value();
    return Painter::add_illustration(p, Illustration(path), solid_style(false, 5), {Transform2::identity()}).value();
}

TEST(PaintPass, MultiTilePainterMatchesSingleTile) {
    // Four 128 x 128 tiles over two layers of one 256 x 128 array texture, against the
    // single-tile render of the same painter.
    const Context& ctx = test::draw_context();
    const PainterRef p = ellipse_and_arc();
    auto one = render(p);
    ASSERT_TRUE(one.ok()) << one.error().to_string();

    // Two layers 256 wide and 128 high hold the four quarters of the canvas: the upper two side by
    // side on layer 0, the lower two on layer 1.
    auto handle = ctx.get_texture_exact(256, 128, 2, WGPUTextureFormat_RGBA16Float, TextureKind::Render(1));
    ASSERT_TRUE(handle.ok());
    std::vector<Tile> tiles;
    for (int k = 0; k < 4; ++k) {
        Tile t;
        // k % 2 picks the column and k / 2 the row: k = 3 is the tile at (128, 128), on layer 1
        // from texel 128.
        t.origin_x = (k % 2) * 128;
        t.origin_y = (k / 2) * 128;
        t.width = 128;
        t.height = 128;
        t.layer = std::uint32_t(k / 2);
        t.texture_start_x = std::uint32_t((k % 2) * 128);
        tiles.push_back(t);
    }
    auto target = TiledTexture::create(ctx, share_texture(std::move(*handle)), tiles, Transform2::identity());
    ASSERT_TRUE(target.ok());
    std::vector<std::byte> layers[2];
    {
        auto rc = RenderContext::create(ctx, false);
        ASSERT_TRUE(rc.ok());
        // This records the painting; the texture has to wait for `submit` below before it is read
        // back.
        auto painted = paint_into(**rc, *p, Transform2::identity(), *target);
        ASSERT_TRUE(painted.ok()) << painted.error().to_string();
        auto submitted = RenderContext::submit(std::move(*rc), AsyncSemaphore::Permit());
        ASSERT_TRUE(submitted.ok()) << submitted.error().to_string();
    }
    for (int l = 0; l < 2; ++l) {
        auto bytes = ctx.device().read_texture(target->texture()->texture(), std::uint32_t(l), 1);
        ASSERT_TRUE(bytes.ok());
        layers[l] = *bytes;
    }
    double diff = 0;
    for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t x = 0; x < 256; ++x) {
            const std::vector<std::byte>& layer = layers[y / 128];
            // A tile starts at the same x in its layer as on the canvas, so x needs no mapping;
            // only y is taken within its layer. Alpha is the fourth half float, 6 bytes into the
            // texel.
            const std::size_t offset = (std::size_t(y % 128) * 256 + x) * 8;
            std::uint16_t h;
            std::memcpy(&h, layer.data() + offset + 6, 2);
            diff += std::fabs(half_to_float(h) - one->at(x, y)[3]);
        }
    }
    // Allows a summed alpha difference of about 131 over the 65536 texels, room for some edge
    // samples but not for a tile in the wrong place.
    EXPECT_LE(diff / (256.0 * 256.0), 0.002);
}

TEST(PaintPass, LayersLargerThanTheAttachmentArePaintedInBands) {
    // Each target painted twice, into textures first filled with ones: with an attachment
    // covering its layers whole, and with a budget of a few dozen rows (bands spread evenly,
    // band edges across tiles). The bands' clip matrices round differently, so a few edge
    // samples may move: at most one sample of four per texel differs, and few texels.
    // Every texel is written (the ones are gone; the colour painted is never white).
    const Context& ctx = test::draw_context();
    const PainterRef p = ellipse_and_arc();
    // Sets a tile from its place on the canvas (ox, oy), its size, its layer and its first texel
    // there (sx, sy).
    auto tile = [](int ox, int oy, int w, int h, std::uint32_t layer, std::uint32_t sx, std::uint32_t sy) {
        Tile t;
        t.origin_x = ox;
        t.origin_y = oy;
        t.width = w;
        t.height = h;
        t.layer = layer;
        t.texture_start_x = sx;
        t.texture_start_y = sy;
        return t;
    };
    struct Case {
        const char* name;
        std::uint32_t width, height, layers, rows;  // rows: the budget of the attachment
        std::vector<Tile> tiles;
    };
    // The first target splits 256 rows under a budget of 48 into six bands, five of 43 and one of
    // 41. The second splits layers of 128 rows under a budget of 100 into two of 64. The last tile
    // fills only part of its layer.
    const Case cases[] = {
            {"one tile, bands of 43 and 41 rows", 256, 256, 1, 48, {tile(0, 0, 256, 256, 0, 0, 0)}},
            {"four tiles on two layers, bands of 64 rows",
             256,
             128,
             2,
             100,
             {tile(0, 0, 128, 128, 0, 0, 0), tile(128, 0, 128, 128, 0, 128, 0), tile(0, 128, 128, 128, 1, 0, 0),
              tile(128, 128, 128, 128, 1, 128, 0)}},
            {"a tile inside its layer, bands of 64 rows", 256, 256, 1, 64, {tile(60, 70, 150, 120, 0, 20, 30)}},
    };
    for (const Case& c : cases) {
        std::vector<std::byte> layers[2];
        // Pass 0 paints with the default budget and pass 1 with the small one; `layers` keeps both
        // results for the comparison below.
        for (int k = 0; k < 2; ++k) {
            auto handle = ctx.get_texture_exact(c.width, c.height, c.layers, WGPUTextureFormat_RGBA16Float,
                                                TextureKind::Render(1));
            ASSERT_TRUE(handle.ok());
            // 0x3C00 is 1.0 as a half float. A texel that still holds four of them afterwards was
            // never written.
            const std::vector<std::uint16_t> ones(std::size_t(c.width) * c.height * c.layers * 4, 0x3C00);
            ASSERT_TRUE(ctx.device()
                                .write_texture_layers(handle->texture(), std::as_bytes(std::span(ones)), 0, c.layers)
                                .ok());
            auto target = TiledTexture::create(ctx, share_texture(std::move(*handle)), c.tiles, Transform2::identity());
            ASSERT_TRUE(target.ok());
            auto rc = RenderContext::create(ctx, false);
            ASSERT_TRUE(rc.ok());
            // A row of the attachment: 4 samples of 8 bytes a texel.
            const std::uint64_t budget = k == 0 ? kMultisampleAttachmentBytes : std::uint64_t{c.rows} * c.width * 32;
            auto painted = paint_into(**rc, *p, Transform2::identity(), *target, budget);
            ASSERT_TRUE(painted.ok()) << painted.error().to_string();
            // Painting again in the same render takes the attachments the first paint gave back.
            const std::size_t kept = (*rc)->kept_texture_count();
            ASSERT_TRUE(paint_into(**rc, *p, Transform2::identity(), *target, budget).ok());
            EXPECT_EQ((*rc)->kept_texture_count(), kept) << c.name;
            ASSERT_TRUE(RenderContext::submit(std::move(*rc), AsyncSemaphore::Permit()).ok());
            // Reads the layers in one go, one after another, so the loop below can treat the
            // texels as a single run.
            auto bytes = ctx.device().read_texture(target->texture()->texture(), 0, c.layers);
            ASSERT_TRUE(bytes.ok());
            layers[k] = *bytes;
        }
        ASSERT_EQ(layers[0].size(), layers[1].size());
        std::size_t painted = 0, differing = 0, unwritten = 0;
        float worst = 0;
        const std::size_t texels = layers[0].size() / 8;
        for (std::size_t i = 0; i < texels; ++i) {
            bool differs = false;
            for (const std::vector<std::byte>& l : layers) {
                std::array<std::uint16_t, 4> texel;
                std::memcpy(texel.data(), l.data() + i * 8, 8);
                // Counts over both passes and over whole layers, so in the last case the texels
                // outside the 150 x 120 tile have to be overwritten as well.
                unwritten += texel == std::array<std::uint16_t, 4>{0x3C00, 0x3C00, 0x3C00, 0x3C00};
            }
            for (int ch = 0; ch < 4; ++ch) {
                std::uint16_t a, b;
                std::memcpy(&a, layers[0].data() + i * 8 + 2 * ch, 2);
                std::memcpy(&b, layers[1].data() + i * 8 + 2 * ch, 2);
                worst = std::max(worst, std::fabs(half_to_float(a) - half_to_float(b)));
                // Compared as bits, so the smallest change counts as a difference; how large it is
                // goes into `worst`.
                differs = differs || a != b;
            }
            std::uint16_t alpha;
            std::memcpy(&alpha, layers[1].data() + i * 8 + 6, 2);
            painted += alpha != 0;
            differing += differs;
        }
        // Without this, two blank results would agree and pass.
        EXPECT_GT(painted, texels / 10) << c.name;
        EXPECT_EQ(unwritten, 0u) << c.name;
        // One sample of four changes a channel by at most a quarter, as the colours do not exceed
        // 1; the rest allows for rounding.
        EXPECT_LE(worst, 0.25f + 1e-3f) << c.name;
        // Half a percent of the texels: 327 of 65536.
        EXPECT_LE(differing, texels / 200) << c.name;
    }
}

TEST(PaintPass, PixelAlignedRectanglesWithoutMultisamplingGiveTheSamePixels) {
    // A lone solid rectangle on pixel edges is painted without the multisampled texture;
    // the same rectangle beside a second one that falls outside the target goes through
    // the multisampled draw and resolve. Both give the same bytes.
    const Context& ctx = test::draw_context();
    struct Case {
        const char* name;
        Point2f centre;
        Vector2f size;
        float alpha;
        Transform2 screen;
    };
    // The forward matrix of a screen transform leads from screen to working space, hence its signs
    // are the reverse of the shift described here.
    Transform2 shifted;  // screen = working + (-3, 5)
    shifted.forward(0, 2) = 3;
    shifted.forward(1, 2) = -5;
    shifted.inverse(0, 2) = -3;
    shifted.inverse(1, 2) = 5;
    // Whether edges fall on whole pixels follows from centre and size together: 40 with width 30
    // spans 25 to 55, and 40.5 with width 31 spans 25 to 56. At 40.3 the edges are at 25.3 and
    // 55.3. The rectangle past the edges starts at -10 and is cut by the target.
    const Case cases[] = {
            {"inside", {40, 30}, {30, 20}, 1.0f, Transform2::identity()},
            {"translucent", {40.5f, 30}, {31, 20}, 0.5f, Transform2::identity()},
            {"past the edges", {10, 60}, {40, 30}, 1.0f, Transform2::identity()},
            {"shifted", {40, 30}, {30, 20}, 0.75f, shifted},
            {"off the pixel edges (both multisampled)", {40.3f, 30}, {30, 20}, 1.0f, Transform2::identity()},
    };
    const Bounds2f bounds(Point2f{0, 0}, Point2f{64, 64});
    // Paints into a target of the given bounds and returns the bytes of its texture. The painting
    // is submitted before the read, while `painted` keeps the texture in use.
    auto read = [&](const PainterRef& painter, const Transform2& screen) -> Result<std::vector<std::byte>> {
        DL_TRY_ASSIGN(auto rc, RenderContext::create(ctx, false));
        DL_TRY_ASSIGN(auto painted, paint(*rc, *painter, screen, bounds));
        DL_TRY(RenderContext::submit(std::move(rc), AsyncSemaphore::Permit()));
        return ctx.device().read_texture(painted.texture()->texture(), 0, 1);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // White in the painter's own representation: premultiplied halves exactly.
        auto color = ProfiledColor::new_rgba(1, 1, 1, c.alpha, painter_input_color_representation()).value();
        const RenderStyle style = RenderStyle::create(std::nullopt, Fill::solid(ctx, color).value());
        const Rectangle rect{PathPoint::at(c.centre.x, c.centre.y), c.size, 0};
        auto alone = Painter::add_illustration(Painter::make(), rect, style, {Transform2::identity()}).value();
        // Centred at 500 with size 4, it lies far outside the 64 x 64 bounds under either screen
        // transform. It adds no pixel but makes the painter more than a lone rectangle.
        auto beside = Painter::add_illustration(alone, Rectangle{PathPoint::at(500, 500), Vector2f(4, 4), 0}, style,
                                                {Transform2::identity()})
                              .value();
        DL_ASSERT_OK_AND_ASSIGN(const std::vector<std::byte> fast, read(alone, c.screen));
        DL_ASSERT_OK_AND_ASSIGN(const std::vector<std::byte> drawn, read(beside, c.screen));
        ASSERT_GE(fast.size(), std::size_t(64 * 64 * 8));  // pooled: at least the bounds
        // The whole textures are compared, so texels beyond the bounds have to agree as well.
        EXPECT_TRUE(fast == drawn);
        // Something was painted and something left clear.
        std::size_t lit = 0;
        // Looks at both bytes of the alpha, so a small non-zero value counts too.
        for (std::size_t i = 6; i < fast.size(); i += 8) lit += fast[i] != std::byte{0} || fast[i + 1] != std::byte{0};
        EXPECT_GT(lit, 0u);
        // The largest rectangle here covers 31 * 20 = 620 pixels; a fill spilling over nearly the
        // whole target fails.
        EXPECT_LT(lit, 64u * 64u - 100);
    }
}

// The eraser is an opaque fill whose mode turns it into a hole for what was added before it. The
// expected hole takes 3600 of the 40000 pixels away, well above the 2 % that `compare` allows for
// the total.
TEST(PaintPass, EraserClearsWhatLiesBelow) {
    auto p = with(Rectangle{PathPoint::at(128, 128), Vector2f(200, 200), 0}, solid_style(true));
    auto eraser = solid_style(true).with_mode(RenderStyleMode::Eraser);
    p = Painter::add_illustration(p, Rectangle{PathPoint::at(128, 128), Vector2f(60, 60), 0}, eraser,
                                  {Transform2::identity()})
                .value();
    auto pic = render(p);
    ASSERT_TRUE(pic.ok()) << pic.error().to_string();
    compare(*pic,
            oracle(256, 256,
                   [&](float x, float y) {
                       return in_corner(x, y) || (in_rotated_box(x, y, 128, 128, 200, 200, 0) &&
                                                  !in_rotated_box(x, y, 128, 128, 60, 60, 0));
                   }),
            "eraser");
}

// An empty painter still has to yield a texture: `render` reports an error when there is none.
TEST(PaintPass, EmptyPainterIsTransparent) {
    auto pic = render(Painter::make());
    ASSERT_TRUE(pic.ok()) << pic.error().to_string();
    for (const auto& px : pic->pixels) EXPECT_EQ(px[3], 0.0f);
}

// Takes one pixel from the middle of a filled square, so neither edges nor coverage affect the
// colour. What is tested is the way from sRGB to the painter's output space and back.
TEST(PaintPass, SolidSrgbColourComesBack) {
    auto pic = render(with(Rectangle{PathPoint::at(128, 128), Vector2f(100, 100), 0}, solid_style(true)));
    ASSERT_TRUE(pic.ok()) << pic.error().to_string();
    const auto px = pic->at(128, 128);
    // Premultiplied ACEScg back to sRGB on the CPU.
    ColorRecipeRef src = RecordedColorRecipe::source(painter_output_color_representation());
    auto converted = color_convert_if_needed(src, ColorRepresentation::srgb());
    ASSERT_TRUE(converted.ok());
    // The recipe is evaluated on the CPU, independently of the GPU's conversion. The reference
    // cast throws if the conversion is not a recorded recipe.
    auto srgb = dynamic_cast<const RecordedColorRecipe&>(**converted).cpu_evaluate(px);
    ASSERT_TRUE(srgb.ok());
    // One step of an 8-bit channel is allowed, for the loss in half floats and in two conversions.
    EXPECT_NEAR((*srgb)[0], 0.2f, 1.0f / 255);
    EXPECT_NEAR((*srgb)[1], 0.6f, 1.0f / 255);
    EXPECT_NEAR((*srgb)[2], 0.9f, 1.0f / 255);
    EXPECT_NEAR((*srgb)[3], 1.0f, 1.0f / 255);
}

TEST(PaintPass, BrokenCustomFillFailsWithItsWgslError) {
    Fill broken;
    // The constructor's parenthesis is left open on purpose, so the shader source cannot be
    // parsed.
    broken.function_body = "return vec4<f32>(1.0, 0.0;";
    auto p = with(Rectangle{PathPoint::at(128, 128), Vector2f(100, 100), 0}, RenderStyle::create(std::nullopt, broken));
    auto pic = render(p);
    // Creating the style and adding it to the painter succeed; the error appears when the painter
    // is rendered, and reaches the test through the Result.
    ASSERT_FALSE(pic.ok());
    EXPECT_EQ(pic.error().code(), ErrorCode::WgslParseError) << pic.error().to_string();
    // The next render on the same Context still works.
    EXPECT_TRUE(render(with(Rectangle{PathPoint::at(128, 128), Vector2f(10, 10), 0}, solid_style(true))).ok());
}

TEST(PaintPass, PixelsDoNotDependOnTheTexturesThePoolHolds) {
    // A painter and the same painter blurred, rendered in a fresh Context and in one whose
    // pool holds a free texture of another size that fits the painter: the same bytes.
    auto render_both = [](std::optional<std::pair<std::uint32_t, std::uint32_t>> free_extra) {
        Context::Options options;
        options.workers = 1;
        Context ctx = Context::create(options).value();
        auto color = ProfiledColor::new_rgba(0.2f, 0.6f, 0.9f, 0.8f, ColorRepresentation::srgb()).value();
        const RenderStyle style =
                RenderStyle::create(Brush::solid(ctx, color, 3).value(), Fill::solid(ctx, color).value());
        const PainterRef painter =
                Painter::add_illustration(Painter::make(),
                                          Ellipse{PathPoint::at(480.3f, 90.7f), Vector2f(900, 150), 0.1f}, style,
                                          {Transform2::identity()})
                        .value();
        const ImageRecipeRef painted = ImageRecipe::painter(painter);
        if (free_extra) {
            const Bounds2f b = painted->working_space_bounds();
            // Rounds the bounds outwards to whole pixels, so the free texture is at least as large
            // as the painter and a candidate for reuse.
            const auto width = std::uint32_t(std::ceil(b.max.x) - std::floor(b.min.x));
            const auto height = std::uint32_t(std::ceil(b.max.y) - std::floor(b.min.y));
            // Given back at once: free in the pool.
            EXPECT_TRUE(ctx.get_texture_exact(width + free_extra->first, height + free_extra->second, 1,
                                              WGPUTextureFormat_RGBA16Float, TextureKind::Render(1))
                                .ok());
        }
        std::vector<std::vector<std::uint8_t>> bytes;
        // The blur reads neighbouring texels, so it would show content or an extent that depends
        // on the reused texture even where the plain painter does not.
        for (const ImageRecipeRef& recipe : {painted, recipe::gaussian_blur(painted, ctx, 1.5f).value()}) {
            auto image = render_to_image_blocking(recipe, ctx);
            EXPECT_TRUE(test::is_ok(image));
            // An ASSERT cannot be used in a lambda that returns a value, so a failure is recorded
            // by the EXPECT above and the lambda leaves early.
            if (!image.ok()) return bytes;
            auto written = image->write_to_bytes_blocking(ctx);
            EXPECT_TRUE(test::is_ok(written));
            if (!written.ok()) return bytes;
            bytes.push_back(std::move(*written));
        }
        return bytes;
    };
    const auto fresh = render_both(std::nullopt);
    // From an exact fit, over a texture wider by 3 pixels, to ones clearly larger in one or both
    // directions.
    for (const auto& extra : {std::pair{0u, 0u}, {3u, 0u}, {72u, 108u}, {141u, 5u}}) {
        SCOPED_TRACE(std::to_string(extra.first) + ", " + std::to_string(extra.second));
        EXPECT_TRUE(render_both(extra) == fresh);
    }
}

TEST(PaintPass, AClipSquarePlacesPositionsOnTheSubpixelGridExactlyInEveryTile) {
    // A drawing's clip square and its viewport in tiles at odd and even places of the
    // texture: a position on the 1/256 grid (or, far out, on a float's own coarser one)
    // goes through the clip matrix and the viewport transform (in f32, as a rasterizer
    // does) to exactly its texel position, near the origin and far from it.
    const auto square = clip_square_around(Bounds2f({-37.3f, 210.6f}, {1250.2f, 1900.9f}), 16384);
    ASSERT_TRUE(square);
    EXPECT_EQ(square->side, 2048u);
    EXPECT_EQ(square->x, -39);
    EXPECT_EQ(square->y, 209);
    // The whole drawing moves right by `far`. At 3000000 a float has steps of 1/4, so the square's
    // corner has to stay a whole number that the matrix can subtract exactly.
    for (const float far : {0.0f, 70000.0f, -250000.0f, 3000000.0f}) {
        SCOPED_TRACE(far);
        const auto placed = clip_square_around(Bounds2f({far - 37.3f, 210.6f}, {far + 1250.2f, 1900.9f}), 16384);
        ASSERT_TRUE(placed);
        EXPECT_EQ(placed->side, 2048u);
        const auto m = clip_square_matrix(*placed);
        std::vector<Tile> tiles(3);
        // The fields used are origin, size, layer and first texel. The second tile starts at texel
        // (1, 1) and the third at (37, 0), so the viewport is also tried at odd offsets.
        tiles[0] = {-38, 210, 100, 100, 0, 0, 0, 0};
        tiles[1] = {301, 777, 900, 3, 0, 1, 1, 0};
        tiles[2] = {1000, 1500, 250, 400, 0, 0, 37, 0};
        for (Tile& tile : tiles) {
            tile.origin_x += std::int32_t(far);
            const auto viewport = clip_square_viewport(*placed, tile, 16384);
            ASSERT_TRUE(viewport);
            // 12.00390625 is 12 + 1/256 and 1249.99609375 is 1250 - 1/256, the finest steps of the
            // grid.
            for (float dx : {-37.25f, 0.0f, 12.00390625f, 301.5f, 1249.99609375f}) {
                const float x = far + dx;  // on the float grid nearest the 1/256 grid
                const float y = dx * 0.5f + 1000.0f;
                const float clip_x = m[0] * x + m[12];
                const float clip_y = m[5] * y + m[13];
                const float half = viewport->width / 2.0f;
                // The usual viewport transform: clip -1 to 1 maps to the viewport's extent. y
                // changes sign because clip space points up and texels count down.
                const float texel_x = clip_x * half + (viewport->x + half);
                const float texel_y = -clip_y * half + (viewport->y + half);
                // Compared in double, so the expected value adds no rounding of its own; x is
                // already rounded to what a float can hold.
                EXPECT_EQ(double(texel_x), double(x) - tile.origin_x + tile.texture_start_x) << x;
                // The first texel is unsigned; widening it before the subtraction keeps an origin
                // larger than it from wrapping round.
                EXPECT_EQ(texel_y, y + float(std::int64_t(tile.texture_start_y) - tile.origin_y)) << y;
            }
        }
    }
    // Larger than the device's biggest viewport, not finite or beyond 2^22 pixels: none.
    EXPECT_FALSE(clip_square_around(Bounds2f({0, 0}, {20000, 10}), 16384));
    EXPECT_FALSE(clip_square_around(Bounds2f({0, 0}, {INFINITY, 10}), 16384));
    EXPECT_FALSE(clip_square_around(Bounds2f({5e6f, 0}, {5e6f + 10, 10}), 16384));
}

TEST(PaintPass, AClipGridCoversADrawingInSquaresPlacedByItAlone) {
    // Squares of the side asked for, from the corner `clip_square_around` would take.
    const Bounds2f near({-37.3f, 210.6f}, {1250.2f, 1900.9f});
    // A drawing too large for one square is covered by a grid of squares of a given side, starting
    // at the same corner as the single square. The grid follows from the bounds alone, so the
    // tiles shown do not affect it.
    const auto two = clip_grid_around(near, 1024);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->first.x, clip_square_around(near, 16384)->x);
    EXPECT_EQ(two->first.y, clip_square_around(near, 16384)->y);
    EXPECT_EQ(two->first.side, 1024u);
    EXPECT_EQ(two->columns, 2u);  // 1291 pixels across, 1693 down
    EXPECT_EQ(two->rows, 2u);
    const auto wide = clip_grid_around(Bounds2f({-37.3f, 210.6f}, {30000.2f, 900.9f}), 1024);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->first.x, -39);
    EXPECT_EQ(wide->first.y, 209);
    // From -39 to 30002 is 30041 pixels, 29.3 squares of 1024, hence 30 columns. The 693 rows fit
    // in one.
    EXPECT_EQ(wide->columns, 30u);
    EXPECT_EQ(wide->rows, 1u);
    EXPECT_FALSE(clip_grid_around(Bounds2f({0, 0}, {INFINITY, 10}), 1024));
    EXPECT_FALSE(clip_grid_around(Bounds2f({5e6f, 0}, {5e6f + 10, 10}), 1024));

    // The squares a tile meets: across a square's edge (x = 16345), inside one square, and
    // before and beyond the drawing. Together they hold the tile's pixels the grid holds,
    // and a position on the 1/256 grid lands exactly on its texel under each, drawn with
    // the square's corner at texel (0, 0).
    const auto tile = [](int ox, int oy, int w, int h) { return Tile{ox, oy, w, h, 0, 0, 0, 0}; };
    const Tile tiles[] = {tile(16001, 300, 700, 150), tile(200, 220, 300, 300), tile(-500, -500, 100, 100),
                          tile(40000, 300, 10, 10), tile(-100, 100, 30200, 200)};
    const std::size_t meeting[] = {2, 1, 0, 0, 30};
    // The pixels of each tile that the grid covers. The last tile begins left of and above the
    // grid, so only 30100 + 39 columns and 300 - 209 rows of it count.
    const std::int64_t held[] = {700 * 150, 300 * 300, 0, 0, (30100 + 39) * (300 - 209)};
    for (std::size_t k = 0; k < std::size(tiles); ++k) {
        SCOPED_TRACE(k);
        const Tile& t = tiles[k];
        const std::vector<ClipSquare> squares = clip_squares_meeting(*wide, t);
        EXPECT_EQ(squares.size(), meeting[k]);
        std::int64_t area = 0;
        for (const ClipSquare& square : squares) {
            EXPECT_EQ(square.side, 1024u);
            // Squares lie at whole multiples of the side from the grid's corner: -39 + 16 * 1024 =
            // 16345 is the edge that the first tile crosses.
            EXPECT_EQ((square.x - wide->first.x) % 1024, 0);
            EXPECT_EQ(square.y, wide->first.y);
            const std::int64_t x0 = std::max<std::int64_t>(t.origin_x, square.x);
            const std::int64_t y0 = std::max<std::int64_t>(t.origin_y, square.y);
            const std::int64_t x1 = std::min<std::int64_t>(t.origin_x + t.width, square.x + 1024);
            const std::int64_t y1 = std::min<std::int64_t>(t.origin_y + t.height, square.y + 1024);
            // A square returned for a tile has to share at least one pixel with it; touching edges
            // are not enough.
            ASSERT_LT(x0, x1);
            ASSERT_LT(y0, y1);
            area += (x1 - x0) * (y1 - y0);
            const auto m = clip_square_matrix(square);
            for (const float d : {0.0f, 0.00390625f, 3.5f, 127.99609375f}) {
                const float x = float(x0) + d, y = float(y0) + d;
                // Half of the side is 512, so this is the viewport transform with the square's
                // corner at texel (0, 0).
                EXPECT_EQ((m[0] * x + m[12]) * 512.0f + 512.0f, float(x0 - square.x) + d);
                EXPECT_EQ(-(m[5] * y + m[13]) * 512.0f + 512.0f, float(y0 - square.y) + d);
            }
        }
        // The parts add up to the covered area only if the squares neither overlap nor leave a
        // gap.
        EXPECT_EQ(area, held[k]);
    }

    // The squares a target's tiles meet, each once, with the tiles that show part of it and
    // the bounds of those parts in its texels: two tiles across the edge at x = 16345, one
    // before the drawing.
    auto handle =
            test::draw_context().get_texture_exact(700, 320, 1, WGPUTextureFormat_RGBA16Float, TextureKind::Render(1));
    ASSERT_TRUE(handle.ok());
    // The three tiles lie below each other in the 700 x 320 texture, from rows 0, 150 and 260.
    const auto target = TiledTexture::create(test::draw_context(), share_texture(std::move(*handle)),
                                             {tile(16001, 300, 700, 150), Tile{-500, -500, 100, 100, 0, 0, 150, 0},
                                              Tile{16300, 400, 100, 50, 0, 0, 260, 0}},
                                             Transform2::identity());
    ASSERT_TRUE(target.ok());
    const std::vector<GridSquare> drawn = grid_squares_meeting(*wide, *target);
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[0].square.x, 16345 - 1024);
    EXPECT_EQ(drawn[1].square.x, 16345);
    for (const GridSquare& g : drawn) {
        EXPECT_EQ(g.square.y, 209);
        // Indices into the target's tiles. The first and third both cross x = 16345 and so appear
        // under both squares; the second meets none.
        EXPECT_EQ(g.tiles, (std::vector<std::size_t>{0, 2}));
        // The bounds join the parts of both tiles, relative to the square's corner: rows 300 to
        // 450, less 209, give 91 to 241.
        EXPECT_EQ(g.y0, 300 - 209);
        EXPECT_EQ(g.y1, 450 - 209);
    }
    // The first tile reaches further left than the third, so it sets the bound: 16001 - 15321 =
    // 680.
    EXPECT_EQ(drawn[0].x0, 16001 - (16345 - 1024));
    EXPECT_EQ(drawn[0].x1, 1024);
    EXPECT_EQ(drawn[1].x0, 0);
    EXPECT_EQ(drawn[1].x1, 16701 - 16345);
    // A tile that shows the whole square from texel (0, 0), for drawing a square by itself.
    const Tile corner = tile_at_square_corner(drawn[1].square);
    EXPECT_EQ(corner.origin_x, 16345);
    EXPECT_EQ(corner.origin_y, 209);
    EXPECT_EQ(corner.texture_start_x, 0u);
    EXPECT_EQ(corner.width, 1024);

    // The squares' side: the largest power of two whose 4 samples a texel take at most
    // 2 MiB, at most the largest viewport.
    EXPECT_EQ(clip_grid_side(WGPUTextureFormat_RGBA16Float, 16384), 256u);
    EXPECT_EQ(clip_grid_side(WGPUTextureFormat_R16Float, 16384), 512u);
    EXPECT_EQ(clip_grid_side(WGPUTextureFormat_RGBA16Float, 128), 128u);
}

TEST(PaintPass, APainterWiderThanOneTextureDrawsTheSameSamplesInEveryWindow) {
    // Painters covering more than a texture can show: a turned rectangle (twice, the second
    // instance moved) with a dot 30 000 px away, and a turned rectangle 30 000 px long seen
    // where its clip squares meet. Each is painted into a window of 800 x 600 and into
    // tiles inside the window at odd places of their textures, whole and in bands of 37
    // rows: the same bytes. The window of the first is that of the rectangles without the
    // dot (in one clip square) but for edge samples clipped apart.
    const Context& ctx = test::draw_context();
    const RenderStyle style = solid_style(true);
    Transform2 moved;
    moved.forward(0, 2) = 330.5f;
    moved.forward(1, 2) = 150.25f;
    moved.inverse(0, 2) = -330.5f;
    moved.inverse(1, 2) = -150.25f;
    const auto rectangles =
            Painter::add_illustration(Painter::make(), Rectangle{PathPoint::at(40, 40), Vector2f(500, 300), 0.3f},
                                      style, {Transform2::identity(), moved})
                    .value();
    const auto rectangle_and_dot =
            Painter::add_illustration(rectangles, Rectangle{PathPoint::at(30000, 100), Vector2f(2, 2), 0}, style,
                                      {Transform2::identity()})
                    .value();
    const auto long_rectangle =
            Painter::add_illustration(Painter::make(), Rectangle{PathPoint::at(0, 100), Vector2f(30000, 400), 0.02f},
                                      style, {Transform2::identity()})
                    .value();
    struct Case {
        const char* name;
        PainterRef painter;
        int x, y;  // the window's corner
    };
    const Case cases[] = {{"a turned rectangle and a dot", rectangle_and_dot, -60, -150},
                          {"a long turned rectangle", long_rectangle, 1000, -150}};
    // Paints into a fresh texture with the given tiles and budget and returns its bytes. It uses
    // EXPECT because it returns a value; after a failed read it returns no bytes, and the callers'
    // size checks stop the test.
    const auto paint = [&](const PainterRef& p, std::uint32_t width, std::uint32_t height,
                           const std::vector<Tile>& tiles, std::uint64_t budget) -> std::vector<std::byte> {
        auto handle = ctx.get_texture_exact(width, height, 1, WGPUTextureFormat_RGBA16Float, TextureKind::Render(1));
        EXPECT_TRUE(handle.ok());
        auto target = TiledTexture::create(ctx, share_texture(std::move(*handle)), tiles, Transform2::identity());
        EXPECT_TRUE(target.ok());
        auto rc = RenderContext::create(ctx, false);
        EXPECT_TRUE(rc.ok());
        auto painted = paint_into(**rc, *p, Transform2::identity(), *target, budget);
        EXPECT_TRUE(painted.ok()) << painted.error().to_string();
        EXPECT_TRUE(RenderContext::submit(std::move(*rc), AsyncSemaphore::Permit()).ok());
        auto bytes = ctx.device().read_texture(target->texture()->texture(), 0, 1);
        EXPECT_TRUE(bytes.ok());
        return bytes.ok() ? *bytes : std::vector<std::byte>();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference: one tile that fills its texture, with the default budget.
        const std::vector<std::byte> window =
                paint(c.painter, 800, 600, {Tile{c.x, c.y, 800, 600, 0, 0, 0, 0}}, kMultisampleAttachmentBytes);
        ASSERT_EQ(window.size(), std::size_t(800) * 600 * 8);
        std::size_t painted = 0;
        for (std::size_t i = 0; i < window.size(); i += 8)
            painted += window[i + 7] != std::byte{0};  // the alpha's high byte
        // Makes sure that the window shows a good part of the shape; blank windows would match
        // their crops too.
        EXPECT_GT(painted, 20000u);
        // Only this painter has a version small enough for a single clip square. The dot lies
        // outside the window, so the two may differ only by how edges were clipped.
        if (c.painter == rectangle_and_dot) {
            const std::vector<std::byte> alone =
                    paint(rectangles, 800, 600, {Tile{c.x, c.y, 800, 600, 0, 0, 0, 0}}, kMultisampleAttachmentBytes);
            ASSERT_EQ(alone.size(), window.size());
            std::size_t differing = 0;
            float worst = 0;
            for (std::size_t i = 0; i < window.size(); i += 8) {
                std::uint16_t a, b;
                std::memcpy(&a, window.data() + i + 6, 2);
                std::memcpy(&b, alone.data() + i + 6, 2);
                worst = std::max(worst, std::fabs(half_to_float(a) - half_to_float(b)));
                differing += std::memcmp(window.data() + i, alone.data() + i, 8) != 0;
            }
            EXPECT_LE(worst, 0.25f + 1e-3f);
            // At most 480 of the 480000 texels.
            EXPECT_LE(differing, window.size() / 8 / 1000) << "wide vs alone";
        }
        // Both crops lie inside the window and meet at its point (402, 206), but start at odd
        // texels of a 450 x 620 texture. Their places there do not overlap, as the first ends at
        // row 208 and the second starts at 211.
        const std::vector<Tile> crops = {Tile{c.x + 101, c.y + 3, 301, 203, 0, 7, 5, 0},
                                         Tile{c.x + 402, c.y + 206, 397, 393, 0, 31, 211, 0}};
        // The second budget holds 37 rows of this 450 wide texture, so the same crops are painted
        // in many bands.
        for (const std::uint64_t budget : {kMultisampleAttachmentBytes, std::uint64_t{37} * 450 * 32}) {
            const std::vector<std::byte> cropped = paint(c.painter, 450, 620, crops, budget);
            ASSERT_EQ(cropped.size(), std::size_t(450) * 620 * 8);
            std::size_t differing = 0;
            for (const Tile& t : crops) {
                for (int y = 0; y < t.height; ++y) {
                    for (int x = 0; x < t.width; ++x) {
                        // The same canvas pixel in both results: `from` counts from the crop's
                        // first texel in its own texture, `at` from the window's corner.
                        const std::size_t from =
                                ((std::size_t(t.texture_start_y) + y) * 450 + t.texture_start_x + x) * 8;
                        const std::size_t at =
                                (std::size_t(t.origin_y - c.y + y) * 800 + std::size_t(t.origin_x - c.x + x)) * 8;
                        differing += std::memcmp(cropped.data() + from, window.data() + at, 8) != 0;
                    }
                }
            }
            // No tolerance, unlike the bands test above: neither a tile's place nor the bands may
            // move a single sample here.
            EXPECT_EQ(differing, 0u) << budget;
        }
    }
}

TEST(PaintPass, ClipMatrixMapsTileToClipSpace) {
    Tile tile;
    tile.origin_x = 100;
    tile.origin_y = 50;
    tile.texture_start_x = 10;
    tile.texture_start_y = 20;
    auto m = painter_tile_clip_matrix(tile, 200, 100);
    // Screen (100, 50) lands on texel (10, 20): clip (2*10/200 - 1, 1 - 2*20/100).
    const float x = 100, y = 50;
    // Elements 12 and 13 hold the translation, so the matrix is stored column by column. The
    // expected clip position is (-0.9, 0.6).
    EXPECT_NEAR(m[0] * x + m[4] * y + m[12], 2 * 10.0f / 200 - 1, 1e-6);
    EXPECT_NEAR(m[1] * x + m[5] * y + m[13], 1 - 2 * 20.0f / 100, 1e-6);
}

}  // namespace
}  // namespace dl
