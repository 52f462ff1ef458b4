// What a Context holds from one execution to the next: a batch of pictures of changing
// sizes through one graph keeps its cached bytes and free textures within their budgets
// and no GPU objects per picture, and large host buffers go back to the system when freed.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <webgpu/wgpu.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "allocator_counts.h"
#include "graph/graph.h"
#include "graph_test_support.h"
#include "image/textures/texture_cache.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "image/render_to_image.h"
#include "kit/cache.h"
#include "gpu/context.h"
#include "gpu/texture_pool.h"
#include "render_test_support.h"

namespace dl {
namespace {

using testing::png_of;
using testing::rendered_pixels;
using testing::run;

// A `side` x `side` picture whose pixels depend on `seed`.
std::vector<std::uint8_t> seeded_png(std::uint32_t side, std::uint32_t seed) {
    return testing::seeded_picture_png(side, seed, 3);
}

// The live textures and buffers of the Context's GPU layer.
struct LiveObjects {
    std::size_t textures = 0;
    std::size_t buffers = 0;
};

LiveObjects live_objects(const Context& context) {
    WGPUGlobalReport report{};
    wgpuGenerateReport(context.instance().get(), &report);
    return LiveObjects{report.hub.textures.numAllocated, report.hub.buffers.numAllocated};
}

TEST(BatchMemory, PicturesOfChangingSizesThroughOneContextHoldNoMoreThanTheBudgets) {
    constexpr std::uint64_t kCacheBudget = 300'000;
    constexpr std::uint64_t kPoolBudget = 400'000;
    Context::Options options;
    options.workers = 2;
    options.root_path = context::current_dir_root_path();
    options.cache_byte_budget = kCacheBudget;
    auto created = Context::create(options);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    const Context& context = *created;
    context.texture_pool().set_free_budget(kPoolBudget);

    const Graph bytes = Graph::bytes_constant(Bytes(seeded_png(16, 0)));
    const Graph inverted =
            Graph::composition_color_invert(Graph::composition_from_image(Graph::image_from_bytes(bytes)));
    // One round: sides 40 to 400, every one a size of its own, each executed, rendered
    // and read back; the figures are checked after every picture.
    const auto round = [&](std::uint32_t seed) {
        for (std::uint32_t side = 40; side <= 400; side += 24) {
            const Graph graph =
                    inverted.replacing(bytes.persistent_id(), Graph::bytes_constant(Bytes(seeded_png(side, seed))));
            auto result = run(graph, context);
            ASSERT_TRUE(result.ok()) << result.error().to_string();
            const ImageRecipeRef recipe = *result->as_composition();
            ASSERT_EQ(rendered_pixels(context, recipe).size(), std::size_t{side} * side);
            EXPECT_LE(context.cache().held_bytes(), kCacheBudget + recipe->held_texture_bytes()) << side;
            EXPECT_LE(context.texture_pool().free_bytes(), kPoolBudget) << side;
        }
    };
    round(1);
    const LiveObjects after_first = live_objects(context);
    ASSERT_GT(after_first.textures, 0u);
    const std::size_t free_after_first = context.texture_pool().free_texture_count();
    round(2);
    round(3);
    // The second and third rounds keep what the first kept, not one more object per picture.
    const LiveObjects after_third = live_objects(context);
    EXPECT_LE(after_third.textures, after_first.textures + 2);
    EXPECT_LE(after_third.buffers, after_first.buffers + 2);
    EXPECT_LE(context.texture_pool().free_texture_count(), free_after_first + 2);
}

TEST(BatchMemory, LargeFreeTexturesGoWhenARenderEndsUnlessTheTextureCacheRecordsThem) {
    Context::Options options;
    options.workers = 2;
    options.root_path = context::current_dir_root_path();
    auto created = Context::create(options);
    ASSERT_TRUE(created.ok()) << created.error().to_string();
    const Context& context = *created;
    const TexturePool& pool = context.texture_pool();
    const auto inverted_picture = [&](std::uint32_t side, std::uint32_t seed) {
        const Graph graph = Graph::composition_color_invert(Graph::composition_from_image(
                Graph::image_from_bytes(Graph::bytes_constant(Bytes(seeded_png(side, seed))))));
        auto result = run(graph, context);
        EXPECT_TRUE(result.ok()) << result.error().to_string();
        return *result->as_composition();
    };
    // Its textures hold more than the threshold: 1100 x 1100 texels of 4 bytes and more,
    // turned, so that the render makes textures of its own, and written in bands.
    const ImageRecipeRef large = inverted_picture(1100, 1);
    auto turned = large->transform(Transform2::rotation(0.3f));
    ASSERT_TRUE(turned.ok());
    auto first = render_to_png_blocking(*turned, context);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    // What came back free after the render's end (what its callers let go last) the next
    // render's end sorts out: of the large free textures, only those the texture cache
    // records stay.
    ASSERT_EQ(rendered_pixels(context, inverted_picture(30, 2)).size(), std::size_t{30} * 30);
    auto texture_cache = context.cache().get<TextureCache>(kTextureCacheKey);
    ASSERT_TRUE(texture_cache.ok() && *texture_cache);
    auto recorded = (*texture_cache)->texture_ids();
    ASSERT_TRUE(recorded.ok());
    for (const UniqueId id : pool.free_texture_ids(TexturePool::kDefaultLargeFreeTexture)) {
        EXPECT_TRUE(recorded->contains(id)) << id.debug_string();
    }
    // Written again, with or without what the cache kept, the file is the same.
    auto again = render_to_png_blocking(*turned, context);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_EQ(std::move(*again).take(), std::move(*first).take());
}

// The sanitizers bring allocators of their own, which glibc's settings do not reach (this
// file may be built without them and linked with them all the same).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void* volatile kept_block = nullptr;  // keeps the allocations below from being elided

// The bytes of blocks the allocator took straight from the system.
std::size_t direct_bytes() { return mallinfo2().hblkhd; }

// A Context changes no setting of the host's allocator: glibc still raises its threshold
// for blocks taken straight from the system to the size of the largest one freed, so that
// the next smaller block comes from the heap. The library's own large buffers are mapped
// from the system and given back by themselves (MappedBytes).
TEST(BatchMemory, AContextLeavesTheHostAllocatorAlone) {
    if (!test::glibc_counts_allocations())
        GTEST_SKIP() << "the allocator in use does not report its heap through mallinfo2";
    const Context& context = testing::context_with_workers(2);
    ASSERT_GT(context.worker_count(), 0u);
    constexpr std::size_t kLarge = std::size_t{24} << 20;
    constexpr std::size_t kSmaller = std::size_t{12} << 20;
    for (int k = 0; k < 2; ++k) {
        kept_block = std::malloc(kLarge);
        ASSERT_NE(kept_block, nullptr);
        std::free(kept_block);
    }
    const std::size_t before = direct_bytes();
    kept_block = std::malloc(kSmaller);
    ASSERT_NE(kept_block, nullptr);
    EXPECT_LT(direct_bytes(), before + kSmaller);
    std::free(kept_block);
    kept_block = nullptr;
}
#endif

}  // namespace
}  // namespace dl
