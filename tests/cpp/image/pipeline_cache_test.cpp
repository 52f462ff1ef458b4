/*
 * Exercises the render and compute pipeline caches and the builders that fill them, on a real GPU
 * device shared by the tests. The cache tests hand get_or_create a key and a build callback, then
 * count calls, compare pipeline addresses and read size() to see whether an entry was reused,
 * stored or left out. The remaining tests call the builders directly: one creates pipelines from
 * the small WGSL sources below, and two run a pass, copy the result back to the CPU and check its
 * values. Each test makes its own cache, so entries do not carry over from one test to the next.
 */
#include "gpu/pipeline_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "image/shaders/pipeline_builders.h"
#include "image/shaders/shader_params.h"
#include "gpu/gpu_test_support.h"

namespace dl {
namespace {

using test::shared_device;

// One oversized triangle made from the vertex index alone, so a pipeline using it needs no vertex
// buffer. Its long edge runs along x + y = 2 and passes through the corner (1, 1), so the whole
// clip square from -1 to 1 is covered.
constexpr const char* kFullScreenWgsl = R"(
@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    var corners = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
    return vec4<f32>(corners[i], 0.0, 1.0);
}
@fragment
fn fs_main() -> @location(0) vec4<f32> { return vec4<f32>(0.5, 0.25, 1.0, 1.0); }
)";

// Reads two vertex attributes, so it only fits a builder that describes a vertex buffer with
// locations 0 and 1.
constexpr const char* kBlitWgsl = R"(
struct Out { @builtin(position) position: vec4<f32>, @location(0) uv: vec2<f32> };
@vertex
fn vs_main(@location(0) position: vec2<f32>, @location(1) uv: vec2<f32>) -> Out {
    return Out(vec4<f32>(position, 0.0, 1.0), uv);
}
@fragment
fn fs_main(in: Out) -> @location(0) vec4<f32> { return vec4<f32>(in.uv, 0.0, 1.0); }
)";

// Takes sixteen vertex inputs, locations 0 to 15. The matrix arrives as four vec4 columns because
// WGSL does not allow a matrix as a vertex input. WebGPU refuses a pipeline whose vertex layout
// lacks an input the shader declares or gives it another base type, so building with this source
// checks the painter's whole layout, including the unsigned integer at location 0.
constexpr const char* kPainterWgsl = R"(
struct Out { @builtin(position) position: vec4<f32>, @location(0) shade: f32 };
@vertex
fn vs_main(@location(0) kind: u32, @location(1) p: vec2<f32>, @location(2) q: vec2<f32>,
           @location(3) a: f32, @location(4) b: f32, @location(5) c: f32, @location(6) d: f32,
           @location(7) e: f32, @location(8) r: vec2<f32>, @location(9) s: vec2<f32>,
           @location(10) t: vec2<f32>, @location(15) w: f32,
           @location(11) m0: vec4<f32>, @location(12) m1: vec4<f32>, @location(13) m2: vec4<f32>,
           @location(14) m3: vec4<f32>) -> Out {
    let m = mat4x4<f32>(m0, m1, m2, m3);
    let shade = f32(kind) + a + b + c + d + e + w + q.x + r.x + s.x + t.x;
    return Out(m * vec4<f32>(p, 0.0, 1.0), shade);
}
@fragment
fn fs_main(in: Out) -> @location(0) vec4<f32> { return vec4<f32>(in.shade); }
)";

// Its single attribute at location 0 has to come from a vertex buffer. The freeform builder
// accepts it, while the failure test uses it to provoke a refusal from a builder that supplies no
// such buffer.
constexpr const char* kFreeformWgsl = R"(
@vertex
fn vs_main(@location(0) position: vec2<f32>) -> @builtin(position) vec4<f32> {
    return vec4<f32>(position, 0.0, 1.0);
}
@fragment
fn fs_main() -> @location(0) vec4<f32> { return vec4<f32>(1.0); }
)";

// Writes id * id + 1 to each element; the added one makes element 0 differ from the zeroes a new
// buffer starts with.
constexpr const char* kComputeWgsl = R"(
@group(0) @binding(0) var<storage, read_write> data: array<u32>;
@compute @workgroup_size(1)
fn compute(@builtin(global_invocation_id) id: vec3<u32>) { data[id.x] = id.x * id.x + 1u; }
)";

// A parameter record of the kind the image passes use.
struct PassParams {
    std::string name;
    WGPUTextureFormat format = WGPUTextureFormat_RGBA16Float;
    bool compute = false;
    // The name, format and pass kind all go into the key, so records that differ in just one of
    // them, such as the same name for render and for compute, get separate entries.
    std::string pipeline_cache_key() const {
        return name + "_" + std::string(gpu::format_name(format)) + "_" + (compute ? "compute" : "render");
    }
};
// Checked at compile time, so a key type that stops meeting the concept breaks the build of this
// test instead of failing at run time.
static_assert(PipelineCacheKeyable<PassParams>);
static_assert(PipelineCacheKeyable<IncludeWGSLKeyable>);

TEST(PipelineCache, HitReturnsTheSameSharedPipelineWithoutBuilding) {
    const auto& device = shared_device();
    RenderPipelineCache cache;
    // Captured by reference and shared by both build callbacks below, so it counts builds across
    // the original cache and its copy.
    int builds = 0;
    auto build = [&] {
        ++builds;
        return pipelines::readback_convert_render_pipeline(device);
    };
    const IncludeWGSLKeyable readback{std::string(kReadbackConvertPipelineKey)};
    auto first = cache.get_or_create(readback, build);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    auto second = cache.get_or_create(readback, build);
    ASSERT_TRUE(second.ok());
    // Equal addresses show that the second call handed out the stored object and not an equivalent
    // new one.
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(builds, 1);

    // A copy shares the entries; another key is another pipeline.
    RenderPipelineCache copy = cache;
    // Looking up by the bare string also shows that the key of an IncludeWGSLKeyable is the string
    // it was made from.
    EXPECT_EQ(copy.find(std::string(kReadbackConvertPipelineKey)).get(), first->get());
    auto other = copy.get_or_create(PassParams{"blend_Add", WGPUTextureFormat_RGBA8Unorm}, [&] {
        ++builds;
        return pipelines::blend_render_pipeline(device, kFullScreenWgsl, "blend_Add", WGPUTextureFormat_RGBA8Unorm);
    });
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    EXPECT_NE(other->get(), first->get());
    EXPECT_EQ(builds, 2);
    // The second entry went in through the copy, yet the original counts it: one readback pipeline
    // plus one blend pipeline makes two.
    EXPECT_EQ(cache.size(), 2u);
}

// All render attempts here use one key. If any failure left an entry behind, the next call would
// hit it and skip its callback, so the size is checked after each failure and the last attempt has
// to build successfully.
TEST(PipelineCache, FailedBuildsAreNotCachedAndBuildAgain) {
    const auto& device = shared_device();
    RenderPipelineCache cache;
    const PassParams params{"convolution", WGPUTextureFormat_RGBA8Unorm};
    const std::string key = params.pipeline_cache_key();

    auto broken = cache.get_or_create(params, [&] {
        return pipelines::variant_transformation_render_pipeline(device, "fn vs_main( {", key, params.format);
    });
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().code(), ErrorCode::WgslParseError);
    EXPECT_EQ(cache.size(), 0u);

    // A shader that compiles but does not fit the pipeline (no fragment entry point).
    auto mismatched = cache.get_or_create(params, [&] {
        return pipelines::variant_transformation_render_pipeline(device, kFreeformWgsl, key, params.format);
    });
    EXPECT_FALSE(mismatched.ok()) << "a vertex input without a vertex buffer must be refused";
    EXPECT_EQ(cache.size(), 0u);

    // The key still names RGBA8Unorm while the callback asks for BGRA8Unorm. The cache takes the
    // callback's result as it comes, so the error from the builder reaches the caller unchanged.
    auto unsupported = cache.get_or_create(params, [&] {
        return pipelines::variant_transformation_render_pipeline(device, kFullScreenWgsl, key,
                                                                 WGPUTextureFormat_BGRA8Unorm);
    });
    ASSERT_FALSE(unsupported.ok());
    EXPECT_EQ(unsupported.error().code(), ErrorCode::UnsupportedTextureFormat);
    EXPECT_EQ(cache.size(), 0u);

    auto good = cache.get_or_create(params, [&] {
        return pipelines::variant_transformation_render_pipeline(device, kFullScreenWgsl, key, params.format);
    });
    ASSERT_TRUE(good.ok()) << good.error().to_string();
    // The successful build is now stored under the very key that failed three times before.
    EXPECT_EQ(cache.find(key).get(), good->get());

    // The compute cache is a separate type with its own entries, so the same rule is checked for
    // it again.
    ComputePipelineCache compute;
    auto bad_compute = compute.get_or_create(PassParams{"convolution", params.format, true}, [&] {
        return pipelines::variant_transformation_compute_pipeline(device, "@compute fn compute( {");
    });
    ASSERT_FALSE(bad_compute.ok());
    EXPECT_EQ(bad_compute.error().code(), ErrorCode::WgslParseError);
    EXPECT_EQ(compute.size(), 0u);
}

// The callback would return Cancelled, a different code from LockFailed, so both the error code
// and the zero count show that the call gave up at the lock before building.
TEST(PipelineCache, PoisonedLockFailsWithoutBuilding) {
    RenderPipelineCache cache;
    cache.poison_for_testing();
    int builds = 0;
    auto r = cache.get_or_create(IncludeWGSLKeyable{"k"}, [&]() -> Result<gpu::RenderPipeline> {
        ++builds;
        return Error::Cancelled();
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::LockFailed);
    EXPECT_EQ(builds, 0);
}

TEST(PipelineCache, BuildsRunWithoutTheLockAndTheLastStoredStays) {
    const auto& device = shared_device();
    ComputePipelineCache cache;
    // Stored before any thread starts, so the later lookup of this key is a certain hit. An ASSERT
    // is fine here since there is no thread yet to join.
    ASSERT_TRUE(cache.get_or_create_with_key("ready", [&] {
                         return pipelines::invariant_transformation_compute_pipeline(device, kComputeWgsl);
                     }).ok());

    // A slow build on one thread holds up neither a hit nor another miss elsewhere.
    std::promise<void> others_done;
    std::future<void> others_signal = others_done.get_future();
    // Set from inside the slow callback. The main thread spins on it, so its own calls start only
    // once that build is under way.
    std::atomic<bool> building{false};
    std::atomic<bool> released_by_others{false};
    std::thread slow([&] {
        auto r = cache.get_or_create_with_key("slow", [&] {
            building = true;
            // The build finishes only after the main thread has completed its hit and its miss. If
            // the cache held its lock while building, those calls would block; the ten second
            // limit then lets this wait end with false, so the test fails instead of hanging.
            released_by_others = others_signal.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            return pipelines::invariant_transformation_compute_pipeline(device, kComputeWgsl);
        });
        EXPECT_TRUE(r.ok());
    });
    while (!building) std::this_thread::yield();
    // This callback returns an error, so running it on what should be a hit would make the result
    // fail. From here to the join the checks are EXPECT, not ASSERT: an early return would destroy
    // a joinable std::thread, which terminates the program.
    auto hit = cache.get_or_create_with_key("ready", []() -> Result<gpu::ComputePipeline> {
        return Error::InternalUnexpected("a hit must not build");
    });
    EXPECT_TRUE(hit.ok());
    auto miss = cache.get_or_create_with_key(
            "elsewhere", [&] { return pipelines::modify_orientation_compute_pipeline(device, kComputeWgsl); });
    EXPECT_TRUE(miss.ok());
    // Has to come before the join, or the slow thread would sit out its full wait and record
    // false.
    others_done.set_value();
    slow.join();
    EXPECT_TRUE(released_by_others.load());

    // Simultaneous misses on one key each build; one entry remains.
    std::atomic<int> builds{0};
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own slot without a lock, and the
    // joins make those writes visible here. The pointers do not own anything and a pipeline that
    // lost its place may already be gone, so they are only compared, never dereferenced.
    std::vector<const gpu::ComputePipeline*> got(3, nullptr);
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            auto r = cache.get_or_create_with_key("shared", [&] {
                ++builds;
                return pipelines::variant_transformation_compute_pipeline(device, kComputeWgsl);
            });
            if (r.ok()) got[t] = r->get();
        });
    }
    for (auto& th : threads) th.join();
    // Timing decides the exact count: from one build, if the other threads arrive after the entry
    // is stored, up to three if all miss together.
    EXPECT_GE(builds.load(), 1);
    const gpu::ComputePipeline* stored = cache.find("shared").get();
    ASSERT_NE(stored, nullptr);
    EXPECT_NE(std::find(got.begin(), got.end(), stored), got.end());
    // The four keys are "ready", "slow", "elsewhere" and "shared"; repeated builds of "shared" add
    // no further entry.
    EXPECT_EQ(cache.size(), 4u);
}

// Collects the render builds as labelled callbacks and runs them in one loop, so a failure names
// its pipeline and the others are still tried. Three formats times four builders, plus five single
// rows, gives seventeen.
TEST(PipelineCache, EveryPipelineDescriptorBuilds) {
    const auto& device = shared_device();
    using RenderBuild = std::function<Result<gpu::RenderPipeline>()>;
    struct Row {
        const char* what;
        RenderBuild build;
    };
    std::vector<Row> rows;
    for (WGPUTextureFormat f :
         {WGPUTextureFormat_RGBA8Unorm, WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGBA32Float}) {
        // f is copied into the callback because the rows run after this loop has ended; a
        // reference to it would dangle.
        rows.push_back({"variant", [&, f] {
                            return pipelines::variant_transformation_render_pipeline(device, kFullScreenWgsl, "k", f);
                        }});
        rows.push_back({"invariant", [&, f] {
                            return pipelines::invariant_transformation_render_pipeline(device, kFullScreenWgsl, "k", f);
                        }});
        rows.push_back({"orientation",
                        [&, f] { return pipelines::modify_orientation_render_pipeline(device, kFullScreenWgsl, f); }});
        rows.push_back(
                {"blend", [&, f] { return pipelines::blend_render_pipeline(device, kFullScreenWgsl, "blend", f); }});
    }
    rows.push_back({"readback", [&] { return pipelines::readback_convert_render_pipeline(device); }});
    // The blit pass renders into whatever format it is given.
    rows.push_back(
            {"blit", [&] { return pipelines::blit_render_pipeline(device, kBlitWgsl, WGPUTextureFormat_BGRA8Unorm); }});
    // The painter builder's integer argument picks the blend state: 0 for drawing and 1 for
    // erasing, the same values passed to painter_blend_state below.
    rows.push_back({"painter draw", [&] {
                        return pipelines::painter_render_pipeline(device, kPainterWgsl, 0,
                                                                  WGPUTextureFormat_RGBA16Float);
                    }});
    rows.push_back({"painter erase", [&] {
                        return pipelines::painter_render_pipeline(device, kPainterWgsl, 1,
                                                                  WGPUTextureFormat_RGBA16Float);
                    }});
    rows.push_back({"freeform", [&] {
                        return pipelines::freeform_render_pipeline(device, kFreeformWgsl,
                                                                   WGPUTextureFormat_RGBA16Float);
                    }});
    for (const Row& row : rows) {
        auto r = row.build();
        // GoogleTest evaluates the streamed message only when the check fails, so error() is not
        // called on a successful result.
        EXPECT_TRUE(r.ok()) << row.what << ": " << r.error().to_string();
    }
    // The three compute builders share one signature, which lets their addresses form a single
    // list.
    for (auto build :
         {&pipelines::variant_transformation_compute_pipeline, &pipelines::invariant_transformation_compute_pipeline,
          &pipelines::modify_orientation_compute_pipeline}) {
        auto r = build(device, kComputeWgsl);
        EXPECT_TRUE(r.ok()) << r.error().to_string();
    }
    // BGRA8Unorm is the format the blit row above was built with, so the refusal belongs to this
    // builder and not to the device.
    for (auto build : {&pipelines::modify_orientation_render_pipeline}) {
        EXPECT_EQ(build(device, kFullScreenWgsl, WGPUTextureFormat_BGRA8Unorm).error().code(),
                  ErrorCode::UnsupportedTextureFormat);
    }

    const WGPUBlendState draw = pipelines::painter_blend_state(0);
    const WGPUBlendState erase = pipelines::painter_blend_state(1);
    // These are the factors for premultiplied colour: result = source + destination * (1 - source
    // alpha). A source of 0.25 with alpha 0.5 over 1.0 gives 0.25 + 0.5 = 0.75.
    for (const WGPUBlendComponent& c : {draw.color, draw.alpha}) {
        EXPECT_EQ(c.srcFactor, WGPUBlendFactor_One);
        EXPECT_EQ(c.dstFactor, WGPUBlendFactor_OneMinusSrcAlpha);
        EXPECT_EQ(c.operation, WGPUBlendOperation_Add);
    }
    // The source adds nothing and only its alpha matters: at alpha 0.5 the destination term is
    // halved, and at alpha 1 it becomes zero.
    for (const WGPUBlendComponent& c : {erase.color, erase.alpha}) {
        EXPECT_EQ(c.srcFactor, WGPUBlendFactor_Zero);
        EXPECT_EQ(c.dstFactor, WGPUBlendFactor_OneMinusSrcAlpha);
    }
}

TEST(PipelineCache, ReadbackConversionCopiesTexelForTexel) {
    const auto& device = shared_device();
    auto pipeline = pipelines::readback_convert_render_pipeline(device);
    ASSERT_TRUE(pipeline.ok()) << pipeline.error().to_string();

    WGPUTextureDescriptor d = WGPU_TEXTURE_DESCRIPTOR_INIT;
    d.size = {2, 2, 1};
    d.format = WGPUTextureFormat_RGBA8Unorm;
    d.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    auto source = device.create_texture(d);
    ASSERT_TRUE(source.ok());
    // Four different texels, so a flip or a channel swap would show. The last is white with alpha
    // 0, which would come back black if the pass multiplied colour by alpha.
    const std::vector<std::uint8_t> texels = {255, 0, 0, 255, 0, 51, 0, 255, 0, 0, 102, 255, 255, 255, 255, 0};
    ASSERT_TRUE(device.write_texture_layers(source->get(), test::as_bytes_of(texels)).ok());
    // The descriptor is reused for the target, keeping the 2 by 2 size. The format has to match
    // the colour target the pipeline was built for, and CopySrc lets the texture be read back.
    d.format = WGPUTextureFormat_RGBA32Float;
    d.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
    auto target = device.create_texture(d);
    ASSERT_TRUE(target.ok());

    // The layout is taken from the pipeline itself, so the bind group matches what its shader
    // declares.
    auto layout = device.bind_group_layout(*pipeline, 0);
    ASSERT_TRUE(layout.ok());
    gpu::TextureView source_view = gpu::create_view(source->get());
    WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
    entry.binding = 0;
    entry.textureView = source_view.get();
    WGPUBindGroupDescriptor bg = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    bg.layout = layout->get();
    bg.entryCount = 1;
    bg.entries = &entry;
    auto group = device.create_bind_group(bg);
    ASSERT_TRUE(group.ok()) << group.error().to_string();

    gpu::TextureView target_view = gpu::create_view(target->get());
    gpu::CommandEncoder encoder = device.create_command_encoder();
    WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
    attachment.view = target_view.get();
    // Clearing first means a pixel the draw missed would hold the clear value and not the
    // converted texel.
    attachment.loadOp = WGPULoadOp_Clear;
    attachment.storeOp = WGPUStoreOp_Store;
    WGPURenderPassDescriptor pass_desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    pass_desc.colorAttachmentCount = 1;
    pass_desc.colorAttachments = &attachment;
    {
        gpu::RenderPassEncoder pass(wgpuCommandEncoderBeginRenderPass(encoder.get(), &pass_desc));
        wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline->get());
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, group->get(), 0, nullptr);
        // Three vertices with no vertex buffer bound, so the shader has to work out the positions
        // itself.
        wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
        // The pass must be ended before the encoder is submitted, since WebGPU does not finish an
        // encoder with an open pass. The braces also release the pass wrapper before the encoder
        // is moved away.
        wgpuRenderPassEncoderEnd(pass.get());
    }
    ASSERT_TRUE(device.submit(std::move(encoder)).ok());
    auto back = device.read_texture(target->get());
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    for (std::size_t i = 0; i < 4; ++i) {
        const auto p = test::pixel(*back, WGPUTextureFormat_RGBA32Float, i);
        // An 8-bit unorm channel reads as byte / 255, so 51 becomes 0.2 and 102 becomes 0.4.
        for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(p[c], texels[i * 4 + c] / 255.0f) << i << " c" << c;
    }
}

// The builder receives only the device and the source, with no entry point name, and the dispatch
// then shows that the shader's function really ran.
TEST(PipelineCache, ComputePipelinesTakeTheModulesOnlyEntryPoint) {
    const auto& device = shared_device();
    auto pipeline = pipelines::variant_transformation_compute_pipeline(device, kComputeWgsl);
    ASSERT_TRUE(pipeline.ok()) << pipeline.error().to_string();
    constexpr std::uint32_t n = 8;
    auto storage = device.create_buffer("storage", n * 4, WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
    // WebGPU lets a MapRead buffer be combined with CopyDst only, so the shader writes to the
    // storage buffer and the result is copied here for reading.
    auto readback = device.create_buffer("readback", n * 4, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
    ASSERT_TRUE(storage.ok() && readback.ok());
    auto layout = device.bind_group_layout(*pipeline, 0);
    ASSERT_TRUE(layout.ok());
    WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
    entry.binding = 0;
    entry.buffer = storage->get();
    entry.size = n * 4;
    WGPUBindGroupDescriptor bg = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    bg.layout = layout->get();
    bg.entryCount = 1;
    bg.entries = &entry;
    auto group = device.create_bind_group(bg);
    ASSERT_TRUE(group.ok());

    gpu::CommandEncoder encoder = device.create_command_encoder();
    {
        gpu::ComputePassEncoder pass(wgpuCommandEncoderBeginComputePass(encoder.get(), nullptr));
        wgpuComputePassEncoderSetPipeline(pass.get(), pipeline->get());
        wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group->get(), 0, nullptr);
        // The workgroup size is 1, so n groups along x produce the ids 0 to 7, one for each 4-byte
        // element of the 32-byte buffer.
        wgpuComputePassEncoderDispatchWorkgroups(pass.get(), n, 1, 1);
        wgpuComputePassEncoderEnd(pass.get());
    }
    // Recorded after the pass has ended, because copies are not allowed inside one, and so it sees
    // the values the dispatch wrote.
    wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), storage->get(), 0, readback->get(), 0, n * 4);
    ASSERT_TRUE(device.submit(std::move(encoder)).ok());
    auto bytes = device.read_buffer(*readback, 0, n * 4);
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t v;
        // The readback is raw bytes, so each value is copied out instead of reading through a cast
        // pointer, which avoids alignment and aliasing trouble.
        std::memcpy(&v, bytes->data() + i * 4, 4);
        // Expected values run from 1 at index 0 to 50 at index 7.
        EXPECT_EQ(v, i * i + 1);
    }
}

}  // namespace
}  // namespace dl
