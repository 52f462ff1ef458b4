/*
 * Records the render passes that compute one tiled texture from another. The `detail` functions
 * turn the caller's resources into bind groups and pass them to `make_render_pass`, which reduces
 * the output's tiles to one box a layer and draws each box in a pass of its own. Group 0 is the
 * input, group 1 the output and, for variant transformations, group 2 the transform; the caller's
 * further groups go at the indices it gives. The passes go into the recording's command encoder
 * and are not submitted here, so the input is kept until submission.
 */
#include "image/passes/pass_drivers.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "image/custom_shader_input.h"

namespace dl {

namespace {

Result<gpu::BindGroupLayout> layout_of(const Context& context, const gpu::RenderPipeline& pipeline,
                                       std::uint32_t group) {
    return context.device().bind_group_layout(pipeline, group);
}

}  // namespace

// Binding 0 gets the forward matrix and binding 1 its inverse. Each is 12 floats (48 bytes),
// because std140 pads every column of a 3x3 matrix to four floats; the shader's declarations must
// follow that order and layout.
Result<gpu::BindGroup> make_transforms_bind_group(const Context& context, WGPUBindGroupLayout layout,
                                                  const Transform2& transform) {
    const std::array<float, 12> forward = transform.forward.to_std140_columns();
    const std::array<float, 12> inverse = transform.inverse.to_std140_columns();
    DL_TRY_ASSIGN(TrackedBuffer forward_buffer,
                  create_uniform_buffer(context.device(), "variant transform buffer", uniform_bytes(forward)));
    DL_TRY_ASSIGN(TrackedBuffer inverse_buffer,
                  create_uniform_buffer(context.device(), "variant transform inverse buffer", uniform_bytes(inverse)));
    return context.device().create_bind_group(
            "Transforms bind group", layout,
            {gpu::buffer_entry(0, forward_buffer), gpu::buffer_entry(1, inverse_buffer)});
}

Result<BindGroupResourceEntry> BindGroupResourceEntry::of(std::uint32_t binding, const CustomShaderBinding& b) {
    // The resource is checked by the borrowing entry, then held.
    DL_TRY(gpu::entry(binding, b));
    // A buffer is taken ahead of a view when both are set. The view is dereferenced below without
    // a test of its own, so the check above has to come first.
    if (b.buffer) return BindGroupResourceEntry{binding, *b.buffer};
    return BindGroupResourceEntry{binding, b.view->clone()};
}

// Makes one bind group for each element of `groups`, in the same order and paired with its index.
// The layout is read from the pipeline, so the entries must match what the pipeline has at that
// index. The first failure returns its error and drops the groups made so far.
Result<std::vector<BoundGroup>> make_additional_bind_groups(const Context& context, const gpu::RenderPipeline& pipeline,
                                                            std::vector<AdditionalBindGroup> groups) {
    std::vector<BoundGroup> out;
    out.reserve(groups.size());
    for (const AdditionalBindGroup& group : groups) {
        DL_TRY_ASSIGN(gpu::BindGroupLayout layout, layout_of(context, pipeline, group.index));
        std::vector<WGPUBindGroupEntry> entries;
        entries.reserve(group.entries.size());
        // These entries hold bare handles borrowed from `groups`, which this function owns by
        // value, so the resources outlive the creation call below.
        for (const BindGroupResourceEntry& e : group.entries) entries.push_back(gpu::entry(e.binding, e.resource));
        DL_TRY_ASSIGN(gpu::BindGroup bind_group,
                      context.device().create_bind_group(std::nullopt, layout.get(), entries));
        out.emplace_back(group.index, std::move(bind_group));
    }
    return out;  // the further groups' resources are released here; the GPU layer keeps them
}

// Gives each layer the smallest box around its tiles, in texels of the texture. Tiles of 256 x 256
// at (0, 0) and 128 x 300 at (256, 0) on one layer give a box of 384 x 300 at (0, 0), which also
// takes in the gap below the first tile. A layer without tiles gets no pass.
std::vector<LayerPass> layer_passes(const TiledTexture& output) {
    const TextureHandle& texture = *output.texture();
    struct Box {
        std::int64_t x0, y0, x1, y1;
    };
    // Keyed by layer in a sorted map, so the passes come out in rising layer order whatever the
    // order of the tiles.
    std::map<std::uint32_t, Box> boxes;
    for (const Tile& t : output.tiles()) {
        // A tile on a layer the texture does not have is skipped, as no view could be made of that
        // layer.
        if (t.layer >= texture.layers()) continue;
        const std::int64_t x0 = t.texture_start_x;
        const std::int64_t y0 = t.texture_start_y;
        // A negative size counts as zero, so the end never lies before the start; the 64-bit sum
        // cannot overflow.
        const std::int64_t x1 = x0 + std::max<std::int32_t>(t.width, 0);
        const std::int64_t y1 = y0 + std::max<std::int32_t>(t.height, 0);
        auto [it, inserted] = boxes.try_emplace(t.layer, Box{x0, y0, x1, y1});
        if (!inserted) {
            Box& b = it->second;
            b = Box{std::min(b.x0, x0), std::min(b.y0, y0), std::max(b.x1, x1), std::max(b.y1, y1)};
        }
    }
    std::vector<LayerPass> out;
    for (const auto& [layer, b] : boxes) {
        // The scissor must lie inside the attachment.
        const std::int64_t x1 = std::min<std::int64_t>(b.x1, texture.width());
        const std::int64_t y1 = std::min<std::int64_t>(b.y1, texture.height());
        // Drops a box with nothing left inside the texture. A box from 900 to 1100 in a texture
        // 1024 wide keeps 124 columns, while one starting at 1024 is dropped. After this test both
        // differences below are positive, so the unsigned casts cannot wrap.
        if (x1 <= b.x0 || y1 <= b.y0) continue;
        out.push_back(LayerPass{layer, static_cast<std::uint32_t>(b.x0), static_cast<std::uint32_t>(b.y0),
                                static_cast<std::uint32_t>(x1 - b.x0), static_cast<std::uint32_t>(y1 - b.y0)});
    }
    return out;
}

namespace {

// "Tiled texture render pass" over one layer view: cleared to transparent black first,
// or (`load`) keeping what the layer holds, and stored.
gpu::RenderPassEncoder begin_layer_pass(WGPUCommandEncoder encoder, WGPUTextureView view, bool load) {
    constexpr std::string_view label = "Tiled texture render pass";
    if (!load) return gpu::begin_clearing_render_pass(encoder, label, view);
    // The initializer gives the other fields their defaults, among them the undefined depth slice
    // that WebGPU requires for a 2D view.
    WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
    attachment.view = view;
    attachment.loadOp = WGPULoadOp_Load;
    attachment.storeOp = WGPUStoreOp_Store;
    WGPURenderPassDescriptor desc = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    desc.label = gpu::string_view(label);
    desc.colorAttachmentCount = 1;
    desc.colorAttachments = &attachment;
    return gpu::RenderPassEncoder(wgpuCommandEncoderBeginRenderPass(encoder, &desc));
}

}  // namespace

// Draws `output` from `input`, one render pass for each box of `layer_passes`. The bind groups and
// views are all made before the encoder is asked for, so a failure there records nothing. The
// indices in `extra` should be 2 or more: its groups are set after the input and output groups and
// would replace them at 0 or 1.
Result<void> make_render_pass(RenderRecording& render, const gpu::RenderPipeline& pipeline, const TiledTexture& input,
                              const TiledTexture& output, std::span<const BoundGroup> extra,
                              bool overwrites_drawn_texels) {
    const Context& context = render.context();
    const std::vector<LayerPass> passes = layer_passes(output);
    // An output with nothing to cover is a success, and the encoder is not asked for.
    if (passes.empty()) return {};

    DL_TRY_ASSIGN(gpu::BindGroupLayout input_layout, layout_of(context, pipeline, 0));
    DL_TRY_ASSIGN(gpu::BindGroup input_group,
                  input.make_tile_bind_group_with_dimension(context, input_layout.get(), input.input_view_dimension()));
    DL_TRY_ASSIGN(gpu::BindGroupLayout output_layout, layout_of(context, pipeline, 1));
    // What changes from layer to layer; the pipeline, the input group and the extra groups serve
    // every pass.
    struct LayerTargets {
        gpu::BindGroup output_group;
        gpu::TextureView view;
    };
    std::vector<LayerTargets> targets;
    targets.reserve(passes.size());
    const TextureHandle& texture = *output.texture();
    // Fills `targets` in step with `passes`: the recording loop pairs them by index, so no box may
    // be skipped here.
    for (const LayerPass& pass : passes) {
        DL_TRY_ASSIGN(gpu::BindGroup group,
                      output.make_render_output_bind_group(context, output_layout.get(), pass.layer));
        WGPUTextureViewDescriptor view_desc = gpu::layer_view_descriptor(texture.format(), pass.layer);
        view_desc.label = gpu::string_view("Tiled Texture Render View");
        DL_TRY_ASSIGN(gpu::TextureView view, context.device().create_texture_view(texture.texture(), &view_desc));
        targets.push_back(LayerTargets{std::move(group), std::move(view)});
    }

    DL_TRY_ASSIGN(WGPUCommandEncoder encoder, render.command_encoder());
    render.keep_until_submitted(input);  // read when the render runs; the caller holds the output
    // WebGPU limits a viewport's width and height to this side, and its far edge to less than
    // twice the side; the choice between one and two triangles below tests both.
    const std::uint64_t max_side = context.device().max_texture_dimension_2d();
    return context.device().scoped("Tiled texture render pass", [&] {
        for (std::size_t i = 0; i < passes.size(); ++i) {
            const LayerPass& pass = passes[i];
            // The quad covers the box and the draw writes every texel of it; what lies
            // outside the box is outside every tile, which no pass reads.
            gpu::RenderPassEncoder rpass = begin_layer_pass(encoder, targets[i].view.get(), overwrites_drawn_texels);
            // A new pass encoder starts without a pipeline or bind groups, so they are set again
            // for each layer.
            wgpuRenderPassEncoderSetPipeline(rpass.get(), pipeline.get());
            // The box inside one triangle where the device takes a viewport of twice its
            // size (`viewport_quad`), else two triangles over it.
            const bool one_triangle = std::uint64_t(pass.width) * 2 <= max_side &&
                                      std::uint64_t(pass.height) * 2 <= max_side &&
                                      std::uint64_t(pass.x) + 2 * std::uint64_t(pass.width) < 2 * max_side &&
                                      std::uint64_t(pass.y) + 2 * std::uint64_t(pass.height) < 2 * max_side;
            // With a largest side of 8192, a box 4096 wide at x = 0 can take the doubled viewport
            // of 8192, if its height allows it too. At 4097 the viewport would need 8194, so the
            // scale stays 1 and two triangles are drawn.
            const float scale = one_triangle ? 2.0f : 1.0f;
            wgpuRenderPassEncoderSetViewport(rpass.get(), static_cast<float>(pass.x), static_cast<float>(pass.y),
                                             scale * static_cast<float>(pass.width),
                                             scale * static_cast<float>(pass.height), 0.0f, 1.0f);
            // The scissor stays at the box's own size even when the viewport is doubled, so the
            // parts of the large triangle beyond the box write nothing.
            wgpuRenderPassEncoderSetScissorRect(rpass.get(), pass.x, pass.y, pass.width, pass.height);
            wgpuRenderPassEncoderSetBindGroup(rpass.get(), 0, input_group.get(), 0, nullptr);
            wgpuRenderPassEncoderSetBindGroup(rpass.get(), 1, targets[i].output_group.get(), 0, nullptr);
            for (const auto& [index, group] : extra) {
                wgpuRenderPassEncoderSetBindGroup(rpass.get(), index, group.get(), 0, nullptr);
            }
            if (one_triangle) {
                // Starts at vertex 6: indices 6 to 8 are the single triangle and 0 to 5 the two
                // triangles, so the pipeline's vertex shader has to tell all nine apart.
                wgpuRenderPassEncoderDraw(rpass.get(), 3, 1, 6, 0);
            } else {
                wgpuRenderPassEncoderDraw(rpass.get(), 6, 1, 0, 0);
            }
            wgpuRenderPassEncoderEnd(rpass.get());
        }
    });
}

namespace detail {

// Binds `transform` at group 2 ahead of the caller's groups, so a further group with index 2 would
// replace it. `output` is moved in and handed back once its passes are recorded; on an error it is
// dropped.
Result<TiledTexture> variant_transformation_with(RenderRecording& render, const TiledTexture& input,
                                                 const Transform2& transform, TiledTexture output,
                                                 const gpu::RenderPipeline& pipeline,
                                                 std::vector<AdditionalBindGroup> additional_bind_groups,
                                                 bool overwrites_drawn_texels) {
    const Context& context = render.context();
    DL_TRY_ASSIGN(gpu::BindGroupLayout transforms_layout, layout_of(context, pipeline, 2));
    DL_TRY_ASSIGN(gpu::BindGroup transforms, make_transforms_bind_group(context, transforms_layout.get(), transform));
    DL_TRY_ASSIGN(std::vector<BoundGroup> further,
                  make_additional_bind_groups(context, pipeline, std::move(additional_bind_groups)));
    std::vector<BoundGroup> extra;
    extra.reserve(further.size() + 1);
    extra.emplace_back(2, std::move(transforms));
    for (BoundGroup& g : further) extra.push_back(std::move(g));
    DL_TRY(make_render_pass(render, pipeline, input, output, extra, overwrites_drawn_texels));
    return output;
}

// The same path without a transform, which leaves group 2 free for the caller's own groups.
Result<TiledTexture> invariant_transformation_with(RenderRecording& render, const TiledTexture& input,
                                                   TiledTexture output, const gpu::RenderPipeline& pipeline,
                                                   std::vector<AdditionalBindGroup> additional_bind_groups,
                                                   bool overwrites_drawn_texels) {
    DL_TRY_ASSIGN(std::vector<BoundGroup> extra,
                  make_additional_bind_groups(render.context(), pipeline, std::move(additional_bind_groups)));
    DL_TRY(make_render_pass(render, pipeline, input, output, extra, overwrites_drawn_texels));
    return output;
}

}  // namespace detail

}  // namespace dl
