/*
 * Makes a flipped, rotated or transposed copy of a tiled image, and draws a tiled image into a
 * single destination texture with its aspect ratio kept. Both paths measure the content in whole
 * texels and give that size to their shader in a uniform buffer of four 32-bit integers, the last
 * two zero. The orientation path works out the result's bounds, cuts them to the part asked for,
 * makes the output and leaves the drawing to `make_render_pass`. The blit path records its own
 * render pass with a quad of six vertices. Both only record commands in the context's encoder, so
 * the results exist once that work has been submitted and run.
 */
#include "image/passes/orientation_pass.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "image/passes/pass_drivers.h"
#include "image/textures/tracked_buffer.h"
#include "image/render_context.h"
#include "image/shaders/pipelines.h"
#include "image/shaders/shader_params.h"
#include "kit/error.h"

namespace dl {

namespace {

// `std::round` takes halves away from zero: 2.5 gives 3 and -2.5 gives -3. Converting a float
// outside the integer's range is undefined in C++, so both ends are handled before the cast.
std::int32_t round_half_away(float v) {
    const float r = std::round(v);
    // Written as a negation because a comparison with NaN is false: `r <= -2147483648.0f` would
    // let NaN through to the cast.
    if (!(r > -2147483648.0f)) return INT32_MIN;  // NaN and below
    // The bound is 2^31, since INT32_MAX itself has no exact float; the largest float below it,
    // 2147483520, converts exactly.
    if (r >= 2147483648.0f) return INT32_MAX;
    return static_cast<std::int32_t>(r);
}

// The box between the origin and (w, h) whatever their signs: (-3, 5) gives (-3, 0) to (0, 5), so
// min never exceeds max for finite sizes.
Bounds2f ordered_from_origin(float w, float h) {
    return Bounds2f(Point2f(Tuple<2, float>(std::min(0.0f, w), std::min(0.0f, h))),
                    Point2f(Tuple<2, float>(std::max(0.0f, w), std::max(0.0f, h))));
}

}  // namespace

Result<TiledTexture> modify_orientation(RenderContext& render_context, const TiledTexture& input, std::uint8_t code,
                                        const Bounds2f& input_bounds, const std::optional<Bounds2f>& drawn) {
    const Context& context = render_context.context();
    const std::int32_t w = round_half_away(input_bounds.max.x - input_bounds.min.x);
    const std::int32_t h = round_half_away(input_bounds.max.y - input_bounds.min.y);
    // Codes from 3 up exchange the axes: an input of 640 x 480 gives a result of 480 x 640.
    const bool swap = code >= 3;
    Bounds2f out_bounds = swap ? ordered_from_origin(static_cast<float>(h), static_cast<float>(w))
                               : ordered_from_origin(static_cast<float>(w), static_cast<float>(h));
    if (drawn) {
        // The part asked for (NaN gives way to the other value); an empty part has no tile.
        out_bounds.min.x = std::fmax(out_bounds.min.x, drawn->min.x);
        out_bounds.min.y = std::fmax(out_bounds.min.y, drawn->min.y);
        // Uses the min set just above, so the order matters. For a result from 0 to 100 and a
        // `drawn` from 150 to 200, min is 150 and max is fmax(150, fmin(100, 200)) = 150: an empty
        // range, not an inverted one.
        out_bounds.max.x = std::fmax(out_bounds.min.x, std::fmin(out_bounds.max.x, drawn->max.x));
        out_bounds.max.y = std::fmax(out_bounds.min.y, std::fmin(out_bounds.max.y, drawn->max.y));
    }
    DL_TRY_ASSIGN(const TextureFormat format_value, texture_format_from_wgpu(input.texture()->format()));
    const TextureFormat* format = &format_value;
    // Every texel comes from the input texel its position maps to: size independent.
    DL_TRY_ASSIGN(TiledTexture output, render_context.new_tiled_texture_to_render_in_screen_bounds(
                                               out_bounds, *format, TextureKind::Render(1), /*size_independent=*/true));
    // The input's whole extent, before the swap and regardless of `drawn`, so that a crop maps its
    // texels as the full result does.
    const std::array<std::int32_t, 4> dims = {w, h, 0, 0};
    DL_TRY_ASSIGN(TrackedBuffer dims_buffer,
                  create_uniform_buffer(context.device(), "Orientation Dims Buffer", uniform_bytes(dims)));
    ModifyOrientationShaderParams params;
    params.input_is_array = input.texture()->layers() >= 2;
    params.output_texture_format = *format;
    // A code above 6 is taken as 6. It has already counted as an axis swap above, as 6 does, so
    // the output's size still agrees with it.
    params.orientation_change = static_cast<OrientationChange>(std::min<std::uint8_t>(code, 6));
    DL_TRY_ASSIGN(SharedRenderPipeline pipeline, render_pipeline(context, params, to_wgpu_format(*format)));
    AdditionalBindGroup dims_group;
    // `make_render_pass` binds the input at group 0 and the output at group 1, which leaves 2 as
    // the first free index.
    dims_group.index = 2;
    dims_group.entries.push_back(BindGroupResourceEntry{0, dims_buffer});
    std::vector<AdditionalBindGroup> groups;
    groups.push_back(std::move(dims_group));
    DL_TRY_ASSIGN(std::vector<BoundGroup> extra, make_additional_bind_groups(context, *pipeline, std::move(groups)));
    // The orientation shader writes every texel it draws from the input alone.
    DL_TRY(make_render_pass(render_context, *pipeline, input, output, extra, /*overwrites_drawn_texels=*/true));
    return output;
}

// Content of 200 x 100 in a 100 x 100 destination has a = 2 and d = 1, giving (1, 0.5): full
// width, half height. Content of 100 x 200 gives (0.5, 1). A content side of zero counts as 1,
// which keeps the ratio finite and above zero.
BlitFit blit_fit(std::uint32_t content_width, std::uint32_t content_height, std::uint32_t destination_width,
                 std::uint32_t destination_height) {
    const float a = static_cast<float>(std::max<std::uint32_t>(content_width, 1)) /
                    static_cast<float>(std::max<std::uint32_t>(content_height, 1));
    const float d = static_cast<float>(destination_width) / static_cast<float>(destination_height);
    if (a > d) return {1.0f, d / a};
    return {a / d, 1.0f};
}

// The sums are made in 64 bits so that origin + size cannot overflow, then limited to INT32_MAX.
// Both start from zero, so an input without tiles gives (0, 0) and the result is never negative,
// which the unsigned casts in `blit` rely on.
std::pair<std::int32_t, std::int32_t> blit_content_size(const TiledTexture& input) {
    std::int64_t w = 0, h = 0;
    for (const Tile& t : input.tiles()) {
        w = std::max<std::int64_t>(w, std::int64_t{t.origin_x} + t.width);
        h = std::max<std::int64_t>(h, std::int64_t{t.origin_y} + t.height);
    }
    auto clamp = [](std::int64_t v) { return static_cast<std::int32_t>(std::min<std::int64_t>(v, INT32_MAX)); };
    return {clamp(w), clamp(h)};
}

Result<void> blit(RenderContext& render_context, const TiledTexture& input, const TextureHandle& destination) {
    const Context& context = render_context.context();
    const gpu::Device& device = context.device();
    const auto [w, h] = blit_content_size(input);
    const BlitFit fit = blit_fit(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), destination.width(),
                                 destination.height());
    const float X = fit.x, Y = fit.y;
    // Two triangles of four floats a vertex: clip-space x and y, then texture coordinates.
    // Clip-space y points up while texture v points down, so the edge at -Y carries v = 1 and the
    // edge at Y carries v = 0, which keeps the image upright.
    const std::array<float, 24> vertices = {-X, -Y, 0, 1, X, -Y, 1, 1, -X, Y, 0, 0,
                                            -X, Y,  0, 0, X, -Y, 1, 1, X,  Y, 1, 0};
    DL_TRY_ASSIGN(gpu::Buffer vertex_raw, device.create_buffer_with_data("Blit Vertex Buffer", WGPUBufferUsage_Vertex,
                                                                         std::as_bytes(std::span(vertices))));
    TrackedBuffer vertex_buffer(std::move(vertex_raw), "Blit Vertex Buffer", __FILE__, __LINE__);
    const std::array<std::int32_t, 4> dims = {w, h, 0, 0};
    DL_TRY_ASSIGN(TrackedBuffer dims_buffer, create_uniform_buffer(device, "Blit Dims Buffer", uniform_bytes(dims)));
    const bool input_is_array = input.texture()->layers() >= 2;
    DL_TRY_ASSIGN(SharedRenderPipeline pipeline, blit_render_pipeline(context, destination.format(), input_is_array));
    DL_TRY_ASSIGN(gpu::BindGroupLayout layout0, device.bind_group_layout(*pipeline, 0));
    DL_TRY_ASSIGN(gpu::BindGroup input_group,
                  input.make_tile_bind_group_with_dimension(context, layout0.get(), input.input_view_dimension()));
    DL_TRY_ASSIGN(gpu::BindGroupLayout layout1, device.bind_group_layout(*pipeline, 1));
    DL_TRY_ASSIGN(gpu::BindGroup dims_group,
                  device.create_bind_group("blit dims bind group", layout1.get(), {gpu::buffer_entry(0, dims_buffer)}));
    DL_TRY_ASSIGN(gpu::TextureView view, device.create_texture_view(destination.texture()));
    // The steps that can fail end here, so an error returns before any of the blit's pass is
    // recorded.
    DL_TRY_ASSIGN(WGPUCommandEncoder encoder, render_context.command_encoder());
    render_context.set_encoder_used();

    gpu::RenderPassEncoder render_pass = gpu::begin_clearing_render_pass(
            encoder, "Blit Render Pass", view.get(), nullptr, WGPUStoreOp_Store, WGPUColor{0.0, 0.0, 0.0, 1.0});
    WGPURenderPassEncoder pass = render_pass.get();
    wgpuRenderPassEncoderSetPipeline(pass, pipeline->get());
    wgpuRenderPassEncoderSetVertexBuffer(pass, 0, vertex_buffer.get(), 0, vertex_buffer.size());
    wgpuRenderPassEncoderSetBindGroup(pass, 0, input_group.get(), 0, nullptr);
    wgpuRenderPassEncoderSetBindGroup(pass, 1, dims_group.get(), 0, nullptr);
    wgpuRenderPassEncoderDraw(pass, 6, 1, 0, 0);
    wgpuRenderPassEncoderEnd(pass);
    return {};
}

}  // namespace dl
