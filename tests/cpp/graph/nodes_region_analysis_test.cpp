// The region analysis nodes against the analyses of a readback of the composition
// converted to linear RGB, for pictures whose linear red straddles 0.5 and whose alphas
// are tiny, in several colour representations and texture formats.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/png.h"
#include "image/analysis/computations.h"
#include "image/files/image_file.h"
#include "image/textures/cpu_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "image/render_to_image.h"
#include "nodes_test_support.h"

namespace dl {
namespace {

using testing::error_text;
using testing::run_kind;

// A width x height PNG of random samples (of 8 or 16 bits) drawn near `red` (as a
// fraction) for red and near zero or one for alpha, in the colour of `color`.
ImageRecipeRef region_picture(const Context& context, std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth,
                              double red, codec::PngColorInfo color, std::uint32_t seed) {
    // A fixed seed repeats the same picture from run to run. The standard leaves the
    // distributions' algorithms open, so another standard library may draw different samples.
    std::mt19937 rng(seed);
    const std::uint32_t max = bit_depth == 8 ? 255 : 65535;
    std::uniform_int_distribution<int> near(-6, 6), any(0, int(max)), pick(0, 3);
    std::vector<std::uint8_t> rows;
    // PNG stores 16-bit samples high byte first, so the upper byte is pushed before the lower one.
    auto push = [&](std::uint32_t v) {
        if (bit_depth == 16) rows.push_back(static_cast<std::uint8_t>(v >> 8));
        rows.push_back(static_cast<std::uint8_t>(v));
    };
    for (std::uint32_t i = 0; i < width * height; ++i) {
        // For red 0.7354 the centre is 188 of 255 at 8 bits, or 48194 of 65535 at 16 bits.
        const int centre = static_cast<int>(std::lround(red * max));
        // The spread is 6 steps either way at 8 bits, giving 182 to 194 around 188, and 54 steps
        // at 16 bits. Clamping keeps a centre near either end from wrapping round in the unsigned
        // cast.
        push(static_cast<std::uint32_t>(std::clamp(centre + near(rng) * (bit_depth == 8 ? 1 : 9), 0, int(max))));
        push(static_cast<std::uint32_t>(any(rng)));
        push(static_cast<std::uint32_t>(any(rng)));
        const int a = pick(rng);
        // Four equally likely cases: zero, a tiny value from 0 to 6, the maximum, and one below
        // it. These put alphas close to both ends, where a threshold comparison is most delicate.
        push(a == 0 ? 0 : a == 1 ? static_cast<std::uint32_t>(std::abs(near(rng))) : a == 2 ? max : max - 1);
    }
    codec::PngWriteInfo info;
    info.width = width;
    info.height = height;
    info.bit_depth = bit_depth;
    info.color = std::move(color);
    auto png = codec::encode_png(info, rows);
    EXPECT_TRUE(png.ok());
    auto image = Image::new_from_bytes(context, *png);
    EXPECT_TRUE(image.ok()) << (image.ok() ? "" : image.error().to_string());
    return image_recipe_root_from_image(std::move(*image));
}

// The composition in linear RGB, rendered and read back as the analyses see it.
CPUTexture linear_readback(const Context& context, const ImageRecipeRef& recipe) {
    // Conversion comes before rendering, so the pixels read back already hold the linear values
    // that the expected results are computed from.
    auto linear = recipe->convert_to_rgb(context, PixelEncoding::Linear);
    EXPECT_TRUE(linear.ok());
    auto rendered = block_on((*linear)->render_to_texture_raw(context));
    // A successful render may still carry no texture, so both are checked before the readback uses
    // it.
    EXPECT_TRUE(rendered.ok() && rendered->texture);
    auto texture = block_on(CPUTexture::from_gpu(context, rendered->texture));
    EXPECT_TRUE(texture.ok());
    return std::move(*texture);
}

TEST(RegionAnalyses, NodesEqualTheAnalysesOfTheLinearReadback) {
    const Context& context = testing::nodes_context();
    codec::PngColorInfo linear_gamma;
    // sRGB's primaries with a gamma of 1.
    linear_gamma.gamma = 100000;
    // PNG holds these as integers scaled by 100000, in the order white, red, green, blue, x before
    // y: 31270 is a white x of 0.3127.
    linear_gamma.chromaticities = std::array<std::uint32_t, 8>{31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
    struct Case {
        std::string name;
        ImageRecipeRef recipe;
    };
    std::vector<Case> cases;
    // Linear red 0.5 is sRGB 0.7354.
    const ImageRecipeRef srgb8 = region_picture(context, 67, 41, 8, 0.7354, {}, 1);
    // The 16-bit picture is also the source of the converted cases below, so those test other
    // representations on the same pixels.
    const ImageRecipeRef srgb16 = region_picture(context, 67, 41, 16, 0.7354, {}, 2);
    cases.push_back({"sRGB 8-bit", srgb8});
    cases.push_back({"sRGB 16-bit", srgb16});
    // With a gamma of 1 the stored red is already linear, so it is drawn around 0.5 directly. At 8
    // bits the neighbours 127 and 128 are 0.498 and 0.502, on either side of the split.
    cases.push_back({"linear 8-bit", region_picture(context, 33, 20, 8, 0.5, linear_gamma, 3)});
    cases.push_back({"linear 16-bit", region_picture(context, 33, 20, 16, 0.5, linear_gamma, 4)});
    auto oklab = srgb16->convert_to_oklab_a(context);
    ASSERT_TRUE(oklab.ok());
    cases.push_back({"OkLabA", *oklab});
    // Colour already multiplied by alpha has to be divided out again to reach plain linear RGB,
    // which is delicate when the alpha is tiny.
    auto premultiplied_representation =
            ColorRepresentation::create(ColorProfile::icc(ICCProfile::s_rgb()), PixelEncoding::PremultipliedAlpha);
    ASSERT_TRUE(premultiplied_representation.ok());
    auto premultiplied = srgb16->convert_to_color_representation(context, *premultiplied_representation);
    ASSERT_TRUE(premultiplied.ok());
    cases.push_back({"premultiplied", *premultiplied});

    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One readback serves the boxes and each threshold of this case.
        const CPUTexture pixels = linear_readback(context, c.recipe);
        const Type composition = Type::make_composition(c.recipe);

        auto boxes = run_kind(node::CompositionConnectedComponentBoxes{}, {composition});
        ASSERT_TRUE(boxes.ok()) << error_text(boxes);
        std::vector<Bounds2i> found;
        for (const Type& t : boxes->as_generic_list()->iter()) found.push_back(t.as_bounds2i()->bounds);
        const auto expected = computations::connected_component_boxes(pixels);
        // Guards against a comparison of two empty lists, which would pass without testing
        // anything.
        EXPECT_FALSE(expected.empty());
        // The comparison includes order, so the node must list its boxes in the same sequence as
        // the analysis.
        EXPECT_EQ(found, expected);

        // The thresholds fall between the alphas drawn. 1e-5 is below one 16-bit step, about
        // 1.5e-5, while 0.0001 is just above six of them, about 9.2e-5. 0.999 separates 254/255
        // from 65534/65535. The values -1, NaN and 1 test the limits of the comparison.
        for (float threshold : {0.5f, 0.0f, 1e-5f, 0.0001f, 0.999f, -1.0f, kNaN, 1.0f}) {
            SCOPED_TRACE(threshold);
            auto bounds = run_kind(node::CompositionOpaqueBounds{}, {composition, Type::make_float(threshold)});
            const auto box = computations::opaque_bounds(pixels, threshold);
            // No box means no pixel passed, which the node reports as an error. The loop moves on
            // because there is no box to read.
            if (!box) {
                EXPECT_EQ(error_text(bounds), "Invalid input: composition has no pixels above the alpha threshold");
                continue;
            }
            ASSERT_TRUE(bounds.ok()) << error_text(bounds);
            const Bounds2f b = bounds->as_bounds2f()->bounds;
            // The analysis gives the last pixel inside the box, while the node gives the outer
            // edge, hence the added 1: pixels 3 to 5 become bounds from 3 to 6.
            EXPECT_EQ(b, Bounds2f(Point2f(float(box->min.x), float(box->min.y)),
                                  Point2f(float(box->max.x + 1), float(box->max.y + 1))));
        }
    }
}

}  // namespace
}  // namespace dl
