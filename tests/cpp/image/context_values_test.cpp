// Recipes that hold GPU objects of one Context rendered with another: textures already on
// the GPU are refused with ValueFromAnotherContext (also once their Context is gone), a
// lookup table is uploaded again for the rendering Context, and the refusing Context
// stays usable.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "color/clut.h"
#include "engine_test_support.h"
#include "image/color_builders.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "image_gpu_support.h"
#include "kit/async.h"
#include "gpu/context.h"
#include "kit/error.h"
#include "gpu/gpu_test_support.h"

namespace dl {
namespace {

using test::engine_context;
using Rgba = std::array<float, 4>;

// A Context of its own device, made once.
const Context& other_context() {
    static const Context* context = [] {
        Context::Options options;
        options.workers = 1;
        auto created = Context::create(options);
        if (!created.ok()) std::abort();
        return new Context(std::move(created).value());
    }();
    return *context;
}

// A one-row rgba32float texture of `context` holding `pixels`, as a texture root.
ImageRecipeRef texture_root_of(const Context& context, const std::vector<Rgba>& pixels) {
    std::vector<std::byte> bytes(pixels.size() * 16);
    std::memcpy(bytes.data(), pixels.data(), bytes.size());
    SharedTexture texture = test::texture_with(context, WGPUTextureFormat_RGBA32Float,
                                               static_cast<std::uint32_t>(pixels.size()), 1, 1, bytes);
    return ImageRecipe::texture_root(texture, ColorRepresentation::srgb());
}

Result<std::vector<Rgba>> render_row(const Context& context, const ImageRecipeRef& recipe) {
    DL_TRY_ASSIGN(RenderOutput output, block_on(recipe->render_to_texture_raw(context)));
    if (!output.texture) return Error::InternalUnexpected("no output");
    const std::vector<std::byte> bytes = test::read_layer(context, *output.texture);
    std::vector<Rgba> out;
    for (std::uint32_t i = 0; i < output.texture->width(); ++i) {
        const auto p = test::pixel(bytes, output.texture->format(), i);
        out.push_back({p[0], p[1], p[2], p[3]});
    }
    return out;
}

const std::vector<Rgba> kRow = {{0.0f, 0.25f, 0.5f, 1.0f}, {1.0f, 0.5f, 0.125f, 0.5f}, {0.75f, 0.0f, 1.0f, 1.0f}};

TEST(ContextValues, TexturesOfAnotherContextAreRefusedAndBothContextsStayUsable) {
    const Context& a = engine_context();
    const Context& b = other_context();
    const ImageRecipeRef from_a = texture_root_of(a, kRow);
    // Through an effect too: the leaf is found wherever it is.
    const ImageRecipeRef inverted = recipe::color_invert(from_a);
    for (const ImageRecipeRef& recipe : {from_a, inverted}) {
        auto refused = render_row(b, recipe);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code(), ErrorCode::ValueFromAnotherContext);
        EXPECT_EQ(refused.error().to_string(),
                  "Value belongs to another Context: a movie frame holds GPU resources of the Context that made it "
                  "(which may be gone); use it with that Context");
    }
    // The same pixels in each Context's own recipe, exactly.
    auto in_a = render_row(a, from_a);
    ASSERT_TRUE(in_a.ok()) << in_a.error().to_string();
    EXPECT_EQ(*in_a, kRow);
    auto in_b = render_row(b, texture_root_of(b, kRow));
    ASSERT_TRUE(in_b.ok()) << in_b.error().to_string();
    EXPECT_EQ(*in_b, kRow);
}

TEST(ContextValues, TexturesOfADroppedContextAreRefused) {
    ImageRecipeRef orphan;
    {
        Context::Options options;
        options.workers = 1;
        auto gone = Context::create(options);
        ASSERT_TRUE(gone.ok()) << gone.error().to_string();
        orphan = texture_root_of(*gone, kRow);
    }
    auto refused = render_row(engine_context(), orphan);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), ErrorCode::ValueFromAnotherContext);
    orphan.reset();  // its texture goes after its device's Context
    auto still_fine = render_row(engine_context(), texture_root_of(engine_context(), kRow));
    ASSERT_TRUE(still_fine.ok()) << still_fine.error().to_string();
    EXPECT_EQ(*still_fine, kRow);
}

// A lookup table keeps its values on the CPU: a recipe built with one Context renders with
// another, uploading the table again, and gives the same pixels.
TEST(ContextValues, LookupTablesAreUploadedAgainForAnotherContext) {
    const Context& a = engine_context();
    const Context& b = other_context();
    auto table = std::make_shared<Clut>();
    table->id = UniqueId::next();
    table->grid_size = 3;
    for (int i = 0; i < 27; ++i) {
        table->entries.push_back(
                {std::fmod(i * 0.37f, 1.0f), std::fmod(i * 0.61f, 1.0f), std::fmod(i * 0.13f + 0.2f, 1.0f)});
    }
    table->domain_min = {0.0f, 0.0f, 0.0f};
    table->domain_max = {1.0f, 1.0f, 1.0f};
    std::vector<Rgba> expected;
    for (const Rgba& p : kRow) {
        const RGB v = table->lookup({p[0], p[1], p[2]});
        expected.push_back({v.r, v.g, v.b, p[3]});
    }
    // Built with `a` over pixels of `b`, rendered with `b`; then built and rendered in `b`.
    auto across = recipe::clut(texture_root_of(b, kRow), a, table);
    ASSERT_TRUE(across.ok()) << across.error().to_string();
    auto native = recipe::clut(texture_root_of(b, kRow), b, table);
    ASSERT_TRUE(native.ok()) << native.error().to_string();
    auto across_pixels = render_row(b, *across);
    ASSERT_TRUE(across_pixels.ok()) << across_pixels.error().to_string();
    auto native_pixels = render_row(b, *native);
    ASSERT_TRUE(native_pixels.ok()) << native_pixels.error().to_string();
    EXPECT_EQ(*across_pixels, *native_pixels);
    ASSERT_EQ(across_pixels->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (std::size_t c = 0; c < 4; ++c) {
            // The output is rgba16float: within half precision of the CPU lookup.
            EXPECT_NEAR((*across_pixels)[i][c], expected[i][c], 1e-3f) << i << " " << c;
        }
    }
}

}  // namespace
}  // namespace dl
