/*
 * Draws a full-target pass that turns each source pixel into one mask byte, four to a texel, and
 * reinterprets the read-back texels as rows of those bytes. The rule is compiled into the shader
 * text, while the source width and the threshold travel in a uniform, so one pipeline per rule
 * serves every size and threshold. Callers ask pixel_mask_exact first, since render_pixel_mask
 * does not check the format or the threshold itself. The submitted texture is then read back and
 * passed to pixel_mask_view with the source's width, which the packed texture no longer tells.
 */
#include "image/analysis/pixel_mask.h"

#include <bit>
#include <cmath>
#include <string>
#include <variant>

#include "image/textures/tracked_buffer.h"
#include "image/shaders/source.h"
#include "gpu/pipeline_cache.h"

namespace dl {

namespace {

// The smallest normal half float, 2^-14.
constexpr float kSmallestNormalHalf = 6.103515625e-05f;

// The uniform record of the mask shader.
struct PixelMaskParams {
    // The pad brings the record to 16 bytes, and the field order is the layout the shader reads.
    std::uint32_t width;
    std::int32_t threshold_key;
    std::uint32_t pad[2];
};

// The order key of a float that is not a NaN, as the shader computes it.
std::int32_t order_key(float value) {
    // Integer order of the keys matches float order: 0.5 (0x3f000000) gives 1056964608 and -0.5
    // gives the same number negated. Both zeros give 0, so they compare equal as floats do.
    // Clearing the sign bit first keeps the negation within range.
    const auto bits = std::bit_cast<std::uint32_t>(value);
    if (bits & 0x80000000u) return -static_cast<std::int32_t>(bits & 0x7fffffffu);
    return static_cast<std::int32_t>(bits);
}

std::string mask_wgsl(PixelMaskRule rule) {
    std::string text(embedded_shader_template("snippets/pixel_mask.wgsl"));
    const std::string_view marker = "@@RULE@@";
    // Only the first marker is replaced, and the template must contain it: with none, find gives
    // npos and replace throws.
    text.replace(text.find(marker), marker.size(), std::to_string(static_cast<std::uint32_t>(rule)));
    return text;
}

}  // namespace

bool pixel_mask_exact(WGPUTextureFormat format, PixelMaskRule rule, float alpha_threshold) {
    if (rule == PixelMaskRule::RedAboveHalf) {
        return format == WGPUTextureFormat_RGBA32Float || format == WGPUTextureFormat_RGBA16Float ||
               format == WGPUTextureFormat_RGBA8Unorm;
    }
    // A NaN has no place in the key order, so it is turned away before any format is accepted.
    if (std::isnan(alpha_threshold)) return false;
    if (format == WGPUTextureFormat_RGBA32Float) return true;
    // A threshold of 0 is refused here: an alpha of 2^-20 is above it in the readback, but could
    // load as 0 and be left out of the mask.
    return format == WGPUTextureFormat_RGBA16Float && std::fabs(alpha_threshold) >= kSmallestNormalHalf;
}

Result<SharedTexture> render_pixel_mask(const Context& context, const TextureHandle& source, PixelMaskRule rule,
                                        float alpha_threshold) {
    const gpu::Device& device = context.device();
    const std::uint32_t width = source.width();
    DL_TRY_ASSIGN(TextureHandle made, context.get_texture_exact((width + 3) / 4, source.height(), 1,
                                                                WGPUTextureFormat_RGBA8Unorm, TextureKind::Render(1)));
    SharedTexture target = share_texture(std::move(made));
    const bool alpha_rule = rule == PixelMaskRule::AlphaAboveThreshold;
    // The two rules compile to different shader text, so they need separate cache keys; the
    // threshold needs none.
    const std::string key = alpha_rule ? "pixel_mask_alpha_above_threshold" : "pixel_mask_red_above_half";
    DL_TRY_ASSIGN(RenderPipelineCache::Pipeline pipeline,
                  context.render_pipeline_cache().get_or_create(IncludeWGSLKeyable{key}, [&] {
                      const std::string wgsl = mask_wgsl(rule);
                      pipelines::RenderPipelineSettings s;
                      s.wgsl = wgsl;
                      s.module_label = "pixel mask";
                      s.pipeline_label = key;
                      s.color_format = WGPUTextureFormat_RGBA8Unorm;
                      return pipelines::build_render_pipeline(device, s);
                  }));

    // The target's width cannot stand in for the source's: widths 9 to 12 all give 3 texels.
    const PixelMaskParams params{width, alpha_rule ? order_key(alpha_threshold) : 0, {0, 0}};
    DL_TRY_ASSIGN(TrackedBuffer params_buffer,
                  create_uniform_buffer(device, "pixel mask params", uniform_bytes(params)));
    WGPUTextureViewDescriptor source_desc = gpu::layer_view_descriptor(source.format(), 0);
    DL_TRY_ASSIGN(gpu::TextureView source_view, device.create_texture_view(source.texture(), &source_desc));
    DL_TRY_ASSIGN(gpu::BindGroupLayout layout, device.bind_group_layout(*pipeline, 0));
    DL_TRY_ASSIGN(gpu::BindGroup group, device.create_bind_group("pixel mask bind group", layout.get(),
                                                                 {gpu::texture_entry(0, source_view.get()),
                                                                  gpu::buffer_entry(1, params_buffer)}));
    DL_TRY_ASSIGN(gpu::TextureView target_view, device.create_texture_view(target->texture()));

    gpu::CommandEncoder encoder = device.create_command_encoder("pixel mask encoder");
    DL_TRY(device.scoped("pixel mask pass", [&] {
        // The triangle covers the target and the shader writes every texel: the target's
        // old contents are loaded rather than cleared first, as nothing of them remains.
        WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
        attachment.view = target_view.get();
        attachment.loadOp = WGPULoadOp_Load;
        attachment.storeOp = WGPUStoreOp_Store;
        WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
        desc.label = gpu::string_view("pixel mask pass");
        desc.colorAttachmentCount = 1;
        desc.colorAttachments = &attachment;
        gpu::RenderPassEncoder pass(wgpuCommandEncoderBeginRenderPass(encoder.get(), &desc));
        wgpuRenderPassEncoderSetPipeline(pass.get(), pipeline->get());
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, group.get(), 0, nullptr);
        wgpuRenderPassEncoderDraw(pass.get(), 3, 1, 0, 0);
        // The pass has to end before its encoder can be finished and submitted.
        wgpuRenderPassEncoderEnd(pass.get());
    }));
    DL_TRY(device.submit(std::move(encoder)));
    return target;
}

std::optional<PixelMaskView> pixel_mask_view(const CPUPixelsView& readback, std::uint32_t width) {
    const auto* rows = std::get_if<PixelRowsView<PixelRGBAU8>>(&readback);
    // The capacity is computed in 64 bits so that it cannot wrap. Rows of 3 texels hold 12 bytes,
    // so a width of 12 is accepted and 13 is not.
    if (!rows || std::uint64_t(rows->width) * 4 < width) return std::nullopt;
    static_assert(sizeof(PixelRGBAU8) == 4);
    // The readback's stride counts pixels, the view's counts bytes, hence the factor of 4.
    return PixelMaskView{reinterpret_cast<const std::uint8_t*>(rows->data), width, rows->height, rows->stride * 4};
}

}  // namespace dl
