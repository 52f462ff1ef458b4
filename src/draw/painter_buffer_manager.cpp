/*
 * Turns painted illustrations into GPU vertex and instance buffers and keeps them for reuse
 * between renders. A request finds its instance buffer by content hash, then goes one of three
 * ways: rectangles and ellipses are looked up by hashed geometry, paths by id and flattening
 * scale, and a path that grew from a cached one takes over and extends that one's segments. Each
 * render context has a token recorded on the rectangle and path buffers it draws from, and a
 * buffer with a live token is replaced, not overwritten. Entries are stamped with the current tick
 * on use, and `tick` drops those left unused.
 */
#include "draw/painter_buffer_manager.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "linalg/hash_bytes.h"

namespace dl {

namespace {

constexpr std::uint64_t kVertexBytes = sizeof(PainterVertex);

std::span<const std::byte> vertex_bytes(const std::vector<PainterVertex>& v) {
    return std::as_bytes(std::span<const PainterVertex>(v.data(), v.size()));
}

// Room for growth, in vertices: the count doubles, but the extra is at least 256 and at most
// 32768. So 100 gives 356, 1000 gives 2000 and 100000 gives 132768, and a stroke that grows a
// little at a time is not reallocated at each step.
std::uint64_t spare_room(std::uint64_t n) {
    return n + std::min<std::uint64_t>(std::max<std::uint64_t>(n, 256), 32768);
}

// A digest of hand-laid bytes.
class Digest {
public:
    Digest() : state_(XXH3_createState()) { XXH3_64bits_reset(state_); }
    ~Digest() { XXH3_freeState(state_); }
    // The state is freed in the destructor, so a copy would free it twice.
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    XXH3_state_t* state() { return state_; }
    std::uint64_t value() const { return XXH3_64bits_digest(state_); }

private:
    XXH3_state_t* state_;
};

}  // namespace

// A vertex buffer with the tokens of the renders that drew from it.
struct PainterBufferManager::Stored {
    PainterVertexBuffer vertices;
    std::vector<std::weak_ptr<const void>> readers;

    // Whether a recorded draw that is not yet finished on the GPU may read the buffer.
    bool in_flight() {
        // A token expires once nothing holds it any more, so expired readers are dropped here and
        // the list doesn't keep growing with past renders.
        std::erase_if(readers, [](const auto& r) { return r.expired(); });
        return !readers.empty();
    }
    PainterVertexBuffer hand_out(const std::shared_ptr<const void>& token) {
        bool known = false;
        // Neither ordering before the other means both share one control block, so this finds the
        // same token without locking. Repeated draws in one render add a single reader.
        for (const auto& r : readers) known = known || (!r.owner_before(token) && !token.owner_before(r));
        if (!known) readers.push_back(token);
        return vertices;
    }
};

struct PainterBufferManager::InstanceEntry {
    TrackedBuffer buffer;
    std::uint64_t last_used = 0;
};

struct PainterBufferManager::RectangleEntry {
    std::optional<Stored> fill;
    std::optional<Stored> stroke;
    bool built = false;  // whether the buffers above are there (they go while idle)
    std::uint64_t last_used = 0;

    void give_back_buffers() {
        fill.reset();
        stroke.reset();
        built = false;
    }
};

struct PainterBufferManager::EllipseEntry {
    TrackedBuffer vertices;  // none while idle: both buffers went
    TrackedBuffer information;
    std::uint64_t last_used = 0;

    void give_back_buffers() {
        vertices = TrackedBuffer();
        information = TrackedBuffer();
    }
};

// One flattening of a path at one scale. The buffers are derived from `segments` and may be
// missing when no style has asked for them; whatever changes the segments must update or drop
// both.
struct PainterBufferManager::Calculation {
    FlattenedPath segments;
    std::uint64_t last_used = 0;
    std::optional<Stored> fill;
    std::optional<Stored> stroke;
    float scale = 1.0f;
};

// Nine floats per transform, in row order, so lists of different lengths hash different amounts of
// data. The order of the instances matters: the same transforms in another order make another key.
std::uint64_t painter_instance_key(const std::vector<Transform2>& instances) {
    Digest d;
    for (const Transform2& t : instances) {
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t c = 0; c < 3; ++c) hash_bytes::write_f32(d.state(), t.forward(r, c));
        }
    }
    return d.value();
}

// The flags are part of the key because an entry builds just the buffers its first style needs.
// The same rectangle drawn with a fill alone and with both therefore has two entries.
std::uint64_t painter_rectangle_key(const Rectangle& rectangle, bool has_fill, bool has_brush) {
    Digest d;
    rectangle.hash(d.state());
    hash_bytes::write_bool(d.state(), has_fill);
    hash_bytes::write_bool(d.state(), has_brush);
    return d.value();
}

std::uint64_t painter_ellipse_key(const Ellipse& ellipse) {
    Digest d;
    ellipse.hash(d.state());
    return d.value();
}

namespace {

// No vertices is a success without a buffer, not an error, so the caller must test the inner
// optional. Path fills come through here too. CopyDst lets `extend` rewrite the buffer in place.
Result<std::optional<PainterBufferManager::Stored>> make_fill_vertex_buffer(
        const gpu::Device& device, const std::vector<PainterVertex>* vertices) {
    if (!vertices || vertices->empty()) return std::optional<PainterBufferManager::Stored>();
    DL_TRY_ASSIGN(gpu::Buffer buffer, device.create_buffer_with_data("Rectangle Fill Buffer",
                                                                     WGPUBufferUsage_Vertex | WGPUBufferUsage_CopyDst,
                                                                     vertex_bytes(*vertices)));
    PainterBufferManager::Stored s;
    s.vertices.buffer = TrackedBuffer(std::move(buffer), "Rectangle Fill Buffer", __FILE__, __LINE__);
    s.vertices.count = vertices->size();
    return std::optional<PainterBufferManager::Stored>(std::move(s));
}

// Capacity is in vertices and may exceed what is drawn. CopySrc is needed because `extend` copies
// the kept vertices out of an old buffer, CopyDst because it copies and writes into a new one.
Result<TrackedBuffer> make_stroke_buffer(const gpu::Device& device, std::uint64_t capacity) {
    DL_TRY_ASSIGN(gpu::Buffer buffer,
                  device.create_buffer("Stroke Buffer", capacity * kVertexBytes,
                                       WGPUBufferUsage_Vertex | WGPUBufferUsage_CopyDst | WGPUBufferUsage_CopySrc));
    return TrackedBuffer(std::move(buffer), "Stroke Buffer", __FILE__, __LINE__);
}

// Starts at subpath 0, segment 0 and distance 0, so this builds the whole stroke. The count is the
// vertices written, not the capacity, so spare room is not drawn.
Result<std::optional<PainterBufferManager::Stored>> make_stroke_vertex_buffer(const gpu::Device& device,
                                                                              const FlattenedPath* segments,
                                                                              bool with_spare_room) {
    using Out = std::optional<PainterBufferManager::Stored>;
    if (!segments || segments->empty()) return Out();
    const std::vector<PainterVertex> vertices = create_line_segment_vertices_from(*segments, 0, 0, 0.0f);
    if (vertices.empty()) return Out();
    const std::uint64_t n = vertices.size();
    DL_TRY_ASSIGN(TrackedBuffer buffer, make_stroke_buffer(device, with_spare_room ? spare_room(n) : n));
    DL_TRY(device.write_buffer(buffer.buffer(), 0, vertex_bytes(vertices)));
    PainterBufferManager::Stored s;
    s.vertices.buffer = std::move(buffer);
    s.vertices.count = n;
    return Out(std::move(s));
}

std::vector<PainterVertex> fill_vertices_of(const FlattenedPath& segments) {
    return fill_vertices_for_triangles(tessellate_segments(segments));
}

float segment_length(const LineSegment& s) {
    const float dx = s.end.position.x - s.start.position.x, dy = s.end.position.y - s.start.position.y;
    return std::sqrt(dx * dx + dy * dy);
}

std::string scale_text(float scale) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", double(scale));
    return buf;
}

}  // namespace

Result<std::shared_ptr<PainterBufferManager>> PainterBufferManager::of(RenderContext& render_context) {
    PainterBufferStore& store = render_context.painter_buffer_store();
    const std::uint64_t now = store.ticks();
    return store.extension<PainterBufferManager>([now] { return std::make_shared<PainterBufferManager>(now); });
}

// The largest scale an instance reaches under the object transform, kept between 1 and
// kMaxFlatteningScale. Instances scaled 0.5 and 3 give 3, and one of 0.5 alone gives 1, so
// shrunken paths share the flattening of unscaled ones.
Result<float> PainterBufferManager::flattening_scale(const std::vector<Transform2>& instances,
                                                     const Transform2& object_transform) {
    float s = 1.0f;
    for (const Transform2& instance : instances) {
        const Transform2 placed = object_transform * instance;
        const float m = placed.max_scale_component();
        bool infinite = false;  // a finite matrix whose column length overflows is only capped
        for (std::size_t r = 0; r < 2; ++r) {
            for (std::size_t c = 0; c < 2; ++c) infinite = infinite || std::isinf(placed.forward(r, c));
        }
        if (infinite) {
            return Error::InvalidInput("an instance of a painted path has an infinite scale");
        }
        if (std::isnan(m)) continue;
        s = std::max(s, m);
    }
    return std::min(s, kMaxFlatteningScale);
}

// The map holds the token weakly and hands the strong reference to the render context, so expiry
// tells that the context has let go. An expired entry is replaced, which also covers a new context
// at an old one's address.
Result<std::shared_ptr<const void>> PainterBufferManager::render_token(RenderContext& rc) {
    auto found = tokens_.find(&rc);
    if (found != tokens_.end()) {
        if (auto live = found->second.lock()) return live;
    }
    auto token = std::make_shared<const int>(0);
    rc.keep_object_until_submitted(token);
    tokens_[&rc] = token;
    return std::shared_ptr<const void>(token);
}

Result<PainterBuffers> PainterBufferManager::buffers(RenderContext& rc, const PaintedIllustration& entry,
                                                     const Transform2& object_transform) {
    // Held for the whole request: `render_token`, `path_buffers` and `extend` work on the maps
    // without locking, so they must run under this lock.
    std::unique_lock lock(mutex_);
    if (poisoned_) return Error::LockFailed();
    const gpu::Device& device = rc.context().device();
    const RenderStyle& style = entry.render_style;
    DL_TRY_ASSIGN(std::shared_ptr<const void> token, render_token(rc));
    // Worked out before the shape is looked at, so an infinite instance scale is refused for
    // rectangles and ellipses as well.
    DL_TRY_ASSIGN(float scale, flattening_scale(entry.instances, object_transform));

    PainterBuffers out;
    out.instance_count = static_cast<std::uint32_t>(entry.instances.size());
    const std::uint64_t ikey = painter_instance_key(entry.instances);
    auto inst = instances_.find(ikey);
    if (inst != instances_.end()) {
        inst->second->last_used = tick_;
    } else {
        std::vector<float> data;
        data.reserve(entry.instances.size() * 16);
        for (const Transform2& t : entry.instances) {
            const auto m = transform2_as_homogeneous_column_major(t);
            data.insert(data.end(), m.begin(), m.end());
        }
        DL_TRY_ASSIGN(gpu::Buffer buffer,
                      device.create_buffer_with_data("PainterBufferManager Instance Buffer", WGPUBufferUsage_Vertex,
                                                     std::as_bytes(std::span<const float>(data))));
        auto made = std::make_shared<InstanceEntry>();
        made->buffer = TrackedBuffer(std::move(buffer), "Instance Buffer", __FILE__, __LINE__);
        made->last_used = tick_;
        inst = instances_.emplace(ikey, std::move(made)).first;
    }
    out.instance_buffer = inst->second->buffer;

    if (const Rectangle* rect = entry.illustration.rectangle()) {
        const bool fill = style.fill.has_value(), brush = style.brush.has_value();
        const std::uint64_t key = painter_rectangle_key(*rect, fill, brush);
        auto found = rectangles_.find(key);
        if (found == rectangles_.end()) found = rectangles_.emplace(key, std::make_shared<RectangleEntry>()).first;
        RectangleEntry& e = *found->second;
        if (!e.built) {  // new, or its buffers were given back while it was idle
            if (brush) {
                const FlattenedPath outline = rect->rasterize();
                DL_TRY_ASSIGN(e.stroke, make_stroke_vertex_buffer(device, &outline, false));
            }
            if (fill) {
                const std::vector<PainterVertex> v = fill_vertices_for_triangles(rect->tessellate());
                DL_TRY_ASSIGN(e.fill, make_fill_vertex_buffer(device, &v));
            }
            // Set after both buffers succeed. If one fails, the entry stays unbuilt and the next
            // request makes them again.
            e.built = true;
        }
        e.last_used = tick_;
        if (e.fill) out.fill = e.fill->hand_out(token);
        if (e.stroke) out.stroke = e.stroke->hand_out(token);
        return out;
    }

    if (const Ellipse* ellipse = entry.illustration.ellipse()) {
        const std::uint64_t key = painter_ellipse_key(*ellipse);
        auto found = ellipses_.find(key);
        if (found == ellipses_.end()) found = ellipses_.emplace(key, std::make_shared<EllipseEntry>()).first;
        if (!found->second->vertices) {  // new, or its buffers were given back while it was idle
            EllipseEntry* made = found->second.get();
            const float info[6] = {ellipse->center.position.x, ellipse->center.position.y, ellipse->dimensions.x,
                                   ellipse->dimensions.y,      ellipse->rotation,          0.0f};
            // A storage buffer: a driver may specialise a shader on the uniform values its
            // branches read (the software one does), which would build the elliptical
            // painter again for every ellipse.
            DL_TRY_ASSIGN(gpu::Buffer information,
                          device.create_buffer_with_data("Ellipse Information Buffer", WGPUBufferUsage_Storage,
                                                         std::as_bytes(std::span<const float>(info, 6))));
            made->information = TrackedBuffer(std::move(information), "Ellipse Information Buffer", __FILE__, __LINE__);
            const auto v = ellipse_vertices(ellipse->center.position, ellipse->dimensions.x, ellipse->dimensions.y,
                                            ellipse->rotation);
            DL_TRY_ASSIGN(gpu::Buffer buffer,
                          device.create_buffer_with_data("PainterBufferManager Ellipse Vertex Buffer",
                                                         WGPUBufferUsage_Vertex, vertex_bytes(v)));
            // `vertices` is the mark that the entry is built, so it is assigned last; a failure
            // earlier leaves it empty and the next request rebuilds both.
            made->vertices = TrackedBuffer(std::move(buffer), "Ellipse Vertex Buffer", __FILE__, __LINE__);
        }
        found->second->last_used = tick_;
        out.form = PainterBuffers::Form::Elliptical;
        out.ellipse_vertex_buffer = found->second->vertices;
        out.ellipse_information_buffer = found->second->information;
        return out;
    }

    const PathRef& path = *entry.illustration.path_ref();
    DL_TRY(path_buffers(rc, path, style, scale, out));
    return out;
}

// Looks for a usable flattening in three places: this path's own list, then the lists of its
// nearest ancestors, and last a new one from scratch. The caller holds the lock.
Result<void> PainterBufferManager::path_buffers(RenderContext& rc, const PathRef& path, const RenderStyle& style,
                                                float scale, PainterBuffers& out) {
    const gpu::Device& device = rc.context().device();
    DL_TRY_ASSIGN(std::shared_ptr<const void> token, render_token(rc));
    auto& list = illustrations_[path->id()];

    // The coarsest flattening still fine enough: with 1, 2 and 4 cached, a request for 1.5 picks 2
    // and one for 5 finds nothing (-1).
    auto best_in = [scale](std::vector<std::shared_ptr<Calculation>>& calcs) -> std::ptrdiff_t {
        std::ptrdiff_t best = -1;
        for (std::size_t i = 0; i < calcs.size(); ++i) {
            if (!(calcs[i]->scale >= scale)) continue;
            if (best < 0 || calcs[i]->scale < calcs[std::size_t(best)]->scale) best = std::ptrdiff_t(i);
        }
        return best;
    };

    std::shared_ptr<Calculation> calc;
    const std::ptrdiff_t own = best_in(list);
    if (own >= 0) {
        calc = list[std::size_t(own)];
        calc->last_used = tick_;
        if (style.fill && !calc->fill) {
            const auto v = fill_vertices_of(calc->segments);
            DL_TRY_ASSIGN(calc->fill, make_fill_vertex_buffer(device, &v));
        }
        if (style.brush && !calc->stroke) {
            DL_TRY_ASSIGN(calc->stroke, make_stroke_vertex_buffer(device, &calc->segments, false));
        }
    } else {
        const Path* ancestor = path->previous().get();
        for (int step = 0; step < kAncestorSteps && ancestor; ++step, ancestor = ancestor->previous().get()) {
            auto entry = illustrations_.find(ancestor->id());
            if (entry == illustrations_.end()) continue;
            const std::ptrdiff_t i = best_in(entry->second);
            if (i < 0) continue;
            calc = entry->second[std::size_t(i)];
            // The calculation moves to the new path and is not copied, so drawing the ancestor
            // again has to flatten it anew unless another entry fits. It is in neither list while
            // `extend` runs, so a half-changed one is dropped if that fails.
            entry->second.erase(entry->second.begin() + i);
            DL_TRY(extend(rc, *calc, *ancestor, *path, style));
            calc->last_used = tick_;
            // The lookup above may have rehashed the map: find this path's list again.
            illustrations_[path->id()].push_back(calc);
            break;
        }
        if (!calc) {
            calc = std::make_shared<Calculation>();
            calc->segments = rasterize_path(*path, scale);
            calc->scale = scale;
            calc->last_used = tick_;
            if (style.fill) {
                const auto v = fill_vertices_of(calc->segments);
                DL_TRY_ASSIGN(calc->fill, make_fill_vertex_buffer(device, &v));
            }
            if (style.brush) {
                // Spare room lets later extensions append in place when no live token holds the
                // buffer.
                DL_TRY_ASSIGN(calc->stroke, make_stroke_vertex_buffer(device, &calc->segments, true));
            }
            illustrations_[path->id()].push_back(calc);
        }
    }
    if (style.fill && calc->fill) out.fill = calc->fill->hand_out(token);
    if (style.brush && calc->stroke) out.stroke = calc->stroke->hand_out(token);
    return {};
}

// Brings an ancestor's calculation up to the current path. Subpaths before the last flattened one
// are taken as unchanged, the last may have gained points, and later ones are new, so the path may
// differ from the ancestor just by additions at the end. Segments are updated first, then the
// stroke from the first redone segment on, and the fill as a whole.
Result<void> PainterBufferManager::extend(RenderContext& rc, Calculation& calc, const Path& ancestor,
                                          const Path& current, const RenderStyle& style) {
    const gpu::Device& device = rc.context().device();
    const std::size_t P = calc.segments.size();
    const std::size_t C = current.polylines().size();
    std::size_t resume_subpath = 0, resume_segment = 0;
    LineSegments dropped;
    std::size_t first_new_subpath = 0;
    if (P == 0) {
        first_new_subpath = 0;
    } else {
        const std::size_t k = P - 1;
        const std::size_t p = ancestor.polylines()[k].points.size();
        const Polyline& now = current.polylines()[k];
        const std::size_t q = now.points.size();
        LineSegments& last = calc.segments[k];
        // No points gained, so the stroke resumes at subpath P, past all the old vertices.
        if (q == p) {
            resume_subpath = P;
        } else if (p >= 6) {
            // The end of the old subpath is redone, not just appended to, from index p - 5 or the
            // nearest lower index in use. With p = 10, r is 5; segment indices 0, 0, 1, 2, 4, 4,
            // 5, 6 lower r to 4, m becomes 4, and the last four segments are dropped and flattened
            // again from 4.
            std::uint64_t r = p - 5;
            for (std::size_t j = last.size(); j-- > 0;) {
                const std::uint64_t index = last[j].segment_index.value_or(0);
                if (index < r) {
                    r = index;
                    break;
                }
            }
            std::size_t m = 0;
            while (m < last.size() && last[m].segment_index.value_or(0) < r) ++m;
            dropped.assign(last.begin() + std::ptrdiff_t(m), last.end());
            last.resize(m);
            LineSegments redone = rasterize_polyline_from(now, r, calc.scale);
            last.insert(last.end(), redone.begin(), redone.end());
            resume_subpath = k;
            resume_segment = m;
        } else {
            // With fewer than six points there is no index of at least 1 to resume from, so the
            // whole subpath is flattened again.
            dropped = std::move(last);
            last = rasterize_polyline(now, calc.scale);
            resume_subpath = k;
            resume_segment = 0;
        }
        first_new_subpath = k + 1;
    }
    for (std::size_t i = first_new_subpath; i < C; ++i) {
        if (i < calc.segments.size()) continue;  // subpath k itself
        calc.segments.push_back(rasterize_polyline(current.polylines()[i], calc.scale));
    }
    // Counted from the dropped segments, whose vertices are the end of the old stroke, so the
    // buffer itself needs no reading back.
    std::uint64_t D = 0;
    for (const LineSegment& s : dropped) D += segment_vertex_count(s);

    if (style.brush) {
        if (!calc.stroke) {
            DL_TRY_ASSIGN(calc.stroke, make_stroke_vertex_buffer(device, &calc.segments, true));
        } else {
            Stored& stroke = *calc.stroke;
            // K leading vertices stay valid. With 600 stored, 60 dropped and 120 fresh, K is 540
            // and N is 660; a larger buffer, if needed, then has room for 1320.
            const std::uint64_t K = stroke.vertices.count >= D ? stroke.vertices.count - D : 0;
            // Length already covered in the resumed subpath, so distances along the path go on
            // without a jump: kept segments of 3 and 4 start the next one at 7.
            float d = 0.0f;
            if (resume_subpath < calc.segments.size()) {
                const LineSegments& list = calc.segments[resume_subpath];
                for (std::size_t j = 0; j < resume_segment && j < list.size(); ++j) d += segment_length(list[j]);
            }
            const std::vector<PainterVertex> fresh =
                    create_line_segment_vertices_from(calc.segments, resume_subpath, resume_segment, d);
            const std::uint64_t N = K + fresh.size();
            // A buffer a recorded draw may still read is never rewritten through the queue
            // (queue writes land before the encoder runs): extend into a new one instead.
            if (N * kVertexBytes > stroke.vertices.buffer.size() || stroke.in_flight()) {
                DL_TRY_ASSIGN(TrackedBuffer bigger, make_stroke_buffer(device, spare_room(N)));
                // The kept vertices are copied on the GPU by the encoder while the fresh ones go
                // through the queue. The two ranges, below K and from K on, don't overlap, so it
                // doesn't matter that the queue write lands first.
                if (K > 0) {
                    DL_TRY_ASSIGN(WGPUCommandEncoder encoder, rc.command_encoder());
                    const WGPUBuffer from = stroke.vertices.buffer.get(), to = bigger.get();
                    DL_TRY(device.scoped("copy_buffer_to_buffer", [&] {
                        wgpuCommandEncoderCopyBufferToBuffer(encoder, from, 0, to, 0, K * kVertexBytes);
                    }));
                    rc.set_encoder_used();
                }
                stroke = Stored{};
                stroke.vertices.buffer = std::move(bigger);
            }
            if (!fresh.empty())
                DL_TRY(device.write_buffer(stroke.vertices.buffer.buffer(), K * kVertexBytes, vertex_bytes(fresh)));
            stroke.vertices.count = N;
        }
    } else {
        // The stroke would no longer match the extended segments. A later style with a brush
        // rebuilds it from them in `path_buffers`.
        calc.stroke.reset();
    }

    if (style.fill) {
        const std::vector<PainterVertex> v = fill_vertices_of(calc.segments);
        // The triangles are made anew from all segments; nothing of the old fill is kept. They
        // overwrite the old buffer if they fit and no live token holds it; otherwise a new buffer
        // of the exact size is made.
        if (calc.fill && !v.empty() && calc.fill->vertices.buffer.size() >= v.size() * kVertexBytes &&
            !calc.fill->in_flight()) {
            DL_TRY(device.write_buffer(calc.fill->vertices.buffer.buffer(), 0, vertex_bytes(v)));
            calc.fill->vertices.count = v.size();
        } else {
            DL_TRY_ASSIGN(calc.fill, make_fill_vertex_buffer(device, &v));
        }
    } else {
        calc.fill.reset();
    }
    return {};
}

// Sets the clock that stamps later uses, then clears up. Entries older than kEvictAfterTicks go;
// after that, rectangles and ellipses that are merely idle lose their buffers but keep their keys.
Result<void> PainterBufferManager::tick(std::uint64_t now) {
    std::unique_lock lock(mutex_);
    if (poisoned_) return Error::LockFailed();
    tick_ = now;
    const std::uint64_t T = now;
    // A stamp later than the present tick counts as age 0, as the unsigned difference would wrap
    // to a huge age.
    auto age = [T](std::uint64_t stamp) { return T > stamp ? T - stamp : 0; };
    for (auto it = illustrations_.begin(); it != illustrations_.end();) {
        auto& calcs = it->second;
        for (auto c = calcs.begin(); c != calcs.end();) {
            if (age((*c)->last_used) <= kEvictAfterTicks) {
                ++c;
                continue;
            }
            const std::uint64_t vertices =
                    ((*c)->fill ? (*c)->fill->vertices.count : 0) + ((*c)->stroke ? (*c)->stroke->vertices.count : 0);
            std::printf("[painter buffer manager] evicting calculation: path=%s scale=%s vertices=%" PRIu64
                        " last_used_tick=%" PRIu64 " at tick %" PRIu64 "\n",
                        it->first.debug_string().c_str(), scale_text((*c)->scale).c_str(), vertices, (*c)->last_used,
                        T);
            c = calcs.erase(c);
        }
        // Removes lists left empty, whether by the eviction above or by `path_buffers` moving the
        // last calculation to a newer path.
        it = calcs.empty() ? illustrations_.erase(it) : std::next(it);
    }
    auto evict = [&](auto& map, const char* kind) {
        for (auto it = map.begin(); it != map.end();) {
            if (age(it->second->last_used) > kEvictAfterTicks) {
                std::printf("[painter buffer manager] evicting %s: key=%" PRIu64 " last_used_tick=%" PRIu64
                            " at tick %" PRIu64 "\n",
                            kind, it->first, it->second->last_used, T);
                it = map.erase(it);
            } else {
                ++it;
            }
        }
    };
    evict(instances_, "instance buffer");
    evict(rectangles_, "rectangle buffer");
    evict(ellipses_, "ellipse buffer");
    // The shapes' buffers are a few vertices each, cheap to make again, but each one kept
    // keeps the GPU memory block it was placed in from going back to the system: an entry
    // not drawn by a render that ended since it was last used keeps only its key.
    auto give_back_idle = [&](auto& map) {
        for (auto& [key, entry] : map) {
            if (age(entry->last_used) >= kBuffersIdleAfterTicks) entry->give_back_buffers();
        }
    };
    give_back_idle(rectangles_);
    give_back_idle(ellipses_);
    std::erase_if(tokens_, [](const auto& t) { return t.second.expired(); });
    std::fflush(stdout);
    return {};
}

std::uint64_t PainterBufferManager::current_tick() const {
    std::lock_guard lock(mutex_);
    return tick_;
}

std::size_t PainterBufferManager::calculation_count(UniqueId path) const {
    std::lock_guard lock(mutex_);
    auto it = illustrations_.find(path);
    return it == illustrations_.end() ? 0 : it->second.size();
}

// Indices follow the order in which calculations were added and shift when one is evicted or moved
// to a newer path; past the end there is no value.
std::optional<float> PainterBufferManager::calculation_scale(UniqueId path, std::size_t index) const {
    std::lock_guard lock(mutex_);
    auto it = illustrations_.find(path);
    if (it == illustrations_.end() || index >= it->second.size()) return std::nullopt;
    return it->second[index]->scale;
}

std::size_t PainterBufferManager::instance_entry_count() const {
    std::lock_guard lock(mutex_);
    return instances_.size();
}
std::size_t PainterBufferManager::rectangle_entry_count() const {
    std::lock_guard lock(mutex_);
    return rectangles_.size();
}
std::size_t PainterBufferManager::ellipse_entry_count() const {
    std::lock_guard lock(mutex_);
    return ellipses_.size();
}
// Counts the entries that still hold GPU buffers, so it falls below the two entry counts together
// once idle ones have given theirs back.
std::size_t PainterBufferManager::shape_entries_with_buffers() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, entry] : rectangles_) n += entry->built ? 1 : 0;
    for (const auto& [key, entry] : ellipses_) n += entry->vertices ? 1 : 0;
    return n;
}

}  // namespace dl
