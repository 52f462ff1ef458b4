// Fusion to a fixed point and what execution keeps of the unfused recipe.

#include <gtest/gtest.h>

#include <vector>

#include "draw/crop_mask.h"
#include "engine_test_support.h"
#include "image/color_builders.h"
#include "image/execution.h"
#include "image/textures/texture_cache.h"
#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "image_gpu_support.h"
#include "kit/error.h"

namespace dl {
namespace {

using test::engine_context;

// Fills n bytes with seed, seed + 3, seed + 6 and so on, cut to eight bits, so neighbouring bytes
// differ and another seed gives other contents. With n = 24 and seed = 1 the bytes run from 1 to
// 70; a value past 255 wraps round to 0.
std::vector<std::byte> texels(std::size_t n, std::uint8_t seed) {
    std::vector<std::byte> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::byte(static_cast<std::uint8_t>(seed + i * 3));
    return out;
}

// The 24 bytes are 3 by 2 pixels of four bytes each. Tests that read a layer back compare it with
// texels(24, seed), so the size and the seed there must match the ones used here.
ImageRecipeRef root_of(const Context& context, std::uint8_t seed) {
    return ImageRecipe::texture_root(
            test::texture_with(context, WGPUTextureFormat_RGBA8Unorm, 3, 2, 1, texels(24, seed)),
            ColorRepresentation::srgb());
}

// A cache that can't be read also gives 0, but the failed expectation still fails the test, so a
// check for zero aliases can't pass by accident.
std::size_t aliases_of(const TextureCache& cache, std::uint64_t hash) {
    auto contents = cache.contents();
    EXPECT_TRUE(contents.ok());
    return contents.ok() ? contents->aliases.count(hash) : 0;
}

// Two wrapper nodes, neither of which changes texels, sit over the root. Fusion has to strip both
// and record the unfused hash as an alias of the root's hash.
TEST(Fusion, MarkersDisappearAndRecordOneAlias) {
    const Context& context = engine_context();
    const auto root = root_of(context, 1);
    const auto recipe = root->mark_color_representation(ColorRepresentation::oklaba())->passthrough();
    auto render_context = RenderContext::create(context, false);
    ASSERT_TRUE(render_context.ok());
    auto fused = recipe->run_fuse(**render_context);
    ASSERT_TRUE(fused.ok()) << fused.error().to_string();
    EXPECT_EQ((*fused)->hash(), root->hash());
    EXPECT_EQ((*fused)->kind(), ImageRecipeKind::TextureRoot);
    auto contents = (*render_context)->texture_cache().contents();
    ASSERT_TRUE(contents.ok());
    // Asserted rather than expected, because at() on the next line throws when the key is absent.
    ASSERT_EQ(contents->aliases.count(recipe->hash()), 1u);
    // The alias of the outer node leads straight to the root, not to the mark between them.
    EXPECT_EQ(contents->aliases.at(recipe->hash()), root->hash());
    // Every node whose fused form hashes differently records its alias: the inner mark too.
    EXPECT_EQ(aliases_of((*render_context)->texture_cache(), recipe->dependencies()[0].recipe->hash()), 1u);
}

// The root has nothing to strip, so its fused hash equals its own, and an alias would only map a
// hash to itself.
TEST(Fusion, AFusedRecipeTakesOneStepAndRecordsNothing) {
    const Context& context = engine_context();
    const auto root = root_of(context, 2);
    auto render_context = RenderContext::create(context, false);
    ASSERT_TRUE(render_context.ok());
    auto fused = root->run_fuse(**render_context);
    ASSERT_TRUE(fused.ok());
    EXPECT_EQ((*fused)->hash(), root->hash());
    EXPECT_EQ(aliases_of((*render_context)->texture_cache(), root->hash()), 0u);
}

// A walk that recursed once per node would nest about 100000 calls on a pool thread's stack, so
// this guards the depth that fusion and rendering can take as well as their result.
TEST(Fusion, DeepTreesFuseAndRenderInAPoolTask) {
    const Context& context = engine_context(1);
    const auto root = root_of(context, 5);
    ImageRecipeRef recipe = root;
    for (int i = 0; i < 100000; ++i) {
        // Even steps add a mark and odd ones a passthrough, so the two kinds alternate and no long
        // run of one kind can be collapsed by itself.
        recipe = (i % 2) ? recipe->passthrough() : recipe->mark_color_representation(ColorRepresentation::srgb());
    }
    auto handle = context.thread_pool()->spawn(recipe->render_to_texture_raw(context));
    Result<RenderOutput> output = handle.wait();
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    // Neither kind of wrapper touches the colours, so the root's own bytes must come back.
    EXPECT_EQ(test::read_layer(context, *output->texture), texels(24, 5));
}

// Poisoning reaches the cache through one render context and shows up in a later render, so the
// cache belongs to the context rather than to a single render.
TEST(Fusion, PoisonedTextureCacheEndsTheRenderWithLockFailed) {
    Context::Options options;
    options.workers = 1;
    // The test makes its own context because the poison stays in the cache; in the shared engine
    // context it would break the tests that run afterwards.
    auto created = Context::create(options);
    ASSERT_TRUE(created.ok());
    const Context context = std::move(*created);
    {
        auto render_context = RenderContext::create(context, false);
        ASSERT_TRUE(render_context.ok());
        (*render_context)->texture_cache().poison_for_testing();
    }
    auto output = block_on(root_of(context, 3)->passthrough()->render_to_texture_raw(context));
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().code(), ErrorCode::LockFailed);
    // The error path must give its permit back too. One leaked permit would leave the count below
    // 3, and repeated failures would starve later renders of this context.
    EXPECT_EQ(context.render_semaphore().available(), 3u);
}

// Fusion drops the mark and leaves the sRGB root, so a representation taken from the fused recipe
// would come out as sRGB. The output has to carry the label of the recipe the caller asked for.
TEST(Execution, TheUnfusedRecipeDecidesTheRepresentation) {
    const Context& context = engine_context();
    const auto root = root_of(context, 4);
    auto output =
            block_on(root->mark_color_representation(ColorRepresentation::oklaba())->render_to_texture_raw(context));
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    EXPECT_EQ(output->color_representation, ColorRepresentation::oklaba());
    // The mark relabels the texels without converting them, so the bytes are those of the root.
    EXPECT_EQ(test::read_layer(context, *output->texture), texels(24, 4));
}

// A painter that records a clear of its texture and then fails.
class FailingPainter final : public ImagePainter {
public:
    // The id is drawn once per object and stays the same across calls, while two painters get
    // different ones.
    UniqueId unique_id() const override { return id_; }
    Bounds2f bounds() const override {
        return Bounds2f(Point2f(Tuple<2, float>(0, 0)), Point2f(Tuple<2, float>(2, 2)));
    }
    // Records one complete render pass into the encoder of the render context and only then
    // returns an error, so the failure finds finished work already in the encoder.
    Result<TiledTexture> paint(RenderContext& render_context, const Transform2&,
                               const Bounds2f& screen_bounds) const override {
        DL_TRY_ASSIGN(TiledTexture out, render_context.new_tiled_texture_to_render_in_screen_bounds(
                                                screen_bounds, TextureFormat::RGBA8Unorm, TextureKind::Render(1)));
        // Stored before anything below can fail, since the caller gets only an error back and the
        // test has no other way to reach the texture.
        texture = out.texture();
        DL_TRY_ASSIGN(WGPUCommandEncoder encoder, render_context.command_encoder());
        const WGPUTextureViewDescriptor layer = gpu::layer_view_descriptor(WGPUTextureFormat_RGBA8Unorm, 0);
        gpu::TextureView view = gpu::create_view(out.texture()->texture(), &layer);
        // The INIT macros give every field not set below its default. A zeroed struct would not
        // do: the depth slice, for one, has to be marked undefined for a 2D view.
        WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
        attachment.view = view.get();
        // The clear happens when the pass loads its attachment, so the pass needs no pipeline and
        // no draw call to leave a visible result.
        attachment.loadOp = WGPULoadOp_Clear;
        attachment.storeOp = WGPUStoreOp_Store;
        // Opaque green, which reads back from RGBA8 as the bytes 0, 255, 0, 255.
        attachment.clearValue = {0.0, 1.0, 0.0, 1.0};
        WGPURenderPassDescriptor descriptor = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
        descriptor.colorAttachmentCount = 1;
        descriptor.colorAttachments = &attachment;
        WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(encoder, &descriptor);
        // The pass is ended before it is released and before the error is returned; an encoder
        // with a pass still open can't be finished.
        wgpuRenderPassEncoderEnd(pass);
        wgpuRenderPassEncoderRelease(pass);
        return Error::InvalidInput("the drawing failed after recording");
    }
    // Mutable because paint is const yet has to leave the texture here for the test.
    mutable SharedTexture texture;

private:
    UniqueId id_ = UniqueId::next();
};

TEST(Execution, WorkRecordedBeforeAFailureStillRuns) {
    const Context& context = engine_context();
    // The test keeps its own reference to the painter, so the texture stored in it can still be
    // read after the render has failed.
    auto painter = std::make_shared<FailingPainter>();
    auto output = block_on(ImageRecipe::painter(painter)->render_to_texture_raw(context));
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().code(), ErrorCode::InvalidInput);
    ASSERT_TRUE(painter->texture != nullptr);
    const auto pixels = test::read_layer(context, *painter->texture);
    ASSERT_GE(pixels.size(), 4u);
    // WebGPU textures start out as zeros, so green at 255 proves that the recorded clear ran; red
    // at 0 alone would also hold for an untouched texture.
    EXPECT_EQ(pixels[1], std::byte{255});
    EXPECT_EQ(pixels[0], std::byte{0});
}

TEST(Execution, TexturesLiveUntilTheirLastReaderNotTheRenderEnd) {
    const Context& context = engine_context();
    const auto root = root_of(context, 9);
    // 500 blends deep (fewer than one submission's worth): each result is read once, by
    // the blend above it, and then serves the next pass.
    ImageRecipeRef chain = root;
    // Each blend reads the result so far and the same root, so the root is needed up to the last
    // step while each intermediate result has a single reader.
    for (int i = 0; i < 500; ++i) chain = chain->blend(root, Transform2::identity(), BlendMode::Alpha);
    auto render = RenderContext::create(context, false);
    ASSERT_TRUE(render.ok());
    // Executed directly rather than through render_to_texture_raw, so that the render context is
    // still at hand for its texture count to be read before submission.
    auto output = chain->execute(**render);
    ASSERT_TRUE(output.ok()) << output.error().to_string();
    // Holding textures until the end of the render would keep around 500 of them here, one per
    // blend.
    EXPECT_LT((*render)->kept_texture_count(), 10u);
    ASSERT_TRUE(output->texture != nullptr);
    EXPECT_EQ(output->texture->width(), 3u);
    // Submission takes the render context over, so nothing may use it after this line. The permit
    // passed is a default one, as this test took none from the semaphore.
    ASSERT_TRUE(RenderContext::submit(std::move(*render), AsyncSemaphore::Permit()).ok());
}

TEST(Execution, APlanPastTheLimitIsRefusedBeforeAnyPass) {
    const Context& context = engine_context();
    ImageRecipeRef chain = root_of(context, 3);
    // This makes as many blends as the limit itself, so the plan goes past it only because it
    // counts other steps besides the blends.
    for (std::size_t i = 0; i < kMaxRenderExecutions; ++i) {
        chain = chain->blend(ImageRecipe::transparent(), Transform2::identity(), BlendMode::Alpha);
    }
    auto output = block_on(chain->render_to_texture_raw(context));
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().code(), ErrorCode::InvalidInput);
    // The number is spelled out in the text, so a change to the limit has to be made here as well.
    EXPECT_NE(output.error().to_string().find("more than the 250000 one render may record"), std::string::npos)
            << output.error().to_string();
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

// The crops of a chain and the masks under them, by the node of each.
std::vector<const ImageRecipe*> crops_and_masks(const ImageRecipeRef& top) {
    std::vector<const ImageRecipe*> nodes;
    // Walks from the outermost crop inwards and stops at the first node that isn't a crop. Input 0
    // of a crop is its source and input 1 its mask, so two crops give outer crop, outer mask,
    // inner crop, inner mask. The pointers are not owning: the recipe passed in must outlive the
    // result.
    for (const ImageRecipe* node = top.get(); node->kind() == ImageRecipeKind::Crop;) {
        const std::vector<ImageRecipeDependency> inputs = node->dependencies();
        nodes.push_back(node);
        nodes.push_back(inputs[1].recipe.get());
        node = inputs[0].recipe.get();
    }
    return nodes;
}

// Nodes that fusion would only rebuild equal are kept: a chain of crops over a picture
// fuses to itself in one step, node for node, and over a mark that fusion removes it
// fuses to new crops that keep every mask they had.
TEST(Fusion, CropsAndLeavesThatFuseUnchangedAreKept) {
    const Context& context = engine_context();
    constexpr int kCrops = 5;
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "over a mark" : "over the picture");
        const ImageRecipeRef root = root_of(context, 7);
        ImageRecipeRef chain = marked ? root->mark_color_representation(ColorRepresentation::srgb()) : root;
        for (int i = 0; i < kCrops; ++i) {
            // The left edge moves from 0 to 1 in steps of 0.25 while the right edge stays at 3, so
            // each crop lies inside the one before and no two are equal.
            const Bounds2f rect(Point2f(Tuple<2, float>(0.25f * i, 0)), Point2f(Tuple<2, float>(3, 2)));
            auto mask = crop_mask_painter(context, rect);
            ASSERT_TRUE(mask.ok());
            auto cropped = chain->cropped(rect, *mask);
            ASSERT_TRUE(cropped.ok());
            chain = *cropped;
        }
        auto render_context = RenderContext::create(context, false);
        ASSERT_TRUE(render_context.ok());
        auto fused = chain->run_fuse(**render_context);
        ASSERT_TRUE(fused.ok()) << fused.error().to_string();
        const std::vector<const ImageRecipe*> before = crops_and_masks(chain), after = crops_and_masks(*fused);
        // Five crops give ten entries, which keeps the paired indexing below within range.
        ASSERT_EQ(after.size(), 2u * kCrops);
        for (std::size_t i = 0; i < after.size(); i += 2) {
            // Compares node addresses, not hashes. Over a mark, the innermost crop gets a new
            // source, which forces a new node for it and in turn for each crop above.
            EXPECT_EQ(after[i] == before[i], !marked) << "crop " << i / 2;
            EXPECT_EQ(after[i + 1], before[i + 1]) << "mask " << i / 2;
        }
        // An unmarked chain keeps its hash and so needs no alias; removing the mark changes the
        // hash of the whole chain.
        EXPECT_EQ(aliases_of((*render_context)->texture_cache(), chain->hash()), marked ? 1u : 0u);
    }
}

SquareMatrix<4> scaled(float k) {
    SquareMatrix<4> m = SquareMatrix<4>::identity();
    // Elements 0, 5 and 10 are the first three on the diagonal of a 4 by 4 matrix. Element 15
    // stays 1, so the fourth component is not scaled.
    m.m[0] = m.m[5] = m.m[10] = k;
    return m;
}

// Colour steps over a crop go beneath it: the crop's source is the one chain the steps
// make over the uncropped picture, and the crop keeps its rectangle and mask.
TEST(Fusion, ColourStepsOverACropJoinTheChainBeneathIt) {
    const Context& context = engine_context();
    const ImageRecipeRef root = root_of(context, 11);
    const ImageRecipeRef inner = recipe::linear_transform(root, scaled(2));
    const Bounds2f rect(Point2f(Tuple<2, float>(1, 0)), Point2f(Tuple<2, float>(3, 1)));
    auto mask = crop_mask_painter(context, rect);
    ASSERT_TRUE(mask.ok());
    // The mark lies between the inner step and the crop, so the steps above have to get past both
    // to reach the inner one.
    auto cropped = inner->mark_color_representation(ColorRepresentation::oklaba())->cropped(rect, *mask);
    ASSERT_TRUE(cropped.ok());
    const ImageRecipeRef outer = recipe::color_invert(recipe::linear_transform(*cropped, scaled(0.5f)));
    auto render_context = RenderContext::create(context, false);
    ASSERT_TRUE(render_context.ok());
    auto fused = outer->run_fuse(**render_context);
    ASSERT_TRUE(fused.ok()) << fused.error().to_string();
    // The expected source is built from the same steps with neither mark nor crop and fused in the
    // same way, so equal hashes show that neither left a trace in the merged chain.
    auto uncropped = recipe::color_invert(recipe::linear_transform(inner, scaled(0.5f)))->run_fuse(**render_context);
    ASSERT_TRUE(uncropped.ok()) << uncropped.error().to_string();
    ASSERT_EQ((*uncropped)->kind(), ImageRecipeKind::ColorTransformerShader);
    ASSERT_EQ((*fused)->kind(), ImageRecipeKind::Crop);
    const std::vector<ImageRecipeDependency> inputs = (*fused)->dependencies();
    EXPECT_EQ(inputs[0].recipe->hash(), (*uncropped)->hash());
    // The mask must not receive the colour steps; they belong to the picture input alone.
    EXPECT_EQ(inputs[1].recipe->hash(), (*cropped)->dependencies()[1].recipe->hash());
    EXPECT_EQ((*fused)->working_space_bounds(), rect);
}

// A texture the cache holds for a colour step (or a relabelling of one) does not stand in
// for it beneath the colour steps it merges with, where the merged pass never stores its
// colours; the step's own render still finds it.
TEST(Fusion, ACachedColourStepDoesNotStandInBeneathTheStepsItMergesWith) {
    const Context& context = engine_context();
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "a relabelled step" : "a step");
        const ImageRecipeRef root = root_of(context, marked ? 12 : 13);
        ImageRecipeRef inner = recipe::linear_transform(root, scaled(2));
        if (marked) inner = inner->mark_color_representation(ColorRepresentation::oklaba());
        const ImageRecipeRef outer = recipe::linear_transform(inner, scaled(0.25f));
        auto render_context = RenderContext::create(context, false);
        ASSERT_TRUE(render_context.ok());
        // These texels start at 99, unlike the root's, so a result that used the stored texture
        // can be told from one that read the root.
        auto stored = TiledTexture::new_for_raster_image(
                context, test::texture_with(context, WGPUTextureFormat_RGBA8Unorm, 3, 2, 1, texels(24, 99)),
                Transform2::identity());
        ASSERT_TRUE(stored.ok());
        // The entry is filed under the hash of the unfused inner step, and before any fusion, so
        // that both fusions below can meet it.
        ASSERT_TRUE((*render_context)->texture_cache().mark_texture_result(inner->hash(), std::move(*stored)).ok());
        auto fused = outer->run_fuse(**render_context);
        ASSERT_TRUE(fused.ok()) << fused.error().to_string();
        ASSERT_EQ((*fused)->kind(), ImageRecipeKind::ColorTransformerShader);
        // The merged step reads the root itself, with the scales 2 and 0.25 combined in one pass.
        // Had the stored texture stood in, the input would have another hash.
        EXPECT_EQ((*fused)->dependencies()[0].recipe->hash(), root->hash());
        auto alone = inner->run_fuse(**render_context);
        ASSERT_TRUE(alone.ok()) << alone.error().to_string();
        EXPECT_EQ((*alone)->kind(), ImageRecipeKind::TextureRoot);
        // Being a texture root is not enough, since the original root is one too; the hash shows
        // that the stored texture was found.
        EXPECT_NE((*alone)->hash(), root->hash());
    }
}

// Nor where the same step is also read directly and met there first: the chain over it
// still merges with it.
TEST(Fusion, ACachedColourStepReadAlsoDirectlyStillMergesIntoTheChainOverIt) {
    const Context& context = engine_context();
    const ImageRecipeRef root = root_of(context, 14);
    const ImageRecipeRef inner = recipe::linear_transform(root, scaled(2));
    // The inner step is read twice: directly as input 0, and through the 0.25 scale as input 1.
    // The answer found for the direct read must not be reused for the other one.
    const ImageRecipeRef recipe =
            inner->blend(recipe::linear_transform(inner, scaled(0.25f)), Transform2::identity(), BlendMode::Alpha);
    auto render_context = RenderContext::create(context, false);
    ASSERT_TRUE(render_context.ok());
    auto stored = TiledTexture::new_for_raster_image(
            context, test::texture_with(context, WGPUTextureFormat_RGBA8Unorm, 3, 2, 1, texels(24, 98)),
            Transform2::identity());
    ASSERT_TRUE(stored.ok());
    ASSERT_TRUE((*render_context)->texture_cache().mark_texture_result(inner->hash(), std::move(*stored)).ok());
    auto fused = recipe->run_fuse(**render_context);
    ASSERT_TRUE(fused.ok()) << fused.error().to_string();
    ASSERT_EQ((*fused)->kind(), ImageRecipeKind::Blend);
    const std::vector<ImageRecipeDependency> inputs = (*fused)->dependencies();
    ASSERT_EQ(inputs[1].recipe->kind(), ImageRecipeKind::ColorTransformerShader);
    // With the direct read's answer reused, this input would be the stored texture instead of the
    // root.
    EXPECT_EQ(inputs[1].recipe->dependencies()[0].recipe->hash(), root->hash());
}

}  // namespace
}  // namespace dl
