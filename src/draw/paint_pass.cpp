#include "draw/paint_pass.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <map>
#include <utility>

#include "codec/half.h"
#include "draw/painter_buffer_manager.h"
#include "image/passes/multisample_pieces.h"
#include "image/shaders/pipelines.h"
#include "image/shaders/shader_params.h"
#include "image/shaders/source.h"
#include "image/shaders/user_code.h"
#include "image/passes/user_shader_passes.h"

namespace dl {

namespace {

struct PipelineShaderKey {
    UniqueId style;
    bool tessellated = true;
    auto operator<=>(const PipelineShaderKey&) const = default;
};

struct PainterShaderResource {
    SharedRenderPipeline pipeline;
    gpu::BindGroup fill_group;   // group 1
    gpu::BindGroup brush_group;  // group 2
    gpu::BindGroupLayout group0_layout;
    gpu::BindGroupLayout group3_layout;  // elliptical only
    // Bindings and buffers the groups reference, kept with them.
    std::vector<CustomShaderBinding> bindings;
    TrackedBuffer radius_buffer;
};

struct Part {
    PainterShaderParamsPart params;
    std::vector<CustomShaderBinding> bindings;
};

// The bindings, declarations and helper text of a fill's or brush's inputs.
// The loops of the user code count their iterations; the first part with loops binds the
// render's guard buffer they count in (`guard_bound` tells whether a part already has).
Result<Part> make_painter_resources(RenderContext& rc, const std::string& body, const std::string& helpers,
                                    const std::vector<CustomTransformerShaderInput>& inputs, bool& guard_bound) {
    Part part;
    for (const auto& input : inputs) {
        DL_TRY_ASSIGN(std::vector<CustomShaderBinding> bindings, input.to_binding(rc));
        for (auto& b : bindings) part.bindings.push_back(std::move(b));
    }
    const GuardedUserCode code = guard_user_code(body, helpers);
    if (code.has_loops && !guard_bound) {
        DL_TRY_ASSIGN(CustomShaderBinding guard, user_code_guard_binding(rc));
        part.bindings.push_back(std::move(guard));
        guard_bound = true;
    }
    part.params.function_body = code.function_body;
    for (const auto& b : part.bindings) part.params.declarations.push_back({b.name, b.declaration});
    const std::optional<std::string> extra = collect_extra_wgsl(part.bindings);
    part.params.helpers = extra ? code.helpers + "\n" + *extra : code.helpers;
    return part;
}

Result<gpu::BindGroup> bind_group(const gpu::Device& device, const char* label, WGPUBindGroupLayout layout,
                                  const std::vector<WGPUBindGroupEntry>& entries) {
    return device.create_bind_group(label ? std::optional<std::string_view>(label) : std::nullopt, layout, entries);
}

Result<TrackedBuffer> uniform_buffer(const gpu::Device& device, const char* label, std::span<const std::byte> bytes,
                                     WGPUBufferUsage usage) {
    DL_TRY_ASSIGN(gpu::Buffer buffer, device.create_buffer_with_data(label, usage, bytes));
    return TrackedBuffer(std::move(buffer), label, __FILE__, __LINE__);
}

// What one tile draws with in one piece, made before any pass opens.
struct TileResources {
    TrackedBuffer clip;
    // The screen position of texel (0, 0) of the tile drawn ("Painter Placement Buffer").
    TrackedBuffer placement;
    // Where the clip space lies in the attachment: the painter's clip square's place, or
    // the whole attachment when the painter has none.
    Viewport viewport;
    // Per illustration: the tessellated group 0, or the elliptical fill and stroke
    // group 0 (one pipeline, a mode each) and group 3.
    std::vector<gpu::BindGroup> group0;
    std::vector<gpu::BindGroup> stroke_group0;
    std::vector<gpu::BindGroup> group3;
    std::vector<TrackedBuffer> mode_buffers;
};

bool present(const std::optional<PainterVertexBuffer>& b) { return b && b->count > 0; }

// The format a painter draws into `texture` as: a one-channel coverage mask, or an image.
TextureFormat painted_format(const TextureHandle& texture) {
    return texture.format() == WGPUTextureFormat_R16Float ? TextureFormat::R16Float : TextureFormat::RGBA16Float;
}

// The pipeline and fill and brush groups of a style, with its fill and/or its brush.
Result<PainterShaderResource> build_resource(RenderContext& rc, const RenderStyle& style, bool tessellated,
                                             bool sample_shading, TextureFormat format) {
    const Context& context = rc.context();
    const gpu::Device& device = context.device();
    const bool has_fill = style.fill.has_value();
    const bool has_brush = style.brush.has_value();
    PainterShaderResource res;
    PainterShaderParams params;
    params.painter_shape = tessellated ? PainterShape::VertexBuffers : PainterShape::Elliptical;
    params.supports_sample_shading = sample_shading;
    params.output_texture_format = format;
    params.render_style_mode = style.mode == RenderStyleMode::Eraser ? 1 : 0;
    std::optional<Part> fill, brush;
    // User code is checked before any input is bound or any WGSL rendered.
    if (has_fill) {
        DL_TRY(check_user_code(style.fill->function_body, style.fill->helpers, style.fill->inputs,
                               UserShaderKind::Fill));
    }
    if (has_brush) {
        DL_TRY(check_user_code(style.brush->function_body, style.brush->helpers, style.brush->inputs,
                               UserShaderKind::Brush));
    }
    bool guard_bound = false;
    if (has_fill) {
        DL_TRY_ASSIGN(fill, make_painter_resources(rc, style.fill->function_body, style.fill->helpers,
                                                   style.fill->inputs, guard_bound));
        params.fill = fill->params;
    }
    if (has_brush) {
        DL_TRY_ASSIGN(brush, make_painter_resources(rc, style.brush->function_body, style.brush->helpers,
                                                    style.brush->inputs, guard_bound));
        params.brush = brush->params;
    }
    Result<SharedRenderPipeline> pipeline = render_pipeline(context, params);
    if (!pipeline.ok()) {
        // A compiler error led by its place in the fill's or the brush's code.
        std::vector<PlacedUserCode> placed;
        auto add = [&](const auto& user, std::string_view whose) {
            const GuardedUserCode code = guard_user_code(user.function_body, user.helpers);
            for (PlacedUserCode& piece : placed_user_code(user.function_body, user.helpers, code, whose)) {
                placed.push_back(std::move(piece));
            }
        };
        if (has_fill) add(*style.fill, "fill");
        if (has_brush) add(*style.brush, "brush");
        return locate_in_user_code(std::move(pipeline).error(), placed, render_shader(params));
    }
    res.pipeline = std::move(pipeline).value();
    DL_TRY_ASSIGN(gpu::BindGroupLayout layout1, device.bind_group_layout(*res.pipeline, 1));
    DL_TRY_ASSIGN(gpu::BindGroupLayout layout2, device.bind_group_layout(*res.pipeline, 2));
    DL_TRY_ASSIGN(res.group0_layout, device.bind_group_layout(*res.pipeline, 0));
    if (!tessellated) {
        DL_TRY_ASSIGN(res.group3_layout, device.bind_group_layout(*res.pipeline, 3));
    }
    std::vector<WGPUBindGroupEntry> group1;
    if (fill) {
        for (std::size_t k = 0; k < fill->bindings.size(); ++k) {
            DL_TRY_ASSIGN(WGPUBindGroupEntry entry, gpu::entry(std::uint32_t(k), fill->bindings[k]));
            group1.push_back(entry);
        }
    }
    DL_TRY_ASSIGN(res.fill_group, bind_group(device, fill ? nullptr : "empty group fill", layout1.get(), group1));
    const float radius = has_brush ? style.brush->radius : 0.0f;
    DL_TRY_ASSIGN(res.radius_buffer,
                  uniform_buffer(device, "Stroke Radius Buffer", uniform_bytes(radius), WGPUBufferUsage_Uniform));
    std::vector<WGPUBindGroupEntry> group2{gpu::buffer_entry(0, res.radius_buffer)};
    if (brush) {
        for (std::size_t k = 0; k < brush->bindings.size(); ++k) {
            DL_TRY_ASSIGN(WGPUBindGroupEntry entry, gpu::entry(std::uint32_t(k + 1), brush->bindings[k]));
            group2.push_back(entry);
        }
    }
    DL_TRY_ASSIGN(res.brush_group,
                  bind_group(device, brush ? nullptr : "empty group2 - no brush", layout2.get(), group2));
    if (fill) res.bindings.insert(res.bindings.end(), fill->bindings.begin(), fill->bindings.end());
    if (brush) res.bindings.insert(res.bindings.end(), brush->bindings.begin(), brush->bindings.end());
    return res;
}

}  // namespace

std::array<float, 16> painter_tile_clip_matrix(const Tile& tile, std::uint32_t texture_width,
                                               std::uint32_t texture_height) {
    const float tx = float(std::int64_t(tile.texture_start_x) - tile.origin_x);
    const float ty = float(std::int64_t(tile.texture_start_y) - tile.origin_y);
    const float sx = 2.0f / float(texture_width), sy = -2.0f / float(texture_height);
    Transform2 t;
    t.forward(0, 0) = sx;
    t.forward(0, 2) = sx * tx - 1.0f;
    t.forward(1, 1) = sy;
    t.forward(1, 2) = sy * ty + 1.0f;
    return transform2_as_homogeneous_column_major(t);
}

Result<TiledTexture> paint(RenderContext& rc, const Painter& painter, const Transform2& screen_transform,
                           const Bounds2f& screen_bounds, TextureFormat format) {
    // 4-sample RGBA16Float and R16Float are core WebGPU; webgpu.h offers no per-format query.
    // The clip space spans the whole texture: its size is fixed by the bounds alone.
    DL_TRY_ASSIGN(TiledTexture target,
                  rc.new_tiled_texture_to_draw_in_screen_bounds(screen_bounds, format, TextureKind::Render(1),
                                                                painter.takes_derivatives()));
    DL_TRY(paint_into(rc, painter, screen_transform, target));
    return target;
}

namespace {

// A painter whose one illustration is an axis-aligned rectangle with a solid fill (one
// instance, normal mode, no brush) and whose edges fall on pixel edges of a one-tile,
// one-layer target: every pixel has all four samples covered or none, so the resolved
// pixels are exactly the premultiplied fill inside and transparent black outside. The
// texel rectangle (clipped to the tile) and the premultiplied colour as halves; none
// otherwise, or when a component of that colour is not exactly a half.
struct ExactRectangle {
    std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::array<std::uint16_t, 4> halves{};
};

std::optional<ExactRectangle> exact_rectangle(const Painter& painter, const Transform2& object_transform,
                                              const TiledTexture& target) {
    const auto& entries = painter.illustrations();
    if (entries.size() != 1 || target.tiles().size() != 1 || target.texture()->layers() != 1) return std::nullopt;
    const std::vector<PaintedIllustration> all = entries.to_vector();
    const PaintedIllustration& entry = all.front();
    const auto* rectangle = std::get_if<Rectangle>(&entry.illustration.variant());
    const RenderStyle& style = entry.render_style;
    if (!rectangle || entry.instances.size() != 1 || style.mode != RenderStyleMode::Normal || style.brush ||
        !style.fill || style.fill->function_body != "return _dl_solid_fill_color;" || !style.fill->helpers.empty() ||
        style.fill->inputs.size() != 1)
        return std::nullopt;
    const auto* color = std::get_if<CustomTransformerShaderInputType::Vector4f>(&style.fill->inputs[0].type.value);
    if (!color) return std::nullopt;
    ExactRectangle out;
    for (int c = 0; c < 4; ++c) {
        const float a = color->values[3];
        const float v = c == 3 ? a : color->values[static_cast<std::size_t>(c)] * a;
        out.halves[static_cast<std::size_t>(c)] = codec::half_from_float(v);
        if (!(codec::half_to_float(out.halves[static_cast<std::size_t>(c)]) == v)) return std::nullopt;
    }
    // The corners in texels: through the instance and object transforms, then the tile.
    const Tile& tile = target.tiles().front();
    const float dx = float(std::int64_t(tile.texture_start_x) - tile.origin_x);
    const float dy = float(std::int64_t(tile.texture_start_y) - tile.origin_y);
    float min_x = INFINITY, min_y = INFINITY, max_x = -INFINITY, max_y = -INFINITY;
    const auto corners = rectangle->corners();
    std::array<Point2f, 4> texels;
    for (std::size_t k = 0; k < 4; ++k) {
        const Point2f p = object_transform.map_point(entry.instances[0].map_point(corners[k]));
        texels[k] = Point2f(p.x + dx, p.y + dy);
        min_x = std::min(min_x, texels[k].x);
        min_y = std::min(min_y, texels[k].y);
        max_x = std::max(max_x, texels[k].x);
        max_y = std::max(max_y, texels[k].y);
    }
    // Every corner a corner of the box (axis-aligned), and every edge within 1/64 of a
    // pixel edge: far from the nearest sample, which lies 1/8 inside a pixel.
    auto near = [](float v, float w) { return std::fabs(v - w) <= 1.0f / 64.0f; };
    for (const Point2f& t : texels) {
        if (!((near(t.x, min_x) || near(t.x, max_x)) && (near(t.y, min_y) || near(t.y, max_y)))) return std::nullopt;
    }
    const float bounds[4] = {min_x, min_y, max_x, max_y};
    float snapped[4];
    for (int k = 0; k < 4; ++k) {
        if (!std::isfinite(bounds[k]) || std::fabs(bounds[k]) > float(1 << 24)) return std::nullopt;
        snapped[k] = std::round(bounds[k]);
        if (!near(bounds[k], snapped[k])) return std::nullopt;
    }
    // Clipped to the tile's rectangle in the texture (the draws' scissor).
    const float tx0 = float(tile.texture_start_x), ty0 = float(tile.texture_start_y);
    const float tx1 = tx0 + float(tile.width), ty1 = ty0 + float(tile.height);
    out.x0 = std::uint32_t(std::clamp(snapped[0], tx0, tx1));
    out.y0 = std::uint32_t(std::clamp(snapped[1], ty0, ty1));
    out.x1 = std::uint32_t(std::clamp(snapped[2], tx0, tx1));
    out.y1 = std::uint32_t(std::clamp(snapped[3], ty0, ty1));
    return out;
}

// The target cleared, then the rectangle filled with its colour by copies of a band of
// rows: the pixels the multisampled draw and resolve would give, without the
// multisampled texture.
Result<void> paint_exact_rectangle(RenderContext& rc, const TiledTexture& target, const ExactRectangle& r) {
    const gpu::Device& device = rc.context().device();
    const TextureHandle& texture = *target.texture();
    DL_TRY_ASSIGN(WGPUCommandEncoder encoder, rc.command_encoder());
    rc.set_encoder_used();
    WGPUTextureViewDescriptor view_desc = gpu::layer_view_descriptor(texture.format(), 0);
    view_desc.label = gpu::string_view("Tiled Texture Render View");
    DL_TRY_ASSIGN(gpu::TextureView view, device.create_texture_view(texture.texture(), &view_desc));
    DL_TRY(device.scoped("Painter render pass", [&] {
        gpu::RenderPassEncoder pass = gpu::begin_clearing_render_pass(encoder, "Painter render pass", view.get());
        wgpuRenderPassEncoderEnd(pass.get());
    }));
    const std::uint32_t width = r.x1 - r.x0, height = r.y1 - r.y0;
    if (width == 0 || height == 0) return {};
    // The colour's channels the format holds: all four, or red alone.
    const std::uint32_t channels = painted_format(texture) == TextureFormat::R16Float ? 1 : 4;
    const std::uint64_t bytes_per_row = gpu::align_bytes_per_row(std::uint64_t(width) * channels * 2);
    const std::uint32_t band = std::uint32_t(std::clamp<std::uint64_t>((1u << 20) / bytes_per_row, 1, height));
    std::vector<std::uint16_t> rows(bytes_per_row / 2 * band);
    for (std::uint32_t y = 0; y < band; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::memcpy(rows.data() + y * (bytes_per_row / 2) + x * channels, r.halves.data(), channels * 2);
        }
    }
    DL_TRY_ASSIGN(gpu::Buffer raw, device.create_buffer_with_data("Painter Rectangle Rows", WGPUBufferUsage_CopySrc,
                                                                  std::as_bytes(std::span(rows))));
    const TrackedBuffer buffer(std::move(raw), "Painter Rectangle Rows", __FILE__, __LINE__);
    DL_TRY(device.scoped("Painter rectangle copies", [&] {
        for (std::uint32_t y = r.y0; y < r.y1; y += band) {
            const std::uint32_t rows_here = std::min(band, r.y1 - y);
            WGPUTexelCopyBufferInfo from = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
            from.buffer = buffer.get();
            from.layout.offset = 0;
            from.layout.bytesPerRow = std::uint32_t(bytes_per_row);
            from.layout.rowsPerImage = rows_here;
            WGPUTexelCopyTextureInfo to = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
            to.texture = texture.texture();
            to.origin = {r.x0, y, 0};
            const WGPUExtent3D size{width, rows_here, 1};
            wgpuCommandEncoderCopyBufferToTexture(encoder, &from, &to, &size);
        }
    }));
    // Released here like the draws' buffers: the recorded copies hold it until they have run.
    return {};
}

// What every tile's draws share, made before any tile is bound: the multisampled
// attachment, the object transform, each illustration's buffers and the pipeline and fill
// and brush groups of each style.
struct PaintPlan {
    explicit PaintPlan(TextureHandle attachment) : msaa(std::move(attachment)) {}
    TextureHandle msaa;
    gpu::TextureView msaa_view;
    TrackedBuffer object_buffer;
    std::vector<PaintedIllustration> entries;
    std::vector<PainterBuffers> buffers;
    std::map<PipelineShaderKey, PainterShaderResource> resources;
    std::vector<PipelineShaderKey> keys;  // per illustration
};

Result<PaintPlan> prepare_paint(RenderContext& rc, const Painter& painter, const Transform2& object_transform,
                                const TextureHandle& array, std::uint32_t attachment_width,
                                std::uint32_t attachment_height) {
    const Context& context = rc.context();
    const gpu::Device& device = context.device();
    DL_TRY_ASSIGN(TextureHandle msaa,
                  rc.multisample_attachment(attachment_width, attachment_height, array.format(), 4));
    PaintPlan plan(std::move(msaa));
    DL_TRY_ASSIGN(plan.msaa_view, device.create_texture_view(plan.msaa.texture()));

    const auto object_matrix = transform2_as_homogeneous_column_major(object_transform);
    DL_TRY_ASSIGN(plan.object_buffer,
                  uniform_buffer(device, "Global Transform Matrix", std::as_bytes(std::span(object_matrix)),
                                 WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst));

    DL_TRY_ASSIGN(std::shared_ptr<PainterBufferManager> manager, PainterBufferManager::of(rc));
    plan.entries = painter.illustrations().to_vector();
    plan.buffers.reserve(plan.entries.size());
    for (const auto& entry : plan.entries) {
        DL_TRY_ASSIGN(PainterBuffers b, manager->buffers(rc, entry, object_transform));
        plan.buffers.push_back(std::move(b));
    }

    const bool sample_shading = context.adapter().info().backend != WGPUBackendType_OpenGL &&
                                context.adapter().info().backend != WGPUBackendType_OpenGLES;
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const RenderStyle& style = plan.entries[i].render_style;
        const PipelineShaderKey key{style.id, plan.buffers[i].form == PainterBuffers::Form::Tessellated};
        plan.keys.push_back(key);
        if (plan.resources.count(key)) continue;
        DL_TRY_ASSIGN(PainterShaderResource res,
                      build_resource(rc, style, key.tessellated, sample_shading, painted_format(array)));
        plan.resources.emplace(key, std::move(res));
    }
    return plan;
}

// Per-tile resources in one piece: the clip matrix and each illustration's group 0 (and
// group 3 for elliptical ones), all made before the first pass opens.
// Only the illustrations `drawn` marks are bound, all when it is empty.
Result<TileResources> bind_tile(const gpu::Device& device, const PaintPlan& plan, const std::array<float, 16>& clip,
                                const Tile& tile, const std::vector<bool>& drawn = {}) {
    TileResources t;
    DL_TRY_ASSIGN(t.clip, uniform_buffer(device, "Matrix Buffer", std::as_bytes(std::span(clip)),
                                         WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst));
    const std::array<float, 2> placement = {float(std::int64_t(tile.origin_x) - std::int64_t(tile.texture_start_x)),
                                            float(std::int64_t(tile.origin_y) - std::int64_t(tile.texture_start_y))};
    DL_TRY_ASSIGN(t.placement,
                  create_uniform_buffer(device, "Painter Placement Buffer", std::as_bytes(std::span(placement))));
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const PainterShaderResource& res = plan.resources.at(plan.keys[i]);
        gpu::BindGroup g0, g0_stroke, g3;
        if (!drawn.empty() && !drawn[i]) {
            t.group0.push_back(std::move(g0));
            t.stroke_group0.push_back(std::move(g0_stroke));
            t.group3.push_back(std::move(g3));
            continue;
        }
        if (plan.keys[i].tessellated) {
            DL_TRY_ASSIGN(g0, bind_group(device, "Tessellated Painter Bind Group 0", res.group0_layout.get(),
                                         {gpu::buffer_entry(0, t.clip), gpu::buffer_entry(1, plan.object_buffer),
                                          gpu::buffer_entry(3, t.placement)}));
        } else {
            const RenderStyle& style = plan.entries[i].render_style;
            auto group0_for = [&](const PainterShaderResource& r, std::uint32_t mode) -> Result<gpu::BindGroup> {
                DL_TRY_ASSIGN(TrackedBuffer mode_buffer,
                              create_uniform_buffer(device, "Elliptical Mode Buffer", uniform_bytes(mode)));
                t.mode_buffers.push_back(mode_buffer);
                return bind_group(device, "Painter bind group 0", r.group0_layout.get(),
                                  {gpu::buffer_entry(0, t.clip), gpu::buffer_entry(1, plan.object_buffer),
                                   gpu::buffer_entry(2, mode_buffer), gpu::buffer_entry(3, t.placement)});
            };
            auto group3_for = [&](const PainterShaderResource& r) {
                return bind_group(device, "Painter bind group 3 - elliptical information", r.group3_layout.get(),
                                  {gpu::buffer_entry(1, plan.buffers[i].ellipse_information_buffer)});
            };
            if (style.fill) {
                DL_TRY_ASSIGN(g0, group0_for(res, 2));
            }
            if (style.brush) {
                DL_TRY_ASSIGN(g0_stroke, group0_for(res, 1));
            }
            DL_TRY_ASSIGN(g3, group3_for(res));
        }
        t.group0.push_back(std::move(g0));
        t.stroke_group0.push_back(std::move(g0_stroke));
        t.group3.push_back(std::move(g3));
    }
    return t;
}

// The draws of illustration `i` in one tile, into an open pass.
void record_illustration(WGPURenderPassEncoder p, const PaintPlan& plan, const TileResources& t, std::size_t i,
                         const PipelineShaderKey*& previous) {
    const PainterShaderResource& res = plan.resources.at(plan.keys[i]);
    const PainterBuffers& b = plan.buffers[i];
    const std::uint32_t n = b.instance_count;
    const bool changed = !previous || !(*previous == plan.keys[i]);
    if (changed) {
        wgpuRenderPassEncoderSetPipeline(p, res.pipeline->get());
        if (plan.keys[i].tessellated) wgpuRenderPassEncoderSetBindGroup(p, 0, t.group0[i].get(), 0, nullptr);
        wgpuRenderPassEncoderSetBindGroup(p, 1, res.fill_group.get(), 0, nullptr);
        wgpuRenderPassEncoderSetBindGroup(p, 2, res.brush_group.get(), 0, nullptr);
    }
    previous = &plan.keys[i];
    if (plan.keys[i].tessellated) {
        wgpuRenderPassEncoderSetVertexBuffer(p, 1, b.instance_buffer.get(), 0, b.instance_buffer.size());
        const bool has_fill = present(b.fill), has_stroke = present(b.stroke);
        auto set = [&](const PainterVertexBuffer& v) {
            wgpuRenderPassEncoderSetVertexBuffer(p, 0, v.buffer.get(), 0, v.buffer.size());
        };
        if (has_fill && has_stroke) {
            for (std::uint32_t k = 0; k < n; ++k) {
                set(*b.fill);
                wgpuRenderPassEncoderDraw(p, std::uint32_t(b.fill->count), 1, 0, k);
                set(*b.stroke);
                wgpuRenderPassEncoderDraw(p, std::uint32_t(b.stroke->count), 1, 0, k);
            }
        } else if (has_fill || has_stroke) {
            const PainterVertexBuffer& v = has_fill ? *b.fill : *b.stroke;
            set(v);
            wgpuRenderPassEncoderDraw(p, std::uint32_t(v.count), n, 0, 0);
        }
    } else {
        const RenderStyle& style = plan.entries[i].render_style;
        wgpuRenderPassEncoderSetBindGroup(p, 3, t.group3[i].get(), 0, nullptr);
        wgpuRenderPassEncoderSetVertexBuffer(p, 0, b.ellipse_vertex_buffer.get(), 0, b.ellipse_vertex_buffer.size());
        wgpuRenderPassEncoderSetVertexBuffer(p, 1, b.instance_buffer.get(), 0, b.instance_buffer.size());
        if (style.fill && style.brush) {
            // Fill, then stroke, per instance: the fill and stroke modes of one pipeline.
            for (std::uint32_t k = 0; k < n; ++k) {
                wgpuRenderPassEncoderSetBindGroup(p, 0, t.group0[i].get(), 0, nullptr);
                wgpuRenderPassEncoderDraw(p, 6, 1, 0, k);
                wgpuRenderPassEncoderSetBindGroup(p, 0, t.stroke_group0[i].get(), 0, nullptr);
                wgpuRenderPassEncoderDraw(p, 6, 1, 0, k);
            }
        } else {
            const gpu::BindGroup& g = style.fill ? t.group0[i] : t.stroke_group0[i];
            wgpuRenderPassEncoderSetBindGroup(p, 0, g.get(), 0, nullptr);
            wgpuRenderPassEncoderDraw(p, 6, n, 0, 0);
        }
    }
}

// What one piece's pass resolves into and draws with.
struct PieceResources {
    gpu::TextureView resolve;          // the layer's view; none for a part of a layer
    std::vector<TileResources> tiles;  // parallel to the piece's tiles
};

// One pass per piece: a resolve writes the whole attachment, so the tiles meeting a piece
// are drawn in one pass, each under its own scissor and clip matrix. A part of a layer is
// resolved into `resolved` and copied into its place.
void record_paint(WGPUCommandEncoder encoder, const PaintPlan& plan, const std::vector<AttachmentPiece>& pieces,
                  const std::vector<PieceResources>& resources, const TiledTexture& target,
                  const gpu::TextureView& resolved_view, const TextureHandle* resolved) {
    for (std::size_t r = 0; r < pieces.size(); ++r) {
        const AttachmentPiece& piece = pieces[r];
        gpu::RenderPassEncoder pass = gpu::begin_clearing_render_pass(
                encoder, "Painter render pass", plan.msaa_view.get(),
                piece.whole_layer ? resources[r].resolve.get() : resolved_view.get(), WGPUStoreOp_Discard);
        WGPURenderPassEncoder p = pass.get();
        for (std::size_t k = 0; k < piece.tiles.size(); ++k) {
            set_scissor_to_tile_in_piece(p, target.tiles()[piece.tiles[k]], piece);
            const Viewport& v = resources[r].tiles[k].viewport;
            wgpuRenderPassEncoderSetViewport(p, v.x, v.y, v.width, v.height, 0.0f, 1.0f);
            const PipelineShaderKey* previous = nullptr;
            for (std::size_t i = 0; i < plan.entries.size(); ++i) {
                record_illustration(p, plan, resources[r].tiles[k], i, previous);
            }
        }
        wgpuRenderPassEncoderEnd(p);
        if (!piece.whole_layer) copy_piece_into_layer(encoder, resolved->texture(), piece, target.texture()->texture());
    }
}

// A painter drawn square by square of `grid`. Each square the target's tiles meet is drawn
// into an attachment of its size, its corner at texel (0, 0) (the scissor around the
// tiles' parts of it), resolved, and the tiles' parts copied into place; the rest of the
// target is transparent. Every vertex, and every vertex the clipper makes where a triangle
// crosses the square's edge, then takes the same texel position whatever region is asked
// for: under a square placed where the region lies in its texture, those made at its edge
// would be rounded to a precision that follows that place.
Result<void> paint_in_squares(RenderContext& rc, const Painter& painter, const Transform2& object_transform,
                              const TiledTexture& target, const ClipGrid& grid) {
    const gpu::Device& device = rc.context().device();
    const TextureHandle& array = *target.texture();
    const std::uint32_t side = grid.first.side;
    // The squares the tiles meet, each with the illustrations that may reach it.
    struct SquareDraw {
        GridSquare grid_square;
        std::vector<bool> drawn;  // the illustrations that may reach the square
        TileResources resources;
    };
    std::vector<SquareDraw> draws;
    for (GridSquare& g : grid_squares_meeting(grid, target)) draws.push_back(SquareDraw{std::move(g), {}, {}});
    DL_TRY_ASSIGN(PaintPlan plan, prepare_paint(rc, painter, object_transform, array, side, side));
    // What each illustration may cover on the screen: its shape's bounds and a mitre's
    // length (4 radii) beyond, in every instance; none when the shape has no bounds.
    std::vector<std::optional<Bounds2f>> reach(plan.entries.size());
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const PaintedIllustration& entry = plan.entries[i];
        const std::optional<Bounds2f> own = entry.illustration.bounds();
        if (!own) continue;
        const float r = entry.render_style.brush ? entry.render_style.brush->radius : 0.0f;
        for (const Transform2& instance : entry.instances) {
            const Bounds2f placed = grown(*own, 4 * r + 1)
                                            .applying_transform_and_then_axis_aligned(instance)
                                            .applying_transform_and_then_axis_aligned(object_transform);
            reach[i] = reach[i] ? reach[i]->expanding_with_bounds(placed) : placed;
        }
    }
    for (SquareDraw& d : draws) {
        const ClipSquare& square = d.grid_square.square;
        // An illustration is drawn in the squares it may reach (a pixel beyond, for rounding).
        d.drawn.resize(plan.entries.size());
        for (std::size_t i = 0; i < plan.entries.size(); ++i) {
            const std::optional<Bounds2f>& b = reach[i];
            d.drawn[i] = !b ||
                         !(std::isfinite(b->min.x) && std::isfinite(b->min.y) && std::isfinite(b->max.x) &&
                           std::isfinite(b->max.y)) ||
                         (double(b->min.x) - 1 < double(square.x) + side && double(b->max.x) + 1 > square.x &&
                          double(b->min.y) - 1 < double(square.y) + side && double(b->max.y) + 1 > square.y);
        }
        // The screen position of texel (0, 0) is the square's corner.
        DL_TRY_ASSIGN(d.resources,
                      bind_tile(device, plan, clip_square_matrix(square), tile_at_square_corner(square), d.drawn));
    }
    DL_TRY_ASSIGN(TextureHandle resolved, rc.attachment(side, side, array.format(), TextureKind::Render(1)));
    DL_TRY_ASSIGN(gpu::TextureView resolved_view, device.create_texture_view(resolved.texture()));
    DL_TRY_ASSIGN(const std::vector<gpu::TextureView> layer_views, tile_layer_views(device, target));

    DL_TRY_ASSIGN(WGPUCommandEncoder encoder, rc.command_encoder());
    rc.set_encoder_used();
    DL_TRY(device.scoped("Painter render pass", [&] {
        clear_tile_layers(encoder, "Painter render pass", layer_views);
        for (const SquareDraw& d : draws) {
            {
                gpu::RenderPassEncoder pass = gpu::begin_clearing_render_pass(
                        encoder, "Painter render pass", plan.msaa_view.get(), resolved_view.get(), WGPUStoreOp_Discard);
                WGPURenderPassEncoder p = pass.get();
                set_scissor_to_grid_square(p, d.grid_square);
                const PipelineShaderKey* previous = nullptr;
                for (std::size_t i = 0; i < plan.entries.size(); ++i) {
                    if (d.drawn[i]) record_illustration(p, plan, d.resources, i, previous);
                }
                wgpuRenderPassEncoderEnd(p);
            }
            copy_grid_square_into_tiles(encoder, resolved.texture(), d.grid_square, target);
        }
    }));
    // Only these passes read the attachments: later passes of the render may draw into
    // them, and the render keeps them until its commands have run.
    plan.msaa_view = {};
    rc.give_back_attachment(std::move(plan.msaa));
    resolved_view = {};
    rc.give_back_attachment(std::move(resolved));
    return {};
}

}  // namespace

Result<void> paint_into(RenderContext& rc, const Painter& painter, const Transform2& screen_transform,
                        const TiledTexture& target, std::uint64_t attachment_bytes) {
    const gpu::Device& device = rc.context().device();
    const TextureHandle& array = *target.texture();
    Transform2 object_transform;
    object_transform.forward = screen_transform.inverse;
    object_transform.inverse = screen_transform.forward;
    if (auto exact = exact_rectangle(painter, object_transform, target))
        return paint_exact_rectangle(rc, target, *exact);

    // The painter's clip space, the same square of the screen whatever the region drawn:
    // around what its illustrations cover (its bounds also hold the origin); a painter
    // larger than a square may be is drawn square by square of a grid fixed by what it
    // covers.
    const std::uint32_t max_side = device.max_texture_dimension_2d();
    const std::optional<Bounds2f> covered =
            painter.drawn_bounds()
                    ? std::optional<Bounds2f>(
                              painter.drawn_bounds()->applying_transform_and_then_axis_aligned(object_transform))
                    : std::nullopt;
    const std::optional<ClipSquare> square = covered ? clip_square_around(*covered, max_side) : std::nullopt;
    if (covered && !square) {
        if (const auto grid = clip_grid_around(*covered, clip_grid_side(array.format(), max_side))) {
            return paint_in_squares(rc, painter, object_transform, target, *grid);
        }
    }

    const AttachmentSize attachment = attachment_size(target, attachment_bytes);
    DL_TRY_ASSIGN(PaintPlan plan,
                  prepare_paint(rc, painter, object_transform, array, attachment.width, attachment.height));
    const std::vector<AttachmentPiece> pieces = attachment_pieces(target, attachment);
    std::vector<PieceResources> resources(pieces.size());
    for (std::size_t r = 0; r < pieces.size(); ++r) {
        const AttachmentPiece& piece = pieces[r];
        DL_TRY_ASSIGN(resources[r].resolve, piece_layer_view(device, array.texture(), array.format(), piece));
        for (std::size_t i : piece.tiles) {
            const Tile drawn = tile_in_piece(target.tiles()[i], piece);
            const std::optional<Viewport> placed =
                    square ? clip_square_viewport(*square, drawn, max_side) : std::nullopt;
            const auto clip = placed ? clip_square_matrix(*square)
                                     : painter_tile_clip_matrix(drawn, attachment.width, attachment.height);
            DL_TRY_ASSIGN(TileResources t, bind_tile(device, plan, clip, drawn));
            t.viewport = placed ? *placed : Viewport{0.0f, 0.0f, float(attachment.width), float(attachment.height)};
            resources[r].tiles.push_back(std::move(t));
        }
    }
    // A layer larger than the attachment: its bands are resolved into one texture of the
    // attachment's size, each copied into the layer before the next is drawn.
    std::optional<TextureHandle> resolved;
    gpu::TextureView resolved_view;
    if (!pieces.empty() && !pieces.front().whole_layer) {
        DL_TRY_ASSIGN(resolved,
                      rc.attachment(attachment.width, attachment.height, array.format(), TextureKind::Render(1)));
        DL_TRY_ASSIGN(resolved_view, device.create_texture_view(resolved->texture()));
    }

    DL_TRY_ASSIGN(WGPUCommandEncoder encoder, rc.command_encoder());
    rc.set_encoder_used();
    DL_TRY(device.scoped("Painter render pass", [&] {
        record_paint(encoder, plan, pieces, resources, target, resolved_view, resolved ? &*resolved : nullptr);
    }));
    // Only these passes read the multisampled texture and the pieces' texture: later
    // passes of the render may draw into them, and the render keeps them until its
    // commands have run.
    plan.msaa_view = {};
    rc.give_back_attachment(std::move(plan.msaa));
    if (resolved) {
        resolved_view = {};
        rc.give_back_attachment(std::move(*resolved));
    }
    return {};
}

Result<TiledTexture> Painter::paint(RenderContext& render_context, const Transform2& screen_transform,
                                    const Bounds2f& screen_bounds) const {
    return dl::paint(render_context, *this, screen_transform, screen_bounds);
}

}  // namespace dl
