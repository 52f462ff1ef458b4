#pragma once
// The painter buffer manager: the GPU vertex data of drawn illustrations, kept per
// Context between renders. Unchanged geometry is found by key; a path that grew since an
// earlier version was drawn takes over that version's flattening and buffers and redoes
// only its tail. Entries unused for more than 5000 ticks (renders) are evicted, one line
// on standard output each; rectangles and ellipses give back their GPU buffers sooner.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "draw/painter.h"
#include "draw/vertices.h"
#include "image/textures/tracked_buffer.h"
#include "image/painter_buffer_store.h"
#include "image/render_context.h"
#include "kit/result.h"

namespace dl {

// A vertex buffer and the number of PainterVertex records it holds (it may be larger).
struct PainterVertexBuffer {
    TrackedBuffer buffer;
    std::uint64_t count = 0;
};

// The buffers of one painted illustration, as the paint pass draws them.
struct PainterBuffers {
    enum class Form : std::uint8_t { Tessellated, Elliptical };
    Form form = Form::Tessellated;
    TrackedBuffer instance_buffer;
    std::uint32_t instance_count = 0;
    // Tessellated form.
    std::optional<PainterVertexBuffer> fill;
    std::optional<PainterVertexBuffer> stroke;
    // Elliptical form.
    TrackedBuffer ellipse_vertex_buffer;
    TrackedBuffer ellipse_information_buffer;
};

// Flattening scales above this are treated as this: beyond it the tolerance would be
// finer than anything a device pixel shows and the vertex count would grow without bound.
inline constexpr float kMaxFlatteningScale = 4096.0f;

class PainterBufferManager final : public PainterBufferStoreExtension {
public:
    // Entries survive while T - last use <= this.
    static constexpr std::uint64_t kEvictAfterTicks = 5000;
    // Rectangle and ellipse entries give back their GPU buffers once T - last use reaches
    // this (a whole render has ended without drawing them); they are made again when
    // drawn. Each buffer kept would keep the GPU memory block it lies in.
    static constexpr std::uint64_t kBuffersIdleAfterTicks = 2;
    // How far back along `previous` an earlier drawn version is looked for.
    static constexpr int kAncestorSteps = 200;

    explicit PainterBufferManager(std::uint64_t tick = 0) : tick_(tick) {}

    // The manager of the render context's Context, made on first use.
    static Result<std::shared_ptr<PainterBufferManager>> of(RenderContext& render_context);

    // The buffers of one painted illustration drawn under `object_transform`.
    Result<PainterBuffers> buffers(RenderContext& render_context, const PaintedIllustration& illustration,
                                   const Transform2& object_transform);

    // PainterBufferStoreExtension: the clock moves to `now`; stale entries are evicted.
    Result<void> tick(std::uint64_t now) override;

    // Inspection, for tests and benchmarks.
    std::uint64_t current_tick() const;
    std::size_t calculation_count(UniqueId path) const;
    std::optional<float> calculation_scale(UniqueId path, std::size_t index) const;
    std::size_t instance_entry_count() const;
    std::size_t rectangle_entry_count() const;
    std::size_t ellipse_entry_count() const;
    // Rectangle and ellipse entries that hold GPU buffers.
    std::size_t shape_entries_with_buffers() const;

    // The flattening scale for these instances under `object_transform`: at least 1,
    // at most kMaxFlatteningScale; a non-finite scale is InvalidInput.
    static Result<float> flattening_scale(const std::vector<Transform2>& instances, const Transform2& object_transform);

    struct Stored;  // a vertex buffer with the renders that may still read it

private:
    struct Calculation;
    struct RectangleEntry;
    struct EllipseEntry;
    struct InstanceEntry;

    Result<std::shared_ptr<const void>> render_token(RenderContext& rc);
    Result<void> path_buffers(RenderContext& rc, const PathRef& path, const RenderStyle& style, float scale,
                              PainterBuffers& out);
    Result<void> extend(RenderContext& rc, Calculation& calc, const Path& ancestor, const Path& current,
                        const RenderStyle& style);

    mutable std::mutex mutex_;
    bool poisoned_ = false;
    std::uint64_t tick_ = 0;
    std::unordered_map<std::uint64_t, std::shared_ptr<InstanceEntry>> instances_;
    std::unordered_map<std::uint64_t, std::shared_ptr<RectangleEntry>> rectangles_;
    std::unordered_map<std::uint64_t, std::shared_ptr<EllipseEntry>> ellipses_;
    std::unordered_map<UniqueId, std::vector<std::shared_ptr<Calculation>>> illustrations_;
    // One token per live render: while a render holds its token, what it drew from may
    // still be read by commands not yet submitted.
    std::unordered_map<const RenderContext*, std::weak_ptr<const void>> tokens_;
};

// Keys (XXH3-64 of hand-laid little-endian bytes).
std::uint64_t painter_instance_key(const std::vector<Transform2>& instances);
std::uint64_t painter_rectangle_key(const Rectangle& rectangle, bool has_fill, bool has_brush);
std::uint64_t painter_ellipse_key(const Ellipse& ellipse);

}  // namespace dl
