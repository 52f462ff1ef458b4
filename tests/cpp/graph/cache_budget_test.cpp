// A batch of pictures through one graph, its bytes swapped with `replacing` for each:
// the result cache keeps the textures and file bytes it holds within its byte budget,
// and a value it evicts stays intact where it is still held.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "graph/graph.h"
#include "graph_test_support.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/cache.h"
#include "gpu/context.h"
#include "render_test_support.h"

namespace dl {
namespace {

using testing::png_of;
using testing::rendered_pixels;
using testing::run;

// A `side` x `side` picture whose pixels depend on `seed`.
std::vector<std::uint8_t> picture(std::uint32_t side, std::uint32_t seed) {
    return testing::seeded_picture_png(side, seed, 7);
}

TEST(CacheBudget, BatchThroughOneGraphKeepsTheCachedBytesWithinTheBudget) {
    constexpr std::uint64_t kBudget = 100'000;
    Context::Options options;
    options.workers = 2;
    options.root_path = context::current_dir_root_path();
    options.cache_byte_budget = kBudget;
    auto created = Context::create(options);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    const Context& context = *created;
    const Cache& cache = context.cache();
    ASSERT_EQ(cache.byte_budget(), kBudget);

    const Graph bytes = Graph::bytes_constant(Bytes(picture(16, 0)));
    const Graph inverted =
            Graph::composition_color_invert(Graph::composition_from_image(Graph::image_from_bytes(bytes)));
    // Runs the graph over each picture of the batch `seed`, sides 24 to 96; calls `check`
    // after each execution with the result.
    const auto batch = [&](std::uint32_t seed, const auto& check) {
        for (std::uint32_t k = 0; k < 10; ++k) {
            const Graph graph =
                    inverted.replacing(bytes.persistent_id(), Graph::bytes_constant(Bytes(picture(24 + 8 * k, seed))));
            auto result = run(graph, context);
            ASSERT_TRUE(result.ok()) << result.error().to_string();
            const ImageRecipeRef recipe = *result->as_composition();
            ASSERT_GT(recipe->held_texture_bytes(), 0u) << k;
            check(recipe);
        }
    };

    // Without a binding budget every picture's file bytes, image and compositions stay.
    cache.set_byte_budget(~std::uint64_t{0});
    std::optional<ImageRecipeRef> first;
    std::uint64_t textures = 0;
    batch(1, [&](const ImageRecipeRef& recipe) {
        if (!first) first = recipe;
        textures += recipe->held_texture_bytes();
    });
    const std::vector<std::array<float, 4>> first_pixels = rendered_pixels(context, *first);
    ASSERT_FALSE(first_pixels.empty());
    // Each picture's texture is counted by the stored image and composition (constants
    // and colour steps are not stored).
    EXPECT_EQ(cache.held_bytes(), 2 * textures);
    EXPECT_GT(cache.held_bytes(), 3 * kBudget);

    // Lowering the budget evicts down to it at once; then each execution stays within it,
    // but for the entry it stored last.
    cache.set_byte_budget(kBudget);
    EXPECT_LE(cache.held_bytes(), kBudget);
    batch(2,
          [&](const ImageRecipeRef& recipe) { EXPECT_LE(cache.held_bytes(), kBudget + recipe->held_texture_bytes()); });

    // The first result, evicted from the cache long ago, renders as it did.
    EXPECT_EQ(rendered_pixels(context, *first), first_pixels);
    // And executing its graph again computes it afresh, to the same pixels.
    auto again = run(inverted.replacing(bytes.persistent_id(), Graph::bytes_constant(Bytes(picture(24, 1)))), context);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(rendered_pixels(context, *again->as_composition()), first_pixels);
}

// A composition that reaches one texture along 2^70 paths counts it once per path, up to
// the largest figure instead of wrapping.
TEST(CacheBudget, SharedSubtreesSaturateTheFigure) {
    const Context& context = testing::context_with_workers(2);
    const Graph image = Graph::image_from_bytes(Graph::bytes_constant(Bytes(picture(8, 3))));
    Graph composition = Graph::composition_from_image(image);
    auto leaf = run(composition, context);
    ASSERT_TRUE(leaf.ok()) << leaf.error().to_string();
    const std::uint64_t texture = (*leaf->as_composition())->held_texture_bytes();
    ASSERT_GT(texture, 0u);
    for (int k = 0; k < 70; ++k) {
        composition = Graph::composition_blend_add(composition, composition, Graph::transform2_identity());
    }
    auto doubled = run(composition, context);
    ASSERT_TRUE(doubled.ok()) << doubled.error().to_string();
    EXPECT_EQ((*doubled->as_composition())->held_texture_bytes(), ~std::uint64_t{0});
}

}  // namespace
}  // namespace dl
