/*
 * Asks a PainterBufferManager for the buffers of single illustrations and checks its caching by
 * entry counts, buffer identity, log lines and vertex bytes. Where contents matter, the GPU buffer
 * is copied to a readable one and compared with vertices built on the CPU from the same path.
 * Destroying the RenderContext ends a render and submits its recorded work, so the tests reset or
 * scope it before they read back or begin the next render. Ageing is driven through tick() with
 * tick numbers chosen by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "draw/painter_buffer_manager.h"
#include "draw_test_support.h"

namespace dl {
namespace {

Brush brush(float radius) {
    Brush b;
    b.function_body = "return vec4<f32>(1.0);";
    b.radius = radius;
    return b;
}
Fill fill() {
    Fill f;
    f.function_body = "return vec4<f32>(1.0);";
    return f;
}

// Fills forward and inverse side by side so that they stay each other's inverse. scaling(4) puts 4
// and 0.25 on the first two diagonal entries; INFINITY gives an inverse of 0.
Transform2 scaling(float s) {
    Transform2 t;
    t.forward(0, 0) = s;
    t.forward(1, 1) = s;
    t.inverse(0, 0) = 1 / s;
    t.inverse(1, 1) = 1 / s;
    return t;
}

std::unique_ptr<RenderContext> new_render_context() {
    auto rc = RenderContext::create(test::draw_context(), false);
    EXPECT_TRUE(rc.ok());
    return std::move(rc).value();
}

// The first `count` vertices of a GPU buffer.
std::vector<std::byte> read_vertices(const TrackedBuffer& buffer, std::uint64_t count) {
    const Context& ctx = test::draw_context();
    const std::uint64_t bytes = count * sizeof(PainterVertex);
    // Standard WebGPU allows MapRead usage together with CopyDst alone, so a vertex buffer cannot
    // be mapped itself and its content has to travel through this staging buffer.
    auto staging =
            ctx.device().create_buffer("test readback", bytes, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
    EXPECT_TRUE(staging.ok());
    gpu::CommandEncoder enc = ctx.device().create_command_encoder("test readback");
    wgpuCommandEncoderCopyBufferToBuffer(enc.get(), buffer.get(), 0, staging->get(), 0, bytes);
    auto index = ctx.device().submit(std::move(enc));
    EXPECT_TRUE(index.ok());
    EXPECT_TRUE(ctx.device().poll(true, *index).ok());
    auto data = ctx.device().read_buffer(*staging, 0, bytes);
    EXPECT_TRUE(data.ok()) << (data.ok() ? "" : data.error().to_string());
    return data.ok() ? *data : std::vector<std::byte>{};
}

// Turns vertices into raw bytes so that equality is bit for bit: 0.0 and -0.0 would differ here
// although they compare equal as floats.
std::vector<std::byte> as_bytes(const std::vector<PainterVertex>& v) {
    std::vector<std::byte> out(v.size() * sizeof(PainterVertex));
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

// A freehand stroke: cardinal segments with stylus values, as the drawing nodes make it.
std::vector<PathRef> freehand(int points) {
    // versions[i] is built from versions[i - 1], and the vector keeps the whole chain for the
    // tests. freehand(12) ends at index 11.
    std::vector<PathRef> versions;
    PathPoint p = PathPoint::at(10, 10);
    p.pressure = 0.5f;
    p.time = 0;
    versions.push_back(Path::move_to(Path::make(), p));
    for (int i = 1; i < points; ++i) {
        PathPoint q = PathPoint::at(10 + 7.0f * i, 10 + 20.0f * std::sin(0.4f * i));
        q.pressure = 0.5f + 0.01f * i;
        q.time = 0.016f * i;
        versions.push_back(Path::cardinal_cubic_spline_to(versions.back(), q, 0.2f).value());
    }
    return versions;
}

PaintedIllustration stroke_of(const PathRef& path, std::vector<Transform2> instances = {Transform2::identity()}) {
    return PaintedIllustration{Illustration(path), RenderStyle::create(brush(2), std::nullopt), std::move(instances)};
}

TEST(PainterBufferManager, GrownStrokeEqualsStrokeBuiltFromScratch) {
    PainterBufferManager grown;
    auto versions = freehand(40);
    PainterBuffers last;
    // One render for each version, as when a stroke is shown while it is being drawn. A request
    // finds the entry left by the version before it and extends that; rc dies at the end of the
    // pass, which submits the work before the next version comes.
    for (const auto& v : versions) {
        auto rc = new_render_context();
        auto b = grown.buffers(*rc, stroke_of(v), Transform2::identity());
        ASSERT_TRUE(b.ok()) << b.error().to_string();
        last = *b;
    }
    EXPECT_EQ(grown.calculation_count(versions.back()->id()), 1u);
    EXPECT_EQ(grown.calculation_count(versions[38]->id()), 0u);  // handed over

    PainterBufferManager scratch;
    auto rc = new_render_context();
    auto fresh = scratch.buffers(*rc, stroke_of(versions.back()), Transform2::identity());
    ASSERT_TRUE(fresh.ok());
    rc.reset();
    ASSERT_TRUE(last.stroke && fresh->stroke);
    ASSERT_EQ(last.stroke->count, fresh->stroke->count);
    // Both buffers are held against the same CPU vertices, flattened in one go at scale 1. Growing
    // a stroke piece by piece therefore has to give the very bytes of a single pass, not merely a
    // similar shape.
    const auto expected = as_bytes(create_line_segment_vertices_from(rasterize_path(*versions.back(), 1.0f), 0, 0, 0));
    EXPECT_EQ(read_vertices(fresh->stroke->buffer, fresh->stroke->count), expected);
    EXPECT_EQ(read_vertices(last.stroke->buffer, last.stroke->count), expected);
}

TEST(PainterBufferManager, PathAndGrownSuccessorInOneRenderKeepTheirOwnVertices) {
    PainterBufferManager m;
    auto versions = freehand(12);
    // Both requests go through one RenderContext, so the buffer of versions[10] still belongs to
    // an open render when its successor arrives. versions[11] must get a buffer of its own, with
    // the common start copied over, or the first stroke could be drawn from changed contents.
    auto rc = new_render_context();
    auto before = m.buffers(*rc, stroke_of(versions[10]), Transform2::identity());
    ASSERT_TRUE(before.ok());
    auto after = m.buffers(*rc, stroke_of(versions[11]), Transform2::identity());
    ASSERT_TRUE(after.ok());
    rc.reset();  // submits the recorded prefix copy
    EXPECT_NE(before->stroke->buffer.get(), after->stroke->buffer.get());
    EXPECT_EQ(read_vertices(before->stroke->buffer, before->stroke->count),
              as_bytes(create_line_segment_vertices_from(rasterize_path(*versions[10], 1.0f), 0, 0, 0)));
    EXPECT_EQ(read_vertices(after->stroke->buffer, after->stroke->count),
              as_bytes(create_line_segment_vertices_from(rasterize_path(*versions[11], 1.0f), 0, 0, 0)));
}

TEST(PainterBufferManager, SubmittedBufferGrowsInPlace) {
    PainterBufferManager m;
    auto versions = freehand(12);
    TrackedBuffer first;
    {
        // The inner block ends the first render before the second begins. That is the difference
        // from the previous test: no open render uses the buffer any more, so the new segment can
        // be added in place and the handle stays the same.
        auto rc = new_render_context();
        first = m.buffers(*rc, stroke_of(versions[10]), Transform2::identity())->stroke->buffer;
    }
    auto rc = new_render_context();
    auto next = m.buffers(*rc, stroke_of(versions[11]), Transform2::identity());
    EXPECT_EQ(next->stroke->buffer.get(), first.get());  // spare room, written through the queue
}

TEST(PainterBufferManager, AncestorWithinTwoHundredLinks) {
    // Two sides of the limit for the ancestor search. At 200 links the entry of base is found and
    // handed on to p, leaving base with 0; at 201 it is out of reach, so p gets a calculation of
    // its own and base keeps its 1.
    for (int links : {200, 201}) {
        PainterBufferManager m;
        PathRef base = Path::move_to(Path::make(), PathPoint::at(0, 0));
        base = Path::line_to(base, PathPoint::at(5, 0)).value();
        {
            auto rc = new_render_context();
            ASSERT_TRUE(m.buffers(*rc, stroke_of(base), Transform2::identity()).ok());
        }
        PathRef p = base;
        // The versions in between are not requested, so base is the sole ancestor with an entry. x
        // starts at 6, past base's end at 5, and rises by 1 each time, so no position repeats.
        for (int i = 0; i < links; ++i) p = Path::line_to(p, PathPoint::at(6.0f + i, float(i % 2))).value();
        auto rc = new_render_context();
        ASSERT_TRUE(m.buffers(*rc, stroke_of(p), Transform2::identity()).ok());
        EXPECT_EQ(m.calculation_count(base->id()), links == 200 ? 0u : 1u) << links;
        EXPECT_EQ(m.calculation_count(p->id()), 1u);
    }
}

TEST(PainterBufferManager, ScalesAndSharedEntries) {
    PainterBufferManager m;
    PathRef p = Path::quadratic_bezier_to(Path::move_to(Path::make(), PathPoint::at(0, 0)), Point2f(5, 9),
                                          PathPoint::at(10, 0))
                        .value();
    auto rc = new_render_context();
    // An entry made at scale 2 is fine enough for scale 1 and is reused, so the count stays 1.
    // Scale 3 needs more detail than that and adds a second entry, at index 1.
    ASSERT_TRUE(m.buffers(*rc, stroke_of(p, {scaling(2)}), Transform2::identity()).ok());
    ASSERT_TRUE(m.buffers(*rc, stroke_of(p, {scaling(1)}), Transform2::identity()).ok());
    EXPECT_EQ(m.calculation_count(p->id()), 1u);
    ASSERT_TRUE(m.buffers(*rc, stroke_of(p, {scaling(3)}), Transform2::identity()).ok());
    EXPECT_EQ(m.calculation_count(p->id()), 2u);
    EXPECT_EQ(m.calculation_scale(p->id(), 1), std::optional<float>(3.0f));
    // Scale below 1 flattens at 1; an infinite scale is refused.
    PathRef q = Path::line_to(p, PathPoint::at(20, 0)).value();
    ASSERT_TRUE(
            m.buffers(*rc, stroke_of(Path::move_to(q, PathPoint::at(0, 0)), {scaling(0.25f)}), Transform2::identity())
                    .ok());
    auto inf = m.buffers(*rc, stroke_of(p, {scaling(INFINITY)}), Transform2::identity());
    ASSERT_FALSE(inf.ok());
    EXPECT_EQ(inf.error().code(), ErrorCode::InvalidInput);
    // A huge but finite scale is cut to the maximum, whereas infinity is an error.
    EXPECT_EQ(*PainterBufferManager::flattening_scale({scaling(1e30f)}, Transform2::identity()), kMaxFlatteningScale);

    Rectangle r{PathPoint::at(5, 5), Vector2f(4, 4), 0};
    auto fill_style = RenderStyle::create(std::nullopt, fill());
    auto brush_style = RenderStyle::create(brush(1), std::nullopt);
    ASSERT_TRUE(m.buffers(*rc, {Illustration(r), fill_style, {Transform2::identity()}}, Transform2::identity()).ok());
    ASSERT_TRUE(m.buffers(*rc, {Illustration(r), brush_style, {Transform2::identity()}}, Transform2::identity()).ok());
    // The rectangle key records whether there is a fill and whether there is a brush, so one shape
    // in two styles makes two entries.
    EXPECT_EQ(m.rectangle_entry_count(), 2u);
    Ellipse e{PathPoint::at(5, 5), Vector2f(4, 2), 0.3f};
    auto e1 = m.buffers(*rc, {Illustration(e), fill_style, {Transform2::identity()}}, Transform2::identity());
    auto e2 = m.buffers(*rc, {Illustration(e), brush_style, {Transform2::identity()}}, Transform2::identity());
    // The ellipse key holds geometry alone, so fill and brush share one entry and its vertex
    // buffer. The instance buffer is shared too, as both requests have the same single instance.
    EXPECT_EQ(m.ellipse_entry_count(), 1u);
    EXPECT_EQ(e1->form, PainterBuffers::Form::Elliptical);
    EXPECT_EQ(e1->ellipse_vertex_buffer.get(), e2->ellipse_vertex_buffer.get());
    EXPECT_EQ(e1->instance_buffer.get(), e2->instance_buffer.get());
}

TEST(PainterBufferManager, KeysOverHandLaidBytes) {
    Transform2 t = scaling(2);
    t.forward(0, 2) = 3;
    std::vector<unsigned char> bytes;
    auto f32 = [&](float v) {
        unsigned char b[4];
        std::memcpy(b, &v, 4);
        bytes.insert(bytes.end(), b, b + 4);
    };
    // Two instances of nine floats, 72 bytes in all, in list order and without a count or
    // separator.
    for (int k = 0; k < 9; ++k) f32(t.forward.m[k]);
    for (int k = 0; k < 9; ++k) f32(Transform2::identity().forward.m[k]);
    EXPECT_EQ(painter_instance_key({t, Transform2::identity()}), XXH3_64bits(bytes.data(), bytes.size()));
    bytes.clear();
    for (float v : {1.5f, -2.0f, 4.0f, 3.0f, 0.25f}) f32(v);
    Ellipse e{PathPoint::at(1.5f, -2), Vector2f(4, 3), 0.25f};
    EXPECT_EQ(painter_ellipse_key(e), XXH3_64bits(bytes.data(), bytes.size()));
    // bytes is not cleared here: the rectangle key takes the same 20 bytes and then one byte each
    // for fill and brush, 22 in all.
    bytes.push_back(1);
    bytes.push_back(0);
    Rectangle r{PathPoint::at(1.5f, -2), Vector2f(4, 3), 0.25f};
    EXPECT_EQ(painter_rectangle_key(r, true, false), XXH3_64bits(bytes.data(), bytes.size()));
}

TEST(PainterBufferManager, EvictionLines) {
    PainterBufferManager m(7);
    PathRef p = Path::line_to(Path::move_to(Path::make(), PathPoint::at(0, 0)), PathPoint::at(9, 0)).value();
    {
        auto rc = new_render_context();
        ASSERT_TRUE(m.buffers(*rc, stroke_of(p), Transform2::identity()).ok());
    }
    testing::internal::CaptureStdout();
    // The manager starts at tick 7, which becomes the last use of what is requested before the
    // first tick(). An age of 5007 - 7 = 5000 is still kept and prints nothing; 5008 - 7 = 5001
    // evicts.
    ASSERT_TRUE(m.tick(7 + 5000).ok());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(m.calculation_count(p->id()), 1u);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(m.tick(7 + 5001).ok());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string calc_line = "[painter buffer manager] evicting calculation: path=" + p->id().debug_string() +
                                  " scale=1.0000 vertices=" + std::to_string(6 + 6 + 6) +
                                  " last_used_tick=7 at tick 5008\n";
    EXPECT_NE(out.find(calc_line), std::string::npos) << out;
    const std::string key = std::to_string(painter_instance_key({Transform2::identity()}));
    EXPECT_NE(out.find("[painter buffer manager] evicting instance buffer: key=" + key +
                       " last_used_tick=7 at tick 5008\n"),
              std::string::npos)
            << out;
    EXPECT_EQ(m.calculation_count(p->id()), 0u);
    EXPECT_EQ(m.instance_entry_count(), 0u);
}

TEST(PainterBufferManager, IdleShapesGiveBackTheirBuffersAndKeepTheirEntries) {
    PainterBufferManager m(3);
    const Rectangle r{PathPoint::at(5, 5), Vector2f(4, 4), 0};
    const Ellipse e{PathPoint::at(5, 5), Vector2f(4, 2), 0.3f};
    const auto fill_style = RenderStyle::create(std::nullopt, fill());
    const PaintedIllustration rect{Illustration(r), fill_style, {Transform2::identity()}};
    const PaintedIllustration ellipse{Illustration(e), fill_style, {Transform2::identity()}};
    // Kept outside the block because drawn, and with it the test's own hold on the buffers, ends
    // there. The totals taken afterwards can then fall as soon as the manager lets go.
    std::uint64_t fill_count = 0;
    {
        auto rc = new_render_context();
        auto drawn = m.buffers(*rc, rect, Transform2::identity());
        ASSERT_TRUE(drawn.ok() && drawn->fill);
        fill_count = drawn->fill->count;
        ASSERT_TRUE(m.buffers(*rc, ellipse, Transform2::identity()).ok());
    }
    EXPECT_EQ(m.shape_entries_with_buffers(), 2u);
    const BufferTotals live = buffers_live_totals();
    // The render that drew them has ended: kept. A whole render without them: given back.
    ASSERT_TRUE(m.tick(4).ok());
    EXPECT_EQ(m.shape_entries_with_buffers(), 2u);
    ASSERT_TRUE(m.tick(5).ok());
    EXPECT_EQ(m.shape_entries_with_buffers(), 0u);
    EXPECT_EQ(buffers_live_totals().buffers, live.buffers - 3);  // rectangle fill, ellipse vertices and information
    EXPECT_EQ(m.rectangle_entry_count(), 1u);
    EXPECT_EQ(m.ellipse_entry_count(), 1u);
    {
        // Drawn again: the same vertices in new buffers.
        auto rc = new_render_context();
        // Drawing at tick 5 renews the last use from 3 to 5, so the entries run out at 5006 and
        // not at 5004.
        auto again = m.buffers(*rc, rect, Transform2::identity());
        ASSERT_TRUE(again.ok() && again->fill);
        EXPECT_EQ(again->fill->count, fill_count);
        auto round = m.buffers(*rc, ellipse, Transform2::identity());
        ASSERT_TRUE(round.ok() && round->ellipse_vertex_buffer && round->ellipse_information_buffer);
    }
    EXPECT_EQ(m.shape_entries_with_buffers(), 2u);
    // The entries' lifetime is that of any other: the line once 5000 ticks have passed.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(m.tick(5 + 5001).ok());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[painter buffer manager] evicting rectangle buffer: key=" +
                       std::to_string(painter_rectangle_key(r, true, false)) + " last_used_tick=5 at tick 5006\n"),
              std::string::npos)
            << out;
    EXPECT_EQ(m.rectangle_entry_count(), 0u);
    EXPECT_EQ(m.ellipse_entry_count(), 0u);
}
}  // namespace
}  // namespace dl
