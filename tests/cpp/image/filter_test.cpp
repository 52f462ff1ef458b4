// Convolutions and minimum/maximum filters: records, bounds, hashes, and renders checked
// against a plain CPU correlation with a transparent (zero) border.

#include <gtest/gtest.h>

#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "engine_test_support.h"
#include "image/filter_builders.h"
#include "image/image_recipe.h"
#include "image/ops/convolution_op.h"
#include "image/ops/morphological_op.h"
#include "image/render_context.h"
#include "image/passes/filter_passes.h"
#include "image_gpu_support.h"
#include "gpu/gpu_test_support.h"

namespace dl {
namespace {

// The handle wraps an empty gpu::Texture, and just its key has a size. That is enough for bounds,
// kinds and hashes, and needs no device, but such a root must not be rendered.
ImageRecipeRef unrendered_root(std::uint32_t w, std::uint32_t h) {
    TextureKey key;
    key.width = w;
    key.height = h;
    return ImageRecipe::texture_root(
            std::make_shared<const TextureHandle>(TextureHandle::unpooled(key, gpu::Texture())),
            ColorRepresentation::srgb());
}

Bounds2f B(float x0, float y0, float x1, float y1) { return Bounds2f(Point2f{x0, y0}, Point2f{x1, y1}); }

// Only the records are examined here, so nothing is rendered. The sizes are chosen to include even
// kernels, where the growth before and after the input differs.
TEST(Filters, RecordsAndBounds) {
    const ImageRecipeRef root = unrendered_root(10, 6);
    // One pair has a zero and the other a negative size, each on a different axis, and the message
    // must name both values whichever is wrong.
    for (auto [w, h] : {std::pair{0, 3}, std::pair{3, -1}}) {
        auto refused = recipe::convolution(root, {1.0f}, w, h, true);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code(), ErrorCode::InvalidInput);
        EXPECT_EQ(refused.error().to_string(),
                  "Invalid input: convolution kernel width and height must be at least 1, got width " +
                          std::to_string(w) + " and height " + std::to_string(h));
    }
    // Taps from size / 2 before the centre to (size - 1) / 2 after it: the output grows by
    // (size - 1) / 2 before the input and size / 2 after it, a request the other way round.
    struct Row {
        int w, h;
        Bounds2f expected, requested;  // the bounds, and what a request of B(2, 2, 3, 3) asks
    };
    // For 4 x 5 the output starts at -(4 - 1) / 2 = -1 and ends at 10 + 4 / 2 = 12 across, and
    // runs from -2 to 6 + 2 = 8 down. The request for (2, 2) to (3, 3) reaches 2 back and 1 on
    // across, 2 both ways down, so it asks for (0, 0) to (4, 5).
    for (const Row& r : {Row{1, 1, B(0, 0, 10, 6), B(2, 2, 3, 3)}, Row{2, 2, B(0, 0, 11, 7), B(1, 1, 3, 3)},
                         Row{3, 1, B(-1, 0, 11, 6), B(1, 2, 4, 3)}, Row{4, 5, B(-1, -2, 12, 8), B(0, 0, 4, 5)},
                         Row{4, 1, B(-1, 0, 12, 6), B(0, 2, 4, 3)}, Row{1, 2, B(0, 0, 10, 7), B(2, 1, 3, 3)}}) {
        // The weights do not matter to the bounds, but their number is kept at width x height.
        auto c = recipe::convolution(root, std::vector<float>(r.w * r.h, 1.0f), r.w, r.h, true);
        ASSERT_TRUE(c.ok());
        EXPECT_EQ((*c)->working_space_bounds(), r.expected) << r.w << " x " << r.h;
        EXPECT_EQ((*c)->expand_bounds(B(2, 2, 3, 3)), r.requested) << r.w << " x " << r.h;
    }
    auto morph = recipe::morphological_max(root, 3);
    ASSERT_TRUE(morph.ok());
    // These windows are symmetric, so bounds and requests grow alike by the dimension on each
    // side: 10 x 6 becomes -3 to 13 by -3 to 9.
    EXPECT_EQ((*morph)->working_space_bounds(), B(-3, -3, 13, 9));
    EXPECT_EQ((*morph)->expand_bounds(B(0, 0, 1, 1)), B(-3, -3, 4, 4));
    // A window of dimension 0 holds just the pixel itself, so the recipe becomes a passthrough and
    // no filter is recorded.
    EXPECT_EQ((*recipe::morphological_min(root, 0))->kind(), ImageRecipeKind::Passthrough);
    auto negative = recipe::morphological_min(root, -1);
    ASSERT_FALSE(negative.ok());
    EXPECT_EQ(negative.error().to_string(), "Image recipe morphological dimension invalid");
    EXPECT_EQ((*morph)->cpu_evaluate().error().code(), ErrorCode::OpDoesNotSupportCPUEvaluation);
    // Same values in another shape hash differently.
    const std::vector<float> nine(9, 0.5f);
    // The nine weights are equal, so the two recipes differ only in width and height, and the hash
    // has to take those in.
    EXPECT_NE((*recipe::convolution(root, nine, 1, 9, true))->hash(),
              (*recipe::convolution(root, nine, 9, 1, true))->hash());
}

// Rebuilds by hand the byte string that a recipe's hash is taken over. Each method appends a field
// and returns the object, so a chain reads in the order of the bytes.
struct HashBytes {
    std::vector<unsigned char> b;
    HashBytes& u64(std::uint64_t v) {
        // The lowest byte goes first, whatever the host's byte order: 0x0102 is appended as 02, 01
        // and then six zeros.
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    HashBytes& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    HashBytes& f32(float f) {
        std::uint32_t v;
        // The float's bits are copied, not its value converted, so weights that differ in any bit
        // give different bytes, even 0 and -0.
        std::memcpy(&v, &f, 4);
        return u32(v);
    }
    HashBytes& u8(unsigned char v) {
        b.push_back(v);
        return *this;
    }
    std::uint64_t xxh3() const { return XXH3_64bits(b.data(), b.size()); }
};

// Pins the exact layout of the hashed bytes, so reordering, resizing or adding a field in either
// recipe's hash fails here.
TEST(Filters, HashBytes) {
    const ImageRecipeRef root = unrendered_root(4, 4);
    auto conv = recipe::convolution(root, {0.25f, -1.0f, 2.0f}, 3, 1, false);
    ASSERT_TRUE(conv.ok());
    // The string is 37 bytes long: two 8-byte integers, three weights of 4 bytes, the two sizes of
    // 4 bytes each and one byte for include_alpha. The input enters through its own hash.
    EXPECT_EQ((*conv)->hash(),
              HashBytes().u64(4).u64(root->hash()).f32(0.25f).f32(-1.0f).f32(2.0f).u32(3).u32(1).u8(0).xxh3());
    auto morph = recipe::morphological_max(root, 2);
    EXPECT_EQ((*morph)->hash(), HashBytes().u64(3).u64(root->hash()).u32(2).u8(1).xxh3());
}

// A w x h rgba32float image; value (x, y, c) below.
float value(int x, int y, int c) { return std::fmod(0.13f * x + 0.29f * y + 0.17f * c + 0.05f * x * y, 1.0f); }

// Pixels are stored row by row with four floats each, and looked up by working-space position
// rather than by index. With x0 = y0 = -1 and w = 8, at(0, 0, c) reads px[(1 * 8 + 1) * 4 + c].
// There is no range check, so callers first compare px.size() with the size they expect.
struct Image {
    int x0, y0, w, h;  // the output's integer bounds
    std::vector<float> px;
    float at(int x, int y, int c) const { return px[((y - y0) * w + (x - x0)) * 4 + c]; }
};

// Renders a recipe and keeps w x h pixels from the top left of the texture. The origin is only
// recorded: it is the caller's expectation, and a render placed elsewhere shows up as wrong pixels
// in the comparison that follows.
Image render(const ImageRecipeRef& recipe, int x0, int y0, int w, int h) {
    const Context& context = test::engine_context();
    auto output = block_on(recipe->render_to_texture_raw(context));
    EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error().to_string());
    Image out{x0, y0, w, h, {}};
    // Failures leave px empty. The function returns a value and so cannot use ASSERT; the size
    // check in the callers is what stops them.
    if (!output.ok() || !output->texture) return out;
    auto bytes = test::read_layer(context, *output->texture);
    // The texture may be wider than the part asked for, so equality is not required.
    EXPECT_GE(output->texture->width(), static_cast<std::uint32_t>(w));
    for (int i = 0; i < w * h; ++i) {
        const int tx = i % w, ty = i / w;
        // Rows are stepped by the texture's width, not by w. With w = 8 in a texture 16 wide, i =
        // 9 is column 1 of row 1 and so texel 17.
        auto p = test::pixel(bytes, output->texture->format(), std::size_t(ty) * output->texture->width() + tx);
        out.px.insert(out.px.end(), p.begin(), p.end());
    }
    return out;
}

// The texels come from value(), so the expected results can be worked out from the same formula
// without reading the input back.
ImageRecipeRef ramp_root(int w, int h) {
    std::vector<float> texels;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 4; ++c) texels.push_back(value(x, y, c));
        }
    }
    const Context& context = test::engine_context();
    return ImageRecipe::texture_root(
            test::texture_with(context, WGPUTextureFormat_RGBA32Float, w, h, 1, std::as_bytes(std::span(texels))),
            ColorRepresentation::srgb());
}

// Positions off the image are zero in all four channels, alpha too, which is the border the
// filters are expected to see.
float input_or_zero(int x, int y, int c, int w, int h) {
    return (x < 0 || y < 0 || x >= w || y >= h) ? 0.0f : value(x, y, c);
}

// Each output pixel, including those in the grown margin, is compared with a direct sum over the
// taps. The kernels cover odd and even sizes, negative weights, the alpha switch and a weight list
// longer than the kernel.
TEST(Filters, ConvolutionAgainstACpuCorrelation) {
    constexpr int W = 6, H = 5;
    struct Case {
        const char* name;
        int kw, kh;
        std::vector<float> kernel;
        bool include_alpha;
    };
    const std::vector<Case> cases = {
            {"3 x 3 uneven", 3, 3, {0.1f, 0.2f, 0.0f, -0.3f, 1.0f, 0.25f, 0.05f, 0.0f, 0.4f}, true},
            {"3 x 3 box, centre alpha", 3, 3, std::vector<float>(9, 1.0f / 9.0f), false},
            {"1 x 1 doubling", 1, 1, {2.0f}, true},
            {"2 x 2 uses every weight", 2, 2, {0.5f, 0.125f, -0.25f, 1.0f}, true},
            {"4 x 3", 4, 3, {0.1f, 0.2f, 0.3f, 0.4f, -0.1f, 0.5f, 0.25f, 0.0f, 0.05f, 0.15f, -0.2f, 0.3f}, true},
            {"5 x 1 with extra weights", 5, 1, {1.0f, 0.0f, 0.0f, 0.0f, 0.5f, 7.0f}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto recipe = recipe::convolution(ramp_root(W, H), k.kernel, k.kw, k.kh, k.include_alpha);
        ASSERT_TRUE(recipe.ok());
        // Taps from size / 2 before the centre to (size - 1) / 2 after it; the output covers
        // the input grown by (size - 1) / 2 before it and size / 2 after it.
        const int lx = k.kw / 2, ly = k.kh / 2, dx = (k.kw - 1) / 2, dy = (k.kh - 1) / 2;
        // A kernel of width kw adds kw - 1 columns in all: 4 x 3 over the 6 x 5 input gives 9 x 7
        // pixels starting at (-1, -1).
        const Image out = render(*recipe, -dx, -dy, W + k.kw - 1, H + k.kh - 1);
        ASSERT_EQ(out.px.size(), std::size_t(out.w * out.h * 4));
        for (int y = out.y0; y < out.y0 + out.h; ++y) {
            for (int x = out.x0; x < out.x0 + out.w; ++x) {
                for (int c = 0; c < 4; ++c) {
                    float expected = 0.0f;
                    for (int r = -ly; r <= dy; ++r) {
                        for (int col = -lx; col <= dx; ++col) {
                            // The kernel is not flipped: its first weight belongs to the tap up
                            // and to the left. For 2 x 2 the four weights fall on (-1, -1), (0,
                            // -1), (-1, 0) and (0, 0). In the 5 x 1 case the index stops at 4, so
                            // the sixth weight, 7, must have no effect.
                            expected += k.kernel[(r + ly) * k.kw + col + lx] * input_or_zero(x + col, y + r, c, W, H);
                        }
                    }
                    // Without include_alpha the alpha is that of the input pixel under the centre,
                    // and therefore zero in the margin outside the input.
                    if (c == 3 && !k.include_alpha) expected = input_or_zero(x, y, 3, W, H);
                    // rgba16float output: one half-float step of the magnitude.
                    EXPECT_NEAR(out.at(x, y, c), expected, std::ldexp(1.0f, -10) * std::max(1.0f, std::fabs(expected)))
                            << x << ", " << y << ", channel " << c;
                }
            }
        }
    }
}

TEST(Filters, ConvolutionKernelLayoutAndShortKernels) {
    // Rows of width x 16 bytes padded to 256.
    EXPECT_EQ(convolution_kernel_texels(std::vector<float>(5, 1.0f), 5, 1).size(), 64u);
    // 16 texels take exactly 256 bytes, so no padding is added: 64 floats, the same as for the 5
    // texels above, whose 80 bytes are padded up.
    EXPECT_EQ(convolution_kernel_texels(std::vector<float>(16, 1.0f), 16, 1).size(), 64u);
    const auto wide = convolution_kernel_texels(std::vector<float>(34, 1.0f), 17, 2);
    // 17 texels take 272 bytes, which pad to 512. Two such rows make 1024 bytes, or 256 floats.
    ASSERT_EQ(wide.size(), 256u);
    EXPECT_EQ(wide[128], 1.0f);  // row 1 starts 512 bytes in
    EXPECT_EQ(wide[68], 0.0f);   // padding after the 17 texels of row 0
    // The builder accepts a list with too few weights, and the refusal comes only when the recipe
    // is rendered. This is why the first check expects success.
    auto short_kernel = recipe::convolution(ramp_root(3, 3), {1.0f, 2.0f}, 3, 3, true);
    ASSERT_TRUE(short_kernel.ok());
    auto output = block_on((*short_kernel)->render_to_texture_raw(test::engine_context()));
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().code(), ErrorCode::InvalidInput);
    EXPECT_NE(output.error().to_string().find("needs 9 values, got 2"), std::string::npos)
            << output.error().to_string();
}

// The expected extreme over the (2d + 1) x (2d + 1) window around a pixel, one channel at a time.
// Border zeros take part: at (-1, -1) with d = 1 the window holds one image pixel and eight zeros,
// so the minimum there is 0.
float window(int x, int y, int d, int c, bool is_max, int W, int H) {
    // The start lies far outside the range of the test values, so the first tap always replaces
    // it.
    float v = is_max ? -99999999.0f : 99999999.0f;
    for (int j = -d; j <= d; ++j) {
        for (int i = -d; i <= d; ++i) {
            const float s = input_or_zero(x + i, y + j, c, W, H);
            v = is_max ? std::max(v, s) : std::min(v, s);
        }
    }
    return v;
}

TEST(Filters, MinimumAndMaximumAgainstTheCpu) {
    constexpr int W = 6, H = 5;
    for (bool is_max : {true, false}) {
        for (int d : {1, 2}) {
            SCOPED_TRACE((is_max ? "max " : "min ") + std::to_string(d));
            auto recipe = is_max ? recipe::morphological_max(ramp_root(W, H), d)
                                 : recipe::morphological_min(ramp_root(W, H), d);
            ASSERT_TRUE(recipe.ok());
            const Image out = render(*recipe, -d, -d, W + 2 * d, H + 2 * d);
            ASSERT_EQ(out.px.size(), std::size_t(out.w * out.h * 4));
            for (int y = out.y0; y < out.y0 + out.h; ++y) {
                for (int x = out.x0; x < out.x0 + out.w; ++x) {
                    for (int c = 0; c < 4; ++c) {
                        const float expected = window(x, y, d, c, is_max, W, H);
                        // A minimum or maximum picks one of its inputs without arithmetic, so the
                        // tolerance can be much tighter than for the convolutions.
                        EXPECT_NEAR(out.at(x, y, c), expected, 1e-6f) << x << ", " << y << ", channel " << c;
                    }
                }
            }
        }
    }
}

TEST(Filters, AMaximumOverPartOfAnImageSeesTheRowsBeyondItsEdge) {
    // One opaque pixel at (2, 0); the output asked for rows 1 to 4 only.
    const Context& context = test::engine_context();
    std::vector<float> texels(5 * 5 * 4, 0.0f);
    // Row 0 starts at index 0 and each pixel has four channels, so x = 2 begins at 8.
    for (int c = 0; c < 4; ++c) texels[2 * 4 + c] = 1.0f;
    auto input = TiledTexture::new_for_raster_image(
            context,
            test::texture_with(context, WGPUTextureFormat_RGBA32Float, 5, 5, 1, std::as_bytes(std::span(texels))),
            Transform2::identity());
    ASSERT_TRUE(input.ok());
    test::TestRecording rec(context);
    // The pass is called directly because the bounds are the point here: they crop the output to
    // start at row 1, yet a window of dimension 1 on that row still has to read row 0.
    auto out = morphological_internal(rec, *input, 1, true, Transform2::identity(), B(0, 1, 5, 5));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->texture()->format(), WGPUTextureFormat_RGBA32Float);
    // The recording has to be submitted before the texture is read back, as the passes only run
    // then.
    ASSERT_TRUE(rec.submit().ok());
    auto bytes = test::read_layer(context, *out->texture());
    const std::uint32_t stride = out->texture()->width();
    // Output row 0 is image row 1: x = 1..3 are lit by the pixel above.
    for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(test::pixel(bytes, WGPUTextureFormat_RGBA32Float, x)[3], (x >= 1 && x <= 3) ? 1.0f : 0.0f) << x;
        // The next output row is image row 2, whose window covers rows 1 to 3 and so misses the
        // lit pixel.
        EXPECT_EQ(test::pixel(bytes, WGPUTextureFormat_RGBA32Float, stride + x)[3], 0.0f) << x;
    }

    // bgra8unorm is refused before any pass.
    auto handle = context.get_texture_exact(2, 2, 1, WGPUTextureFormat_BGRA8Unorm, TextureKind::Render(1));
    ASSERT_TRUE(handle.ok());
    auto bgra = TiledTexture::new_for_raster_image(context, share_texture(std::move(*handle)), Transform2::identity());
    ASSERT_TRUE(bgra.ok());
    // The first recording is already submitted, so this call gets one of its own. It is never
    // submitted: the error must come from the recording call itself.
    test::TestRecording rec2(context);
    EXPECT_EQ(morphological_internal(rec2, *bgra, 1, true, Transform2::identity(), B(0, 0, 2, 2)).error().code(),
              ErrorCode::UnsupportedTextureFormat);
}

// Each case is recorded twice, changing only the transform, and the two results are compared as
// bytes. No expected values are needed; the tests above supply those for the direct filters.
TEST(Filters, TapsOnTexelCentresReadTexelsAsTheBilinearPathDoes) {
    // The same passes under the identity (taps on texel centres: the direct path) and under
    // a half-pixel shift there and back (not whole pixels: the general, bilinear path),
    // which reads the same texels: the outputs are equal bit for bit. Also over an input
    // of two overlapping tiles (the first wins where both cover), where some windows lie
    // in one tile and others reach over its edge.
    constexpr std::uint32_t W = 9, H = 7;
    const Context& context = test::engine_context();
    std::vector<float> texels(W * H * 4);
    // The values vary in sign and size from texel to texel, so a tap that lands on a neighbour
    // changes the result.
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = std::sin(float(i) * 1.7f) * 1.3f;
    auto input = TiledTexture::new_for_raster_image(
            context,
            test::texture_with(context, WGPUTextureFormat_RGBA32Float, W, H, 1, std::as_bytes(std::span(texels))),
            Transform2::identity());
    ASSERT_TRUE(input.ok());
    // The tiles cover columns 0 to 4 of all rows, and columns 3 to 8 of rows 2 to 6. Both read the
    // texture from its corner, so a pixel they share has different values in each: (3, 2) is texel
    // (3, 2) in the first and (0, 0) in the second. Picking the wrong tile therefore shows.
    auto split =
            TiledTexture::create(context, input->texture(),
                                 {Tile{0, 0, 5, 7, 0, 0, 0, 0}, Tile{3, 2, 6, 5, 0, 0, 0, 0}}, Transform2::identity());
    ASSERT_TRUE(split.ok());
    Transform2 half;
    // The transform keeps both directions as separate matrices, so the two offsets must be changed
    // together and stay opposite.
    half.forward(0, 2) = half.forward(1, 2) = 0.5f;
    half.inverse(0, 2) = half.inverse(1, 2) = -0.5f;
    // The 15 weights fill the 5 x 3 kernel, and the 3 x 3 cases use the first nine of them.
    const std::vector<float> kernel = {0.1f,  -0.2f, 0.3f, 0.7f, 1.1f, -0.25f, 0.05f, 0.5f,
                                       -0.4f, 0.3f,  0.2f, 0.1f, 0.9f, 0.0f,   0.33f};
    // 13 x 11 weights: more taps than the shader holds as a fixed size.
    std::vector<float> large(13 * 11);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = std::cos(float(i) * 0.37f) * 0.2f;
    struct Case {
        const char* name;
        std::function<Result<TiledTexture>(RenderRecording&, const Transform2&)> pass;
    };
    // Two pixels more than the input on each side, so the comparison includes windows that lie
    // partly or wholly in the transparent border.
    const Bounds2f bounds = B(-2, -2, W + 2, H + 2);
    const Case cases[] = {
            {"3 x 3", [&](RenderRecording& r,
                          const Transform2& t) { return convolution(r, *input, kernel, 3, 3, t, bounds, true); }},
            {"5 x 3 centre alpha",
             [&](RenderRecording& r, const Transform2& t) {
                 return convolution(r, *input, kernel, 5, 3, t, bounds, false);
             }},
            {"13 x 11", [&](RenderRecording& r,
                            const Transform2& t) { return convolution(r, *input, large, 13, 11, t, bounds, true); }},
            {"two tiles 3 x 3",
             [&](RenderRecording& r, const Transform2& t) {
                 return convolution(r, *split, kernel, 3, 3, t, bounds, true);
             }},
            {"two tiles 13 x 11 centre alpha",
             [&](RenderRecording& r, const Transform2& t) {
                 return convolution(r, *split, large, 13, 11, t, bounds, false);
             }},
            {"two tiles max 1",
             [&](RenderRecording& r, const Transform2& t) {
                 return morphological_internal(r, *split, 1, true, t, bounds);
             }},
            {"max 2", [&](RenderRecording& r,
                          const Transform2& t) { return morphological_internal(r, *input, 2, true, t, bounds); }},
            {"min 1", [&](RenderRecording& r,
                          const Transform2& t) { return morphological_internal(r, *input, 1, false, t, bounds); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::byte>> outputs;
        for (const Transform2& t : {Transform2::identity(), half}) {
            test::TestRecording rec(context);
            auto out = c.pass(rec, t);
            ASSERT_TRUE(out.ok()) << out.error().to_string();
            ASSERT_TRUE(rec.submit().ok());
            outputs.push_back(test::read_layer(context, *out->texture()));
        }
        // Two empty read-backs would compare equal, so the first is checked to hold something.
        ASSERT_FALSE(outputs[0].empty());
        EXPECT_TRUE(outputs[0] == outputs[1]);
    }
}

TEST(Filters, DirectPassesFarFromTheOriginReadTheSameTexels) {
    // The taps' centre is the floor of the working-space position as an integer (through
    // the floats' bits within 2^22 of the origin, by a conversion beyond): over an input
    // placed millions of pixels from the origin (both signs) the direct passes give the
    // same pixels as near it.
    constexpr std::uint32_t W = 6, H = 5;
    const Context& context = test::engine_context();
    std::vector<float> texels(W * H * 4);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = std::cos(float(i) * 0.9f);
    const SharedTexture texture =
            test::texture_with(context, WGPUTextureFormat_RGBA32Float, W, H, 1, std::as_bytes(std::span(texels)));
    const std::vector<float> kernel = {0.1f, -0.2f, 0.3f, 0.7f, 1.1f, -0.25f, 0.05f, 0.5f, -0.4f};
    // One byte string for each placement, with the convolution's pixels followed by the maximum's.
    // The placement at the origin comes first and serves as the reference.
    std::vector<std::vector<std::byte>> outputs;
    // The first two keep every position within 2^22 (one just inside), the others do not.
    for (Point2i at :
         {Point2i(0, 0), Point2i(4194290, -4194296), Point2i(5000000, -7000000), Point2i(-4194305, 4194304)}) {
        auto input = TiledTexture::new_raster_at_origin(context, texture, Transform2::identity(), at);
        ASSERT_TRUE(input.ok());
        // Nothing is lost in these conversions: floats hold whole numbers exactly up to 2^24, and
        // the .5 of a pixel centre up to 2^23 = 8388608. The largest coordinate here is about
        // 7000000.
        const float x = float(at.x), y = float(at.y);
        // The bounds move with the input and reach one pixel past it, as far as a 3 x 3 window
        // centred outside can still touch the image. The outputs thus have the same size at each
        // placement.
        const Bounds2f bounds = B(x - 1, y - 1, x + W + 1, y + H + 1);
        std::vector<std::byte> bytes;
        for (int pass = 0; pass < 2; ++pass) {
            test::TestRecording rec(context);
            auto out = pass == 0 ? convolution(rec, *input, kernel, 3, 3, Transform2::identity(), bounds, true)
                                 : morphological_internal(rec, *input, 1, true, Transform2::identity(), bounds);
            ASSERT_TRUE(out.ok()) << out.error().to_string();
            ASSERT_TRUE(rec.submit().ok());
            const std::vector<std::byte> layer = test::read_layer(context, *out->texture());
            bytes.insert(bytes.end(), layer.begin(), layer.end());
        }
        outputs.push_back(std::move(bytes));
    }
    ASSERT_FALSE(outputs[0].empty());
    for (std::size_t i = 1; i < outputs.size(); ++i) EXPECT_TRUE(outputs[i] == outputs[0]) << i;
}

TEST(Filters, ConvolutionSumsStartFromPositiveZero) {
    // Every tap of an image of -0 gives a -0 product; a sum that starts from +0, as the
    // filter's does, ends at +0 (+0 + -0 is +0), whatever the kernel's size and path.
    constexpr std::uint32_t W = 6, H = 5;
    const Context& context = test::engine_context();
    const std::vector<float> texels(W * H * 4, -0.0f);
    auto input = TiledTexture::new_for_raster_image(
            context,
            test::texture_with(context, WGPUTextureFormat_RGBA32Float, W, H, 1, std::as_bytes(std::span(texels))),
            Transform2::identity());
    ASSERT_TRUE(input.ok());
    struct Case {
        std::uint32_t width, height;
    };
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{5, 1}, Case{13, 11}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        // A positive weight keeps the sign of the zero, so 0.5 x -0 is -0. A negative weight would
        // turn the products into +0 and the test would prove nothing.
        const std::vector<float> kernel(std::size_t(c.width) * c.height, 0.5f);
        test::TestRecording rec(context);
        auto out = convolution(rec, *input, kernel, c.width, c.height, Transform2::identity(), B(0, 0, W, H), true);
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        ASSERT_TRUE(rec.submit().ok());
        const std::vector<std::byte> bytes = test::read_layer(context, *out->texture());
        // Eight bytes a pixel, that is four half floats.
        ASSERT_EQ(bytes.size(), std::size_t(out->texture()->width()) * out->texture()->height() * 8);
        // The bytes are compared because -0 == 0 is true for floats. A half-float -0 has its sign
        // bit set and would leave a byte of 0x80.
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; }));
    }
}

// tests/cpp/image/fixtures/filter_cases.json: scipy.ndimage's correlations and minimum
// and maximum filters of one image (tools/gen_filter_fixture.py; tests/py checks it).
TEST(Filters, AgainstScipy) {
    std::ifstream in(std::string(DL_SOURCE_DIR) + "/tests/cpp/image/fixtures/filter_cases.json");
    std::stringstream text;
    text << in.rdbuf();
    // A file that could not be opened leaves the text empty, and parsing that throws, which gtest
    // reports as a failure. The at() lookups below throw in the same way for an absent key.
    const nlohmann::json fixture = nlohmann::json::parse(text.str());
    const int w = fixture.at("width"), h = fixture.at("height");
    const std::vector<float> image = fixture.at("image").get<std::vector<float>>();
    const Context& context = test::engine_context();
    // Guards against a fixture with few or no cases, for which the loop would pass without testing
    // much.
    ASSERT_GT(fixture.at("cases").size(), 8u);
    for (const auto& c : fixture.at("cases")) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const ImageRecipeRef root = ImageRecipe::texture_root(
                test::texture_with(context, WGPUTextureFormat_RGBA32Float, w, h, 1, std::as_bytes(std::span(image))),
                ColorRepresentation::srgb());
        const std::string kind = c.at("kind");
        // Any kind other than "convolution" and "max" is run as a minimum, so a new kind in the
        // fixture needs a branch here.
        Result<ImageRecipeRef> recipe =
                kind == "convolution"
                        ? recipe::convolution(root, c.at("kernel").get<std::vector<float>>(), c.at("kernel_width"),
                                              c.at("kernel_height"), c.at("include_alpha"))
                : kind == "max" ? recipe::morphological_max(root, c.at("dimension"))
                                : recipe::morphological_min(root, c.at("dimension"));
        ASSERT_TRUE(recipe.ok());
        const int ow = c.at("width"), oh = c.at("height");
        // Size and origin come from the fixture, so the growth of the bounds is tested against
        // scipy's side as well and not only the pixel values.
        const Image out = render(*recipe, c.at("origin")[0], c.at("origin")[1], ow, oh);
        const std::vector<float> expected = c.at("expected").get<std::vector<float>>();
        ASSERT_EQ(out.px.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // rgba16float output (morphology keeps rgba32float): one half-float step.
            EXPECT_NEAR(out.px[i], expected[i], std::ldexp(1.0f, -10) * std::max(1.0f, std::fabs(expected[i])))
                    << "pixel " << i / 4 << " channel " << i % 4;
        }
    }
}

}  // namespace
}  // namespace dl
