#include "image/passes/filter_passes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "image/passes/pass_drivers.h"
#include "image/textures/tracked_buffer.h"
#include "image/shaders/pipelines.h"
#include "image/shaders/shader_params.h"

namespace dl {

std::vector<float> convolution_kernel_texels(const std::vector<float>& kernel, std::uint32_t kernel_width,
                                             std::uint32_t kernel_height) {
    const std::size_t row_floats = gpu::align_bytes_per_row(std::uint64_t(kernel_width) * 16) / 4;
    std::vector<float> texels(row_floats * kernel_height, 0.0f);
    for (std::uint32_t r = 0; r < kernel_height; ++r) {
        for (std::uint32_t c = 0; c < kernel_width; ++c) {
            texels[r * row_floats + c * 4] = kernel[std::size_t(r) * kernel_width + c];
        }
    }
    return texels;
}

namespace {

// The most weights the direct convolution holds in its uniforms (255 vec4 after the
// first 16 bytes: a 4 KiB uniform buffer).
constexpr std::uint64_t kDirectWeights = 1020;

// The most taps whose kernel size the direct convolution writes into its shader: fixed
// loop bounds let the shader compiler unroll the taps (about a third less work for a 3 x 3
// kernel, a fifth for longer ones), but each size builds a pipeline of its own (some
// 0.1 s on a software adapter), so kernels whose size varies with a parameter, such as a
// blur's, keep one shared pipeline past small sizes.
constexpr std::uint64_t kSizedDirectTaps = 25;
// Such a shader starts its sums from the last weight slot, which must stay 0.
static_assert(kSizedDirectTaps < kDirectWeights);

// The fewest taps of a one-dimensional kernel that runs as a compute pass
// (`line_convolution`) rather than per tile. The compute pass reads each texel once for
// several outputs, which pays on long kernels; up to kSizedDirectTaps taps the per-tile
// pass unrolls its loops and keeps up with it: blurs of sigma 1 (7 taps) and 4 (25 taps)
// rendered whole in the same time either way (when columns still took a transposed copy,
// sigma 1 took 1.1 times as long through the compute passes). So the kernels the per-tile
// pass unrolls stay there, and every longer one goes to the compute pass, which takes any
// length.
constexpr std::uint64_t kLineConvolutionMinTaps = kSizedDirectTaps + 1;

// The whole-texel step from the floor of a working-space point to the input texel under
// it, when the maps a variant pass chains (output screen to working space, back to screen,
// screen to the input's tiles) are each an exact translation by whole pixels: then every
// tap at a whole-pixel offset falls on a texel centre, the bilinear read is that texel,
// and all the positions on the way are exact floats. None otherwise.
std::optional<std::array<std::int32_t, 2>> texel_aligned_step(const Transform2& transform, const TiledTexture& input) {
    std::array<std::int32_t, 2> step{0, 0};
    const SquareMatrix<3>* maps[] = {&transform.forward, &transform.inverse,
                                     &input.screen_to_texture_transform().forward};
    for (int i = 0; i < 3; ++i) {
        const SquareMatrix<3>& m = *maps[i];
        if (m(0, 0) != 1.0f || m(0, 1) != 0.0f || m(1, 0) != 0.0f || m(1, 1) != 1.0f || m(2, 0) != 0.0f ||
            m(2, 1) != 0.0f || m(2, 2) != 1.0f)
            return std::nullopt;
        for (int axis = 0; axis < 2; ++axis) {
            const float t = m(static_cast<std::size_t>(axis), 2);
            if (!(std::fabs(t) <= float(1 << 20)) || t != std::floor(t)) return std::nullopt;
            if (i > 0) step[static_cast<std::size_t>(axis)] += static_cast<std::int32_t>(t);
        }
    }
    return step;
}

Result<TiledTexture> direct_convolution(RenderRecording& render, const TiledTexture& input,
                                        const std::vector<float>& kernel, std::uint32_t kernel_width,
                                        std::uint32_t kernel_height, const std::array<std::int32_t, 2>& step,
                                        const Transform2& transform, const Bounds2f& screen_bounds,
                                        bool include_alpha) {
    const gpu::Device& device = render.context().device();
    // kernel_width, kernel_height, step, then the weights.
    std::vector<std::uint32_t> uniforms(4 + kDirectWeights, 0);
    uniforms[0] = kernel_width;
    uniforms[1] = kernel_height;
    uniforms[2] = static_cast<std::uint32_t>(step[0]);
    uniforms[3] = static_cast<std::uint32_t>(step[1]);
    std::memcpy(uniforms.data() + 4, kernel.data(), std::uint64_t(kernel_width) * kernel_height * sizeof(float));
    DL_TRY_ASSIGN(TrackedBuffer uniform_buffer,
                  create_uniform_buffer(device, "Convolution Uniforms Buffer", std::as_bytes(std::span(uniforms))));
    AdditionalBindGroup group;
    group.index = 3;
    group.entries.push_back({0, std::move(uniform_buffer)});
    std::vector<AdditionalBindGroup> groups;
    groups.push_back(std::move(group));
    ConvolutionShaderParams params{{TextureFormat::RGBA16Float}, include_alpha, input.texture()->layers() > 1};
    params.direct = true;
    // Output positions are the texel centres of the output's integer bounds moved by the
    // transform's whole-pixel translation.
    const Bounds2i out = bounds2f_to_2i_for_texture(screen_bounds);
    const double reach =
            std::max({std::fabs(double(out.min.x)), std::fabs(double(out.max.x)), std::fabs(double(out.min.y)),
                      std::fabs(double(out.max.y))}) +
            std::max(std::fabs(double(transform.forward(0, 2))), std::fabs(double(transform.forward(1, 2)))) + 1.0;
    params.direct_far = !(reach < 4194304.0);
    if (std::uint64_t(kernel_width) * kernel_height <= kSizedDirectTaps) {
        params.direct_kernel_width = kernel_width;
        params.direct_kernel_height = kernel_height;
    }
    return variant_transformation(render, input, transform, screen_bounds, std::move(groups),
                                  TextureFormat::RGBA16Float, params, [&](const TiledTexture& output) {
                                      return build_render_pipeline(device, params, output.texture()->format());
                                  });
}

// The outputs each invocation of a line pass computes along the kernel's axis, and its
// workgroup ("convolution_line.wgsl").
constexpr std::uint32_t kLineOutputs = kConvolutionLineOutputs;
constexpr std::uint32_t kLineWorkgroup = 64;

// "convolution_line.wgsl"'s uniforms.
struct LineUniforms {
    std::array<std::int32_t, 2> out_start{};
    std::array<std::int32_t, 2> out_size{};
    std::array<std::int32_t, 2> shift{};
    std::array<std::int32_t, 2> in_min{};
    std::array<std::int32_t, 2> in_max{};
    std::int32_t reach = 0;
    float zero = 0.0f;
    std::int32_t skip_outside = 0;
};
static_assert(sizeof(LineUniforms) == 52);

std::uint32_t groups_for(std::uint32_t count, std::uint32_t per_group) { return (count + per_group - 1) / per_group; }

// Records one compute pass of the line pipeline under `params` over groups_x x groups_y
// workgroups with a bind group of `input` (a 2-D view), `output` (its storage view),
// `uniforms` and the storage buffer `weights` at group 0.
Result<void> dispatch(RenderRecording& render, const ConvolutionLineShaderParams& params, const TextureHandle& input,
                      const TextureHandle& output, std::span<const std::byte> uniforms, const TrackedBuffer& weights,
                      std::uint32_t groups_x, std::uint32_t groups_y) {
    const Context& context = render.context();
    const gpu::Device& device = context.device();
    const std::uint32_t most = device.limits().maxComputeWorkgroupsPerDimension;
    if (groups_x > most || groups_y > most) {
        return Error::InternalUnexpected("compute pass of " + std::to_string(groups_x) + " x " +
                                         std::to_string(groups_y) + " workgroups exceeds the device's " +
                                         std::to_string(most));
    }
    const std::string key = params.pipeline_cache_key();
    DL_TRY_ASSIGN(TrackedBuffer uniform_buffer, create_uniform_buffer(device, key + " uniforms", uniforms));
    DL_TRY_ASSIGN(ComputePipelineCache::Pipeline pipeline, context.compute_pipeline_cache().get_or_create(params, [&] {
        return build_compute_pipeline(device, params);
    }));
    DL_TRY_ASSIGN(gpu::BindGroupLayout layout, device.bind_group_layout(*pipeline, 0));
    DL_TRY_ASSIGN(gpu::TextureView input_view, device.create_texture_view(input.texture()));
    DL_TRY_ASSIGN(gpu::TextureView output_view, device.create_texture_view(output.texture()));
    DL_TRY_ASSIGN(gpu::BindGroup group,
                  device.create_bind_group(std::nullopt, layout.get(),
                                           {gpu::entry(0, input_view), gpu::entry(1, output_view),
                                            gpu::entry(2, uniform_buffer), gpu::entry(3, weights)}));
    DL_TRY_ASSIGN(WGPUCommandEncoder encoder, render.command_encoder());
    return device.scoped("compute pass", [&] {
        WGPUComputePassDescriptor desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
        desc.label = gpu::string_view(key);
        gpu::ComputePassEncoder pass(wgpuCommandEncoderBeginComputePass(encoder, &desc));
        wgpuComputePassEncoderSetPipeline(pass.get(), pipeline->get());
        wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
        wgpuComputePassEncoderDispatchWorkgroups(pass.get(), groups_x, groups_y, 1);
        wgpuComputePassEncoderEnd(pass.get());
    });
}

// A one-dimensional kernel (one row or one column) over a one-tile, one-layer input whose
// taps all fall on texel centres, as a compute pass into a one-tile storage texture: the
// values of the per-tile pass (the same taps in the same order, the same f32 sums), at a
// fraction of its cost on a software adapter, where each input texel is read once for all
// the outputs of an invocation (kConvolutionLineOutputs along the kernel's axis) and no
// tile is looked up per tap. A column kernel's invocations lie side by side along the
// rows, so that together they read and write neighbouring texels: on the software
// adapter, a blur written whole took a tenth less time that way than through a transposed
// copy of the input convolved along its rows. The weights are a storage buffer, so kernels
// of any length run here, and with finite weights an invocation skips the taps that read
// only outside the input (they add zeros), so that a kernel longer than its picture costs
// no more than the picture's extent per output. None when the pass does not apply (a
// two-dimensional or even kernel, several tiles or layers, an input format other than
// rgba8unorm, rgba16float and rgba32float, positions too far out for the per-tile pass's
// exact floats, a device below the workgroup limits).
std::optional<Result<TiledTexture>> line_convolution(RenderRecording& render, const TiledTexture& input,
                                                     const std::vector<float>& kernel, std::uint32_t kernel_width,
                                                     std::uint32_t kernel_height,
                                                     const std::array<std::int32_t, 2>& step,
                                                     const Transform2& transform, const Bounds2f& screen_bounds,
                                                     bool include_alpha) {
    if (kernel_width != 1 && kernel_height != 1) return std::nullopt;
    const TextureHandle& in_texture = *input.texture();
    if (input.tiles().size() != 1 || in_texture.layers() != 1 || in_texture.sample_count() != 1) return std::nullopt;
    const auto in_format = texture_format_from_wgpu(in_texture.format());
    if (!in_format.ok()) return std::nullopt;
    const Tile& in_tile = input.tiles()[0];
    if (in_tile.width <= 0 || in_tile.height <= 0 || in_tile.layer != 0) return std::nullopt;
    const WGPULimits& limits = render.context().device().limits();
    if (limits.maxComputeWorkgroupSizeX < kLineWorkgroup || limits.maxComputeInvocationsPerWorkgroup < kLineWorkgroup ||
        limits.maxStorageTexturesPerShaderStage < 1) {
        return std::nullopt;
    }
    // The per-tile pass's positions are exact floats only within 2^22 of the origin.
    const Bounds2i out = bounds2f_to_2i_for_texture(screen_bounds);
    const double far =
            std::max({std::fabs(double(out.min.x)), std::fabs(double(out.max.x)), std::fabs(double(out.min.y)),
                      std::fabs(double(out.max.y))}) +
            std::max(std::fabs(double(transform.forward(0, 2))), std::fabs(double(transform.forward(1, 2)))) + 1.0;
    if (!(far < 4194304.0)) return std::nullopt;

    const bool vertical = kernel_width == 1 && kernel_height > 1;
    // Taps centred on the output, as every Gaussian's: an even kernel's extra tap before
    // the centre is the per-tile pass's alone.
    const std::uint32_t taps = vertical ? kernel_height : kernel_width;
    if (taps % 2 == 0) return std::nullopt;
    const std::int32_t reach = static_cast<std::int32_t>((taps - 1) / 2);

    auto run = [&]() -> Result<TiledTexture> {
        DL_TRY_ASSIGN(TiledTexture output,
                      TiledTexture::new_to_render_in_screen_bounds(render, screen_bounds, TextureFormat::RGBA16Float,
                                                                   TextureKind::Storage(), /*size_independent=*/true));
        render.keep_until_submitted(output);
        if (output.tiles().size() != 1) return output;  // empty bounds: nothing to compute
        const Tile& out_tile = output.tiles()[0];
        render.keep_until_submitted(input);

        // Output texel t lies at t - out_start + out_origin; its taps' centre at that plus
        // the forward translation and the step, in the input tile's coordinates; the
        // first tap `reach` before it along the kernel's axis.
        LineUniforms u;
        u.out_start = {static_cast<std::int32_t>(out_tile.texture_start_x),
                       static_cast<std::int32_t>(out_tile.texture_start_y)};
        u.out_size = {out_tile.width, out_tile.height};
        const std::int64_t shift[2] = {std::int64_t(out_tile.origin_x) - out_tile.texture_start_x +
                                               static_cast<std::int64_t>(transform.forward(0, 2)) + step[0] -
                                               in_tile.origin_x + in_tile.texture_start_x - (vertical ? 0 : reach),
                                       std::int64_t(out_tile.origin_y) - out_tile.texture_start_y +
                                               static_cast<std::int64_t>(transform.forward(1, 2)) + step[1] -
                                               in_tile.origin_y + in_tile.texture_start_y - (vertical ? reach : 0)};
        for (std::size_t a = 0; a < 2; ++a) {
            if (std::abs(shift[a]) > (std::int64_t(1) << 28)) {
                return Error::InternalUnexpected("convolution line pass offset out of range");
            }
            u.shift[a] = static_cast<std::int32_t>(shift[a]);
        }
        u.in_min = {static_cast<std::int32_t>(in_tile.texture_start_x),
                    static_cast<std::int32_t>(in_tile.texture_start_y)};
        u.in_max = {u.in_min[0] + in_tile.width, u.in_min[1] + in_tile.height};
        u.reach = reach;
        u.skip_outside = std::all_of(kernel.begin(), kernel.begin() + taps, [](float w) { return std::isfinite(w); });
        DL_TRY_ASSIGN(gpu::Buffer weight_buffer,
                      render.context().device().create_buffer_with_data(
                              "Convolution Line Weights", WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst,
                              std::as_bytes(std::span(kernel.data(), taps))));
        const TrackedBuffer weights(std::move(weight_buffer), "Convolution Line Weights", __FILE__, __LINE__);

        const std::uint32_t along = groups_for(std::uint32_t(u.out_size[vertical ? 1 : 0]), kLineOutputs);
        const std::uint32_t across = std::uint32_t(u.out_size[vertical ? 0 : 1]);
        DL_TRY(dispatch(render, ConvolutionLineShaderParams{include_alpha, vertical}, in_texture, *output.texture(),
                        std::as_bytes(std::span(&u, 1)), weights,
                        vertical ? groups_for(across, kLineWorkgroup) : groups_for(along, kLineWorkgroup),
                        vertical ? along : across));
        return output;
    };
    return run();
}

}  // namespace

Result<TiledTexture> convolution(RenderRecording& render, const TiledTexture& input, const std::vector<float>& kernel,
                                 std::uint32_t kernel_width, std::uint32_t kernel_height, const Transform2& transform,
                                 const Bounds2f& screen_bounds, bool include_alpha) {
    const Context& context = render.context();
    const gpu::Device& device = context.device();
    const std::uint64_t needed = std::uint64_t(kernel_width) * kernel_height;
    if (kernel.size() < needed) {
        return Error::InvalidInput("convolution kernel of width " + std::to_string(kernel_width) + " and height " +
                                   std::to_string(kernel_height) + " needs " + std::to_string(needed) +
                                   " values, got " + std::to_string(kernel.size()));
    }
    const std::uint32_t limit = context.max_texture_dimensions().value_or(device.max_texture_dimension_2d());
    if (kernel_width == 0 || kernel_height == 0 || kernel_width > limit || kernel_height > limit) {
        return Error::InvalidInput("convolution kernel of " + std::to_string(kernel_width) + " x " +
                                   std::to_string(kernel_height) + " does not fit a texture of at most " +
                                   std::to_string(limit) + " x " + std::to_string(limit));
    }

    if (auto step = texel_aligned_step(transform, input)) {
        if (needed >= kLineConvolutionMinTaps) {
            if (auto line = line_convolution(render, input, kernel, kernel_width, kernel_height, *step, transform,
                                             screen_bounds, include_alpha)) {
                return std::move(*line);
            }
        }
        if (needed <= kDirectWeights) {
            return direct_convolution(render, input, kernel, kernel_width, kernel_height, *step, transform,
                                      screen_bounds, include_alpha);
        }
    }

    const std::array<std::uint32_t, 4> uniforms = {kernel_width, kernel_height, 0, 0};
    DL_TRY_ASSIGN(TrackedBuffer uniform_buffer,
                  create_uniform_buffer(device, "Convolution Uniforms Buffer", std::as_bytes(std::span(uniforms))));

    WGPUTextureDescriptor d = WGPU_TEXTURE_DESCRIPTOR_INIT;
    d.label = gpu::string_view("Convolution Kernel Texture");
    d.size = {kernel_width, kernel_height, 1};
    d.mipLevelCount = 1;
    d.sampleCount = 1;
    d.dimension = WGPUTextureDimension_2D;
    d.format = WGPUTextureFormat_RGBA32Float;
    d.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
    DL_TRY_ASSIGN(gpu::Texture kernel_texture, device.create_texture(d));
    const std::vector<float> texels = convolution_kernel_texels(kernel, kernel_width, kernel_height);
    WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    destination.texture = kernel_texture.get();
    WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    layout.offset = 0;
    layout.bytesPerRow = static_cast<std::uint32_t>(gpu::align_bytes_per_row(std::uint64_t(kernel_width) * 16));
    layout.rowsPerImage = kernel_height;
    DL_TRY(device.write_texture(destination, std::as_bytes(std::span(texels)), layout,
                                WGPUExtent3D{kernel_width, kernel_height, 1}));
    DL_TRY_ASSIGN(gpu::TextureView kernel_view, device.create_texture_view(kernel_texture.get()));

    AdditionalBindGroup group;
    group.index = 3;
    group.entries.push_back({0, std::move(uniform_buffer)});
    group.entries.push_back({1, std::move(kernel_view)});
    std::vector<AdditionalBindGroup> groups;
    groups.push_back(std::move(group));

    const ConvolutionShaderParams params{{TextureFormat::RGBA16Float}, include_alpha, input.texture()->layers() > 1};
    return variant_transformation(render, input, transform, screen_bounds, std::move(groups),
                                  TextureFormat::RGBA16Float, params, [&](const TiledTexture& output) {
                                      return build_render_pipeline(device, params, output.texture()->format());
                                  });
}

namespace {

Result<TiledTexture> morphological_pass(RenderRecording& render, const TiledTexture& input,
                                        const TrackedBuffer& uniform_buffer, std::int32_t dimension, bool is_max,
                                        bool horizontal, TextureFormat format, const Transform2& transform,
                                        const Bounds2f& screen_bounds) {
    DL_TRY(texture_format_from_wgpu(input.texture()->format()));
    MorphologicalPassShaderParams params{is_max, {format}, horizontal, input.texture()->layers() > 1};
    AdditionalBindGroup group;
    group.index = 3;
    if (auto step = texel_aligned_step(transform, input)) {
        params.direct = true;
        const std::array<std::int32_t, 4> uniforms = {dimension, (*step)[0], (*step)[1], 0};
        DL_TRY_ASSIGN(TrackedBuffer direct_uniforms,
                      create_uniform_buffer(render.context().device(), "Morphological Uniforms Buffer",
                                            std::as_bytes(std::span(uniforms))));
        group.entries.push_back({0, std::move(direct_uniforms)});
    } else {
        group.entries.push_back({0, uniform_buffer});
    }
    std::vector<AdditionalBindGroup> groups;
    groups.push_back(std::move(group));
    const gpu::Device& device = render.context().device();
    return variant_transformation(render, input, transform, screen_bounds, std::move(groups), format, params,
                                  [&](const TiledTexture& output) {
                                      return build_render_pipeline(device, params, output.texture()->format());
                                  });
}

}  // namespace

Result<TiledTexture> morphological_internal(RenderRecording& render, const TiledTexture& input, std::int32_t dimension,
                                            bool is_max, const Transform2& transform, const Bounds2f& screen_bounds) {
    DL_TRY_ASSIGN(TextureFormat format, texture_format_from_wgpu(input.texture()->format()));
    const std::array<std::int32_t, 4> uniforms = {dimension, 0, 0, 0};
    DL_TRY_ASSIGN(TrackedBuffer uniform_buffer,
                  create_uniform_buffer(render.context().device(), "Morphological Uniforms Buffer",
                                        std::as_bytes(std::span(uniforms))));
    // The vertical pass reads `dimension` working-space rows above and below every output
    // pixel: the horizontal result covers the screen bounds grown by that reach, so that a
    // region cut out of a larger image sees the rows beyond its edges.
    const SquareMatrix<3>& to_screen = transform.inverse;
    const float reach_x = std::fabs(to_screen(0, 1)) * static_cast<float>(dimension);
    const float reach_y = std::fabs(to_screen(1, 1)) * static_cast<float>(dimension);
    Bounds2f intermediate_bounds = screen_bounds;
    if (std::isfinite(reach_x) && std::isfinite(reach_y)) intermediate_bounds = grown(screen_bounds, reach_x, reach_y);
    DL_TRY_ASSIGN(TiledTexture horizontal, morphological_pass(render, input, uniform_buffer, dimension, is_max, true,
                                                              format, transform, intermediate_bounds));
    return morphological_pass(render, horizontal, uniform_buffer, dimension, is_max, false, format, transform,
                              screen_bounds);
}

}  // namespace dl
