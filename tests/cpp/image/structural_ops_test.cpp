// Orientation, blend, blit, crop and the transform builder rendered on the device and
// compared with plain per-pixel versions of what they must do.

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <cstdlib>
#include <cmath>
#include <optional>
#include <vector>

#include "codec/half.h"
#include "draw/crop_mask.h"
#include "allocator_counts.h"
#include "engine_test_support.h"
#include "image/effects/blur.h"
#include "image/execution.h"
#include "image/textures/texture_upload.h"
#include "image/textures/tracked_buffer.h"
#include "image/image_recipe.h"
#include "image/passes/orientation_pass.h"
#include "image/render_to_image.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {
namespace {

using test::engine_context;

// An image of RGBA floats, row-major.
struct Pixels {
    std::uint32_t width = 0, height = 0;
    std::vector<std::array<float, 4>> px;
    const std::array<float, 4>& at(std::uint32_t x, std::uint32_t y) const { return px[y * width + x]; }
};

// A texture root over 8-bit pixels (sRGB).
ImageRecipeRef rgba8_root(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
    const Context& ctx = engine_context();
    auto up = codec::expand_rgba8(rgba, w, h, ColorType::RGBAlpha, std::nullopt, std::nullopt);
    EXPECT_TRUE(up.ok());
    auto texture = upload_pixels(ctx, *up);
    EXPECT_TRUE(texture.ok()) << texture.error().to_string();
    return ImageRecipe::texture_root(std::make_shared<const TextureHandle>(std::move(*texture)),
                                     ColorRepresentation::srgb());
}

std::vector<std::uint8_t> numbered(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t i = 0; i < w * h; ++i) {
        out.insert(out.end(), {static_cast<std::uint8_t>(i * 10 + 5), static_cast<std::uint8_t>(200 - i), 7, alpha});
    }
    return out;
}

// Renders in the recipe's own representation and reads the output back as floats.
Pixels render(const ImageRecipeRef& recipe) {
    const Context& ctx = engine_context();
    auto output = block_on(recipe->render_to_texture_raw(ctx));
    EXPECT_TRUE(output.ok()) << output.error().to_string();
    Pixels p;
    if (!output.ok() || !output->texture) return p;
    const TextureHandle& t = *output->texture;
    auto bytes = ctx.device().read_texture(t.texture());
    EXPECT_TRUE(bytes.ok());
    p.width = t.width();
    p.height = t.height();
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes->data());
    for (std::uint32_t i = 0; i < p.width * p.height; ++i) {
        std::array<float, 4> v{};
        for (int c = 0; c < 4; ++c) {
            if (t.format() == WGPUTextureFormat_RGBA8Unorm) {
                v[c] = b[i * 4 + c] / 255.0f;
            } else {
                v[c] = codec::half_to_float(static_cast<std::uint16_t>(b[i * 8 + 2 * c] | (b[i * 8 + 2 * c + 1] << 8)));
            }
        }
        p.px.push_back(v);
    }
    return p;
}

Pixels from_rgba8(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
    Pixels p{w, h, {}};
    for (std::uint32_t i = 0; i < w * h; ++i)
        p.px.push_back(
                {rgba[4 * i] / 255.0f, rgba[4 * i + 1] / 255.0f, rgba[4 * i + 2] / 255.0f, rgba[4 * i + 3] / 255.0f});
    return p;
}

TEST(OrientationPass, SevenCodesOnSmallImages) {
    for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{3, 2}, {5, 3}}) {
        const auto rgba = numbered(w, h);
        const Pixels src = from_rgba8(w, h, rgba);
        for (std::uint8_t code = 0; code <= 6; ++code) {
            const Pixels got = render(rgba8_root(w, h, rgba)->modify_orientation(code));
            const bool swap = code >= 3;
            ASSERT_EQ(got.width, swap ? h : w) << int(code);
            ASSERT_EQ(got.height, swap ? w : h) << int(code);
            for (std::uint32_t y = 0; y < got.height; ++y) {
                for (std::uint32_t x = 0; x < got.width; ++x) {
                    // The input texel each output texel shows.
                    const std::uint32_t W = w, H = h;
                    std::uint32_t sx = 0, sy = 0;
                    switch (code) {
                        case 0: sx = W - 1 - x, sy = y; break;
                        case 1: sx = W - 1 - x, sy = H - 1 - y; break;
                        case 2: sx = x, sy = H - 1 - y; break;
                        case 3: sx = y, sy = x; break;
                        case 4: sx = y, sy = H - 1 - x; break;
                        case 5: sx = W - 1 - y, sy = H - 1 - x; break;
                        default: sx = W - 1 - y, sy = x; break;
                    }
                    EXPECT_EQ(got.at(x, y), src.at(sx, sy)) << int(code) << " at " << x << "," << y;  // exact
                }
            }
        }
    }
}

TEST(OrientationPass, RoundTripsAndBounds) {
    const auto rgba = numbered(3, 2);
    const Pixels src = from_rgba8(3, 2, rgba);
    EXPECT_EQ(render(rgba8_root(3, 2, rgba)->modify_orientation(4)->modify_orientation(6)).px, src.px);
    EXPECT_EQ(render(rgba8_root(3, 2, rgba)->modify_orientation(3)->modify_orientation(3)).px, src.px);
    // Bounds anchored at the origin, width and height swapped for codes 3 to 6.
    const ImageRecipeRef r = rgba8_root(3, 2, rgba)->modify_orientation(4);
    EXPECT_EQ(r->working_space_bounds().max.x, 2.0f);
    EXPECT_EQ(r->working_space_bounds().max.y, 3.0f);
}

// The blend of one foreground and one background pixel, straight alpha: the source-over
// weights of the two colours and of the mode's mixed colour, over the result's alpha.
std::array<float, 4> blend_pixel(std::array<float, 4> F, std::array<float, 4> B, BlendMode mode) {
    if (mode == BlendMode::Stencil) return {B[0], B[1], B[2], F[3] * B[3]};
    if (F[3] <= 0) return B;
    if (B[3] <= 0) return F;
    const float A = F[3] + B[3] * (1 - F[3]);
    if (A <= 0) return {0, 0, 0, 0};
    std::array<float, 4> out{};
    for (int c = 0; c < 3; ++c) {
        float C = 0;
        switch (mode) {
            case BlendMode::Add: C = F[c] + B[c]; break;
            case BlendMode::Subtract: C = F[c] - B[c]; break;
            case BlendMode::Max: C = std::max(F[c], B[c]); break;
            case BlendMode::Min: C = std::min(F[c], B[c]); break;
            case BlendMode::Multiply: C = F[c] * B[c]; break;
            default: C = F[c]; break;
        }
        out[c] = (F[c] * F[3] * (1 - B[3]) + B[c] * B[3] * (1 - F[3]) + C * F[3] * B[3]) / A;
    }
    out[3] = A;
    return out;
}

TEST(BlendPass, EveryModeAgainstThePerPixelRule) {
    // Foreground and background of 2 x 2 with varied alpha, including 0 and 1.
    const std::vector<std::uint8_t> fg = {153, 153, 153, 255, 255, 0, 0, 128, 51, 200, 10, 0, 90, 30, 250, 64};
    const std::vector<std::uint8_t> bg = {153, 153, 153, 255, 0, 0, 255, 255, 127, 127, 127, 77, 10, 20, 30, 0};
    const Pixels F = from_rgba8(2, 2, fg), B = from_rgba8(2, 2, bg);
    for (int m = 0; m < 7; ++m) {
        const auto mode = static_cast<BlendMode>(m);
        const Pixels got = render(rgba8_root(2, 2, fg)->blend(rgba8_root(2, 2, bg), Transform2::identity(), mode));
        ASSERT_EQ(got.width, 2u);
        for (std::uint32_t i = 0; i < 4; ++i) {
            const auto want = blend_pixel(F.px[i], B.px[i], mode);
            for (int c = 0; c < 4; ++c)  // rgba16float output: half precision
                EXPECT_NEAR(got.px[i][c], want[c], 1e-3f + std::fabs(want[c]) * 1e-3f)
                        << m << " px " << i << " c " << c;
        }
    }
    // Two pixels by value: Add of two opaque 0.6 greys gives 1.2 (nothing clamped).
    const Pixels add =
            render(rgba8_root(2, 2, fg)->blend(rgba8_root(2, 2, bg), Transform2::identity(), BlendMode::Add));
    EXPECT_NEAR(add.px[0][0], 1.2f, 1e-3f);
    // Red at alpha 0.5 over opaque blue in Alpha mode: (0.5, 0, 0.5), alpha 1.
    const Pixels alpha =
            render(rgba8_root(2, 2, fg)->blend(rgba8_root(2, 2, bg), Transform2::identity(), BlendMode::Alpha));
    EXPECT_NEAR(alpha.px[1][0], 128 / 255.0f, 1e-3f);
    EXPECT_NEAR(alpha.px[1][2], 1 - 128 / 255.0f, 1e-3f);
    EXPECT_NEAR(alpha.px[1][3], 1.0f, 1e-3f);
}

Transform2 translation(float dx, float dy) {
    Transform2 t;
    t.forward.m = {1, 0, dx, 0, 1, dy, 0, 0, 1};
    t.inverse.m = {1, 0, -dx, 0, 1, -dy, 0, 0, 1};
    return t;
}

TEST(BlendPass, DifferentBoundsAndTheTransformBuilder) {
    // A 2 x 2 foreground placed at (2, 1) over a 3 x 3 background: the output covers both.
    const auto fg = numbered(2, 2);
    const auto bg = numbered(3, 3, 255);
    const Pixels F = from_rgba8(2, 2, fg), B = from_rgba8(3, 3, bg);
    const ImageRecipeRef blended =
            rgba8_root(2, 2, fg)->blend(rgba8_root(3, 3, bg), translation(2, 1), BlendMode::Alpha);
    EXPECT_EQ(blended->working_space_bounds().max.x, 4.0f);
    const Pixels got = render(blended);
    ASSERT_EQ(got.width, 4u);
    ASSERT_EQ(got.height, 3u);
    for (std::uint32_t y = 0; y < 3; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            const bool in_fg = x >= 2 && y >= 1;
            const bool in_bg = x < 3;
            std::array<float, 4> want = {0, 0, 0, 0};
            if (in_fg)
                want = F.at(x - 2, y - 1);  // opaque foreground wins
            else if (in_bg)
                want = B.at(x, y);
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(got.at(x, y)[c], want[c], 1e-3f) << x << "," << y;
        }
    }
    // The transform builder with the identity gives the input's pixels and representation.
    auto moved = rgba8_root(2, 2, fg)->transform(Transform2::identity());
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ((*moved)->color_representation().value(), ColorRepresentation::srgb());
    const Pixels same = render(*moved);
    for (std::uint32_t i = 0; i < 4; ++i)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(same.px[i][c], F.px[i][c], 1e-3f);
}

TEST(BlitPass, FitsWithAspectKept) {
    EXPECT_EQ(blit_fit(200, 100, 100, 100).x, 1.0f);
    EXPECT_EQ(blit_fit(200, 100, 100, 100).y, 0.5f);
    EXPECT_EQ(blit_fit(100, 200, 400, 200).x, 0.25f);
    EXPECT_EQ(blit_fit(100, 200, 400, 200).y, 1.0f);

    // A 4 x 2 image into a 4 x 4 target: rows 1 and 2 hold it, rows 0 and 3 stay opaque black.
    const Context& ctx = engine_context();
    const auto rgba = numbered(4, 2);
    auto target = ctx.get_texture_exact(4, 4, 1, WGPUTextureFormat_RGBA8Unorm, TextureKind::Render(1));
    ASSERT_TRUE(target.ok());
    auto shared = std::make_shared<const TextureHandle>(std::move(*target));
    const ImageRecipeRef blit_recipe = ImageRecipe::create(BlitOp::create(rgba8_root(4, 2, rgba), shared));
    auto output = block_on(blit_recipe->render_to_texture_raw(ctx));
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_FALSE(output->texture);
    auto bytes = ctx.device().read_texture(shared->texture());
    ASSERT_TRUE(bytes.ok());
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes->data());
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 4; ++x) {
            const std::uint8_t* p = b + (y * 4 + x) * 4;
            if (y == 0 || y == 3) {
                EXPECT_EQ(std::vector<std::uint8_t>(p, p + 4), (std::vector<std::uint8_t>{0, 0, 0, 255})) << y;
            } else {
                const std::uint8_t* s = rgba.data() + ((y - 1) * 4 + x) * 4;
                EXPECT_EQ(std::vector<std::uint8_t>(p, p + 4), std::vector<std::uint8_t>(s, s + 4)) << x << "," << y;
            }
        }
    }
}

TEST(CropOp, IdentityCopiesTheIntegerRegion) {
    const Bounds2f rect(Point2f(Tuple<2, float>(0.5f, 0.5f)), Point2f(Tuple<2, float>(10.7f, 10.2f)));
    EXPECT_EQ(crop_integer_rect(rect),
              Bounds2i(Point2i(Tuple<2, std::int32_t>(0, 0)), Point2i(Tuple<2, std::int32_t>(10, 10))));
    // NaN and huge coordinates convert saturating.
    const Bounds2f wild(Point2f(Tuple<2, float>(std::nanf(""), -1e30f)), Point2f(Tuple<2, float>(1e30f, 3.9f)));
    EXPECT_EQ(crop_integer_rect(wild),
              Bounds2i(Point2i(Tuple<2, std::int32_t>(0, INT32_MIN)), Point2i(Tuple<2, std::int32_t>(INT32_MAX, 3))));

    const auto rgba = numbered(12, 12);
    const Pixels src = from_rgba8(12, 12, rgba);
    // Any painter recipe serves as the mask here: at the identity it is not read.
    const ImageRecipeRef mask = ImageRecipe::transparent();
    const ImageRecipeRef crop = ImageRecipe::create(CropOp::new_with_mask(rgba8_root(12, 12, rgba), rect, mask));
    const Pixels got = render(crop);
    ASSERT_EQ(got.width, 11u);
    ASSERT_EQ(got.height, 11u);
    for (std::uint32_t y = 0; y < 11; ++y) {
        for (std::uint32_t x = 0; x < 11; ++x) {
            const std::array<float, 4> want = (x < 10 && y < 10) ? src.at(x, y) : std::array<float, 4>{0, 0, 0, 0};
            EXPECT_EQ(got.at(x, y), want) << x << "," << y;
        }
    }
}

TEST(StructuralBuilders, CropAreaCheck) {
    const ImageRecipeRef r = rgba8_root(2, 2, numbered(2, 2));
    auto B = [](float x0, float y0, float x1, float y1) {
        return Bounds2f(Point2f(Tuple<2, float>(x0, y0)), Point2f(Tuple<2, float>(x1, y1)));
    };
    EXPECT_EQ(r->cropped(B(0, 0, 0, 5), nullptr).error().to_string(),
              "Invalid input: crop rect must have a positive area");
    EXPECT_EQ(r->cropped(B(5, 0, 0, 5), nullptr).error().code(), ErrorCode::InvalidInput);  // inverted on one axis
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

// A mask painter that writes opaque white where the working-space position of a texel
// lies in its rectangle (no render pass: the texels are written by the queue), and
// counts its paints.
class RectMaskPainter final : public ImagePainter {
public:
    explicit RectMaskPainter(Bounds2f rect) : rect_(rect) {}
    UniqueId unique_id() const override { return id_; }
    Bounds2f bounds() const override { return rect_; }
    Result<TiledTexture> paint(RenderContext& render_context, const Transform2& screen_transform,
                               const Bounds2f& screen_bounds) const override {
        ++paints;
        DL_TRY_ASSIGN(TiledTexture out, render_context.new_tiled_texture_to_render_in_screen_bounds(
                                                screen_bounds, TextureFormat::RGBA8Unorm, TextureKind::Render(1)));
        const TextureHandle& t = *out.texture();
        std::vector<std::uint8_t> texels(std::size_t{t.width()} * t.height() * 4, 0);
        for (const Tile& tile : out.tiles()) {
            for (std::int32_t y = 0; y < tile.height; ++y) {
                for (std::int32_t x = 0; x < tile.width; ++x) {
                    const Point2f p(Tuple<2, float>(static_cast<float>(tile.origin_x + x),
                                                    static_cast<float>(tile.origin_y + y)));
                    const Point2f w = screen_transform.map_point(p);
                    if (w.x >= rect_.min.x && w.x < rect_.max.x && w.y >= rect_.min.y && w.y < rect_.max.y) {
                        const std::size_t at =
                                (std::size_t{tile.texture_start_y + y} * t.width() + tile.texture_start_x + x) * 4;
                        std::fill(texels.begin() + at, texels.begin() + at + 4, 255);
                    }
                }
            }
        }
        DL_TRY(render_context.context().device().write_texture_layers(t.texture(), std::as_bytes(std::span(texels))));
        return out;
    }
    mutable int paints = 0;

private:
    UniqueId id_ = UniqueId::next();
    Bounds2f rect_;
};

TEST(CropOp, IdentityNeverPaintsTheMaskAndPlacedCropsStencil) {
    const auto rgba = numbered(8, 8);
    const Pixels src = from_rgba8(8, 8, rgba);
    const Bounds2f rect(Point2f(Tuple<2, float>(2, 1)), Point2f(Tuple<2, float>(6, 5)));
    auto painter = std::make_shared<RectMaskPainter>(rect);
    auto crop = rgba8_root(8, 8, rgba)->cropped(rect, painter);
    ASSERT_TRUE(crop.ok());
    const Pixels at_identity = render(*crop);
    EXPECT_EQ(painter->paints, 0);  // the mask is planned but nothing is painted
    ASSERT_EQ(at_identity.width, 4u);
    EXPECT_EQ(at_identity.at(0, 0), src.at(2, 1));

    // Placed by a whole-texel translation: the rectangle covers every texel of the crop,
    // so the mask would be opaque throughout and is not painted; the source is stencilled
    // by an opaque foreground.
    auto moved = (*crop)->transform(translation(3, 2));
    ASSERT_TRUE(moved.ok());
    const Pixels got = render(*moved);
    EXPECT_EQ(painter->paints, 0);
    ASSERT_EQ(got.width, 9u);  // (0, 0) to (6 + 3, 5 + 2)
    ASSERT_EQ(got.height, 7u);
    for (std::uint32_t y = 0; y < got.height; ++y) {
        for (std::uint32_t x = 0; x < got.width; ++x) {
            const int sx = static_cast<int>(x) - 3, sy = static_cast<int>(y) - 2;
            const bool inside = sx >= 2 && sx < 6 && sy >= 1 && sy < 5;
            const std::array<float, 4> want = inside ? src.at(sx, sy) : std::array<float, 4>{0, 0, 0, 0};
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(got.at(x, y)[c], want[c], 1e-3f) << x << "," << y;
        }
    }
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

// The picture a code makes of `src` (w x h): the orientation table, texel for texel.
Pixels oriented(const Pixels& src, std::uint8_t code) {
    const std::uint32_t W = src.width, H = src.height;
    const bool swap = code >= 3;
    Pixels out{swap ? H : W, swap ? W : H, {}};
    for (std::uint32_t y = 0; y < out.height; ++y) {
        for (std::uint32_t x = 0; x < out.width; ++x) {
            std::uint32_t sx = 0, sy = 0;
            switch (code) {
                case 0: sx = W - 1 - x, sy = y; break;
                case 1: sx = W - 1 - x, sy = H - 1 - y; break;
                case 2: sx = x, sy = H - 1 - y; break;
                case 3: sx = y, sy = x; break;
                case 4: sx = y, sy = H - 1 - x; break;
                case 5: sx = W - 1 - y, sy = H - 1 - x; break;
                default: sx = W - 1 - y, sy = x; break;
            }
            out.px.push_back(src.at(sx, sy));
        }
    }
    return out;
}

void expect_near(const Pixels& got, const Pixels& want, const std::string& what) {
    ASSERT_EQ(got.width, want.width) << what;
    ASSERT_EQ(got.height, want.height) << what;
    for (std::size_t i = 0; i < want.px.size(); ++i)
        for (int c = 0; c < 4; ++c) ASSERT_NEAR(got.px[i][c], want.px[i][c], 1e-3f) << what << " texel " << i;
}

Pixels sub_image(const Pixels& src, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
    Pixels out{w, h, {}};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) out.px.push_back(src.at(x0 + x, y0 + y));
    return out;
}

// Sources that are not rasters at the origin: a crop whose rectangle starts at (2, 1), and
// a non-square picture rendered in screen space (a blend); and an orientation placed by a
// translation. Each gives the table's pixels counted from the source's top-left corner.
TEST(CropOp, NestedCropsAtTheIdentityHoldOnePictureWhateverTheirDepth) {
    const auto rgba = numbered(12, 12);
    const Pixels src = from_rgba8(12, 12, rgba);
    const Bounds2f outer(Point2f(Tuple<2, float>(1, 2)), Point2f(Tuple<2, float>(11, 9)));
    const Bounds2f inner(Point2f(Tuple<2, float>(3, 3)), Point2f(Tuple<2, float>(8, 7)));
    struct Case {
        const char* name;
        int depth;
    };
    const Case cases[] = {{"shallow", 20}, {"deep", 2000}};
    std::uint64_t shallow_buffers = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Crops of one rectangle, then a smaller one, then the same again.
        ImageRecipeRef chain = rgba8_root(12, 12, rgba);
        for (int i = 0; i < c.depth; ++i) {
            const Bounds2f& rect = i < c.depth / 2 ? outer : inner;
            auto cropped = chain->cropped(rect, std::make_shared<RectMaskPainter>(rect));
            ASSERT_TRUE(cropped.ok());
            chain = *cropped;
        }
        const std::uint64_t before = buffers_created_totals().buffers;
        const Pixels got = render(chain);
        const std::uint64_t buffers = buffers_created_totals().buffers - before;
        ASSERT_EQ(got.width, 5u);
        ASSERT_EQ(got.height, 4u);
        for (std::uint32_t y = 0; y < got.height; ++y)
            for (std::uint32_t x = 0; x < got.width; ++x)
                EXPECT_EQ(got.at(x, y), src.at(x + 3, y + 3)) << x << "," << y;
        // A crop whose source is already exactly its region adds no GPU buffer, and the
        // masks it never reads share one transparent texture.
        if (c.depth == 20)
            shallow_buffers = buffers;
        else
            EXPECT_LE(buffers, shallow_buffers + 4) << "buffers made for " << c.depth << " crops";
    }
}

TEST(OrientationPass, EverySourceKindAndPlacementGivesTheTablesPixels) {
    const auto rgba = numbered(8, 8);
    const Pixels src = from_rgba8(8, 8, rgba);
    const Bounds2f rect(Point2f(Tuple<2, float>(2, 1)), Point2f(Tuple<2, float>(7, 4)));  // 5 x 3
    auto mask = std::make_shared<RectMaskPainter>(rect);
    const Pixels cropped = sub_image(src, 2, 1, 5, 3);
    const auto wide = numbered(5, 3);
    const Pixels wide_px = from_rgba8(5, 3, wide);
    for (std::uint8_t code = 0; code <= 6; ++code) {
        auto crop = rgba8_root(8, 8, rgba)->cropped(rect, mask);
        ASSERT_TRUE(crop.ok());
        expect_near(render((*crop)->modify_orientation(code)), oriented(cropped, code), "crop " + std::to_string(code));

        auto screen_space = rgba8_root(5, 3, wide)->transform(Transform2::identity());
        ASSERT_TRUE(screen_space.ok());
        expect_near(render((*screen_space)->modify_orientation(code)), oriented(wide_px, code),
                    "blend " + std::to_string(code));

        // Oriented, then moved by (2, 1): the oriented picture from (2, 1), transparent before.
        auto placed = rgba8_root(5, 3, wide)->modify_orientation(code)->transform(translation(2, 1));
        ASSERT_TRUE(placed.ok());
        const Pixels got = render(*placed);
        const Pixels want = oriented(wide_px, code);
        ASSERT_EQ(got.width, want.width + 2);
        for (std::uint32_t y = 0; y < got.height; ++y) {
            for (std::uint32_t x = 0; x < got.width; ++x) {
                const bool inside = x >= 2 && y >= 1;
                const auto w = inside ? want.at(x - 2, y - 1) : std::array<float, 4>{0, 0, 0, 0};
                for (int c = 0; c < 4; ++c)
                    ASSERT_NEAR(got.at(x, y)[c], w[c], 1e-3f) << "placed " << int(code) << " at " << x << "," << y;
            }
        }
    }
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

TEST(OrientationPass, TwoOrientationsInARowAreOneExactly) {
    const auto rgba = numbered(3, 2);
    const Pixels src = from_rgba8(3, 2, rgba);
    for (std::uint8_t a = 0; a <= 6; ++a) {
        for (std::uint8_t b = 0; b <= 6; ++b) {
            const Pixels got = render(rgba8_root(3, 2, rgba)->modify_orientation(a)->modify_orientation(b));
            const Pixels want = oriented(oriented(src, a), b);
            ASSERT_EQ(got.width, want.width);
            EXPECT_EQ(got.px, want.px) << int(a) << " then " << int(b);  // exact, 8-bit kept
        }
    }
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

// One input sampled as the blend pass does: t = transform x P (no half-pixel shift), the
// first tile holding floor(t), four taps clamped inside it, mixed along x then y.
std::array<float, 4> sample_like_the_blend(const Pixels& img, const Transform2& screen_to_texture, float px, float py) {
    const Point2f t = screen_to_texture.map_point(Point2f(Tuple<2, float>(px, py)));
    const int x0 = static_cast<int>(std::floor(t.x)), y0 = static_cast<int>(std::floor(t.y));
    if (x0 < 0 || y0 < 0 || x0 >= static_cast<int>(img.width) || y0 >= static_cast<int>(img.height))
        return {0, 0, 0, 0};
    const float fx = t.x - std::floor(t.x), fy = t.y - std::floor(t.y);
    auto at = [&](int x, int y) {
        x = std::clamp(x, 0, static_cast<int>(img.width) - 1);
        y = std::clamp(y, 0, static_cast<int>(img.height) - 1);
        return img.at(x, y);
    };
    std::array<float, 4> out{};
    for (int c = 0; c < 4; ++c) {
        const float top = at(x0, y0)[c] * (1 - fx) + at(x0 + 1, y0)[c] * fx;
        const float bottom = at(x0, y0 + 1)[c] * (1 - fx) + at(x0 + 1, y0 + 1)[c] * fx;
        out[c] = top * (1 - fy) + bottom * fy;
    }
    return out;
}

TEST(BlendPass, ScaledForegroundIsMixedBilinearlyInsideItsTile) {
    const auto fg = numbered(3, 2);
    const Pixels F = from_rgba8(3, 2, fg);
    Transform2 scale;
    scale.forward.m = {2.5f, 0, 0, 0, 2.5f, 0, 0, 0, 1};
    scale.inverse.m = {0.4f, 0, 0, 0, 0.4f, 0, 0, 0, 1};
    auto scaled = rgba8_root(3, 2, fg)->transform(scale);
    ASSERT_TRUE(scaled.ok());
    const Pixels got = render(*scaled);
    ASSERT_EQ(got.width, 8u);  // 3 x 2.5 = 7.5, rounded outward
    ASSERT_EQ(got.height, 5u);
    for (std::uint32_t y = 0; y < got.height; ++y) {
        for (std::uint32_t x = 0; x < got.width; ++x) {
            const auto want = sample_like_the_blend(F, Transform2{scale.inverse, scale.forward}, static_cast<float>(x),
                                                    static_cast<float>(y));
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(got.at(x, y)[c], want[c], 2e-3f) << x << "," << y << " c" << c;
        }
    }
}

TEST(BlitPass, AnImageOfABlitHasNoTexture) {
    const Context& ctx = engine_context();
    auto target = ctx.get_texture_exact(4, 4, 1, WGPUTextureFormat_RGBA8Unorm, TextureKind::Render(1));
    ASSERT_TRUE(target.ok());
    const ImageRecipeRef blit_recipe = ImageRecipe::create(BlitOp::create(
            rgba8_root(2, 2, numbered(2, 2)), std::make_shared<const TextureHandle>(std::move(*target))));
    auto image = render_to_image_blocking(blit_recipe, ctx);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().to_string(), "Internal error: Expected render output texture");
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

TEST(StructuralOps, BoundsAndHitTests) {
    const ImageRecipeRef bg = rgba8_root(4, 4, numbered(4, 4));
    const ImageRecipeRef fg = rgba8_root(2, 2, numbered(2, 2))->with_tag(u128{7});
    const ImageRecipeRef blended = fg->blend(bg, translation(10, 10), BlendMode::Alpha);
    EXPECT_EQ(blended->working_space_bounds(),
              Bounds2f(Point2f(Tuple<2, float>(0, 0)), Point2f(Tuple<2, float>(12, 12))));
    std::vector<ImageRecipeHitTest> hits;
    EXPECT_FALSE(blended->hit_test(Point2f(Tuple<2, float>(11, 11)), Transform2::identity(), hits));
    ASSERT_EQ(hits.size(), 1u);  // the tagged foreground, reached through the blend's transform
    EXPECT_EQ(hits[0].transform, translation(10, 10));
    hits.clear();
    EXPECT_FALSE(blended->hit_test(Point2f(Tuple<2, float>(1, 1)), Transform2::identity(), hits));
    EXPECT_TRUE(hits.empty());
    EXPECT_TRUE(blended->hit_test(Point2f(Tuple<2, float>(20, 20)), Transform2::identity(), hits));
    // The blend's representation is the background's; the foreground is listed first.
    EXPECT_EQ(blended->dependencies()[0].recipe->hash(), fg->hash());
    EXPECT_NE(fg->blend(bg, Transform2::identity(), BlendMode::Add)->hash(),
              bg->blend(fg, Transform2::identity(), BlendMode::Add)->hash());

    // Code 4 over a source at (10, 20) to (110, 70): anchored at the origin, 50 x 100.
    const Bounds2f rect(Point2f(Tuple<2, float>(10, 20)), Point2f(Tuple<2, float>(110, 70)));
    const ImageRecipeRef crop = ImageRecipe::create(
            CropOp::new_with_mask(rgba8_root(4, 4, numbered(4, 4)), rect, ImageRecipe::transparent()));
    EXPECT_EQ(crop->modify_orientation(4)->working_space_bounds(),
              Bounds2f(Point2f(Tuple<2, float>(0, 0)), Point2f(Tuple<2, float>(50, 100))));
    // Orientation hashes its source's hash and its code: a tag on the source changes
    // nothing; another source or another code changes the hash.
    const ImageRecipeRef oriented = bg->modify_orientation(4);
    EXPECT_EQ(bg->with_tag(u128{9})->modify_orientation(4)->hash(), oriented->hash());
    EXPECT_NE(oriented->hash(), bg->hash());
    EXPECT_NE(oriented->hash(), fg->modify_orientation(4)->hash());
    EXPECT_NE(oriented->hash(), bg->modify_orientation(6)->hash());
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

Transform2 affine(std::array<float, 6> forward) {
    Transform2 t;
    t.forward.m = {forward[0], forward[1], forward[2], forward[3], forward[4], forward[5], 0, 0, 1};
    const double det = double(forward[0]) * forward[4] - double(forward[1]) * forward[3];
    const double a = forward[4] / det, b = -forward[1] / det, c = -forward[3] / det, d = forward[0] / det;
    t.inverse.m = {float(a), float(b), float(-(a * forward[2] + b * forward[5])),
                   float(c), float(d), float(-(c * forward[2] + d * forward[5])),
                   0,        0,        1};
    return t;
}

Bounds2f box(float x0, float y0, float x1, float y1) {
    return Bounds2f(Point2f(Tuple<2, float>(x0, y0)), Point2f(Tuple<2, float>(x1, y1)));
}

TEST(CropOp, RectangleCoversTheTexelsOfARendering) {
    const Bounds2f rect = box(0, 0, 10, 10);
    const Transform2 half_texel = affine({1, 0, 0.5f, 0, 1, 0});
    struct Case {
        const char* name;
        Transform2 screen_to_working;
        Bounds2f screen_bounds;
        bool covers;
    };
    Transform2 projective = Transform2::identity();
    projective.forward.m[6] = 1e-3f;
    const float nan = std::nanf("");
    const Case cases[] = {
            {"the rectangle itself", Transform2::identity(), rect, true},
            {"a part of it", Transform2::identity(), box(2, 3, 7, 9), true},
            {"bounds widened to a partly covered texel", Transform2::identity(), box(0, 0, 10.5f, 10), false},
            {"a texel beyond", Transform2::identity(), box(-1, 0, 10, 10), false},
            {"a 128th of a texel off", affine({1, 0, 1 / 128.0f, 0, 1, 0}), rect, true},
            {"a 16th of a texel off", affine({1, 0, 1 / 16.0f, 0, 1, 0}), rect, false},
            {"half a texel off", half_texel, rect, false},
            {"scaled by two", affine({0.5f, 0, 0, 0, 0.5f, 0}), box(0, 0, 20, 20), true},
            {"scaled by two, one texel more", affine({0.5f, 0, 0, 0, 0.5f, 0}), box(0, 0, 21, 20), false},
            {"a quarter turn", affine({0, 1, 0, -1, 0, 10}), rect, true},
            {"a twelfth of a turn", affine({0.866f, -0.5f, 5, 0.5f, 0.866f, 0}), box(2, 2, 3, 3), true},
            {"a twelfth of a turn, every texel", affine({0.866f, -0.5f, 5, 0.5f, 0.866f, 0}), rect, false},
            {"projective", projective, box(2, 2, 3, 3), false},
            {"no texel", Transform2::identity(), box(3, 3, 3, 3), true},
            {"a NaN placement", affine({nan, 0, 0, 0, 1, 0}), box(2, 2, 3, 3), false},
            {"a collapsed placement", affine({0, 0, 5, 0, 1, 0}), box(2, 2, 3, 3), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crop_rect_covers(rect, c.screen_to_working, c.screen_bounds), c.covers) << c.name;
    }
}

// Crops on and off pixel boundaries, placed every way: the crop through its own mask
// (not painted where the rectangle covers the crop's texels) against the crop stencilled
// by the drawing library's mask, painted and read; exact. The counting mask shows which
// placements paint.
TEST(CropOp, PlacementsGiveThePaintedMasksPixelsExactly) {
    const Context& ctx = engine_context();
    const std::uint32_t w = 16, h = 16;
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    std::uint32_t state = 12345;
    for (std::uint8_t& v : rgba) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(state >> 24);
    }
    for (std::size_t i = 3; i < rgba.size(); i += 20) rgba[i] = 0;  // some transparent texels
    struct Rect {
        const char* name;
        Bounds2f rect;
        bool aligned;
    };
    const Rect rects[] = {{"aligned", box(2, 1, 14, 13), true}, {"unaligned", box(2.5f, 1.25f, 13.3f, 12.6f), false}};
    struct Placement {
        const char* name;
        // The linear part; the crop's corner (x0, y0) goes to the origin when `to_origin`.
        std::array<float, 4> linear;
        bool to_origin;
        bool covers_aligned;  // keeps an aligned rectangle on texel boundaries
    };
    const Placement placements[] = {
            {"identity", {1, 0, 0, 1}, false, true},
            {"translation to the origin", {1, 0, 0, 1}, true, true},
            {"scale 0.5", {0.5f, 0, 0, 0.5f}, true, true},
            {"scale 0.9", {0.9f, 0, 0, 0.9f}, true, false},
            {"scale 2", {2, 0, 0, 2}, true, true},
            {"scale 0.75 by 1.5", {0.75f, 0, 0, 1.5f}, true, true},
            {"quarter turn", {0, -1, 1, 0}, true, true},
            {"flip", {-1, 0, 0, 1}, true, true},
            {"twelfth of a turn", {0.866f, -0.5f, 0.5f, 0.866f}, true, false},
    };
    // The picture itself, which a placed crop samples through its placement, and a blur
    // of it, which is rendered on the screen's texels first.
    const ImageRecipeRef picture = rgba8_root(w, h, rgba);
    auto blurred = recipe::gaussian_blur(picture, ctx, 1.5f);
    ASSERT_TRUE(blurred.ok()) << blurred.error().to_string();
    for (const Rect& r : rects) {
        for (const Placement& p : placements) {
            for (const ImageRecipeRef& source : {picture, *blurred}) {
                SCOPED_TRACE(std::string(r.name) + ", " + p.name + (source == picture ? "" : ", blurred"));
                const float x0 = r.rect.min.x, y0 = r.rect.min.y;
                const auto& l = p.linear;
                const Transform2 placement =
                        p.to_origin
                                ? affine({l[0], l[1], -(l[0] * x0 + l[1] * y0), l[2], l[3], -(l[2] * x0 + l[3] * y0)})
                                : affine({l[0], l[1], 0, l[2], l[3], 0});
                auto painter = crop_mask_painter(ctx, r.rect);
                ASSERT_TRUE(painter.ok());
                auto crop = source->cropped(r.rect, *painter);
                ASSERT_TRUE(crop.ok());
                auto placed = (*crop)->transform(placement);
                ASSERT_TRUE(placed.ok());
                auto reference_painter = crop_mask_painter(ctx, r.rect);
                ASSERT_TRUE(reference_painter.ok());
                const ImageRecipeRef masked = ImageRecipe::create(
                        CropOp::new_with_mask(source, r.rect, ImageRecipe::painter(*reference_painter)));
                auto placed_masked = masked->transform(placement);
                ASSERT_TRUE(placed_masked.ok());
                const Pixels got = render(*placed);
                const Pixels want = render(*placed_masked);
                ASSERT_EQ(got.width, want.width);
                ASSERT_EQ(got.height, want.height);
                ASSERT_GT(got.width, 0u);
                for (std::size_t i = 0; i < want.px.size(); ++i) ASSERT_EQ(got.px[i], want.px[i]) << "texel " << i;

                auto counting = std::make_shared<RectMaskPainter>(r.rect);
                auto counted = source->cropped(r.rect, counting);
                ASSERT_TRUE(counted.ok());
                auto counted_placed = (*counted)->transform(placement);
                ASSERT_TRUE(counted_placed.ok());
                render(*counted_placed);
                // At the identity the crop never reads its mask.
                const bool painted = p.to_origin && !(r.aligned && p.covers_aligned);
                EXPECT_EQ(counting->paints, painted ? 1 : 0);
            }
        }
    }
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

// A mask whose stated bounds are smaller than the rectangle it draws: on bounds of its
// own it judges itself covered and paints nothing, while the crop's texels are not all
// covered; the crop then paints it over its own bounds.
class InnerBoundsMask final : public ImagePainter {
public:
    InnerBoundsMask(Bounds2f rect, Bounds2f inner) : drawn_(std::make_shared<RectMaskPainter>(rect)), inner_(inner) {}
    UniqueId unique_id() const override { return drawn_->unique_id(); }
    Bounds2f bounds() const override { return inner_; }
    Result<TiledTexture> paint(RenderContext& render_context, const Transform2& screen_transform,
                               const Bounds2f& screen_bounds) const override {
        return drawn_->paint(render_context, screen_transform, screen_bounds);
    }
    std::shared_ptr<RectMaskPainter> drawn_;

private:
    Bounds2f inner_;
};

TEST(CropOp, AMaskThatSkippedItsPaintIsPaintedForTheCrop) {
    const auto rgba = numbered(12, 12);
    const Bounds2f rect = box(1.5f, 1.25f, 10.5f, 9.75f);  // off texel boundaries
    const Transform2 placement = translation(2, 1);
    auto mask = std::make_shared<InnerBoundsMask>(rect, box(3, 3, 8, 7));
    const ImageRecipeRef source = rgba8_root(12, 12, rgba);
    auto crop = source->cropped(rect, mask);
    ASSERT_TRUE(crop.ok());
    auto placed = (*crop)->transform(placement);
    ASSERT_TRUE(placed.ok());
    const Pixels got = render(*placed);
    ASSERT_FALSE(got.px.empty());
    EXPECT_EQ(mask->drawn_->paints, 1);

    const ImageRecipeRef masked = ImageRecipe::create(
            CropOp::new_with_mask(source, rect, ImageRecipe::painter(std::make_shared<RectMaskPainter>(rect))));
    auto placed_masked = masked->transform(placement);
    ASSERT_TRUE(placed_masked.ok());
    const Pixels want = render(*placed_masked);
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    EXPECT_EQ(got.px, want.px);
    // Some texels are cut away, some kept.
    EXPECT_EQ(got.at(0, 0)[3], 0.0f);
    EXPECT_GT(got.at(6, 5)[3], 0.0f);
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

// The crop mask against the Painter it stands for: the same bounds wherever the
// rectangle lies (the drawing's keep the origin), an identity of its own per mask, and
// the same pixels painted under placements on and off texel boundaries; exact.
TEST(CropMask, PaintsAndBoundsAsItsDrawing) {
    const Context& ctx = engine_context();
    const Bounds2f rects[] = {box(2, 1, 14, 13), box(2.5f, 1.25f, 13.3f, 12.6f), box(-3.7f, -2, 5.1f, 0.3f),
                              box(20.1f, 10.5f, 20.9f, 16.25f)};
    const Transform2 placements[] = {Transform2::identity(), translation(-1.5f, 2.25f),
                                     affine({0.9f, 0, 1.3f, 0, 0.9f, -0.4f}),
                                     affine({0.866f, -0.5f, 3, 0.5f, 0.866f, -1})};
    for (const Bounds2f& rect : rects) {
        auto mask = crop_mask_painter(ctx, rect);
        auto again = crop_mask_painter(ctx, rect);
        auto drawing = crop_mask_drawing(ctx, rect);
        ASSERT_TRUE(mask.ok() && again.ok() && drawing.ok());
        EXPECT_EQ((*mask)->bounds(), (*drawing)->bounds());
        EXPECT_NE((*mask)->unique_id(), (*again)->unique_id());
        for (std::size_t k = 0; k < std::size(placements); ++k) {
            SCOPED_TRACE("placement " + std::to_string(k));
            auto got = ImageRecipe::painter(*mask)->transform(placements[k]);
            auto want = ImageRecipe::painter(*drawing)->transform(placements[k]);
            ASSERT_TRUE(got.ok() && want.ok());
            const Pixels a = render(*got), b = render(*want);
            ASSERT_EQ(a.width, b.width);
            ASSERT_EQ(a.height, b.height);
            ASSERT_GT(a.width, 0u);
            EXPECT_EQ(a.px, b.px);
        }
    }
}

// The sanitizers bring allocators of their own, which glibc's counters do not see (this
// file may be built without them and linked with them all the same).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The heap bytes the process holds.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

// The heap bytes per link that `count` links made by `step` (from the link before,
// `start` for the first) hold while all are kept.
template <class Step>
std::size_t held_per_link(const ImageRecipeRef& start, int count, const Step& step) {
    std::vector<ImageRecipeRef> kept;
    kept.reserve(static_cast<std::size_t>(count));
    const std::size_t before = heap_in_use();
    for (int i = 0; i < count; ++i) kept.push_back(step(kept.empty() ? start : kept.back(), i));
    const std::size_t after = heap_in_use();
    return after > before ? (after - before) / static_cast<std::size_t>(count) : 0;
}

// What a chain of crops holds, beside a chain of flips as long: a crop keeps its own
// node, its mask's node and the mask's rectangle and identity, not a Painter with its
// illustration, fill and render style, nor a copy of the mask's colour profile.
TEST(CropMask, AChainOfCropsHoldsLittleMoreThanAChainOfFlips) {
    if (!test::glibc_counts_allocations())
        GTEST_SKIP() << "the allocator in use does not report its heap through mallinfo2";
    const Context& ctx = engine_context();
    constexpr int kLength = 20000;
    const ImageRecipeRef picture = rgba8_root(16, 16, numbered(16, 16));
    const std::size_t per_flip =
            held_per_link(picture, kLength, [](const ImageRecipeRef& r, int) { return r->modify_orientation(0); });
    const std::size_t per_mask = held_per_link(picture, kLength, [&](const ImageRecipeRef&, int) {
        auto mask = crop_mask_painter(ctx, box(1, 1, 15, 15));
        EXPECT_TRUE(mask.ok());
        return ImageRecipe::painter(*mask);
    });
    const std::size_t per_crop = held_per_link(picture, kLength, [&](const ImageRecipeRef& r, int i) {
        // Nested rectangles, each inside the one before.
        const float inset = 4.0f * static_cast<float>(i + 1) / kLength;
        const Bounds2f rect = box(inset, inset, 16 - inset, 16 - inset);
        auto mask = crop_mask_painter(ctx, rect);
        EXPECT_TRUE(mask.ok());
        auto crop = r->cropped(rect, *mask);
        EXPECT_TRUE(crop.ok());
        return *crop;
    });
    ASSERT_GT(per_flip, 0u);
    // A mask's node with its painter holds about what a flip's node does.
    EXPECT_LE(per_mask, per_flip + per_flip / 2) << per_mask << " bytes per mask, " << per_flip << " per flip";
    EXPECT_LE(per_crop, 3 * per_flip) << per_crop << " bytes per crop, " << per_flip << " per flip";
}
#endif

}  // namespace
}  // namespace dl

namespace dl {
namespace {

// A crop reads its mask only where it stencils through it, and execution plans no input
// its operation does not read: a chain of crops placed so that each rectangle covers the
// crop's texels whole records a result per crop and none per mask; placed off texel
// boundaries, each mask is painted and recorded too. At the identity, where each
// rectangle holds the next, the last crop reads through the others to the picture.
TEST(CropOp, MasksACropDoesNotReadAreNotPlanned) {
    const Context& ctx = engine_context();
    const Bounds2f rects[] = {box(1, 1, 11, 11), box(2, 1, 10, 9), box(2, 1, 10, 9)};
    const std::size_t crops = std::size(rects);
    struct Case {
        const char* name;
        std::optional<Transform2> placement;
        std::size_t results;  // the picture's, the placing blend's, the crops' and the masks'
    };
    const Case cases[] = {
            {"identity", std::nullopt, 1 + 1},  // the last crop reads through the others
            // The placing blend samples through the last crop, which covers its texels.
            {"whole-texel translation", translation(3, 2), 1 + 1 + crops - 1},
            {"scale 0.9", affine({0.9f, 0, 0, 0, 0.9f, 0}), 1 + 1 + crops + crops},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageRecipeRef chain = rgba8_root(12, 12, numbered(12, 12));
        for (const Bounds2f& rect : rects) {
            auto mask = crop_mask_painter(ctx, rect);
            ASSERT_TRUE(mask.ok());
            auto cropped = chain->cropped(rect, *mask);
            ASSERT_TRUE(cropped.ok());
            chain = *cropped;
        }
        if (c.placement) {
            auto placed = chain->transform(*c.placement);
            ASSERT_TRUE(placed.ok());
            chain = *placed;
        }
        auto render_context = RenderContext::create(ctx, false);
        ASSERT_TRUE(render_context.ok());
        const TextureCache& cache = (*render_context)->texture_cache();
        const std::size_t before = cache.contents()->textures.size();
        auto output = chain->execute(**render_context);
        ASSERT_TRUE(output.ok()) << output.error().to_string();
        EXPECT_EQ(cache.contents()->textures.size() - before, c.results);
    }
}

// Each crop of a placed chain paints a mask of its own: the mask is recorded just before
// the crop that reads it, and the paints share one multisampled attachment, so a render
// makes a few textures however long the chain is (it made two per crop). Every texture
// the render made is free in the pool once it has ended.
TEST(CropOp, PlacedCropChainsMakeAFewTextures) {
    const Context& ctx = engine_context();
    ImageRecipeRef chain = rgba8_root(12, 12, numbered(12, 12));
    for (int i = 0; i < 40; ++i) {
        const float inset = 0.05f * float(i);
        const Bounds2f rect = box(inset, inset, 12 - inset, 12 - inset);
        auto mask = crop_mask_painter(ctx, rect);
        ASSERT_TRUE(mask.ok());
        auto cropped = chain->cropped(rect, *mask);
        ASSERT_TRUE(cropped.ok());
        chain = *cropped;
    }
    auto placed = chain->transform(affine({0.9f, 0, 0, 0, 0.9f, 0}));
    ASSERT_TRUE(placed.ok());
    const std::size_t free_before = ctx.texture_pool().free_texture_count();
    auto image = render_to_image_blocking(*placed, ctx);
    ASSERT_TRUE(image.ok()) << image.error().to_string();
    EXPECT_LE(ctx.texture_pool().free_texture_count(), free_before + 6);
}

// A crop paints its mask as one channel of coverage. Stencilled by it, placed crops give
// the texels they give when stencilled by the four-channel rendering of the same drawing
// (the painter's own output), bit for bit, alpha varying across the source.
class FourChannelMask final : public ImagePainter {
public:
    explicit FourChannelMask(const Bounds2f& rect) : rect_(rect) {}
    UniqueId unique_id() const override { return id_; }
    Bounds2f bounds() const override { return rect_; }
    Result<TiledTexture> paint(RenderContext& render_context, const Transform2& screen_transform,
                               const Bounds2f& screen_bounds) const override {
        DL_TRY_ASSIGN(PainterRef drawing, crop_mask_drawing(render_context.context(), rect_));
        return drawing->paint(render_context, screen_transform, screen_bounds);
    }

private:
    UniqueId id_ = UniqueId::next();
    Bounds2f rect_;
};

TEST(CropOp, OneChannelMasksStencilAsTheirFourChannelRendering) {
    const Context& ctx = engine_context();
    std::vector<std::uint8_t> rgba = numbered(12, 12);
    for (std::size_t i = 0; i < rgba.size() / 4; ++i) rgba[i * 4 + 3] = static_cast<std::uint8_t>(40 + i);
    const Bounds2f rect = box(1.3f, 0.6f, 10.45f, 9.8f);
    const float c = std::cos(0.5f), s = std::sin(0.5f);
    const std::array<float, 6> placements[] = {
            {0.9f, 0, 0, 0, 0.9f, 0}, {1.7f, 0, 0.25f, 0, 1.3f, 0.6f}, {c, -s, 6, s, c, 1}};
    for (const auto& placement : placements) {
        SCOPED_TRACE(placement[0]);
        Pixels got[2];
        for (int four = 0; four < 2; ++four) {
            std::shared_ptr<const ImagePainter> mask = std::make_shared<FourChannelMask>(rect);
            if (!four) {
                auto own = crop_mask_painter(ctx, rect);
                ASSERT_TRUE(own.ok());
                mask = *own;
            }
            auto cropped = rgba8_root(12, 12, rgba)->cropped(rect, mask);
            ASSERT_TRUE(cropped.ok());
            auto placed = (*cropped)->transform(affine(placement));
            ASSERT_TRUE(placed.ok());
            got[four] = render(*placed);
        }
        ASSERT_GT(got[0].width, 0u);
        ASSERT_EQ(got[0].width, got[1].width);
        ASSERT_EQ(got[0].height, got[1].height);
        std::size_t partial = 0;
        for (std::uint32_t y = 0; y < got[0].height; ++y) {
            for (std::uint32_t x = 0; x < got[0].width; ++x) {
                EXPECT_EQ(got[0].at(x, y), got[1].at(x, y)) << x << "," << y;
                const float a = got[1].at(x, y)[3];
                if (a > 0 && a < 40.0f / 255) ++partial;
            }
        }
        EXPECT_GT(partial, 0u);  // edges the mask covers in part
    }
}

// At the identity a crop reads through the crops below it whose rectangles hold its own
// and stops at the first that does not: whatever the rectangles, a chain gives the
// picture's texels inside every crop's integer region, and transparent elsewhere.
TEST(CropOp, ChainsAtTheIdentityCutToEveryRegion) {
    const auto rgba = numbered(12, 12);
    const Pixels src = from_rgba8(12, 12, rgba);
    struct Case {
        const char* name;
        std::vector<Bounds2f> rects;  // from the picture outwards
    };
    const Case cases[] = {
            {"each holds the next", {box(1, 1, 11, 11), box(2, 1.5f, 10, 9), box(2.5f, 2, 9.5f, 8)}},
            {"equal", {box(1, 2, 9, 10), box(1, 2, 9, 10)}},
            {"overlapping", {box(2, 2, 8, 8), box(4, 0, 11, 6)}},
            {"the middle one smaller", {box(0, 0, 12, 12), box(4, 4, 7, 7), box(2, 2, 10, 10)}},
            {"fractions held as floats, not as integers", {box(2.5f, 2.5f, 9.5f, 9.5f), box(2.7f, 2.7f, 9.2f, 9.2f)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageRecipeRef chain = rgba8_root(12, 12, rgba);
        for (const Bounds2f& rect : c.rects) {
            chain = ImageRecipe::create(CropOp::new_with_mask(chain, rect, ImageRecipe::transparent()));
        }
        const Pixels got = render(chain);
        const Bounds2f& last = c.rects.back();
        const int x0 = static_cast<int>(std::floor(last.min.x)), y0 = static_cast<int>(std::floor(last.min.y));
        ASSERT_EQ(got.width, static_cast<std::uint32_t>(std::ceil(last.max.x)) - x0);
        ASSERT_EQ(got.height, static_cast<std::uint32_t>(std::ceil(last.max.y)) - y0);
        for (std::uint32_t y = 0; y < got.height; ++y) {
            for (std::uint32_t x = 0; x < got.width; ++x) {
                const int wx = x0 + static_cast<int>(x), wy = y0 + static_cast<int>(y);
                bool inside = true;
                for (const Bounds2f& rect : c.rects) {
                    const Bounds2i region = crop_integer_rect(rect);
                    inside = inside && wx >= region.min.x && wx < region.max.x && wy >= region.min.y &&
                             wy < region.max.y;
                }
                const std::array<float, 4> want = inside ? src.at(wx, wy) : std::array<float, 4>{0, 0, 0, 0};
                EXPECT_EQ(got.at(x, y), want) << x << "," << y;
            }
        }
    }
}

// An alpha blend over transparency (a transform) of a crop that covers its texels where
// it is placed samples the crop's source itself, in one pass. It gives the texels of the
// crop's pass followed by the blend's, which a background of transparent texels (not the
// transparent leaf) still takes: transparent where the alpha a half-float texture would
// hold is not above zero (a colour under alpha 0, an alpha below the smallest half),
// the sampled source elsewhere.
TEST(BlendOp, ACoveringCropOverTransparencyIsSampledThroughWithTheSameTexels) {
    const Context& ctx = engine_context();
    const float alphas[] = {1.0f, 0.5f, 0.0f, 1e-9f, std::ldexp(1.0f, -24)};
    std::vector<float> texels;
    for (int i = 0; i < 144; ++i) texels.insert(texels.end(), {0.1f + 0.005f * i, 0.7f, 0.3f, alphas[(i * 7) % 5]});
    auto handle = ctx.get_texture_exact(12, 12, 1, WGPUTextureFormat_RGBA32Float, TextureKind::Render(1));
    ASSERT_TRUE(handle.ok());
    const SharedTexture texture = share_texture(std::move(*handle));
    ASSERT_TRUE(ctx.device().write_texture_layers(texture->texture(), std::as_bytes(std::span(texels)), 0, 1).ok());
    const ImageRecipeRef source = ImageRecipe::texture_root(texture, ColorRepresentation::srgb());
    const ImageRecipeRef clear_texels = rgba8_root(20, 20, std::vector<std::uint8_t>(20 * 20 * 4, 0));
    struct Case {
        const char* name;
        Bounds2f rect;
        std::array<float, 6> placement;
    };
    const Case cases[] = {
            {"whole-texel translation", box(3, 2, 10, 9), {1, 0, 3, 0, 1, -1}},
            {"scale 1.5", box(2, 2, 10, 12), {1.5f, 0, 0, 0, 1.5f, 0}},
            {"scale 0.5", box(2, 4, 12, 10), {0.5f, 0, 3, 0, 0.5f, 1}},
            // 0.9 x 12 - 0.8 is a little above 10: the crop covers the last column in part
            // and stencils through its painted mask, in both.
            {"scale 0.9", box(2, 1, 12, 11), {0.9f, 0, -0.8f, 0, 0.9f, -0.9f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto mask = crop_mask_painter(ctx, c.rect);
        ASSERT_TRUE(mask.ok());
        auto cropped = source->cropped(c.rect, *mask);
        ASSERT_TRUE(cropped.ok());
        auto placed = (*cropped)->transform(affine(c.placement));
        ASSERT_TRUE(placed.ok());
        const Pixels got = render(*placed);
        const Pixels want = render((*cropped)->blend(clear_texels, affine(c.placement), BlendMode::Alpha));
        const Bounds2i at = integer_top_bounds((*placed)->working_space_bounds());
        const int ox = at.min.x, oy = at.min.y;
        ASSERT_EQ(got.width, static_cast<std::uint32_t>(at.max.x - ox));
        ASSERT_EQ(got.height, static_cast<std::uint32_t>(at.max.y - oy));
        std::size_t cleared = 0;
        for (std::uint32_t y = 0; y < want.height; ++y) {
            for (std::uint32_t x = 0; x < want.width; ++x) {
                const int gx = static_cast<int>(x) - ox, gy = static_cast<int>(y) - oy;
                const bool inside =
                        gx >= 0 && gy >= 0 && gx < static_cast<int>(got.width) && gy < static_cast<int>(got.height);
                const std::array<float, 4> mine = inside ? got.at(gx, gy) : std::array<float, 4>{0, 0, 0, 0};
                EXPECT_EQ(mine, want.at(x, y)) << x << "," << y;
                if (inside && mine == std::array<float, 4>{0, 0, 0, 0}) ++cleared;
            }
        }
        EXPECT_GT(cleared, 0u);
    }
}

}  // namespace
}  // namespace dl
