#include "image/passes/user_shader_passes.h"

#include <array>
#include <cmath>
#include <optional>
#include <variant>

#include "image/derivative_quads.h"
#include "image/passes/multisample_pieces.h"
#include "image/passes/pass_drivers.h"
#include "image/textures/tracked_buffer.h"
#include "image/render_context.h"
#include "image/passes/color_transformer_shader.h"
#include "image/shaders/pipelines.h"
#include "image/shaders/shader_params.h"
#include "image/shaders/source.h"
#include "image/shaders/user_code.h"

namespace dl {

namespace {

std::vector<CustomShaderPipelineInput> pipeline_inputs(const std::vector<CustomShaderBinding>& bindings) {
    std::vector<CustomShaderPipelineInput> out;
    out.reserve(bindings.size());
    for (const auto& b : bindings) out.push_back({b.name, b.declaration});
    return out;
}

// A pass whose shader uses `own` uniform buffers besides the bindings': InvalidInput when
// a shader stage cannot hold them all.
Result<void> check_uniform_count(const Context& context, const std::vector<CustomShaderBinding>& bindings,
                                 std::uint32_t own, std::string_view pass) {
    std::uint32_t uniforms = 0;
    for (const auto& b : bindings) uniforms += b.buffer ? 1 : 0;
    const std::uint32_t available = context.available_uniform_buffers_per_shader_stage(own);
    if (uniforms > available) {
        return Error::InvalidInput(std::string(pass) + " needs " + std::to_string(uniforms) +
                                   " uniform buffers beside the shader's own " + std::to_string(own) +
                                   ", but a shader stage holds " + std::to_string(available + own));
    }
    return {};
}

Result<TrackedBuffer> uniform_of(const Context& context, std::string_view label, std::span<const float> values) {
    return create_uniform_buffer(context.device(), label, std::as_bytes(values));
}

// The user code's bindings, its helpers, and the guard binding after them when its loops
// need it (not a uniform buffer: added after the uniforms are counted).
Result<UserShaderBindings> guarded_bindings(RenderContext& render_context, const GuardedUserCode& code,
                                            const std::vector<CustomTransformerShaderInput>& inputs,
                                            std::uint32_t own_uniforms, std::string_view pass) {
    DL_TRY_ASSIGN(UserShaderBindings bound, user_shader_bindings(render_context, code.helpers, inputs));
    DL_TRY(check_uniform_count(render_context.context(), bound.bindings, own_uniforms, pass));
    if (code.has_loops) {
        DL_TRY_ASSIGN(CustomShaderBinding guard, user_code_guard_binding(render_context));
        bound.helpers += "\n" + user_code_guard_wgsl();
        bound.bindings.push_back(std::move(guard));
    }
    return bound;
}

// A pass's result, a compiler error in the shader of `params` led by its place in the
// user's code, or else in the templates.
template <class T, class Params>
Result<T> located(Result<T> result, const Params& params, std::string_view function_body, std::string_view helpers,
                  const GuardedUserCode& code) {
    if (result.ok()) return result;
    return locate_in_user_code(std::move(result).error(), placed_user_code(function_body, helpers, code),
                               render_shader(params));
}

// Adds the bindings to `group` as its entries `first`, `first` + 1, ...
Result<void> add_bindings(AdditionalBindGroup& group, const std::vector<CustomShaderBinding>& bindings,
                          std::uint32_t first) {
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        DL_TRY_ASSIGN(BindGroupResourceEntry entry,
                      BindGroupResourceEntry::of(first + static_cast<std::uint32_t>(i), bindings[i]));
        group.entries.push_back(std::move(entry));
    }
    return {};
}

// The variant pass of a point or spatial user shader with its `params` and own `groups`.
template <class Params>
Result<TiledTexture> user_variant_pass(RenderContext& render_context, const TiledTexture& input,
                                       const Transform2& transform, const Bounds2f& screen_bounds,
                                       std::vector<AdditionalBindGroup> groups, const Params& params,
                                       std::string_view function_body, std::string_view helpers,
                                       const GuardedUserCode& code) {
    const Context& context = render_context.context();
    return located(variant_transformation(
                           render_context, input, transform, screen_bounds, std::move(groups),
                           TextureFormat::RGBA16Float, params,
                           [&](const TiledTexture& output) {
                               return build_render_pipeline(context.device(), params, output.texture()->format());
                           },
                           code_takes_derivatives(function_body) || code_takes_derivatives(helpers)),
                   params, function_body, helpers, code);
}

}  // namespace

Result<CustomShaderBinding> user_code_guard_binding(RenderContext& render_context) {
    DL_TRY_ASSIGN(TrackedBuffer guard, render_context.user_code_guard());
    CustomShaderBinding b;
    b.name = std::string(kUserCodeGuardName);
    b.declaration = user_code_guard_declaration();
    b.extra_wgsl = user_code_guard_wgsl();
    b.buffer = std::move(guard);
    return b;
}

Result<UserShaderBindings> user_shader_bindings(RenderContext& render_context, const std::string& helpers,
                                                const std::vector<CustomTransformerShaderInput>& inputs) {
    UserShaderBindings out;
    bool vector4f_array = false;
    for (const auto& input : inputs) {
        DL_TRY_ASSIGN(std::vector<CustomShaderBinding> bindings, input.to_binding(render_context));
        for (auto& b : bindings) out.bindings.push_back(std::move(b));
        vector4f_array = vector4f_array ||
                         std::holds_alternative<CustomTransformerShaderInputType::Vector4fArray>(input.type.value);
    }
    std::optional<std::string> extra = collect_extra_wgsl(out.bindings);
    if (vector4f_array) {
        // A shader declaring such an input must hold the struct; the colour pass adds it
        // on its own, the other shaders here.
        extra = extra.value_or("") + std::string(vector4f_array_wgsl()) + "\n";
    }
    out.helpers = extra ? helpers + "\n" + *extra : helpers;
    return out;
}

Result<TiledTexture> point_effect_shader(RenderContext& render_context, const TiledTexture& input,
                                         const std::string& function_body, const std::string& helpers, bool engine_code,
                                         const std::vector<CustomTransformerShaderInput>& inputs, Point2f center,
                                         float radius, float reach, const Transform2& transform,
                                         const Bounds2f& screen_bounds) {
    const Context& context = render_context.context();
    const GuardedUserCode code = guard_code(function_body, helpers, engine_code);
    // Tiles of the input and output, the output layer, two transforms, centre, radius and
    // the square sampled.
    DL_TRY_ASSIGN(UserShaderBindings bound, guarded_bindings(render_context, code, inputs, 8, "point effect"));
    const PointEffectShaderParams params{code.function_body, bound.helpers, pipeline_inputs(bound.bindings),
                                         TextureFormat::RGBA16Float, input.texture()->layers() > 1};
    const std::array<float, 2> centre = {center.x, center.y};
    const std::array<float, 1> r = {radius};
    const std::array<float, 4> square = {center.x - reach, center.y - reach, center.x + reach, center.y + reach};
    DL_TRY_ASSIGN(TrackedBuffer centre_buffer, uniform_of(context, "Point Effect Shader Center Buffer", centre));
    DL_TRY_ASSIGN(TrackedBuffer radius_buffer, uniform_of(context, "Point Effect Shader Radius Buffer", r));
    DL_TRY_ASSIGN(TrackedBuffer square_buffer, uniform_of(context, "Point Effect Shader Sampled Square", square));
    AdditionalBindGroup group;
    group.index = 3;
    group.entries.push_back({0, std::move(centre_buffer)});
    group.entries.push_back({1, std::move(radius_buffer)});
    DL_TRY(add_bindings(group, bound.bindings, 2));
    group.entries.push_back({static_cast<std::uint32_t>(bound.bindings.size() + 2), std::move(square_buffer)});
    std::vector<AdditionalBindGroup> groups;
    groups.push_back(std::move(group));
    return user_variant_pass(render_context, input, transform, screen_bounds, std::move(groups), params, function_body,
                             helpers, code);
}

Result<TiledTexture> spacial_displacement_shader(RenderContext& render_context, const TiledTexture& input,
                                                 const std::string& function_body, const std::string& helpers,
                                                 bool engine_code,
                                                 const std::vector<CustomTransformerShaderInput>& inputs,
                                                 float max_displacement, const Transform2& transform,
                                                 const Bounds2f& screen_bounds) {
    const Context& context = render_context.context();
    const GuardedUserCode code = guard_code(function_body, helpers, engine_code);
    // Tiles of the input and output, the output layer, two transforms and the displacement.
    DL_TRY_ASSIGN(UserShaderBindings bound, guarded_bindings(render_context, code, inputs, 6, "spatial displacement"));
    const SpacialDisplacementShaderParams params{code.function_body, bound.helpers, pipeline_inputs(bound.bindings),
                                                 TextureFormat::RGBA16Float, input.texture()->layers() > 1};
    const std::array<float, 1> displacement = {max_displacement};
    DL_TRY_ASSIGN(TrackedBuffer displacement_buffer,
                  uniform_of(context, "Spatial Displacement Shader Max Displacement", displacement));
    AdditionalBindGroup group;
    group.index = 3;
    DL_TRY(add_bindings(group, bound.bindings, 0));
    group.entries.push_back({static_cast<std::uint32_t>(bound.bindings.size()), std::move(displacement_buffer)});
    std::vector<AdditionalBindGroup> groups;
    groups.push_back(std::move(group));
    return user_variant_pass(render_context, input, transform, screen_bounds, std::move(groups), params, function_body,
                             helpers, code);
}

std::array<float, 16> freeform_clip_matrix(const Transform2& transform, const Tile& tile, std::uint32_t width,
                                           std::uint32_t height) {
    // Rows of the 4 x 4 products, in double; stored column by column at the end.
    using M4 = std::array<std::array<double, 4>, 4>;
    const SquareMatrix<3>& c = transform.inverse;  // canvas to screen
    const M4 canvas_to_screen = {{{c(0, 0), c(0, 1), 0.0, c(0, 2)},
                                  {c(1, 0), c(1, 1), 0.0, c(1, 2)},
                                  {0.0, 0.0, 1.0, 0.0},
                                  {c(2, 0), c(2, 1), 0.0, c(2, 2)}}};
    const double tx = double(tile.texture_start_x) - tile.origin_x;
    const double ty = double(tile.texture_start_y) - tile.origin_y;
    const double w = width, h = height;
    // Texel offset, then clip space: x_clip = 2x / W - 1, y_clip = 1 - 2y / H.
    const M4 to_clip = {{{2.0 / w, 0.0, 0.0, 2.0 * tx / w - 1.0},
                         {0.0, -2.0 / h, 0.0, 1.0 - 2.0 * ty / h},
                         {0.0, 0.0, 1.0, 0.0},
                         {0.0, 0.0, 0.0, 1.0}}};
    std::array<float, 16> out{};
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
            double v = 0.0;
            for (int k = 0; k < 4; ++k) v += to_clip[row][k] * canvas_to_screen[k][col];
            out[col * 4 + row] = static_cast<float>(v);
        }
    }
    return out;
}

std::array<float, 16> freeform_placement(const Transform2& transform, const Tile& tile) {
    const SquareMatrix<3>& m = transform.forward;  // screen to canvas
    return {m(0, 0),
            m(1, 0),
            m(2, 0),
            0,
            m(0, 1),
            m(1, 1),
            m(2, 1),
            0,
            m(0, 2),
            m(1, 2),
            m(2, 2),
            0,
            static_cast<float>(std::int64_t(tile.origin_x) - std::int64_t(tile.texture_start_x)),
            static_cast<float>(std::int64_t(tile.origin_y) - std::int64_t(tile.texture_start_y)),
            0,
            0};
}

namespace {

// A freeform quad, its corners in screen space, drawn square by square of `grid`: each
// square the output's tiles meet into an attachment of its size, its corner at texel
// (0, 0), resolved, and the tiles' parts copied into place; the rest of the output is
// transparent. The vertices the rasterizer makes where the quad crosses a square's edge
// then lie where they do whatever region is asked for.
Result<void> freeform_in_squares(RenderContext& render_context, const TiledTexture& output, const ClipGrid& grid,
                                 const Transform2& transform, WGPURenderPipeline pipeline,
                                 WGPUBindGroupLayout transform_layout, WGPUBindGroup inputs_group,
                                 WGPUBuffer vertex_buffer) {
    const Context& context = render_context.context();
    const gpu::Device& device = context.device();
    const std::uint32_t side = grid.first.side;
    const std::vector<GridSquare> squares = grid_squares_meeting(grid, output);
    std::vector<gpu::BindGroup> transforms;
    for (const GridSquare& g : squares) {
        DL_TRY_ASSIGN(TrackedBuffer clip_buffer,
                      uniform_of(context, "Freeform clip transform", clip_square_matrix(g.square)));
        const std::array<float, 16> placement = freeform_placement(transform, tile_at_square_corner(g.square));
        DL_TRY_ASSIGN(TrackedBuffer placement_buffer, uniform_of(context, "Freeform placement", placement));
        DL_TRY_ASSIGN(gpu::BindGroup group, device.create_bind_group("Freeform transform bind group", transform_layout,
                                                                     {gpu::buffer_entry(0, clip_buffer),
                                                                      gpu::buffer_entry(1, placement_buffer)}));
        transforms.push_back(std::move(group));
    }
    DL_TRY_ASSIGN(TextureHandle multisample,
                  render_context.multisample_attachment(side, side, WGPUTextureFormat_RGBA16Float, 4));
    DL_TRY_ASSIGN(gpu::TextureView multisample_view, device.create_texture_view(multisample.texture()));
    DL_TRY_ASSIGN(TextureHandle resolved,
                  render_context.attachment(side, side, WGPUTextureFormat_RGBA16Float, TextureKind::Render(1)));
    DL_TRY_ASSIGN(gpu::TextureView resolved_view, device.create_texture_view(resolved.texture()));
    DL_TRY_ASSIGN(const std::vector<gpu::TextureView> layer_views, tile_layer_views(device, output));

    DL_TRY_ASSIGN(WGPUCommandEncoder encoder, render_context.command_encoder());
    DL_TRY(device.scoped("Freeform render pass", [&] {
        clear_tile_layers(encoder, "Freeform render pass", layer_views);
        for (std::size_t k = 0; k < squares.size(); ++k) {
            {
                gpu::RenderPassEncoder rpass =
                        gpu::begin_clearing_render_pass(encoder, "Freeform render pass", multisample_view.get(),
                                                        resolved_view.get(), WGPUStoreOp_Discard);
                set_scissor_to_grid_square(rpass.get(), squares[k]);
                wgpuRenderPassEncoderSetPipeline(rpass.get(), pipeline);
                wgpuRenderPassEncoderSetVertexBuffer(rpass.get(), 0, vertex_buffer, 0, WGPU_WHOLE_SIZE);
                wgpuRenderPassEncoderSetBindGroup(rpass.get(), 0, transforms[k].get(), 0, nullptr);
                if (inputs_group) wgpuRenderPassEncoderSetBindGroup(rpass.get(), 1, inputs_group, 0, nullptr);
                wgpuRenderPassEncoderDraw(rpass.get(), 6, 1, 0, 0);
                wgpuRenderPassEncoderEnd(rpass.get());
            }
            copy_grid_square_into_tiles(encoder, resolved.texture(), squares[k], output);
        }
    }));
    // Only these passes read the attachments: later passes of the render may draw into
    // them, and the render keeps them until its commands have run.
    multisample_view = {};
    render_context.give_back_attachment(std::move(multisample));
    resolved_view = {};
    render_context.give_back_attachment(std::move(resolved));
    return {};
}

}  // namespace

Result<TiledTexture> freeform(RenderContext& render_context, const std::string& function_body,
                              const std::string& helpers, const std::vector<CustomTransformerShaderInput>& inputs,
                              const Transform2& transform, const Bounds2f& screen_bounds,
                              std::optional<Bounds2f> canvas_bounds, bool clip_square) {
    const Context& context = render_context.context();
    const gpu::Device& device = context.device();
    // The clip matrix spans the whole texture: its size is fixed by the bounds alone.
    DL_TRY_ASSIGN(TiledTexture output,
                  render_context.new_tiled_texture_to_draw_in_screen_bounds(
                          screen_bounds, TextureFormat::RGBA16Float, TextureKind::Render(1),
                          code_takes_derivatives(function_body) || code_takes_derivatives(helpers)));
    const TextureHandle& target = *output.texture();

    const GuardedUserCode code = guard_user_code(function_body, helpers);
    DL_TRY_ASSIGN(UserShaderBindings bound, guarded_bindings(render_context, code, inputs, 1, "freeform shader"));
    const FreeformShaderParams params{code.function_body, bound.helpers, pipeline_inputs(bound.bindings)};
    DL_TRY_ASSIGN(SharedRenderPipeline pipeline,
                  located(render_pipeline(context, params), params, function_body, helpers, code));

    gpu::BindGroup inputs_group;
    if (!bound.bindings.empty()) {
        DL_TRY_ASSIGN(gpu::BindGroupLayout layout, device.bind_group_layout(*pipeline, 1));
        std::vector<WGPUBindGroupEntry> entries;
        for (std::size_t i = 0; i < bound.bindings.size(); ++i) {
            DL_TRY_ASSIGN(WGPUBindGroupEntry entry, gpu::entry(static_cast<std::uint32_t>(i), bound.bindings[i]));
            entries.push_back(entry);
        }
        DL_TRY_ASSIGN(inputs_group, device.create_bind_group("Freeform Inputs", layout.get(), entries));
    }

    // The corners of the screen bounds in canvas space (projectively), as two triangles.
    auto to_canvas = [&](float x, float y) {
        const SquareMatrix<3>& m = transform.forward;
        float cx = m(0, 0) * x + m(0, 1) * y + m(0, 2);
        float cy = m(1, 0) * x + m(1, 1) * y + m(1, 2);
        const float w = m(2, 0) * x + m(2, 1) * y + m(2, 2);
        if (w != 1.0f) {
            cx /= w;
            cy /= w;
        }
        return std::array<float, 2>{cx, cy};
    };
    std::array<float, 2> a, b, c, d;
    if (canvas_bounds) {
        const Bounds2f& q = *canvas_bounds;
        a = {q.min.x, q.min.y};
        b = {q.max.x, q.min.y};
        c = {q.max.x, q.max.y};
        d = {q.min.x, q.max.y};
    } else {
        a = to_canvas(screen_bounds.min.x, screen_bounds.min.y);
        b = to_canvas(screen_bounds.max.x, screen_bounds.min.y);
        c = to_canvas(screen_bounds.max.x, screen_bounds.max.y);
        d = to_canvas(screen_bounds.min.x, screen_bounds.max.y);
    }
    // Placed affinely, the corners go in screen space, under the clip space of a square of
    // the screen around them (`clip_square_around`): the quad's edges do not depend on the
    // tile, band or crop drawn. A quad larger than a square may be is drawn square by
    // square of a grid fixed by its corners (`clip_grid_around`). A projective placement
    // keeps them on the canvas, under each tile's clip space.
    const SquareMatrix<3>& to_screen = transform.inverse;
    const bool affine = to_screen(2, 0) == 0.0f && to_screen(2, 1) == 0.0f && to_screen(2, 2) == 1.0f;
    const std::uint32_t max_side = device.max_texture_dimension_2d();
    std::optional<ClipSquare> square;
    std::optional<ClipGrid> grid;
    if (affine && clip_square) {
        std::array<std::array<float, 2>*, 4> corners = {&a, &b, &c, &d};
        Bounds2f screen_box(Point2f(INFINITY, INFINITY), Point2f(-INFINITY, -INFINITY));
        std::array<std::array<float, 2>, 4> placed{};
        for (std::size_t k = 0; k < 4; ++k) {
            const std::array<float, 2>& p = *corners[k];
            placed[k] = {float(double(to_screen(0, 0)) * p[0] + double(to_screen(0, 1)) * p[1] + to_screen(0, 2)),
                         float(double(to_screen(1, 0)) * p[0] + double(to_screen(1, 1)) * p[1] + to_screen(1, 2))};
            screen_box.min.x = std::fmin(screen_box.min.x, placed[k][0]);
            screen_box.min.y = std::fmin(screen_box.min.y, placed[k][1]);
            screen_box.max.x = std::fmax(screen_box.max.x, placed[k][0]);
            screen_box.max.y = std::fmax(screen_box.max.y, placed[k][1]);
        }
        square = clip_square_around(screen_box, max_side);
        if (!square) grid = clip_grid_around(screen_box, clip_grid_side(WGPUTextureFormat_RGBA16Float, max_side));
        if (square || grid) {
            for (std::size_t k = 0; k < 4; ++k) *corners[k] = placed[k];
        }
    }
    const std::array<float, 12> vertices = {a[0], a[1], b[0], b[1], c[0], c[1], a[0], a[1], c[0], c[1], d[0], d[1]};
    DL_TRY_ASSIGN(gpu::Buffer vertex_raw,
                  device.create_buffer_with_data("Freeform bounds vertices", WGPUBufferUsage_Vertex,
                                                 std::as_bytes(std::span(vertices))));
    TrackedBuffer vertex_buffer(std::move(vertex_raw), "Freeform bounds vertices", __FILE__, __LINE__);

    DL_TRY_ASSIGN(gpu::BindGroupLayout transform_layout, device.bind_group_layout(*pipeline, 0));
    if (grid) {
        if (!output.tiles().empty()) {
            DL_TRY(freeform_in_squares(render_context, output, *grid, transform, pipeline->get(),
                                       transform_layout.get(), inputs_group.get(), vertex_buffer.get()));
        }
        return output;
    }
    const AttachmentSize attachment = attachment_size(output);
    DL_TRY_ASSIGN(TextureHandle multisample, render_context.multisample_attachment(attachment.width, attachment.height,
                                                                                   WGPUTextureFormat_RGBA16Float, 4));
    DL_TRY_ASSIGN(gpu::TextureView multisample_view, device.create_texture_view(multisample.texture()));
    // One pass per piece (a whole layer when it fits the attachment, else a band of its
    // rows), each tile that meets the piece drawn under its scissor and clip matrix.
    struct PiecePass {
        gpu::TextureView view;                   // the layer's; none for a part of a layer
        std::vector<gpu::BindGroup> transforms;  // per tile of the piece
        std::vector<Viewport> viewports;         // per tile of the piece
    };
    const std::vector<AttachmentPiece> pieces = attachment_pieces(output, attachment);
    std::vector<PiecePass> passes(pieces.size());
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const AttachmentPiece& piece = pieces[p];
        DL_TRY_ASSIGN(passes[p].view, piece_layer_view(device, target.texture(), target.format(), piece));
        for (std::size_t i : piece.tiles) {
            const Tile drawn = tile_in_piece(output.tiles()[i], piece);
            const std::optional<Viewport> placed =
                    square ? clip_square_viewport(*square, drawn, max_side) : std::nullopt;
            if (square && !placed) {
                // Not a viewport the device takes: the corners' clip space is then the tile's.
                return freeform(render_context, function_body, helpers, inputs, transform, screen_bounds, canvas_bounds,
                                /*clip_square=*/false);
            }
            const std::array<float, 16> clip =
                    square ? clip_square_matrix(*square)
                           : freeform_clip_matrix(transform, drawn, attachment.width, attachment.height);
            passes[p].viewports.push_back(
                    placed ? *placed : Viewport{0.0f, 0.0f, float(attachment.width), float(attachment.height)});
            DL_TRY_ASSIGN(TrackedBuffer clip_buffer, uniform_of(context, "Freeform clip transform", clip));
            const std::array<float, 16> placement = freeform_placement(transform, drawn);
            DL_TRY_ASSIGN(TrackedBuffer placement_buffer, uniform_of(context, "Freeform placement", placement));
            DL_TRY_ASSIGN(gpu::BindGroup group,
                          device.create_bind_group(
                                  "Freeform transform bind group", transform_layout.get(),
                                  {gpu::buffer_entry(0, clip_buffer), gpu::buffer_entry(1, placement_buffer)}));
            passes[p].transforms.push_back(std::move(group));
        }
    }
    if (output.tiles().empty()) return output;
    // A layer larger than the attachment: its bands are resolved into one texture of the
    // attachment's size, each copied into the layer before the next is drawn.
    std::optional<TextureHandle> resolved;
    gpu::TextureView resolved_view;
    if (!pieces.front().whole_layer) {
        DL_TRY_ASSIGN(resolved, render_context.attachment(attachment.width, attachment.height,
                                                          WGPUTextureFormat_RGBA16Float, TextureKind::Render(1)));
        DL_TRY_ASSIGN(resolved_view, device.create_texture_view(resolved->texture()));
    }

    DL_TRY_ASSIGN(WGPUCommandEncoder encoder, render_context.command_encoder());
    DL_TRY(device.scoped("Freeform render pass", [&] {
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            const AttachmentPiece& piece = pieces[p];
            gpu::RenderPassEncoder rpass =
                    gpu::begin_clearing_render_pass(encoder, "Freeform render pass", multisample_view.get(),
                                                    piece.whole_layer ? passes[p].view.get() : resolved_view.get());
            for (std::size_t k = 0; k < piece.tiles.size(); ++k) {
                set_scissor_to_tile_in_piece(rpass.get(), output.tiles()[piece.tiles[k]], piece);
                const Viewport& v = passes[p].viewports[k];
                wgpuRenderPassEncoderSetViewport(rpass.get(), v.x, v.y, v.width, v.height, 0.0f, 1.0f);
                wgpuRenderPassEncoderSetPipeline(rpass.get(), pipeline->get());
                wgpuRenderPassEncoderSetVertexBuffer(rpass.get(), 0, vertex_buffer.get(), 0, WGPU_WHOLE_SIZE);
                wgpuRenderPassEncoderSetBindGroup(rpass.get(), 0, passes[p].transforms[k].get(), 0, nullptr);
                if (inputs_group) wgpuRenderPassEncoderSetBindGroup(rpass.get(), 1, inputs_group.get(), 0, nullptr);
                wgpuRenderPassEncoderDraw(rpass.get(), 6, 1, 0, 0);
            }
            wgpuRenderPassEncoderEnd(rpass.get());
            if (!piece.whole_layer) copy_piece_into_layer(encoder, resolved->texture(), piece, target.texture());
        }
    }));
    // Only these passes read the attachments: later passes of the render may draw into
    // them, and the render keeps them until its commands have run.
    multisample_view = {};
    render_context.give_back_attachment(std::move(multisample));
    if (resolved) {
        resolved_view = {};
        render_context.give_back_attachment(std::move(*resolved));
    }
    return output;
}

}  // namespace dl
