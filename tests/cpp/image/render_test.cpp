// Renders on the device: texture roots read back exactly, tiled roots through untile,
// cached results that record no pass, the render semaphore, renders in pool tasks,
// concurrent renders sharing cached textures, and GPU errors that leave the Context usable.
//
// A test painter clears its screen bounds to one colour with a render pass; it counts its
// paints and can record an invalid command to provoke a GPU error.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "image/color_builders.h"
#include "image/execution.h"
#include "image/filter_builders.h"
#include "image/textures/pixel.h"
#include "image/textures/texture_cache.h"
#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "image_gpu_support.h"
#include "kit/error.h"

namespace dl {
namespace {

using test::engine_context;

// Takes two corners, not an origin and a size: B(9, 1, 11, 4) is 2 wide and 3 high.
Bounds2f B(float x0, float y0, float x1, float y1) {
    return Bounds2f(Point2f(Tuple<2, float>(x0, y0)), Point2f(Tuple<2, float>(x1, y1)));
}

// Each instance draws its own id from UniqueId::next(), so a test that wants a cache hit passes
// the same instance again, and one that wants a fresh drawing makes a new painter even if the
// colour and bounds are equal.
class ClearPainter final : public ImagePainter {
public:
    ClearPainter(Bounds2f bounds, std::array<std::uint8_t, 4> rgba, bool broken = false)
        : bounds_(bounds), rgba_(rgba), broken_(broken) {}

    UniqueId unique_id() const override { return id_; }
    Bounds2f bounds() const override { return bounds_; }
    // Records a clear of the whole target into the render's shared encoder and returns the texture
    // without submitting anything. The transform is ignored, since a flat colour looks the same
    // under any placement. A clear is not limited to the painter's bounds, so edge texels that the
    // bounds cover only in part still get the full colour.
    Result<TiledTexture> paint(RenderContext& render_context, const Transform2&,
                               const Bounds2f& screen_bounds) const override {
        // Counted before anything that can fail, so an attempt that ends in an error counts too.
        paints.fetch_add(1);
        // An empty std::function throws when called, hence the test. The hook runs before the
        // target texture and the encoder are requested.
        if (during_paint) during_paint();
        DL_TRY_ASSIGN(TiledTexture out, render_context.new_tiled_texture_to_render_in_screen_bounds(
                                                screen_bounds, TextureFormat::RGBA8Unorm, TextureKind::Render(1)));
        DL_TRY_ASSIGN(WGPUCommandEncoder encoder, render_context.command_encoder());
        const WGPUTextureViewDescriptor layer = gpu::layer_view_descriptor(WGPUTextureFormat_RGBA8Unorm, 0);
        gpu::TextureView view = gpu::create_view(out.texture()->texture(), &layer);
        WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
        attachment.view = view.get();
        attachment.loadOp = WGPULoadOp_Clear;
        attachment.storeOp = WGPUStoreOp_Store;
        // Dividing by 255.0 keeps the fraction, where integer division would give 0 for every
        // value below 255. The 8-bit unorm target rounds back to the same byte: 80 becomes 0.3137,
        // and 0.3137 * 255 is 80 again, so tests can compare bytes exactly.
        attachment.clearValue = {rgba_[0] / 255.0, rgba_[1] / 255.0, rgba_[2] / 255.0, rgba_[3] / 255.0};
        WGPURenderPassDescriptor descriptor = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
        descriptor.colorAttachmentCount = 1;
        descriptor.colorAttachments = &attachment;
        WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(encoder, &descriptor);
        // WebGPU does not report this through the call itself, so paint still returns a texture
        // and the render has to notice the error later.
        if (broken_) wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);  // no pipeline set
        wgpuRenderPassEncoderEnd(pass);
        // Ending the pass does not give up the handle; the C API needs a separate release.
        wgpuRenderPassEncoderRelease(pass);
        return out;
    }

    // Mutable because paint is const, atomic because several render threads may share one painter.
    mutable std::atomic<int> paints{0};
    // Set this before the render starts: paint reads it without a lock. Whatever it captures by
    // reference must outlive the render.
    std::function<void()> during_paint;

private:
    UniqueId id_ = UniqueId::next();
    Bounds2f bounds_;
    std::array<std::uint8_t, 4> rgba_;
    bool broken_;
};

// Tags the painter's pixels as sRGB for the tests that go through render_to_texture or its
// blocking form. The tests that call render_to_texture_raw on a painter use the bare recipe
// instead.
ImageRecipeRef painted(const std::shared_ptr<ClearPainter>& painter) {
    return ImageRecipe::painter(painter)->mark_color_representation(ColorRepresentation::srgb());
}

// Expected bytes for RGBA8, four per pixel with no padding between rows: an 11 x 3 image is
// solid(33, ...), 132 bytes.
std::vector<std::byte> solid(std::size_t pixels, std::array<std::uint8_t, 4> rgba) {
    std::vector<std::byte> out;
    for (std::size_t i = 0; i < pixels; ++i) {
        for (std::uint8_t c : rgba) out.push_back(std::byte{c});
    }
    return out;
}

std::vector<std::byte> read_output(const Context& context, const RenderOutput& output) {
    // The ASSERT macros return void and cannot be used in a function with a result. A missing
    // texture is recorded as a failure here, and the empty vector then also fails the caller's
    // comparison without a null dereference.
    EXPECT_TRUE(output.texture != nullptr);
    if (!output.texture) return {};
    return test::read_layer(context, *output.texture);
}

// The reference does not own the store, so use it only while the context's cache keeps it. Tests
// compare ticks() before and after a render, which shows that failed renders tick as well.
PainterBufferStore& store_of(const Context& context) {
    auto store = context.cache().get<PainterBufferStore>(kPainterBufferStoreKey);
    EXPECT_TRUE(store.ok() && *store);
    return **store;
}

TEST(Render, TextureRootsReadBackExactly) {
    const Context& context = engine_context();
    struct Case {
        WGPUTextureFormat format;
        std::uint32_t bytes_per_pixel;
    };
    for (const Case& c : {Case{WGPUTextureFormat_RGBA8Unorm, 4}, Case{WGPUTextureFormat_RGBA16Float, 8}}) {
        // The odd size gives rows of 20 or 40 bytes, well below WebGPU's 256-byte row alignment
        // for buffer copies, so row padding left in the data would show up as a mismatch.
        std::vector<std::byte> texels(5 * 3 * c.bytes_per_pixel);
        // 7 is odd, so the pattern repeats only after 256 bytes, and the 60 or 120 bytes here all
        // differ: a shifted or swapped texel cannot go unnoticed.
        for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = std::byte(static_cast<std::uint8_t>(i * 7 + 1));
        // An exponent of all ones would mean infinity or NaN, whose bits need not survive a
        // shader. The mask drops the sign bit as well, so the values run from 0 to just under 2
        // (0x3fff).
        if (c.format == WGPUTextureFormat_RGBA16Float) {
            // Keep the halves finite: clear the top exponent bit of every high byte.
            for (std::size_t i = 1; i < texels.size(); i += 2) texels[i] &= std::byte{0x3f};
        }
        SharedTexture texture = test::texture_with(context, c.format, 5, 3, 1, texels);
        auto output =
                ImageRecipe::texture_root(texture, ColorRepresentation::srgb())->render_to_texture_blocking(context);
        ASSERT_TRUE(output.ok()) << output.error().to_string();
        EXPECT_EQ(output->color_representation, ColorRepresentation::srgb());
        EXPECT_EQ(read_output(context, *output), texels) << gpu::format_name(c.format);
    }
}

TEST(Render, AResultOverAWholePooledTextureIsThatTextureWithEveryTexelWritten) {
    // The result of a convolution or an orientation change covers a texture of exactly
    // the result's size: it is rendered into a pooled texture that held other texels,
    // which the pass loads instead of clearing, and returned without a copy.
    const Context& context = engine_context();
    constexpr std::uint32_t W = 7, H = 5;
    auto half = [](float v) { return float_to_half(v); };
    // Eighths from 0 to 7/8 in every channel: the sums below are exact in half floats.
    auto eighths = [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
        // For example, x = 2, y = 1, c = 0 gives 11 % 8 = 3, so 0.375. Horizontal neighbours
        // differ, so a result shifted by one texel does not match.
        return static_cast<float>((x * 3 + y * 5 + c) % 8) / 8.0f;
    };
    std::vector<std::uint16_t> input;
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            for (std::uint32_t c = 0; c < 4; ++c) input.push_back(half(eighths(x, y, c)));
        }
    }
    const ImageRecipeRef root = ImageRecipe::texture_root(
            test::texture_with(context, WGPUTextureFormat_RGBA16Float, W, H, 1, std::as_bytes(std::span(input))),
            ColorRepresentation::srgb());
    // Reads outside the image give zero, the transparent border the convolution is expected to
    // see. The coordinates are signed so that -1 stays -1 instead of wrapping to a huge index.
    auto at = [&](std::int64_t x, std::int64_t y, std::uint32_t c) {
        return x < 0 || y < 0 || x >= W || y >= H ? 0.0f : eighths(std::uint32_t(x), std::uint32_t(y), c);
    };

    // The weights add up to 1 and are the same after a half turn, so the loop below need not care
    // whether the kernel is flipped. Sums stay between -3.5 and 4.375 in steps of an eighth.
    const std::vector<float> sharpen = {0, -1, 0, -1, 5, -1, 0, -1, 0};
    std::vector<std::uint16_t> sharpened;  // (W + 2) x (H + 2) from (-1, -1)
    // The 64-bit counters matter: compared with the unsigned H, a 32-bit -1 would turn into
    // 4294967295 and the loop would never run.
    for (std::int64_t y = -1; y <= H; ++y) {
        for (std::int64_t x = -1; x <= W; ++x) {
            for (std::uint32_t c = 0; c < 4; ++c) {
                float sum = 0.0f;
                for (int r = -1; r <= 1; ++r) {
                    // At (-1, 0) only the texel (0, 0) lies under a nonzero weight, the -1 to the
                    // right of the centre, so alpha there is -3/8. At the corner (-1, -1) that
                    // texel falls under weight 0 and the sum is 0.
                    for (int k = -1; k <= 1; ++k) sum += sharpen[(r + 1) * 3 + k + 1] * at(x + k, y + r, c);
                }
                sharpened.push_back(half(sum));
            }
        }
    }
    std::vector<std::uint16_t> flipped;  // flip_horizontal
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            // Column 0 reads column W - 1 = 6, and the middle column 3 reads itself.
            for (std::uint32_t c = 0; c < 4; ++c) flipped.push_back(input[(y * W + (W - 1 - x)) * 4 + c]);
        }
    }

    std::vector<std::uint16_t> inverted;  // colour invert: 1 - c in red, green and blue
    for (std::uint32_t i = 0; i < input.size(); ++i) {
        // Splits the flat index back into x, y and channel: i = 30 is pixel 7, so x = 0, y = 1,
        // channel 2, where the input is 7/8 and the inverse 1/8.
        const float v = eighths((i / 4) % W, (i / 4) / W, i % 4);
        inverted.push_back(half(i % 4 == 3 ? v : 1.0f - v));
    }

    struct Case {
        const char* name;
        ImageRecipeRef recipe;
        std::uint32_t width, height;
        std::vector<std::uint16_t> expected;
    };
    // The convolution grows by one texel on each side because a 3 x 3 kernel reaches one texel
    // past the edge; the other two keep the input's size.
    const Case cases[] = {
            {"3 x 3 convolution", *recipe::convolution(root, sharpen, 3, 3, true), W + 2, H + 2, sharpened},
            {"horizontal flip", root->modify_orientation(0), W, H, flipped},
            {"colour pass", recipe::color_invert(root), W, H, inverted},
    };
    for (const Case& k : cases) {
        // A pooled texture of the result's key holding the largest half float everywhere.
        WGPUTexture stale = nullptr;
        {
            // None of the expected values comes near this one, so a texel the pass failed to write
            // stands out.
            const std::vector<std::uint16_t> junk(std::size_t(k.width) * k.height * 4, 0x7bff);
            SharedTexture held = test::texture_with(context, WGPUTextureFormat_RGBA16Float, k.width, k.height, 1,
                                                    std::as_bytes(std::span(junk)));
            // Only the handle's value is kept, to compare with later. Leaving the block drops this
            // owner, which is what lets the pool hand the texture to the render.
            stale = held->texture();
        }
        auto output = k.recipe->render_to_texture_blocking(context);
        ASSERT_TRUE(output.ok()) << output.error().to_string();
        ASSERT_TRUE(output->texture);
        // The same handle proves both that the pooled texture was reused and that no copy into
        // another texture followed.
        EXPECT_EQ(output->texture->texture(), stale) << k.name;
        const std::vector<std::byte> bytes = read_output(context, *output);
        // Must stop the test on a mismatch, because the memcpy below trusts the two sizes to
        // agree.
        ASSERT_EQ(bytes.size(), k.expected.size() * 2) << k.name;
        std::vector<std::uint16_t> got(k.expected.size());
        std::memcpy(got.data(), bytes.data(), bytes.size());
        EXPECT_EQ(got, k.expected) << k.name;
    }
}

TEST(Render, AResultSizedPassTakesASpareThatFitsBeforeANewTexture) {
    const Context& context = engine_context();
    auto render = RenderContext::create(context, false);
    ASSERT_TRUE(render.ok());
    RenderContext& rc = **render;
    rc.set_result_size(100, 80);
    // A spare bigger than the result, as an earlier pass of the render leaves one.
    auto first = rc.texture_for_new_content(120, 90, 1, WGPUTextureFormat_RGBA16Float, TextureKind::Render(1), true);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    // Read now, because the texture is moved away in the next statement.
    const WGPUTexture spare = first->texture();
    // The render context takes textures back as tiled ones, so the plain texture is wrapped with a
    // single tile that covers it whole.
    auto tiled = TiledTexture::create(context, share_texture(std::move(*first)), {Tile{0, 0, 120, 90, 0, 0, 0, 0}},
                                      Transform2::identity());
    ASSERT_TRUE(tiled.ok());
    // Must come before the release, which moves the tiled texture away.
    rc.keep_until_submitted(*tiled);
    rc.release_texture(std::move(*tiled));
    // The result's pass takes it rather than a new texture beside it.
    auto result = rc.texture_for_new_content(100, 80, 1, WGPUTextureFormat_RGBA16Float, TextureKind::Render(1), true);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    // The spare is 120 x 90 and the request 100 x 80, so a texture that is merely large enough is
    // accepted.
    EXPECT_EQ(result->texture(), spare);
    // With no spare, it gets a texture of exactly its size.
    auto exact = rc.texture_for_new_content(100, 80, 1, WGPUTextureFormat_RGBA16Float, TextureKind::Render(1), true);
    // The spare is still owned by the previous result, so none is left for this request.
    ASSERT_TRUE(exact.ok()) << exact.error().to_string();
    EXPECT_EQ(exact->width(), 100u);
    EXPECT_EQ(exact->height(), 80u);
}

TEST(Render, TiledRootOfTwoLayersWithOverlapAndGap) {
    const Context& context = engine_context();
    // Width, height, layers and bytes per texel: 256 bytes in all. As 13 is odd, each byte value
    // occurs exactly once, so a texel from the wrong layer or offset cannot match by chance.
    std::vector<std::byte> texels(8 * 4 * 2 * 4);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = std::byte(static_cast<std::uint8_t>(i * 13 + 5));
    SharedTexture texture = test::texture_with(context, WGPUTextureFormat_RGBA8Unorm, 8, 4, 2, texels);
    // Tile 1 overlaps tile 0 at x = 3 (tile 0 wins); x = 7 and 8 are covered by no tile.
    std::vector<Tile> tiles = {Tile{0, 0, 4, 4, 0, 0, 0, 0}, Tile{3, 0, 4, 4, 1, 0, 0, 0},
                               Tile{9, 1, 2, 3, 0, 4, 0, 0}};
    auto tiled = TiledTexture::create(context, texture, tiles, Transform2::identity());
    ASSERT_TRUE(tiled.ok());
    const auto recipe = ImageRecipe::texture_root(std::make_shared<const TiledTexture>(std::move(*tiled)),
                                                  ColorRepresentation::srgb());
    // The union of the tiles: x runs to 9 + 2 = 11 and y to 1 + 3 = 4. The third tile starts at y
    // = 1, so its columns are uncovered in row 0 as well.
    EXPECT_EQ(recipe->working_space_bounds(), B(0, 0, 11, 4));
    auto output = block_on(recipe->render_to_texture_raw(context));
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    // Layers lie one after the other, 128 bytes each, layer 0 first.
    const std::size_t layer_bytes = 8 * 4 * 4;
    const std::vector<std::vector<std::byte>> layers = {
            std::vector<std::byte>(texels.begin(), texels.begin() + layer_bytes),
            std::vector<std::byte>(texels.begin() + layer_bytes, texels.end())};
    EXPECT_EQ(read_output(context, *output), test::tile_rule_image(tiles, layers, 8, 4, 0, 0, 11, 4));
}

TEST(Render, CachedExecutionRecordsNoPass) {
    const Context& context = engine_context();
    auto painter =
            std::make_shared<ClearPainter>(B(0.5f, 0.5f, 10.2f, 3.0f), std::array<std::uint8_t, 4>{9, 80, 200, 255});
    const auto recipe = painted(painter);
    auto first = recipe->render_to_texture_blocking(context);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    // Bounds are rounded outwards: 0.5 to 10.2 becomes 0 to 11, and 0.5 to 3.0 becomes 0 to 3,
    // giving 33 texels.
    EXPECT_EQ(first->texture->width(), 11u);
    EXPECT_EQ(first->texture->height(), 3u);
    // Another recipe whose fused form is the same placement finds the texture.
    auto second = recipe->passthrough()->render_to_texture_blocking(context);
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    // The count stays at one over both renders, so the second image came from the cache and not
    // from another paint.
    EXPECT_EQ(painter->paints.load(), 1);
    EXPECT_EQ(read_output(context, *second), solid(33, {9, 80, 200, 255}));
}

TEST(Render, CachedSourceSpaceSubtreeIsNotRendered) {
    const Context& context = engine_context();
    // The recipe's own pixels are A; the cache holds B for its hash.
    const auto a = solid(4 * 2, {1, 2, 3, 4});
    const auto b = solid(4 * 2, {200, 100, 50, 255});
    const auto recipe = ImageRecipe::texture_root(test::texture_with(context, WGPUTextureFormat_RGBA8Unorm, 4, 2, 1, a),
                                                  ColorRepresentation::srgb())
                                ->mark_color_representation(ColorRepresentation::srgb());
    // The rest of the test relies on this: the texture is stored under the recipe's own hash, with
    // no transform or bounds in the key.
    ASSERT_EQ(recipe->output_space(), OutputSpace::Source);
    {
        auto render_context = RenderContext::create(context, false);
        ASSERT_TRUE(render_context.ok());
        SharedTexture cached = test::texture_with(context, WGPUTextureFormat_RGBA8Unorm, 4, 2, 1, b);
        auto tiled = TiledTexture::new_for_raster_image(context, std::move(cached), Transform2::identity());
        ASSERT_TRUE(tiled.ok());
        // Plants different pixels under the recipe's hash, so the final read tells which source
        // was used. The entry has to outlive this render context, as the blocks below look it up
        // through new ones.
        ASSERT_TRUE((*render_context)->texture_cache().mark_texture_result(recipe->hash(), std::move(*tiled)).ok());
    }
    {
        auto render_context = RenderContext::create(context, false);
        ASSERT_TRUE(render_context.ok());
        auto fused = recipe->run_fuse(**render_context);
        ASSERT_TRUE(fused.ok()) << fused.error().to_string();
        // Fusing replaced the subtree with a root over the cached texture, and the check below
        // shows that it recorded no alias for the recipe's hash.
        EXPECT_EQ((*fused)->kind(), ImageRecipeKind::TextureRoot);
        auto contents = (*render_context)->texture_cache().contents();
        ASSERT_TRUE(contents.ok());
        EXPECT_FALSE(contents->aliases.contains(recipe->hash()));
    }
    auto output = recipe->render_to_texture_blocking(context);
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_EQ(read_output(context, *output), b);
}

TEST(Render, AtMostThreeRendersAtOnce) {
    const Context& context = engine_context();
    std::atomic<int> active{0};
    std::atomic<int> most{0};
    std::atomic<int> started{0};
    // Together with the increment in during_paint this makes active the number of renders between
    // painting and submission.
    RenderContext::set_before_submit_hook_for_testing([&] { active.fetch_sub(1); });
    std::vector<std::shared_ptr<ClearPainter>> painters;
    for (int i = 0; i < 4; ++i) {
        painters.push_back(std::make_shared<ClearPainter>(B(0, 0, 4, 4), std::array<std::uint8_t, 4>{0, 0, 0, 255}));
        painters.back()->during_paint = [&] {
            const int now = active.fetch_add(1) + 1;
            int seen = most.load();
            // Keeps the maximum without a lock. A failed exchange reloads seen: with now = 3 and
            // seen = 1, if another thread has just stored 2, the loop retries against 2 and stores
            // 3.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {}
            // The first three wait for each other (however slowly threads start), then
            // stay a little longer, so a fourth render would be caught among them.
            const int order = started.fetch_add(1) + 1;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The fourth render skips the wait, since the others may already have finished by
            // then. The deadline keeps the test from hanging if three renders never overlap; the
            // check on most then fails instead.
            while (order < 4 && active.load() < 3 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        };
    }
    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 4; ++i) {
        // The index is copied because the loop goes on changing it while the thread starts.
        threads.emplace_back([&, i] {
            if (block_on(ImageRecipe::painter(painters[i])->render_to_texture_raw(context)).ok()) succeeded++;
        });
    }
    for (auto& t : threads) t.join();
    // The hook refers to this test's locals, so it must be removed before they go out of scope,
    // and only after the threads that may call it have been joined.
    RenderContext::set_before_submit_hook_for_testing(nullptr);
    EXPECT_EQ(succeeded.load(), 4);
    // Equality checks both sides: more than 3 means the semaphore let too many in, fewer means the
    // renders never really overlapped.
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(context.render_semaphore().available(), 3u);
}

TEST(Render, RendersInPoolTasksFinishOnOneAndTwoWorkers) {
    // Six renders compete for three permits. On a single worker, a render that blocked its thread
    // while waiting for another would leave no thread to finish that other one.
    for (std::size_t workers : {1u, 2u}) {
        const Context& context = engine_context(workers);
        std::vector<ThreadPool::JoinHandle<Result<RenderOutput>>> handles;
        std::vector<std::array<std::uint8_t, 4>> colours;
        for (int i = 0; i < 6; ++i) {
            // Red runs from 0 to 200 in steps of 40, which fits a byte and ties each output to its
            // own handle.
            colours.push_back({static_cast<std::uint8_t>(40 * i), 7, 9, 255});
            auto painter = std::make_shared<ClearPainter>(B(0, 0, 3, 2), colours.back());
            handles.push_back(context.thread_pool()->spawn(painted(painter)->render_to_texture(context)));
        }
        for (std::size_t i = 0; i < handles.size(); ++i) {
            Result<RenderOutput> output = handles[i].wait();
            ASSERT_TRUE(output.ok()) << output.error().to_string();
            EXPECT_EQ(read_output(context, *output), solid(6, colours[i])) << workers << " workers, render " << i;
        }
    }
}

TEST(Render, ConcurrentRendersSharingCachedTexturesEqualSerialOnes) {
    const Context& context = engine_context();
    auto shared = std::make_shared<ClearPainter>(B(0, 0, 16, 16), std::array<std::uint8_t, 4>{255, 0, 0, 255});
    std::vector<ImageRecipeRef> recipes;
    for (int i = 0; i < 8; ++i) {
        if (i < 4) {
            // The same fused placement each time, found in the texture cache.
            ImageRecipeRef r = painted(shared);
            // Wraps the recipe zero to three times, so the recipes differ while their fused form
            // stays the same.
            for (int k = 0; k < i; ++k) r = r->passthrough();
            recipes.push_back(r);
        } else {
            // Fresh drawings of the same size, which want the same pooled textures.
            recipes.push_back(painted(std::make_shared<ClearPainter>(
                    B(0, 0, 16, 16), std::array<std::uint8_t, 4>{0, static_cast<std::uint8_t>(30 * i), 255, 255})));
        }
    }
    std::vector<std::vector<std::byte>> serial;
    for (const auto& r : recipes) {
        auto output = r->render_to_texture_blocking(context);
        ASSERT_TRUE(output.ok()) << output.error().to_string();
        serial.push_back(read_output(context, *output));
    }
    // The shared drawing's texture is cached and free again.
    ASSERT_TRUE(recipes[0]->render_to_texture_blocking(context).ok());
    const int paints_before = shared->paints.load();

    // Delay every submission, so that a cached texture a render took but did not hold
    // would be handed to one of the fresh drawings and cleared before the copy ran.
    RenderContext::set_before_submit_hook_for_testing(
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); });
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes only its own element and no lock is
    // needed. A failed render leaves its element empty, which the comparison with the serial bytes
    // reports.
    std::vector<std::vector<std::byte>> concurrent(recipes.size());
    for (std::size_t i = 0; i < recipes.size(); ++i) {
        // Gives the four renders of the shared drawing a head start, so that they are likely to
        // have taken the cached texture before the fresh drawings ask for one.
        if (i == 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        threads.emplace_back([&, i] {
            auto output = recipes[i]->render_to_texture_blocking(context);
            if (output.ok()) concurrent[i] = test::read_layer(context, *output->texture);
        });
    }
    for (auto& t : threads) t.join();
    RenderContext::set_before_submit_hook_for_testing(nullptr);
    for (std::size_t i = 0; i < recipes.size(); ++i) EXPECT_EQ(concurrent[i], serial[i]) << "render " << i;
    EXPECT_LT(shared->paints.load() - paints_before, 4);  // at least one render used the cached texture
}

// A render that took a cached texture holds it until its submission completed: another
// render in between, wanting a texture of that size, is handed a different one.
TEST(Render, CachedTextureIsHeldUntilSubmission) {
    const Context& context = engine_context();
    auto cached = std::make_shared<ClearPainter>(B(0, 0, 20, 20), std::array<std::uint8_t, 4>{255, 255, 0, 255});
    const auto recipe = painted(cached);
    ASSERT_TRUE(recipe->render_to_texture_blocking(context).ok());

    // The hook is shared by all renders, so a flag per thread picks out the one to stop. This
    // relies on the hook running on the thread that called the blocking render.
    static thread_local bool delayed = false;
    std::mutex m;
    std::condition_variable cv;
    bool reached = false, other_done = false;
    RenderContext::set_before_submit_hook_for_testing([&] {
        if (!delayed) return;
        std::unique_lock lock(m);
        reached = true;
        cv.notify_all();
        // Waiting releases the mutex, so the main thread can see reached and later set other_done.
        // The predicate guards against spurious wakeups.
        cv.wait(lock, [&] { return other_done; });
    });
    std::vector<std::byte> held;
    std::thread first([&] {
        delayed = true;
        auto output = recipe->passthrough()->render_to_texture_blocking(context);
        if (output.ok()) held = test::read_layer(context, *output->texture);
    });
    {
        std::unique_lock lock(m);
        // From here on the first render has done its recording and is parked just before its
        // submission.
        cv.wait(lock, [&] { return reached; });
    }
    // Same size as the cached texture but another colour, so it would leave blue texels if it were
    // given that texture.
    auto other = std::make_shared<ClearPainter>(B(0, 0, 20, 20), std::array<std::uint8_t, 4>{0, 0, 255, 255});
    auto other_output = painted(other)->render_to_texture_blocking(context);
    {
        // Setting the flag under the mutex means the hook cannot miss it between testing the
        // predicate and going to sleep.
        std::lock_guard lock(m);
        other_done = true;
    }
    cv.notify_all();
    // Joined before the ASSERT below, which returns from the test on failure; destroying a thread
    // that is still joinable would end the whole process.
    first.join();
    RenderContext::set_before_submit_hook_for_testing(nullptr);
    ASSERT_TRUE(other_output.ok());
    // Still one paint, so the delayed render did take its pixels from the cache; otherwise the
    // colour check would prove nothing.
    EXPECT_EQ(cached->paints.load(), 1);
    EXPECT_EQ(held, solid(400, {255, 255, 0, 255}));
}

TEST(Render, GpuErrorIsAnErrorAndTheNextRenderSucceeds) {
    const Context& context = engine_context();
    auto broken = std::make_shared<ClearPainter>(B(0, 0, 5, 5), std::array<std::uint8_t, 4>{1, 1, 1, 255}, true);
    const auto broken_recipe = ImageRecipe::painter(broken);
    const std::uint64_t ticks = store_of(context).ticks();
    auto failed = block_on(broken_recipe->render_to_texture_raw(context));
    ASSERT_FALSE(failed.ok());
    // A render that fails on the GPU still ticks the store exactly once, and the next line checks
    // that it gave its permit back.
    EXPECT_EQ(store_of(context).ticks(), ticks + 1);
    EXPECT_EQ(context.render_semaphore().available(), 3u);
    // What the failed render recorded in the texture cache never got its pixels.
    auto render_context = RenderContext::create(context, false);
    ASSERT_TRUE(render_context.ok());
    // Rebuilds the cache key from the recipe, transform and bounds. They must match those of the
    // failed render, or the lookup would find nothing for the wrong reason.
    const auto execution = ImageRecipeExecution::create(broken_recipe, Transform2::identity(), B(0, 0, 5, 5));
    auto contents = (*render_context)->texture_cache().contents();
    ASSERT_TRUE(contents.ok());
    EXPECT_FALSE(contents->textures.contains(execution.hash));
    render_context->reset();

    auto good = std::make_shared<ClearPainter>(B(0, 0, 5, 5), std::array<std::uint8_t, 4>{3, 4, 5, 255});
    auto output = block_on(ImageRecipe::painter(good)->render_to_texture_raw(context));
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_EQ(read_output(context, *output), solid(25, {3, 4, 5, 255}));
}

TEST(Render, FailuresBeforeAnyPassReleaseThePermitAndTick) {
    const Context& context = engine_context();
    const std::uint64_t ticks = store_of(context).ticks();
    // Fails while fusing, before anything is recorded.
    auto colour = block_on(
            ImageRecipe::profiled_color_root(ProfiledColor::new_oklaba(1, 0, 0, 1))->render_to_texture_raw(context));
    ASSERT_FALSE(colour.ok());
    EXPECT_EQ(colour.error().to_string(),
              "Internal error: ProfiledColorRoot is not intended to be fused because it is not intended to be "
              "rendered.");
    // The body is not valid WGSL, so this one fails in the parser, by a different path from the
    // colour root above.
    const FreeformShaderOp broken{
            "return +;", "", {}, ColorRepresentation::srgb(), Bounds2f(Point2f{0, 0}, Point2f{2, 2})};
    auto pending = block_on(ImageRecipe::create(broken)->render_to_texture_raw(context));
    ASSERT_FALSE(pending.ok());
    EXPECT_EQ(pending.error().code(), ErrorCode::WgslParseError);
    // Two failed renders, one tick each.
    EXPECT_EQ(store_of(context).ticks(), ticks + 2);
    EXPECT_EQ(context.render_semaphore().available(), 3u);
}

TEST(Render, TransparentRendersOneTransparentTexel) {
    const Context& context = engine_context();
    auto output = block_on(ImageRecipe::transparent()->render_to_texture_raw(context));
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    // Zero bounds: one texel of transparent black.
    ASSERT_TRUE(output->texture != nullptr);
    EXPECT_EQ(output->texture->width(), 1u);
    // Converted to encoded RGB first: the unmanaged profile needs no colour pass for that.
    auto converted = ImageRecipe::transparent()->render_to_texture_blocking(context);
    ASSERT_TRUE(converted.ok()) << converted.error().to_string();
    EXPECT_EQ(converted->color_representation.pixel_encoding, PixelEncoding::Encoded);
}

TEST(Render, TwoFirstRendersShareOneStore) {
    Context::Options options;
    options.workers = 1;
    auto created = Context::create(options);
    ASSERT_TRUE(created.ok());
    // A context of its own, not the shared one, so that both threads really are its first renders
    // and can race to create the store.
    const Context context = std::move(*created);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            auto painter = std::make_shared<ClearPainter>(B(0, 0, 2, 2), std::array<std::uint8_t, 4>{1, 2, 3, 4});
            EXPECT_TRUE(block_on(ImageRecipe::painter(painter)->render_to_texture_raw(context)).ok());
        });
    }
    for (auto& t : threads) t.join();
    // Had each render made its own store, the one found in the cache would have counted a single
    // tick.
    EXPECT_EQ(store_of(context).ticks(), 2u);
}

}  // namespace
}  // namespace dl
