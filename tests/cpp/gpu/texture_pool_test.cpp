/*
 * Checks how the texture pool rounds, reuses, refuses, reports and releases textures, against
 * WebGPU devices. A texture goes back to its pool when its handle is destroyed, so the inner
 * blocks decide when textures become free and in which order. Raw texture pointers and ids saved
 * from a handle tell later whether the same texture came back. An id is reported as reclaimed once
 * its texture is handed out for new content or released, and reading the report empties it. The
 * devices are shared between tests, but each test makes its own pools, so counts start from
 * nothing.
 */
#include "gpu/texture_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "gpu/gpu_test_support.h"

namespace dl {
namespace {

using test::shared_device;
using test::shared_gpu;

// The default format takes 4 bytes per texel; the byte figures in the budget tests below rest on
// that.
TextureKey key(std::uint32_t w, std::uint32_t h, std::uint32_t layers = 1, TextureKind kind = TextureKind::Render(1),
               WGPUTextureFormat format = WGPUTextureFormat_RGBA8Unorm) {
    return TextureKey{kind, format, w, h, layers};
}

// A second device whose 2-D texture limit is 4000, for the capping rules.
const gpu::Device& device_limited_to_4000() {
    // Made on the first call and kept for the rest of the process: nothing deletes it, so
    // references to it stay valid in every test.
    static gpu::Device* device = [] {
        const gpu::Adapter& adapter = shared_gpu().adapter;
        WGPULimits limits = adapter.limits();
        limits.maxTextureDimension2D = 4000;
        // Two wrappers now hold the same adapter and each releases it when it goes, so the second
        // needs a reference of its own.
        wgpuAdapterAddRef(adapter.get());
        gpu::Adapter lowered(gpu::Object<WGPUAdapter, wgpuAdapterAddRef, wgpuAdapterRelease>(adapter.get()),
                             adapter.info(), limits);
        auto d = gpu::Device::request(shared_gpu().instance, lowered);
        // A fatal gtest assertion needs a function that returns void, so a failure here ends the
        // process instead.
        if (!d.ok()) std::abort();
        return new gpu::Device(std::move(d).value());
    }();
    return *device;
}

TEST(TexturePool, BiggerThanRoundsNewTexturesUpTo256AndCapsAtTheLimit) {
    struct Row {
        const gpu::Device* device;
        std::uint32_t w, h, made_w, made_h;
    };
    const gpu::Device* full = &shared_device();
    const gpu::Device* low = &device_limited_to_4000();
    // If the device had come with a higher limit, the capped rows below would prove nothing.
    ASSERT_EQ(low->max_texture_dimension_2d(), 4000u);
    // Width and height are rounded separately, to the next multiple of 256: 513 x 512 becomes 768
    // x 512, while 256 and 512 stay. 3900 would round to 4096, which is over the limit of 4000, so
    // it is capped there and still covers the request.
    for (const Row& row : {Row{full, 300, 300, 512, 512}, Row{full, 256, 100, 256, 256}, Row{full, 512, 512, 512, 512},
                           Row{full, 513, 512, 768, 512}, Row{full, 1, 1, 256, 256}, Row{low, 4000, 10, 4000, 256},
                           Row{low, 3900, 3900, 4000, 4000}}) {
        // A new pool for each row, so that the size measured is that of a new texture: the free
        // 512 x 512 one of the first row would otherwise serve the third.
        TexturePool pool;
        // One byte per texel keeps the 4000 x 4000 texture at 16 million bytes, where RGBA8 would
        // take 64 million.
        auto h = pool.get_texture_bigger_than(key(row.w, row.h, 1, TextureKind::Render(1), WGPUTextureFormat_R8Unorm),
                                              *row.device);
        ASSERT_TRUE(h.ok()) << h.error().to_string();
        EXPECT_EQ(h->key().width, row.made_w) << row.w << "x" << row.h;
        EXPECT_EQ(h->key().height, row.made_h) << row.w << "x" << row.h;
        // The key is only the pool's record; the GPU texture itself must have the same size.
        EXPECT_EQ(wgpuTextureGetWidth(h->texture()), row.made_w);
        EXPECT_EQ(wgpuTextureGetHeight(h->texture()), row.made_h);
    }
    // Above the limit: the size as requested, not as rounded; nothing is made.
    TexturePool pool;
    // Both ways of asking must refuse with the same message. Rounding 4001 gives 4096, so a
    // message built after rounding would show the wrong width.
    for (bool bigger : {true, false}) {
        const TextureKey k = key(4001, 16);
        auto r = bigger ? pool.get_texture_bigger_than(k, *low) : pool.get_texture_exact(k, *low);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(),
                  "Texture too large: max_dimension: 4000, requested_width: 4001, requested_height: 16");
    }
    // Here the height alone is over the limit, where the requests above exceed it in width.
    EXPECT_EQ(pool.get_texture_exact(key(16, 16385), *full).error().code(), ErrorCode::TextureTooLarge);
    EXPECT_EQ(pool.free_texture_count(), 0u);
}

TEST(TexturePool, BiggerThanReusesFreeTexturesWithin256) {
    const auto& device = shared_device();
    TexturePool pool;
    WGPUTexture t512;
    UniqueId first_id;
    {
        auto h = pool.get_texture_bigger_than(key(512, 512), device);
        ASSERT_TRUE(h.ok());
        // Kept for comparison only. The pool holds the texture once the handle goes, so the
        // pointer still names it in the next block.
        t512 = h->texture();
        first_id = h->id();
    }
    {
        auto h = pool.get_texture_bigger_than(key(300, 300), device);  // 512 <= 300 + 256
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(h->texture(), t512);
        EXPECT_EQ(h->key(), key(512, 512));  // the real size
        EXPECT_NE(h->id(), first_id);        // handed out for new content: a fresh id
        // The new id replaced the old one on the same texture, so whoever remembered the old id
        // learns here that its content is gone.
        auto reclaimed = pool.consume_reclaimed_textures();
        ASSERT_TRUE(reclaimed.ok());
        EXPECT_EQ(*reclaimed, std::unordered_set<UniqueId>{first_id});
    }

    // A free 600 x 600 texture is too big for 300 x 300 (600 > 556): a new one is made.
    TexturePool other;
    { ASSERT_TRUE(other.get_texture_exact(key(600, 600), device).ok()); }
    auto h = other.get_texture_bigger_than(key(300, 300), device);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->key(), key(512, 512));
    // Only the 600 x 600 texture is free: it was passed over, and the new one is still handed out.
    EXPECT_EQ(other.free_texture_count(), 1u);

    // Exact requests never round and are not served by a bigger texture.
    TexturePool exact;
    { ASSERT_TRUE(exact.get_texture_bigger_than(key(300, 300), device).ok()); }  // a free 512
    // The free 512 x 512 texture lies within the slack of 256 (512 <= 556), so only the exact
    // request keeps it from being used.
    auto e = exact.get_texture_exact(key(300, 300), device);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->key(), key(300, 300));
    EXPECT_EQ(wgpuTextureGetWidth(e->texture()), 300u);
    EXPECT_EQ(exact.free_texture_count(), 1u);
}

TEST(TexturePool, SmallestFittingAreaWinsAndNewestComesBackFirst) {
    const auto& device = shared_device();
    TexturePool pool;
    WGPUTexture a, b, big;
    {
        auto ha = pool.get_texture_exact(key(64, 64), device);
        auto hb = pool.get_texture_exact(key(64, 64), device);
        auto hbig = pool.get_texture_exact(key(200, 64), device);
        ASSERT_TRUE(ha.ok() && hb.ok() && hbig.ok());
        // Locals are destroyed in reverse order, so the block's end gives back hbig and then hb;
        // ha has been moved from and has nothing left to return. The free order is thus A, big, B.
        a = ha->texture();
        b = hb->texture();
        big = hbig->texture();
        { TextureHandle gone = std::move(*ha); }  // A back first
    }                                             // then the big one and B
    // Both sizes qualify, as 200 <= 60 + 256, so the area decides: 4096 texels against 12800.
    auto first = pool.get_texture_bigger_than(key(60, 60), device);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->texture(), b);  // smallest area (64 x 64 over 200 x 64), newest of that key
    auto second = pool.get_texture_exact(key(64, 64), device);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->texture(), a);
    // The first two handles are still alive and keep both 64 x 64 textures out, which leaves the
    // wide one as the only fit.
    auto third = pool.get_texture_bigger_than(key(60, 60), device);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third->texture(), big);
}

TEST(TexturePool, KindsSampleCountsAndLayerCountsNeverShare) {
    const auto& device = shared_device();
    TexturePool pool;
    WGPUTexture four_samples;
    {
        auto h = pool.get_texture_exact(key(4, 4, 1, TextureKind::Render(4)), device);
        ASSERT_TRUE(h.ok()) << h.error().to_string();
        EXPECT_EQ(wgpuTextureGetSampleCount(h->texture()), 4u);
        four_samples = h->texture();
    }
    // Size, format and layers match the free texture; the sample count alone must rule it out.
    auto one = pool.get_texture_exact(key(4, 4, 1, TextureKind::Render(1)), device);
    ASSERT_TRUE(one.ok());
    EXPECT_NE(one->texture(), four_samples);
    EXPECT_EQ(wgpuTextureGetSampleCount(one->texture()), 1u);

    struct Row {
        TextureKind kind;
        WGPUTextureUsage usage;
        std::uint32_t samples;
    };
    // Usages are compared for equality, so an extra flag fails as well as a missing one. The
    // multisample attachment can be rendered to but neither sampled nor copied.
    for (const Row& row : {Row{TextureKind::Render(1),
                               WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding |
                                       WGPUTextureUsage_RenderAttachment,
                               1},
                           Row{TextureKind::MultisampleRenderAttachment(4), WGPUTextureUsage_RenderAttachment, 4},
                           Row{TextureKind::Storage(),
                               WGPUTextureUsage_CopySrc | WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding |
                                       WGPUTextureUsage_StorageBinding,
                               1}}) {
        auto h = pool.get_texture_exact(key(4, 4, 1, row.kind), device);
        ASSERT_TRUE(h.ok()) << h.error().to_string();
        EXPECT_EQ(wgpuTextureGetUsage(h->texture()), row.usage);
        EXPECT_EQ(wgpuTextureGetSampleCount(h->texture()), row.samples);
        // The handle's descriptor must agree with what the GPU texture reports.
        EXPECT_EQ(h->descriptor().sampleCount, row.samples);
    }

    WGPUTexture two_layers;
    {
        // Rounding applies to width and height only: this makes 256 x 256 with 2 layers.
        auto h = pool.get_texture_bigger_than(key(4, 4, 2), device);
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(wgpuTextureGetDepthOrArrayLayers(h->texture()), 2u);
        two_layers = h->texture();
    }
    // The free two-layer texture would be large enough, but a layer count must match exactly.
    auto single = pool.get_texture_bigger_than(key(4, 4, 1), device);
    ASSERT_TRUE(single.ok());
    EXPECT_NE(single->texture(), two_layers);
    EXPECT_EQ(single->layers(), 1u);
}

TEST(TexturePool, TakingBackByIdKeepsIdAndContentUntilHandedOutAgain) {
    const auto& device = shared_device();
    TexturePool pool;
    UniqueId id;
    WGPUTexture texture;
    {
        auto h = pool.get_texture_bigger_than(key(10, 10), device);
        ASSERT_TRUE(h.ok());
        id = h->id();
        texture = h->texture();
        // A texture in use is no error: the call succeeds with an empty optional.
        auto while_out = pool.get_texture_by_id(id);
        ASSERT_TRUE(while_out.ok());
        EXPECT_FALSE(while_out->has_value());  // handed out at present
    }
    {
        auto back = pool.get_texture_by_id(id);
        ASSERT_TRUE(back.ok() && back->has_value());
        EXPECT_EQ((*back)->id(), id);
        // The key holds the rounded size, not the 10 x 10 asked for.
        EXPECT_EQ((*back)->key(), key(256, 256));
        EXPECT_EQ((*back)->texture(), texture);
        // Taking a texture back by its id is not a reuse, so nothing is reclaimed.
        EXPECT_TRUE(pool.consume_reclaimed_textures()->empty());
    }  // free again, still under `id`
    {
        // Asking exactly for the rounded size finds the same texture, this time for new content,
        // and that ends the old id.
        auto reused = pool.get_texture_exact(key(256, 256), device);
        ASSERT_TRUE(reused.ok());
        EXPECT_EQ(reused->texture(), texture);
        EXPECT_NE(reused->id(), id);
    }
    auto gone = pool.get_texture_by_id(id);
    ASSERT_TRUE(gone.ok());
    EXPECT_FALSE(gone->has_value());
    EXPECT_EQ(*pool.consume_reclaimed_textures(), std::unordered_set<UniqueId>{id});
    // The read above emptied the report, so each reclaimed id is delivered once.
    EXPECT_TRUE(pool.consume_reclaimed_textures()->empty());
    // An id no texture ever had gives the same empty answer as one that was reclaimed.
    EXPECT_FALSE(pool.get_texture_by_id(UniqueId::next())->has_value());
}

// A handle names the device that made its texture, however it was handed out: new,
// reused for new content, taken back by id, renewed or moved; devices never share one.
TEST(TexturePool, HandlesKeepTheIdentityOfTheDeviceThatMadeThem) {
    const auto& device = shared_device();
    const auto& other = device_limited_to_4000();
    // Zero stands for no device, as the default-constructed one below shows, so real devices must
    // differ from it and from each other.
    ASSERT_NE(device.identity(), 0u);
    ASSERT_NE(other.identity(), 0u);
    ASSERT_NE(device.identity(), other.identity());
    EXPECT_EQ(gpu::Device().identity(), 0u);

    TexturePool pool;
    UniqueId id;
    {
        auto made = pool.get_texture_bigger_than(key(10, 10), device);
        ASSERT_TRUE(made.ok());
        EXPECT_EQ(made->device_identity(), device.identity());
        id = made->id();
    }
    {
        auto back = pool.get_texture_by_id(id);
        ASSERT_TRUE(back.ok() && back->has_value());
        EXPECT_EQ((*back)->device_identity(), device.identity());
        // The first star opens the result, the second the optional; renewing consumes the handle
        // taken from them.
        TextureHandle renewed = std::move(**back).renewed();
        EXPECT_EQ(renewed.device_identity(), device.identity());
        TextureHandle moved(std::move(renewed));
        EXPECT_EQ(moved.device_identity(), device.identity());
    }
    // The moved handle gave its 256 x 256 texture back at the end of the block, so this request
    // reuses it.
    auto reused = pool.get_texture_exact(key(256, 256), device);
    ASSERT_TRUE(reused.ok());
    EXPECT_EQ(reused->device_identity(), device.identity());

    TexturePool other_pool;
    auto elsewhere = other_pool.get_texture_exact(key(8, 8), other);
    ASSERT_TRUE(elsewhere.ok());
    EXPECT_EQ(elsewhere->device_identity(), other.identity());
    TextureHandle assigned = std::move(*elsewhere);
    // The target already holds a texture of the other device; its identity must be replaced along
    // with the texture.
    assigned = std::move(*reused);
    EXPECT_EQ(assigned.device_identity(), device.identity());
    // Outside a pool the identity is what the caller passes, and zero when it is left out.
    EXPECT_EQ(TextureHandle::unpooled(key(1, 1), gpu::Texture()).device_identity(), 0u);
    EXPECT_EQ(TextureHandle::unpooled(key(1, 1), gpu::Texture(), 7).device_identity(), 7u);
}

TEST(TexturePool, ZeroSizedRequestsAreRefused) {
    const auto& device = shared_device();
    TexturePool pool;
    // One zero in each of width, height and layer count, so that no single check can cover for
    // another.
    for (const TextureKey& k : {key(0, 16), key(16, 0), key(16, 16, 0)}) {
        auto exact = pool.get_texture_exact(k, device);
        ASSERT_FALSE(exact.ok());
        EXPECT_EQ(exact.error().code(), ErrorCode::InvalidInput);
        auto bigger = pool.get_texture_bigger_than(k, device);
        ASSERT_FALSE(bigger.ok());
        EXPECT_EQ(bigger.error().code(), ErrorCode::InvalidInput);
    }
    EXPECT_EQ(pool.free_texture_count(), 0u);
    // An empty list shows that the refusals came before any invalid texture reached the device.
    EXPECT_TRUE(device.take_uncaptured_errors().empty());
}

TEST(TexturePool, PoisonedPoolRefusesEverythingAndLosesReturnedTextures) {
    const auto& device = shared_device();
    TexturePool pool;
    // Handed out before the poisoning, so that its return meets a pool that can no longer take it.
    auto out = pool.get_texture_exact(key(8, 8), device);
    ASSERT_TRUE(out.ok());
    pool.poison_for_testing();
    EXPECT_EQ(pool.get_texture_exact(key(8, 8), device).error().code(), ErrorCode::LockFailed);
    EXPECT_EQ(pool.get_texture_bigger_than(key(8, 8), device).error().code(), ErrorCode::LockFailed);
    // A poisoned pool gives an error here, not the empty optional of an unknown id.
    EXPECT_EQ(pool.get_texture_by_id(out->id()).error().code(), ErrorCode::LockFailed);
    EXPECT_EQ(pool.consume_reclaimed_textures().error().code(), ErrorCode::LockFailed);
    testing::internal::CaptureStdout();
    // Assigning an error destroys the handle inside the result. A destructor has no way to return
    // a failure, so the pool prints it, and the capture spans just this statement.
    out = Error::Cancelled();  // the handle goes
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to lock pool. Cannot return texture.\n");
    EXPECT_EQ(pool.free_texture_count(), 0u);
}

TEST(TexturePool, HandlesCopyBetweenBuffersAndTextures) {
    const auto& device = shared_device();
    TexturePool pool;
    auto a = pool.get_texture_exact(key(3, 2), device);
    auto b = pool.get_texture_exact(key(3, 2), device);
    ASSERT_TRUE(a.ok() && b.ok());
    auto layout = gpu::copy_layout(WGPUTextureFormat_RGBA8Unorm, 3, 2);
    ASSERT_TRUE(layout.ok());
    std::vector<std::uint8_t> tight(layout->tight_size());
    // The 24 bytes run from 200 down to 177, all different, so swapped rows, texels or channels
    // would show in the comparison.
    for (std::size_t i = 0; i < tight.size(); ++i) tight[i] = static_cast<std::uint8_t>(200 - i);
    // A tight row is 3 x 4 = 12 bytes, but WebGPU wants the rows of a buffer copy at multiples of
    // 256 bytes, hence the padding.
    auto upload = device.create_buffer_with_data("upload", WGPUBufferUsage_CopySrc,
                                                 gpu::pad_rows(*layout, test::as_bytes_of(tight)));
    ASSERT_TRUE(upload.ok());

    gpu::CommandEncoder encoder = device.create_command_encoder();
    WGPUTexelCopyBufferInfo source = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
    source.buffer = upload->get();
    source.layout = layout->buffer_layout();
    // Both copies go into one encoder and run in the order recorded, so the second reads what the
    // first wrote.
    a->copy_buffer_to_texture(encoder.get(), source, 0, {0, 0, 0}, WGPUTextureAspect_All, {3, 2, 1});
    TextureHandle::copy_texture_to_texture(encoder.get(), *a, {0, 0, 0}, *b, {0, 0, 0}, {3, 2, 1});
    ASSERT_TRUE(device.submit(std::move(encoder)).ok());
    // Reading the second texture checks both copies at once; the bytes come back without the row
    // padding.
    auto back = device.read_texture(b->texture());
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(*back, std::vector<std::byte>(test::as_bytes_of(tight).begin(), test::as_bytes_of(tight).end()));
    EXPECT_TRUE(a->create_view());
}

TEST(TexturePool, SharedBetweenThreads) {
    const auto& device = shared_device();
    TexturePool pool;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Widths run from 8 to 20, all rounded to 256, so any free texture serves any
                // thread. The handle goes at the end of each pass, so a thread holds at most one.
                auto h = pool.get_texture_bigger_than(key(8 + t + i, 8), device);
                // Failures are counted, as a fatal assertion would only leave this thread's
                // function. The counter is atomic because all threads add to it.
                if (!h.ok()) ++failures;
                auto ids = pool.consume_reclaimed_textures();
                if (!ids.ok()) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Every request fits a 256 x 256 texture: no more than one per thread was made.
    EXPECT_GE(pool.free_texture_count(), 1u);
    EXPECT_LE(pool.free_texture_count(), 4u);
}

TEST(TexturePool, FreeTexturesBeyondTheBudgetAreReleasedOldestFirst) {
    TexturePool pool;
    // 16384 bytes, so the budget below has room for exactly two such textures.
    const std::uint64_t one = 64 * 64 * 4;  // an rgba8 texture of 64 x 64
    pool.set_free_budget(2 * one);
    std::vector<std::optional<TextureHandle>> handles;
    // Two kinds, so that the budget and the release order are seen to span the whole pool, not one
    // key.
    for (TextureKind kind : {TextureKind::Render(1), TextureKind::Render(1), TextureKind::Storage()}) {
        auto h = pool.get_texture_exact(key(64, 64, 1, kind), shared_device());
        ASSERT_TRUE(h.ok());
        // Held until all three are made, or the second request would reuse the first texture. The
        // optionals let each be given back on its own.
        handles.emplace_back(std::move(*h));
    }
    const UniqueId first = handles[0]->id(), second = handles[1]->id(), third = handles[2]->id();
    ASSERT_TRUE(pool.consume_reclaimed_textures()->empty());
    for (auto& h : handles) h.reset();  // given back in that order: the third pushes the first out
    EXPECT_EQ(pool.free_texture_count(), 2u);
    EXPECT_EQ(pool.free_bytes(), 2 * one);
    EXPECT_EQ(*pool.consume_reclaimed_textures(), std::unordered_set<UniqueId>{first});
    EXPECT_FALSE(pool.get_texture_by_id(first)->has_value());
    {
        auto back = pool.get_texture_by_id(second);
        ASSERT_TRUE(back.ok() && back->has_value());
        // Only free textures count towards the budget, so taking one out lowers the figure.
        EXPECT_EQ(pool.free_bytes(), one);
    }  // given back again: now the newest
    EXPECT_EQ(pool.free_bytes(), 2 * one);
    // A smaller budget releases at once; a texture bigger than the budget is not kept.
    pool.set_free_budget(one);
    // The second texture was returned last, so the third is now the oldest and goes.
    EXPECT_EQ(pool.free_texture_count(), 1u);
    EXPECT_EQ(*pool.consume_reclaimed_textures(), std::unordered_set<UniqueId>{third});
    { auto big = pool.get_texture_exact(key(128, 128), shared_device()); }
    // The 128 x 128 texture takes 65536 bytes, over the whole budget of 16384: it is dropped
    // itself and does not push out the one already free.
    EXPECT_EQ(pool.free_texture_count(), 1u);
    EXPECT_TRUE(pool.get_texture_by_id(second)->has_value());
}

TEST(TexturePool, LargeFreeTexturesGoUnlessKept) {
    TexturePool pool;
    const std::uint64_t large = 1024 * 1024 * 4;  // rgba8 of 1024 x 1024: the threshold itself
    ASSERT_EQ(large, TexturePool::kDefaultLargeFreeTexture);
    std::vector<std::optional<TextureHandle>> handles;
    // 1024 x 1023 takes 4190208 bytes, 4096 below the threshold, so it tests the boundary from the
    // other side.
    for (const TextureKey& k : {key(1024, 1024), key(1024, 1024), key(1024, 1023), key(64, 64)}) {
        auto h = pool.get_texture_exact(k, shared_device());
        ASSERT_TRUE(h.ok());
        handles.emplace_back(std::move(*h));
    }
    const UniqueId gone = handles[0]->id(), kept = handles[1]->id(), below = handles[2]->id(), small = handles[3]->id();
    ASSERT_TRUE(pool.consume_reclaimed_textures()->empty());
    for (auto& h : handles) h.reset();
    ASSERT_EQ(pool.free_texture_count(), 4u);
    // Only the large one not kept goes; its id counts as reclaimed, as for any reuse.
    EXPECT_EQ(pool.release_large_free_textures(large, {kept}), 1u);
    EXPECT_EQ(pool.free_texture_count(), 3u);
    EXPECT_EQ(pool.free_bytes(), large + 1024 * 1023 * 4 + 64 * 64 * 4);
    EXPECT_EQ(*pool.consume_reclaimed_textures(), std::unordered_set<UniqueId>{gone});
    EXPECT_FALSE(pool.get_texture_by_id(gone)->has_value());
    // Each handle is a temporary that goes at the end of its statement, so all three textures are
    // free again afterwards, under the same ids.
    for (UniqueId id : {kept, below, small}) EXPECT_TRUE(pool.get_texture_by_id(id)->has_value());
    // Nothing large and free left: a second call releases nothing.
    EXPECT_EQ(pool.release_large_free_textures(large, {}), 1u);  // `kept`, given back again above
    EXPECT_EQ(pool.release_large_free_textures(large, {}), 0u);
    // The two textures below the threshold stay, whatever ids are listed as kept.
    EXPECT_EQ(pool.free_texture_count(), 2u);
}
}  // namespace
}  // namespace dl
