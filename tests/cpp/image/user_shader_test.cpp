// User WGSL over images: point effects, spatial displacements and freeform shaders, their
// inputs, bounds and builders.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "image/filter_builders.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "image/passes/multisample_pieces.h"
#include "image/passes/user_shader_passes.h"
#include "image_gpu_support.h"
#include "gpu/gpu_test_support.h"

namespace dl {
namespace {

Bounds2f bounds_box(float x0, float y0, float x1, float y1) { return Bounds2f(Point2f{x0, y0}, Point2f{x1, y1}); }

constexpr int W = 5, H = 4;

// Each result is a multiple of 1/32 between 2/32 and 37/32, which both 32-bit and 16-bit floats
// hold exactly, so tests may compare with == after a trip through a half-float texture. value(1,
// 2, 0) is 0.125 + 0.5 = 0.625. No result is 0, so a cleared pixel can't pass for input. Texels
// are not all distinct: (4, 0) and (0, 1) hold the same values.
float value(int x, int y, int c) { return 0.0625f * (x + 1) + 0.25f * y + 0.03125f * c; }

ImageRecipeRef small_ramp_root() {
    std::vector<float> texels;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // Channels innermost, then x, then y: the tightly packed row order that an RGBA32Float
            // upload of W x H texels expects.
            for (int c = 0; c < 4; ++c) texels.push_back(value(x, y, c));
        }
    }
    const Context& context = test::engine_context();
    return ImageRecipe::texture_root(
            test::texture_with(context, WGPUTextureFormat_RGBA32Float, W, H, 1, std::as_bytes(std::span(texels))),
            ColorRepresentation::srgb());
}

// Pixels read back from a rendered texture. The stride counts pixels, not bytes, and at() doesn't
// check x and y against the size, so callers must stay inside the texture.
struct TexelPixels {
    std::uint32_t stride = 0;
    std::vector<std::byte> bytes;
    WGPUTextureFormat format = WGPUTextureFormat_RGBA16Float;
    std::vector<float> at(int x, int y) const { return test::pixel(bytes, format, std::size_t(y) * stride + x); }
};

// Renders the recipe to completion and reads its texture back. The checks here are EXPECT, since
// ASSERT needs a function returning void; a failed render therefore returns empty bytes, which
// callers test for before they read pixels. Coordinates in the result count from the texture's
// corner, not from the recipe's working space.
TexelPixels render_texels(const ImageRecipeRef& recipe) {
    const Context& context = test::engine_context();
    auto output = block_on(recipe->render_to_texture_raw(context));
    EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error().to_string());
    TexelPixels p;
    if (!output.ok() || !output->texture) return p;
    p.stride = output->texture->width();
    p.format = output->texture->format();
    p.bytes = test::read_layer(context, *output->texture);
    return p;
}

// Compares exactly, with no tolerance, so it fits only pixels that come through a render unscaled
// and at their input position.
void expect_input(const TexelPixels& p, int x, int y) {
    const auto px = p.at(x, y);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(px[c], value(x, y, c)) << x << ", " << y << " channel " << c;
}

TEST(UserShaders, PointEffectRunsOnlyInsideItsCircle) {
    // Radius 0 at a pixel centre: only that pixel runs the body.
    auto recipe =
            recipe::point_effect_shader(small_ramp_root(), "return vec4<f32>(1.0, distance_from_center, 0.0, 1.0);", "",
                                        Point2f{2.5f, 1.5f}, {}, 0.0f);
    ASSERT_TRUE(recipe.ok()) << recipe.error().to_string();
    const TexelPixels p = render_texels(*recipe);
    ASSERT_FALSE(p.bytes.empty());
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // Pixel (2, 1) has its centre at (2.5, 1.5), at distance 0 from the effect's centre,
            // so the radius test must include equality. The nearest other centres are 1 away and
            // keep the input.
            if (x == 2 && y == 1) {
                EXPECT_EQ(p.at(x, y), (std::vector<float>{1.0f, 0.0f, 0.0f, 1.0f}));
            } else {
                expect_input(p, x, y);
            }
        }
    }
    // `return sample(position);` reproduces the input.
    auto same = recipe::point_effect_shader(small_ramp_root(), "return sample(position);", "", Point2f{2.0f, 2.0f}, {},
                                            1.5f);
    ASSERT_TRUE(same.ok());
    const TexelPixels q = render_texels(*same);
    for (int y = 0; y < H; ++y) {
        // Four pixel centres lie within 1.5 of (2, 2), at about 0.71; the next are at about 1.58.
        // The loop thus covers both pixels that run the body and pixels that bypass it.
        for (int x = 0; x < W; ++x) expect_input(q, x, y);
    }
}

TEST(UserShaders, PointEffectInputsAndBounds) {
    // One scalar and one array input. The body indexes the array with count - 1, so the expected
    // sums below hold only if count is 2 and the entries keep their order.
    std::vector<CustomTransformerShaderInput> inputs = {
            CustomTransformerShaderInput::float_input("gain", 2.0f),
            {"palette",
             {CustomTransformerShaderInputType::Vector4fArray{{{0.0f, 0.0f, 0.0f, 0.0f}, {0.5f, 0.25f, 0.0f, 0.0f}}}}},
    };
    auto recipe = recipe::point_effect_shader(small_ramp_root(),
                                              "return sample(position) * gain + palette.values[palette.count - 1u];",
                                              "", Point2f{2.0f, 2.0f}, inputs, 1.9f);
    ASSERT_TRUE(recipe.ok());
    const TexelPixels p = render_texels(*recipe);
    ASSERT_FALSE(p.bytes.empty());
    // The centre (1.5, 2.5) is about 0.71 from (2, 2), inside the radius of 1.9. Red is 0.625 * 2
    // + 0.5 = 1.75, which also shows that values above 1 are not clamped. Alpha gains nothing,
    // since the last palette entry ends in 0.
    const auto px = p.at(1, 2);
    EXPECT_EQ(px[0], value(1, 2, 0) * 2 + 0.5f);
    EXPECT_EQ(px[1], value(1, 2, 1) * 2 + 0.25f);
    EXPECT_EQ(px[3], value(1, 2, 3) * 2);

    const ImageRecipeRef root = small_ramp_root();
    // The effect's square runs from 18 to 22 in x and 0 to 4 in y, clear of the 5 x 4 image. The
    // bounds are the box around both, gap included. A request ending at x = 5 stays as it is,
    // while one ending at 19 overlaps the square and grows to 22.
    auto far = recipe::point_effect_shader(root, "return sample(position);", "", Point2f{20.0f, 2.0f}, {}, 2.0f);
    ASSERT_TRUE(far.ok());
    EXPECT_EQ((*far)->working_space_bounds(), bounds_box(0, 0, 22, 4));
    EXPECT_EQ((*far)->expand_bounds(bounds_box(0, 0, 5, 4)), bounds_box(0, 0, 5, 4));  // the square misses the request
    EXPECT_EQ((*far)->expand_bounds(bounds_box(0, 0, 19, 4)), bounds_box(0, 0, 22, 4));  // it meets it: the union
}

TEST(UserShaders, SpatialDisplacementSamplesWhereItIsTold) {
    std::vector<CustomTransformerShaderInput> inputs = {
            {"offset", {CustomTransformerShaderInputType::Vector2f{1.0f, 0.0f}}},
    };
    auto recipe =
            recipe::spacial_effect_shader(small_ramp_root(), "return sample(position + offset);", "", inputs, 1.0f);
    ASSERT_TRUE(recipe.ok()) << recipe.error().to_string();
    // The maximum displacement of 1 is added on every side of the 5 x 4 image, although the offset
    // itself points only along x.
    EXPECT_EQ((*recipe)->working_space_bounds(), bounds_box(-1, -1, 6, 5));
    const TexelPixels p = render_texels(*recipe);
    ASSERT_FALSE(p.bytes.empty());
    // Output (x, y) of the grown bounds is working (x - 1, y - 1); it shows input (x, y - 1).
    for (int y = 1; y <= H; ++y) {
        // Rows 0 and H + 1 of the output lie above and below the input and are left out. Column 0
        // is working x = -1, which the offset moves onto input column 0.
        for (int x = 0; x < W; ++x) {
            const auto px = p.at(x, y);
            for (int c = 0; c < 4; ++c) EXPECT_EQ(px[c], value(x, y - 1, c)) << x << ", " << y;
        }
        // Output column 5 is working x = 4, so it samples input x = 5, one past the last column,
        // and gets transparent.
        EXPECT_EQ(p.at(W, y)[3], 0.0f);
    }

    // An image input is read through its generated sample function.
    auto shifted = recipe::spacial_effect_shader(
            small_ramp_root(), "return sampleFgBlur(position) - sample(position);", "",
            {{"fgBlur", {CustomTransformerShaderInputType::ImageRecipe{small_ramp_root()}}}}, 0.0f);
    ASSERT_TRUE(shifted.ok());
    const TexelPixels z = render_texels(*shifted);
    ASSERT_FALSE(z.bytes.empty());
    // Both samples read the same ramp at the same position, so the difference is exactly zero. The
    // function name in the body is the input name with its first letter capitalised after
    // "sample".
    EXPECT_EQ(z.at(3, 2), (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(UserShaders, FreeformFillsItsBoundsWithSmoothEdges) {
    auto recipe = recipe::freeform_shader("return vec4<f32>(0.25, 0.5, 1.0, 1.0);", "",
                                          bounds_box(0.5f, 0.0f, 3.5f, 2.0f), ColorRepresentation::srgb(), {});
    ASSERT_TRUE(recipe.ok());
    // No image goes into a freeform shader here, so it has no recipe to depend on.
    EXPECT_TRUE((*recipe)->dependencies().empty());
    const TexelPixels p = render_texels(*recipe);
    ASSERT_FALSE(p.bytes.empty());
    // Top bounds (0, 0)-(4, 2): x = 0 and x = 3 are half covered.
    for (int y = 0; y < 2; ++y) {
        EXPECT_EQ(p.at(1, y), (std::vector<float>{0.25f, 0.5f, 1.0f, 1.0f}));
        EXPECT_EQ(p.at(2, y), (std::vector<float>{0.25f, 0.5f, 1.0f, 1.0f}));
        for (int x : {0, 3}) {
            const auto px = p.at(x, y);
            // The range is loose on purpose: with four samples per pixel, coverage moves in steps
            // of 0.25, and 0.25, 0.5 and 0.75 pass while empty and full pixels fail.
            EXPECT_GT(px[3], 0.2f) << x;
            EXPECT_LT(px[3], 0.8f) << x;
        }
    }
    // The canvas position of a pixel centre (identity transform).
    auto positions = recipe::freeform_shader("return vec4<f32>(canvas_position, 0.0, 1.0);", "", bounds_box(0, 0, 4, 3),
                                             ColorRepresentation::srgb(), {});
    ASSERT_TRUE(positions.ok());
    const TexelPixels q = render_texels(*positions);
    ASSERT_FALSE(q.bytes.empty());
    // These bounds start at (0, 0), so texture pixel (2, 1) is also canvas pixel (2, 1), and its
    // centre is (2.5, 1.5).
    EXPECT_EQ(q.at(2, 1), (std::vector<float>{2.5f, 1.5f, 0.0f, 1.0f}));
    EXPECT_EQ(q.at(0, 2), (std::vector<float>{0.5f, 2.5f, 0.0f, 1.0f}));

    // Inputs bind at group 1.
    auto tinted = recipe::freeform_shader("return tint;", "", bounds_box(0, 0, 2, 2), ColorRepresentation::srgb(),
                                          {CustomTransformerShaderInput::vector4f("tint", {0.5f, 0.0f, 0.25f, 1.0f})});
    ASSERT_TRUE(tinted.ok());
    EXPECT_EQ(render_texels(*tinted).at(1, 1), (std::vector<float>{0.5f, 0.0f, 0.25f, 1.0f}));
}

TEST(UserShaders, FreeformLargerThanItsAttachmentIsDrawnInBands) {
    // 1500 x 1500 pixels, 72 MB of 4-sample attachment, more than its budget: two bands of
    // 750 rows, each resolved and copied into place. Every covered pixel holds its centre's
    // canvas position (to half-float precision: 2^-12 of these values below 1) and the
    // half-covered first and last columns about half alpha.
    const float scale = 1.0f / 2048;
    // Dividing by 2048 keeps the largest coordinate near 0.73. Half floats between 0.5 and 1 are
    // 2^-11 apart, so rounding costs at most 2^-12, the tolerance used below.
    auto recipe = recipe::freeform_shader("return vec4<f32>(canvas_position / 2048.0, 0.0, 1.0);", "",
                                          bounds_box(0.5f, 0.0f, 1500.5f, 1500.0f), ColorRepresentation::srgb(), {});
    ASSERT_TRUE(recipe.ok());
    const TexelPixels p = render_texels(*recipe);
    // Bounds from 0.5 to 1500.5 round outwards to columns 0 to 1500, which makes 1501.
    ASSERT_EQ(p.stride, 1501u);
    int wrong = 0;
    for (int y = 0; y < 1500; ++y) {
        for (int x = 1; x < 1500; ++x) {
            const auto px = p.at(x, y);
            // A band copied to the wrong place would be far outside the tolerance: 750 rows off
            // changes green by about 0.37.
            const bool right = std::fabs(px[0] - (x + 0.5f) * scale) <= 0x1p-12f &&
                               std::fabs(px[1] - (y + 0.5f) * scale) <= 0x1p-12f && px[2] == 0 && px[3] == 1;
            // Only the first five bad pixels are reported, since over two million are checked; the
            // count goes on and is tested at the end.
            if (!right && ++wrong <= 5) ADD_FAILURE() << x << ", " << y << ": " << px[0] << " " << px[1];
        }
        for (int x : {0, 1500}) {
            EXPECT_GT(p.at(x, y)[3], 0.2f) << x << ", " << y;
            EXPECT_LT(p.at(x, y)[3], 0.8f) << x << ", " << y;
        }
    }
    EXPECT_EQ(wrong, 0);
}

TEST(UserShaders, AFreeformWiderThanOneTextureDrawsTheSamePixelsInEveryRegion) {
    // A quad 30 000 px long between pixels, turned 0.05 rad: more than one clip square may
    // hold. Drawn for an 800 x 700 window where its edges cross, and for regions inside the
    // window at odd and fractional places: each region's pixels are the window's there.
    const Context& context = test::engine_context();
    const std::string body = "return vec4<f32>(fract(canvas_position * 0.013), 0.5, 0.9);";
    const Bounds2f quad = bounds_box(40.3f, 20.7f, 30040.3f, 401.15f);
    const Transform2 transform = Transform2::rotation(-0.05f);  // screen to canvas
    // The box approximates the turned quad: 30000 * sin 0.05 is about 1499, plus some 380 for its
    // own height, so near 1880 high. The check confirms that one clip square can't hold it, which
    // is the case this test needs.
    EXPECT_FALSE(clip_square_around(bounds_box(0, 0, 30000, 2000), context.device().max_texture_dimension_2d()));
    struct Drawn {
        Tile tile;
        std::uint32_t stride = 0;
        std::vector<std::byte> bytes;
        const std::byte* at(int x, int y) const {
            // Turns a screen pixel into a byte address: subtract the tile's origin, add where the
            // tile starts in the texture, then multiply by 8 bytes for four half floats. Pixels
            // outside the tile are not caught.
            return bytes.data() + ((std::size_t(tile.texture_start_y) + (y - tile.origin_y)) * stride +
                                   tile.texture_start_x + (x - tile.origin_x)) *
                                          8;
        }
    };
    // Draws one region in a render context of its own, so nothing carries over between regions. On
    // an error or more than one tile it returns without bytes; callers assert the tile width
    // before reading pixels.
    const auto draw = [&](const Bounds2f& region) {
        auto rc = RenderContext::create(context, false);
        EXPECT_TRUE(rc.ok());
        auto out = freeform(**rc, body, "", {}, transform, region, quad);
        EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
        // The recorded work has to be submitted before the texture is read back below. The context
        // is moved away here and must not be used again.
        EXPECT_TRUE(RenderContext::submit(std::move(*rc), AsyncSemaphore::Permit{}).ok());
        Drawn d;
        if (!out.ok() || out->tiles().size() != 1) return d;
        d.tile = out->tiles()[0];
        d.stride = out->texture()->width();
        d.bytes = test::read_layer(context, *out->texture());
        return d;
    };
    const Drawn window = draw(bounds_box(4900, 100, 5700, 800));
    ASSERT_EQ(window.tile.width, 800);
    int opaque = 0, edge = 0;
    for (int y = 100; y < 800; ++y) {
        for (int x = 4900; x < 5700; ++x) {
            std::uint16_t alpha;
            // Alpha is the fourth half float, at byte offset 6. Copying it out avoids reading a
            // byte buffer through another type.
            std::memcpy(&alpha, window.at(x, y) + 6, 2);
            opaque += alpha == 0x3B33;  // 0.9 in half floats
            edge += alpha != 0 && alpha != 0x3B33;
        }
    }
    // Guards against comparing blank with blank. The quad spans about 381 rows in each column it
    // fully crosses, so 800 columns give roughly 304 000 opaque pixels, and its two long edges
    // give well over a thousand partly covered ones.
    EXPECT_GT(opaque, 200000);
    EXPECT_GT(edge, 1000);
    for (const Bounds2f& region :
         {bounds_box(4901.5f, 203, 5202.5f, 406), bounds_box(5101, 333.25f, 5498, 726.25f),
          bounds_box(5599, 699, 5700, 800), bounds_box(4900, 101, 5700, 799), bounds_box(5033, 150, 5110, 777),
          bounds_box(5301.75f, 111, 5699, 313), bounds_box(4957, 555, 5655, 600), bounds_box(4999, 100, 5001, 800)}) {
        SCOPED_TRACE(std::to_string(region.min.x) + ", " + std::to_string(region.min.y));
        const Drawn part = draw(region);
        // An empty tile would skip the loops below and pass with nothing compared.
        ASSERT_GT(part.tile.width, 0);
        int differing = 0;
        // Walks the tile's whole pixels, because a region with fractional edges doesn't itself
        // name them.
        for (int y = part.tile.origin_y; y < part.tile.origin_y + part.tile.height; ++y) {
            for (int x = part.tile.origin_x; x < part.tile.origin_x + part.tile.width; ++x) {
                // Compares all 8 bytes, so smoothed edge pixels must match bit for bit too, not
                // just within a tolerance.
                differing += std::memcmp(part.at(x, y), window.at(x, y), 8) != 0;
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST(UserShaders, ClipMatrixOfATile) {
    // Identity transform, a tile at origin (2, 3) stored at (0, 0) of a 4 x 2 texture.
    const Tile tile{2, 3, 4, 2, 0, 0, 0, 0};
    const auto m = freeform_clip_matrix(Transform2::identity(), tile, 4, 2);
    // Applies the matrix as column-major: m[12] and m[13] are the translation. z and w are left
    // out, as the points are flat.
    auto apply = [&](float x, float y) {
        return std::array<float, 2>{m[0] * x + m[4] * y + m[12], m[1] * x + m[5] * y + m[13]};
    };
    // The tile's top left maps to the clip space's top left, with y flipped. In x, 2 / 4 * 2 - 2 =
    // -1; in y, -1 * 3 + 4 = 1. The far corner (6, 5) gives 1 and -1.
    EXPECT_EQ(apply(2, 3), (std::array<float, 2>{-1.0f, 1.0f}));
    EXPECT_EQ(apply(6, 5), (std::array<float, 2>{1.0f, -1.0f}));
}

TEST(UserShaders, BuilderChecksInOrder) {
    const ImageRecipeRef root = small_ramp_root();
    struct Row {
        float value;
        const char* text;
    };
    // NaN needs its own row because a plain "less than zero" test lets it through. The last row is
    // the negative float nearest zero, which must still be refused and printed without an
    // exponent.
    for (const Row& r : {Row{NAN, "NaN"}, Row{INFINITY, "inf"}, Row{-INFINITY, "-inf"}, Row{-1.0f, "-1"},
                         Row{-1e-45f, "-0.000000000000000000000000000000000000000000001"}}) {
        // The value is refused before the forbidden call.
        auto point = recipe::point_effect_shader(root, "textureLoad(", "", Point2f{0, 0}, {}, r.value);
        ASSERT_FALSE(point.ok());
        EXPECT_EQ(point.error().to_string(),
                  std::string("Invalid input: effect_radius must be finite and non-negative, got ") + r.text);
        auto spacial = recipe::spacial_effect_shader(root, "textureLoad(", "", {}, r.value);
        ASSERT_FALSE(spacial.ok());
        EXPECT_EQ(spacial.error().to_string(),
                  std::string("Invalid input: max_displacement must be finite and non-negative, got ") + r.text);
    }
    // Negative zero compares equal to zero, so it counts as non-negative.
    EXPECT_TRUE(recipe::point_effect_shader(root, "return sample(position);", "", Point2f{0, 0}, {}, -0.0f).ok());
    // The forbidden call sits in the helper functions, not the body, so both texts have to be
    // searched.
    auto forbidden = recipe::spacial_effect_shader(root, "return input;", "fn f() { textureDimensions(t); }", {}, 1.0f);
    ASSERT_FALSE(forbidden.ok());
    EXPECT_EQ(forbidden.error().code(), ErrorCode::ImageRecipeCustomShaderForbiddenFunction);
    EXPECT_FALSE(
            recipe::freeform_shader("textureLoad(", "", bounds_box(0, 0, 1, 1), ColorRepresentation::srgb(), {}).ok());
    // Prints the fewest digits that identify the float, not its exact value: 0.1f is really
    // slightly above 0.1. Large values are written out without an exponent.
    EXPECT_EQ(recipe::shortest_decimal(0.1f), "0.1");
    EXPECT_EQ(recipe::shortest_decimal(1e20f), "100000000000000000000");
    EXPECT_EQ(recipe::shortest_decimal(2.5f), "2.5");

    // A broken body comes back from the render as a WGSL error carrying the shader.
    auto broken = recipe::spacial_effect_shader(root, "return sample(position) +;", "", {}, 0.0f);
    // Building succeeds because the builder doesn't parse the WGSL; the syntax error appears only
    // when the shader is rendered.
    ASSERT_TRUE(broken.ok());
    auto output = block_on((*broken)->render_to_texture_raw(test::engine_context()));
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().code(), ErrorCode::WgslParseError);
    EXPECT_NE(output.error().to_string().find("// MARK: CONTENT\nreturn sample(position) +;\n/// ENDMARK: CONTENT"),
              std::string::npos);
}

}  // namespace
}  // namespace dl
