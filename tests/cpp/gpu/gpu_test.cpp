/*
 * Runs the GPU layer on an opened device: adapter reporting, rendering, copies between textures
 * and buffers, mapped read-backs in bands, and errors returned as results. A typical test records
 * commands into an encoder, submits it and reads the texture back to compare bytes. Most tests
 * share one device, so staging buffers and pending errors carry over from one to the next, and a
 * test that provokes an error outside a scope has to collect it again.
 */
#include "gpu/gpu.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gpu_test_support.h"
#include "gpu/pipeline_cache.h"

namespace dl {
namespace {

using test::pixel;
using test::shared_device;
using test::shared_gpu;

// One triangle with corners (-1, -1), (3, -1) and (-1, 3) covers the whole clip square, so three
// vertices without a vertex buffer paint the full target, and the scissor alone decides how much
// turns red.
constexpr const char* kSolidRedWgsl = R"(
@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    var corners = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
    return vec4<f32>(corners[i], 0.0, 1.0);
}
@fragment
fn fs_main() -> @location(0) vec4<f32> { return vec4<f32>(1.0, 0.0, 0.0, 1.0); }
)";

// For a 2D texture the third size field is the number of array layers. The usage must name each
// way the test touches the texture, for instance CopySrc to read it back.
gpu::Texture make_texture(WGPUTextureFormat format, std::uint32_t w, std::uint32_t h, std::uint32_t layers,
                          WGPUTextureUsage usage) {
    WGPUTextureDescriptor d = WGPU_TEXTURE_DESCRIPTOR_INIT;
    d.usage = usage;
    d.dimension = WGPUTextureDimension_2D;
    d.size = {w, h, layers};
    d.format = format;
    auto t = shared_device().create_texture(d);
    EXPECT_TRUE(t.ok()) << t.error().to_string();
    return std::move(t).value();
}

// The clear fills the whole attachment, while the draw is held to the scissor rectangle, so one
// pass leaves red on the left and the clear colour on the right. With a null pipeline the pass
// only clears.
void clear_pass(WGPUCommandEncoder encoder, WGPUTextureView view, WGPUColor color, WGPURenderPipeline pipeline,
                std::uint32_t scissor_width, std::uint32_t height) {
    WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
    attachment.view = view;
    attachment.loadOp = WGPULoadOp_Clear;
    attachment.storeOp = WGPUStoreOp_Store;
    attachment.clearValue = color;
    WGPURenderPassDescriptor pass_desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    pass_desc.colorAttachmentCount = 1;
    pass_desc.colorAttachments = &attachment;
    gpu::RenderPassEncoder pass(wgpuCommandEncoderBeginRenderPass(encoder, &pass_desc));
    if (pipeline != nullptr) {
        wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline);
        wgpuRenderPassEncoderSetScissorRect(pass.get(), 0, 0, scissor_width, height);
        wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
    }
    // The pass has to be ended before its encoder can be finished and submitted.
    wgpuRenderPassEncoderEnd(pass.get());
}

TEST(Gpu, AdapterInfoAndDeviceLimits) {
    const auto& setup = shared_gpu();
    const gpu::AdapterInfo& info = setup.adapter.info();
    EXPECT_FALSE(info.name.empty());
    EXPECT_NE(info.backend, WGPUBackendType_Undefined);
    // The device was opened with every limit the adapter offers.
    EXPECT_EQ(setup.device.max_texture_dimension_2d(), setup.adapter.limits().maxTextureDimension2D);
    EXPECT_EQ(setup.device.max_uniform_buffers_per_shader_stage(),
              setup.adapter.limits().maxUniformBuffersPerShaderStage);
    EXPECT_EQ(setup.device.limits().maxTextureArrayLayers, setup.adapter.limits().maxTextureArrayLayers);
    EXPECT_GE(setup.device.max_texture_dimension_2d(), 8192u);
    EXPECT_GE(setup.device.max_uniform_buffers_per_shader_stage(), 12u);

    const std::string line = gpu::adapter_line(info);
    EXPECT_EQ(line, "[wgpu] using backend " + std::string(gpu::backend_name(info.backend)) + " \xE2\x80\x94 adapter '" +
                            info.name + "' (" + std::string(gpu::adapter_type_name(info.adapter_type)) + "), driver '" +
                            info.driver + "'");
    // The warning must appear exactly when the adapter is a CPU one, so this holds on machines
    // with and without a hardware GPU.
    EXPECT_EQ(gpu::software_renderer_warning(info).has_value(), info.adapter_type == WGPUAdapterType_CPU);
}

TEST(Gpu, OpeningPrintsTheAdapterLineAndTheSoftwareWarning) {
    // Filled in by hand, so that both outcomes are checked whatever adapter the machine has.
    gpu::AdapterInfo cpu;
    cpu.name = "llvmpipe";
    cpu.adapter_type = WGPUAdapterType_CPU;
    EXPECT_EQ(*gpu::software_renderer_warning(cpu),
              "[wgpu] WARNING: selected adapter 'llvmpipe' is a CPU/software renderer -- GPU-accelerated rendering "
              "is not available in this environment");
    cpu.adapter_type = WGPUAdapterType_DiscreteGPU;
    EXPECT_FALSE(gpu::software_renderer_warning(cpu).has_value());

    // The lines are printed while the GPU is being opened, so a device of its own is opened here,
    // inside the capture, instead of using the shared one.
    testing::internal::CaptureStderr();
    auto setup = gpu::open_gpu();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(setup.ok()) << setup.error().to_string();
    // Searched for as one string, so the warning, when there is one, must follow directly after
    // the adapter line.
    std::string expected = gpu::adapter_line(setup->adapter.info()) + "\n";
    if (auto w = gpu::software_renderer_warning(setup->adapter.info())) expected += *w + "\n";
    // Other lines (driver chatter) may surround ours.
    EXPECT_NE(err.find(expected), std::string::npos) << err;
}

class GpuRenderTarget : public testing::TestWithParam<WGPUTextureFormat> {};

TEST_P(GpuRenderTarget, ClearsAndDrawsIntoTheTarget) {
    const WGPUTextureFormat format = GetParam();
    const auto& device = shared_device();
    constexpr std::uint32_t w = 8, h = 4;
    gpu::Texture target = make_texture(format, w, h, 1, WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc);
    pipelines::RenderPipelineSettings settings;
    settings.wgsl = kSolidRedWgsl;
    settings.color_format = format;
    auto pipeline = pipelines::build_render_pipeline(device, settings);
    ASSERT_TRUE(pipeline.ok()) << pipeline.error().to_string();

    gpu::TextureView view = gpu::create_view(target.get());
    gpu::CommandEncoder encoder = device.create_command_encoder("test render");
    // Half the width goes to the scissor: columns 0 to 3 are drawn red, columns 4 to 7 keep the
    // clear colour.
    clear_pass(encoder.get(), view.get(), WGPUColor{0.25, 0.5, 0.75, 1.0}, pipeline->get(), w / 2, h);
    auto index = device.submit(std::move(encoder));
    ASSERT_TRUE(index.ok()) << index.error().to_string();
    // Waits for this very submission to complete, using the index that submit returned.
    ASSERT_TRUE(device.poll(true, *index).ok());

    auto bytes = device.read_texture(target.get());
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    ASSERT_EQ(bytes->size(), std::size_t(w) * h * gpu::bytes_per_pixel(format));
    // Half floats hold 0.25, 0.5 and 0.75 exactly, so nothing may differ. Eight bits cannot: 0.25
    // * 255 = 63.75 is stored as 64, which reads back as 0.251, so one step of 1/255 is allowed.
    const float tolerance = format == WGPUTextureFormat_RGBA8Unorm ? 1.0f / 255.0f : 0.0f;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::vector<float> expected =
                    x < w / 2 ? std::vector<float>{1, 0, 0, 1} : std::vector<float>{0.25f, 0.5f, 0.75f, 1};
            const std::vector<float> got = pixel(*bytes, format, y * w + x);
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], expected[c], tolerance) << x << "," << y << " c" << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, GpuRenderTarget,
                         testing::Values(WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGBA8Unorm),
                         [](const auto& info) {
                             // Any format but the first falls to the second name, so a third value
                             // in the list needs a branch of its own: googletest requires the
                             // names to be unique.
                             return std::string(gpu::format_name(info.param) == "rgba8unorm" ? "Rgba8Unorm"
                                                                                             : "Rgba16Float");
                         });

TEST(Gpu, TextureArrayLayersRenderedThroughTheirOwnViews) {
    const auto& device = shared_device();
    constexpr std::uint32_t w = 4, h = 2, layers = 3;
    const WGPUTextureFormat format = WGPUTextureFormat_RGBA8Unorm;
    gpu::Texture array = make_texture(
            format, w, h, layers,
            WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc | WGPUTextureUsage_TextureBinding);
    ASSERT_EQ(wgpuTextureGetDepthOrArrayLayers(array.get()), layers);
    // The layers differ in colour, and the last in alpha too, so a pass that hit the wrong layer
    // shows up.
    const WGPUColor colors[layers] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 0}};
    gpu::CommandEncoder encoder = device.create_command_encoder();
    for (std::uint32_t layer = 0; layer < layers; ++layer) {
        // A render pass writes to a single layer, so each layer gets its own view and pass, all
        // recorded into one encoder.
        const WGPUTextureViewDescriptor vd = gpu::layer_view_descriptor(format, layer);
        auto view = device.create_texture_view(array.get(), &vd);
        ASSERT_TRUE(view.ok()) << view.error().to_string();
        clear_pass(encoder.get(), view->get(), colors[layer], nullptr, w, h);
    }
    ASSERT_TRUE(device.submit(std::move(encoder)).ok());

    auto all = device.read_texture(array.get(), 0, layers);
    ASSERT_TRUE(all.ok()) << all.error().to_string();
    for (std::uint32_t layer = 0; layer < layers; ++layer) {
        for (std::uint32_t i = 0; i < w * h; ++i) {
            // Layers come back one after another without padding: with 4 x 2 texels, layer 2
            // starts at pixel 16.
            const auto p = pixel(*all, format, layer * w * h + i);
            EXPECT_EQ(p, (std::vector<float>{float(colors[layer].r), float(colors[layer].g), float(colors[layer].b),
                                             float(colors[layer].a)}))
                    << "layer " << layer;
        }
    }
    // The arguments are the first layer and the number of layers, so this reads the green one
    // alone.
    auto middle = device.read_texture(array.get(), 1, 1);
    ASSERT_TRUE(middle.ok());
    EXPECT_EQ(pixel(*middle, format, 0), (std::vector<float>{0, 1, 0, 1}));

    // A view of a layer the texture does not have is refused.
    const WGPUTextureViewDescriptor bad = gpu::layer_view_descriptor(format, layers);
    auto bad_view = device.create_texture_view(array.get(), &bad);
    ASSERT_FALSE(bad_view.ok());
    EXPECT_EQ(bad_view.error().code(), ErrorCode::InternalUnexpected);
    // Layer 2 exists, but two layers from there would need layer 3.
    EXPECT_FALSE(device.read_texture(array.get(), 2, 2).ok());
}

TEST(Gpu, BufferTextureCopiesUseAlignedRows) {
    const auto& device = shared_device();
    // 5 texels of 4 bytes: 20 bytes a row, padded to 256 in buffers.
    constexpr std::uint32_t w = 5, h = 3, layers = 2;
    const WGPUTextureFormat format = WGPUTextureFormat_RGBA8Unorm;
    auto layout = gpu::copy_layout(format, w, h, layers);
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(layout->unpadded_bytes_per_row, 20u);
    EXPECT_EQ(layout->padded_bytes_per_row, 256u);
    EXPECT_EQ(layout->buffer_size, 256u * h * layers);
    EXPECT_EQ(gpu::align_bytes_per_row(256), 256u);
    EXPECT_EQ(gpu::align_bytes_per_row(257), 512u);

    std::vector<std::uint8_t> tight(layout->tight_size());
    // The factor 7 is odd, so the pattern repeats only after 256 bytes. The 120 bytes here all
    // differ, and any misplaced byte is noticed.
    for (std::size_t i = 0; i < tight.size(); ++i) tight[i] = static_cast<std::uint8_t>(i * 7 + 3);
    // Puts each 20-byte row at the start of a 256-byte one, as a copy between buffer and texture
    // demands.
    const std::vector<std::byte> padded = gpu::pad_rows(*layout, test::as_bytes_of(tight));
    ASSERT_EQ(padded.size(), layout->buffer_size);
    auto source = device.create_buffer_with_data("upload", WGPUBufferUsage_CopySrc, padded);
    ASSERT_TRUE(source.ok()) << source.error().to_string();

    gpu::Texture texture = make_texture(format, w, h, layers, WGPUTextureUsage_CopyDst | WGPUTextureUsage_CopySrc);
    {
        gpu::CommandEncoder encoder = device.create_command_encoder();
        WGPUTexelCopyBufferInfo src = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
        src.buffer = source->get();
        src.layout = layout->buffer_layout();
        WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
        dst.texture = texture.get();
        WGPUExtent3D extent{w, h, layers};
        wgpuCommandEncoderCopyBufferToTexture(encoder.get(), &src, &dst, &extent);
        ASSERT_TRUE(device.submit(std::move(encoder)).ok());
    }
    auto back = device.read_texture(texture.get(), 0, layers);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // The read-back has its padding removed again, so it must equal the tight input and not the
    // uploaded buffer.
    EXPECT_EQ(*back, std::vector<std::byte>(test::as_bytes_of(tight).begin(), test::as_bytes_of(tight).end()));

    // Layer 0 read back in bands of rows, the last one shorter: the same rows, in order.
    // One read-back after another, with larger and smaller bands, and after one whose
    // visit failed half-way: the staging buffers kept from one to the next serve alike.
    struct BandCase {
        std::uint32_t band_rows;
        bool fail_after_first = false;
    };
    // The order of the cases matters, as they reuse the same staging buffers. Bands of 2 split the
    // 3 rows into 2 and 1; the failing case uses bands of 1, so that it stops with rows still to
    // come.
    for (const BandCase& c : {BandCase{2}, BandCase{1}, BandCase{3}, BandCase{1, true}, BandCase{2}, BandCase{1}}) {
        SCOPED_TRACE("bands of " + std::to_string(c.band_rows) + (c.fail_after_first ? ", failing" : ""));
        std::vector<std::byte> banded;
        std::uint32_t next_row = 0;
        auto visited = device.visit_texture_bands(
                texture.get(), c.band_rows,
                [&](const gpu::CopyLayout& l, std::uint32_t first, std::uint32_t rows,
                    std::span<const std::byte> padded) -> Result<void> {
                    // Lets the first band through and fails on the second, which is the half-way
                    // failure.
                    if (c.fail_after_first && first > 0) return Error::InvalidInput("stop");
                    EXPECT_EQ(first, next_row);
                    EXPECT_LE(rows, c.band_rows);
                    next_row = first + rows;
                    for (std::uint32_t y = 0; y < rows; ++y) {
                        // Only the first 20 bytes of each 256-byte row are texels.
                        const auto row =
                                padded.subspan(std::size_t{y} * l.padded_bytes_per_row, l.unpadded_bytes_per_row);
                        banded.insert(banded.end(), row.begin(), row.end());
                    }
                    return {};
                });
        if (c.fail_after_first) {
            EXPECT_EQ(visited.error().code(), ErrorCode::InvalidInput);
            continue;
        }
        ASSERT_TRUE(visited.ok()) << visited.error().to_string();
        EXPECT_EQ(next_row, h);
        // Only layer 0 is visited, so the comparison covers the first 60 bytes of the full
        // read-back.
        EXPECT_EQ(banded, std::vector<std::byte>(back->begin(), back->begin() + banded.size()));
    }

    // Rows that are not 256-byte aligned are refused at submission, not by aborting.
    {
        gpu::CommandEncoder encoder = device.create_command_encoder();
        WGPUTexelCopyBufferInfo src = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
        src.buffer = source->get();
        // 20 bytes per row breaks the rule of 256. Recording the copy returns nothing to check, so
        // the mistake has to come back as the result of the submission.
        src.layout.bytesPerRow = layout->unpadded_bytes_per_row;
        src.layout.rowsPerImage = h;
        WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
        dst.texture = texture.get();
        WGPUExtent3D extent{w, h, 1};
        wgpuCommandEncoderCopyBufferToTexture(encoder.get(), &src, &dst, &extent);
        auto r = device.submit(std::move(encoder));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), ErrorCode::InternalUnexpected);
        EXPECT_NE(r.error().to_string().find("submit"), std::string::npos) << r.error().to_string();
    }

    // Queue writes take tight rows; half floats survive the round trip bit for bit.
    gpu::Texture half =
            make_texture(WGPUTextureFormat_RGBA16Float, 3, 2, 1, WGPUTextureUsage_CopyDst | WGPUTextureUsage_CopySrc);
    std::vector<std::uint8_t> halves(3 * 2 * 8);
    for (std::size_t i = 0; i < halves.size(); i += 2) {
        // The values run from 0x3000 to 0x330e, ordinary finite half floats and no NaN, stored low
        // byte first.
        const std::uint16_t v = static_cast<std::uint16_t>(0x3000 + i * 17);
        halves[i] = static_cast<std::uint8_t>(v & 0xff);
        halves[i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    ASSERT_TRUE(device.write_texture_layers(half.get(), test::as_bytes_of(halves)).ok());
    auto half_back = device.read_texture(half.get());
    ASSERT_TRUE(half_back.ok());
    EXPECT_EQ(*half_back, std::vector<std::byte>(test::as_bytes_of(halves).begin(), test::as_bytes_of(halves).end()));
    // 120 bytes are offered to a texture that takes 3 * 2 * 8 = 48, so the size check must refuse
    // them.
    EXPECT_EQ(device.write_texture_layers(half.get(), test::as_bytes_of(tight)).error().code(),
              ErrorCode::InvalidInput);
}

TEST(Gpu, ReadBackBandsLargerThanTheKeptStagingThenSmallerOnes) {
    const auto& device = shared_device();
    ASSERT_TRUE(device.prepare_staging().ok());
    ASSERT_TRUE(device.prepare_staging().ok());  // a second call changes nothing
    // One band of 2048 rows of 3000 RGBA8 texels with 12032-byte padded rows: 23.5 MiB,
    // more than the staging kept from the start holds.
    constexpr std::uint32_t w = 3000, h = 2048;
    const WGPUTextureFormat format = WGPUTextureFormat_RGBA8Unorm;
    gpu::Texture texture = make_texture(format, w, h, 1, WGPUTextureUsage_CopyDst | WGPUTextureUsage_CopySrc);
    std::vector<std::uint8_t> tight(std::size_t{w} * h * 4);
    // Scrambled bytes instead of a short repeating ramp, so that swapped or shifted rows do not
    // look alike.
    for (std::size_t i = 0; i < tight.size(); ++i) tight[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    ASSERT_TRUE(device.write_texture_layers(texture.get(), test::as_bytes_of(tight), 0, 1).ok());
    const std::vector<std::byte> expected(test::as_bytes_of(tight).begin(), test::as_bytes_of(tight).end());
    // The full height comes first to outgrow the kept staging, and then alternates with small
    // bands, so both growing and reusing a larger buffer than needed are exercised.
    for (std::uint32_t band_rows : {h, 7u, h, 1024u, 3u}) {
        SCOPED_TRACE("bands of " + std::to_string(band_rows));
        std::vector<std::byte> banded;
        auto visited = device.visit_texture_bands(
                texture.get(), band_rows,
                [&](const gpu::CopyLayout& l, std::uint32_t first, std::uint32_t rows,
                    std::span<const std::byte> padded) -> Result<void> {
                    // Bands must arrive in order and without gaps: the rows before this one, at
                    // 12000 bytes each, must be exactly what has been collected.
                    EXPECT_EQ(first * std::uint64_t{l.unpadded_bytes_per_row}, banded.size());
                    for (std::uint32_t y = 0; y < rows; ++y) {
                        const auto row =
                                padded.subspan(std::size_t{y} * l.padded_bytes_per_row, l.unpadded_bytes_per_row);
                        banded.insert(banded.end(), row.begin(), row.end());
                    }
                    return {};
                });
        ASSERT_TRUE(visited.ok()) << visited.error().to_string();
        EXPECT_TRUE(banded == expected);
    }
}

// With a `begin` callback each band is begun as soon as it is mapped, then the band before
// it is visited (its rows still mapped where they were begun) and the next filled; a band
// begun is visited even when a fill fails, whose error is the result.
TEST(Gpu, BandsBegunAsMappedAndVisitedWhateverTheFillGave) {
    const auto& device = shared_device();
    // Seven rows in bands of 3 make bands 0, 1 and 2 of 3, 3 and 1 rows; first / 3 below is the
    // band's number.
    constexpr std::uint32_t w = 5, h = 7;
    gpu::Texture texture =
            make_texture(WGPUTextureFormat_RGBA8Unorm, w, h, 1, WGPUTextureUsage_CopyDst | WGPUTextureUsage_CopySrc);
    std::vector<std::uint8_t> tight(std::size_t{w} * h * 4);
    for (std::size_t i = 0; i < tight.size(); ++i) tight[i] = static_cast<std::uint8_t>(i * 7 + 3);
    ASSERT_TRUE(device.write_texture_layers(texture.get(), test::as_bytes_of(tight), 0, 1).ok());
    auto layout = gpu::copy_layout(WGPUTextureFormat_RGBA8Unorm, w, h);
    ASSERT_TRUE(layout.ok());
    // Numbers of the bands whose fill or begin is to fail; -1 matches no band.
    struct Failing {
        int fill, begin;
    };
    for (const auto [failing_fill, failing_begin] : {Failing{-1, -1}, Failing{2, -1}, Failing{-1, 1}}) {
        SCOPED_TRACE("failing fill " + std::to_string(failing_fill) + ", begin " + std::to_string(failing_begin));
        std::vector<std::string> calls;
        std::vector<std::uint8_t> seen;
        std::map<std::uint32_t, const std::byte*> begun_at;
        auto visited = device.visit_bands(
                *layout, 3,
                [&](std::uint32_t first, std::uint32_t rows,
                    const WGPUTexelCopyBufferInfo& destination) -> Result<void> {
                    calls.push_back("fill " + std::to_string(first / 3));
                    // Fails before anything is submitted, so this band has no rows to begin or
                    // visit.
                    if (static_cast<int>(first / 3) == failing_fill) return Error::InvalidInput("no fill");
                    gpu::CommandEncoder encoder = device.create_command_encoder();
                    WGPUTexelCopyTextureInfo src = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
                    src.texture = texture.get();
                    // Starts at the band's first row. The destination, buffer and layout together,
                    // is supplied by the caller, so the fill does not choose where the rows land.
                    src.origin = {0, first, 0};
                    WGPUExtent3D extent = {w, rows, 1};
                    wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &src, &destination, &extent);
                    return device.submit(std::move(encoder)).ok() ? Result<void>{} : Error::InvalidInput("submit");
                },
                [&](const gpu::CopyLayout& l, std::uint32_t first, std::uint32_t rows,
                    std::span<const std::byte> padded) -> Result<void> {
                    calls.push_back("visit " + std::to_string(first / 3));
                    // The rows must still be mapped at the address seen by begin. If a band were
                    // visited without having been begun, the map would yield a null pointer and
                    // the check would fail.
                    EXPECT_EQ(padded.data(), begun_at[first]);
                    for (std::uint32_t y = 0; y < rows; ++y) {
                        const auto* row = reinterpret_cast<const std::uint8_t*>(padded.data()) +
                                          std::size_t{y} * l.padded_bytes_per_row;
                        seen.insert(seen.end(), row, row + l.unpadded_bytes_per_row);
                    }
                    return {};
                },
                [&](const gpu::CopyLayout&, std::uint32_t first, std::uint32_t,
                    std::span<const std::byte> padded) -> Result<void> {
                    calls.push_back("begin " + std::to_string(first / 3));
                    if (static_cast<int>(first / 3) == failing_begin) return Error::InvalidInput("no begin");
                    begun_at[first] = padded.data();
                    return {};
                });
        if (failing_begin >= 0) {
            ASSERT_FALSE(visited.ok());
            EXPECT_EQ(visited.error().to_string(), Error::InvalidInput("no begin").to_string());
            // Band 1 failed to begin, so it is not visited and band 2 is not filled, but band 0
            // had begun and still gets its visit.
            EXPECT_EQ(calls, (std::vector<std::string>{"fill 0", "begin 0", "fill 1", "begin 1", "visit 0"}));
        } else if (failing_fill < 0) {
            ASSERT_TRUE(visited.ok()) << visited.error().to_string();
            // Band 0 is visited before band 2 is filled, so at most two bands are under way at
            // once. The last visits drain what is left.
            EXPECT_EQ(calls, (std::vector<std::string>{"fill 0", "begin 0", "fill 1", "begin 1", "visit 0", "fill 2",
                                                       "begin 2", "visit 1", "visit 2"}));
            EXPECT_EQ(seen, tight);
        } else {
            ASSERT_FALSE(visited.ok());
            EXPECT_EQ(visited.error().to_string(), Error::InvalidInput("no fill").to_string());
            // The failed fill of band 2 ends the filling, yet band 1 was begun and must be visited
            // before the error is returned.
            EXPECT_EQ(calls, (std::vector<std::string>{"fill 0", "begin 0", "fill 1", "begin 1", "visit 0", "fill 2",
                                                       "visit 1"}));
        }
    }
}

// Uploads and read-backs on many threads at once, through the staging buffers the device
// keeps: each thread's poll may deliver another's mapping, and every mapping is waited for
// until it is answered. Every texture comes back as it was written, and the device serves
// the next ones.
TEST(Gpu, UploadsAndReadBacksOnManyThreadsAtOnce) {
    const auto& device = shared_device();
    constexpr std::uint32_t kThreads = 8, kRounds = 12;
    // One slot for each thread, so they write without a lock; an empty string means success.
    std::vector<std::string> failures(kThreads);
    // Uploads a pattern, reads it back and returns a description of the first problem, or an empty
    // string. The threads hand back text, and the comparison with the expected result is made once
    // they have been joined.
    auto round_trip = [&](std::uint32_t t, std::uint32_t round) -> std::string {
        // Each thread has its own width and each round its own height, so the threads ask the kept
        // staging for differing sizes.
        const std::uint32_t w = 600 + 13 * t, h = 300 + 7 * round;
        gpu::Texture texture = make_texture(WGPUTextureFormat_RGBA8Unorm, w, h, 1,
                                            WGPUTextureUsage_CopyDst | WGPUTextureUsage_CopySrc);
        // The part t * 11 + round * 13 stays below 256 and differs for each thread and round used
        // here, so bytes left over from another transfer do not match at the same position.
        auto value = [&](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
            return static_cast<std::uint8_t>(x * 3 + y * 5 + c * 7 + t * 11 + round * 13);
        };
        // Rows are written at the padded stride: for thread 0, 600 * 4 = 2400 bytes become 2560.
        const std::uint32_t stride = static_cast<std::uint32_t>(gpu::align_bytes_per_row(w * 4));
        auto filled = device.fill_texture_bands(
                texture.get(), stride, [&](std::uint32_t first, std::uint32_t rows, std::span<std::byte> out) {
                    // y counts within the band, so it addresses the output, while first + y is the
                    // row of the texture and goes into the pattern.
                    for (std::uint32_t y = 0; y < rows; ++y)
                        for (std::uint32_t x = 0; x < w; ++x)
                            for (std::uint32_t c = 0; c < 4; ++c)
                                out[std::size_t{y} * stride + x * 4 + c] = std::byte{value(x, first + y, c)};
                    return Result<void>{};
                });
        if (!filled.ok()) return "upload: " + filled.error().to_string();
        std::uint64_t wrong = 0;
        auto visited = device.visit_texture_bands(
                texture.get(), 64 + t,
                [&](const gpu::CopyLayout& l, std::uint32_t first, std::uint32_t rows,
                    std::span<const std::byte> padded) -> Result<void> {
                    // Compares texel bytes only; the padding after each row is skipped because its
                    // content is not defined by the upload.
                    for (std::uint32_t y = 0; y < rows; ++y)
                        for (std::uint32_t x = 0; x < w; ++x)
                            for (std::uint32_t c = 0; c < 4; ++c)
                                wrong += padded[std::size_t{y} * l.padded_bytes_per_row + x * 4 + c] !=
                                         std::byte{value(x, first + y, c)};
                    return {};
                });
        if (!visited.ok()) return "read-back: " + visited.error().to_string();
        if (wrong != 0) return std::to_string(wrong) + " bytes differ";
        return "";
    };
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A thread stops at its first failure, so that later rounds do not overwrite the
            // message.
            for (std::uint32_t round = 0; round < kRounds && failures[t].empty(); ++round)
                failures[t] = round_trip(t, round);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<std::string>(kThreads));
    // One more round on the main thread, with a new height, shows that the device still works
    // after the rush.
    EXPECT_EQ(round_trip(0, kRounds), "");
}

TEST(Gpu, BufferMappingChecksItsArguments) {
    const auto& device = shared_device();
    std::vector<std::uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto readable = device.create_buffer_with_data("readable", WGPUBufferUsage_MapRead, test::as_bytes_of(data));
    ASSERT_TRUE(readable.ok()) << readable.error().to_string();
    // Offset 8 and size 8 select the second half, the values 9 to 16.
    auto part = device.read_buffer(*readable, 8, 8);
    ASSERT_TRUE(part.ok()) << part.error().to_string();
    EXPECT_EQ(std::to_integer<int>((*part)[0]), 9);
    EXPECT_EQ(std::to_integer<int>((*part)[7]), 16);
    // The range itself lies inside the 16 bytes, so only the alignment can be the reason for
    // refusal.
    EXPECT_EQ(device.read_buffer(*readable, 4, 4).error().code(), ErrorCode::InvalidInput);   // offset not 8-aligned
    EXPECT_EQ(device.read_buffer(*readable, 8, 16).error().code(), ErrorCode::InvalidInput);  // past the end
    auto unreadable = device.create_buffer("plain", 16, WGPUBufferUsage_CopyDst);
    ASSERT_TRUE(unreadable.ok());
    // The range is valid here, but the buffer was made without MapRead.
    EXPECT_EQ(device.read_buffer(*unreadable, 0, 16).error().code(), ErrorCode::InvalidInput);

    // One byte over the limit must be refused with an error that carries the requested size.
    auto huge = device.create_buffer("huge", device.max_buffer_size() + 1, WGPUBufferUsage_CopyDst);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().code(), ErrorCode::BufferTooLarge);
    EXPECT_EQ(huge.error().requested_size(), device.max_buffer_size() + 1);
}

TEST(Gpu, WgslErrorsComeBackWithTheirText) {
    const auto& device = shared_device();
    const std::string broken = "fn main( { }";
    auto r = device.create_shader_module(broken);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), ErrorCode::WgslParseError);
    EXPECT_EQ(r.error().shader(), broken);
    EXPECT_NE(r.error().error_message().find("expected"), std::string::npos) << r.error().error_message();
    // With a start position of 0, rfind can match only at the very beginning, so this tests for a
    // prefix.
    EXPECT_EQ(r.error().to_string().rfind("WGSL parse error:\n ", 0), 0u);

    // Well-formed source that the validator rejects.
    const std::string invalid = "@vertex fn vs() -> @location(0) vec4<f32> { return vec4<f32>(0.0); }";
    auto v = device.create_shader_module(invalid);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().code(), ErrorCode::WgslValidationError);
    EXPECT_EQ(v.error().shader(), invalid);
    EXPECT_NE(v.error().error_message().find("position"), std::string::npos) << v.error().error_message();

    // The device stays usable.
    EXPECT_TRUE(device.create_shader_module(kSolidRedWgsl).ok());
}

TEST(Gpu, InvalidBindGroupIsAnErrorNotAnAbort) {
    const auto& device = shared_device();
    const char* wgsl = R"(
@group(0) @binding(0) var<storage, read_write> data: array<u32>;
@compute @workgroup_size(1) fn main() { data[0] = 1u; }
)";
    auto pipeline = pipelines::build_compute_pipeline(device, {wgsl, std::nullopt, std::nullopt});
    ASSERT_TRUE(pipeline.ok()) << pipeline.error().to_string();
    // Taken from the pipeline, so the layout holds just what the shader declares, binding 0.
    auto layout = device.bind_group_layout(*pipeline, 0);
    ASSERT_TRUE(layout.ok());
    auto buffer = device.create_buffer("storage", 16, WGPUBufferUsage_Storage);
    ASSERT_TRUE(buffer.ok());

    WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
    entry.binding = 5;  // the shader has no binding 5
    entry.buffer = buffer->get();
    entry.size = 16;
    WGPUBindGroupDescriptor desc = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    desc.layout = layout->get();
    desc.entryCount = 1;
    desc.entries = &entry;
    auto group = device.create_bind_group(desc);
    ASSERT_FALSE(group.ok());
    EXPECT_EQ(group.error().code(), ErrorCode::InternalUnexpected);
    EXPECT_NE(group.error().to_string().find("create_bind_group"), std::string::npos) << group.error().to_string();

    // The descriptor points at entry, so correcting the binding number there is enough to make the
    // same descriptor valid.
    entry.binding = 0;
    EXPECT_TRUE(device.create_bind_group(desc).ok());
}

// Leftover errors are taken out first, so that the failure seen below comes from this test's own
// mistake and not from an earlier one.
TEST(Gpu, ErrorsOutsideAnyScopeSurfaceAtTheNextSubmission) {
    const auto& device = shared_device();
    (void)device.take_uncaptured_errors();
    gpu::Texture texture = make_texture(WGPUTextureFormat_RGBA8Unorm, 2, 2, 1, WGPUTextureUsage_TextureBinding);
    const WGPUTextureViewDescriptor bad = gpu::layer_view_descriptor(WGPUTextureFormat_RGBA8Unorm, 4);
    // Made without the device's checking wrapper, so nothing returns the error here; it is held
    // back until a submission picks it up. The texture has one layer and the view asks for layer
    // 4.
    gpu::TextureView view = gpu::create_view(texture.get(), &bad);  // unscoped: reported later

    // The encoder is empty and valid in itself, so the failure can only be the pending error.
    auto first = device.submit(device.create_command_encoder());
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().code(), ErrorCode::InternalUnexpected);
    // The error is reported once and then cleared, so the same empty submission now succeeds, and
    // the device is not counted as lost.
    auto second = device.submit(device.create_command_encoder());
    EXPECT_TRUE(second.ok()) << second.error().to_string();
    EXPECT_FALSE(device.lost_reason().has_value());
}

}  // namespace
}  // namespace dl
