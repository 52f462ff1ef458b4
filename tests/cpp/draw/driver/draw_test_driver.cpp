// A test-only driver for the Python tests and the benchmark: builds painters, vertices,
// keys and triangles from a JSON description on standard input and writes the results
// (raw little-endian arrays to the file named by "out", figures to standard output).
//
//   draw_test_driver render       {"width", "height", "items": [...], "out"}
//   draw_test_driver vertices     {"path": [...], "scale", "out"}
//   draw_test_driver flatten      {"path": [...], "scale", "out"}
//   draw_test_driver keys         {"instances": [[9 floats]...], "box": [cx, cy, w, h, rotation]}
//   draw_test_driver tessellate   {"loops": [[[x, y]...]...], "out"}
//   draw_test_driver earclip      {"coordinates": [...], "holes": [...], "repeat"}
//   draw_test_driver bench-stroke {"points", "per_frame"}
//   draw_test_driver bench-shapes {"count", "size"}
//
// Items: {"shape": "rect"|"ellipse"|"path", "center", "size", "rotation", "path",
// "fill": [r, g, b, a] (sRGB), "brush": {"color", "radius"} or {"dashed": [c1, c2, l1, l2],
// "radius"}, "eraser", "instances": [[9 floats row by row]...]}. Paths: ["M", x, y],
// ["L", x, y], ["Q", cx, cy, x, y], ["C", x, y, tension].
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>

#include <nlohmann/json.hpp>

#include "draw/ear_clip.h"
#include "draw/paint_pass.h"
#include "draw/painter_buffer_manager.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/async.h"

using nlohmann::json;

namespace dl {
namespace {

// Ends the process with status 1 and one line on standard error. Because it never returns, check
// and make_path need no fallback value after calling it.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "draw_test_driver: %s\n", what.c_str());
    std::exit(1);
}

// Unwraps a Result or ends the process through fail with the error's text. The Result is taken by
// value, so its content can be moved out, which also suits types that cannot be copied.
template <class T>
T check(Result<T> r) {
    if (!r.ok()) fail(r.error().to_string());
    return std::move(r).value();
}

// The Context is built on the first call and kept for the rest of the process. The pointer is
// never deleted, so no Context teardown runs during static destruction. The commands vertices,
// flatten, keys, tessellate and earclip do not call this and so never open a device.
const Context& context() {
    static Context* c = [] {
        Context::Options o;
        o.workers = 1;
        return new Context(check(Context::create(o)));
    }();
    return *c;
}

void write_file(const std::string& path, const void* data, std::size_t size) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), std::streamsize(size));
    // One test covers opening as well as writing: a failed open leaves the stream in a failed
    // state, and write then does nothing.
    if (!f) fail("cannot write " + path);
}

// Builds the path by replacement: each operation takes the current path and returns the next one.
// An empty list gives the empty path. A step that Path refuses, or an unknown letter, ends the
// process instead of returning a partial path.
PathRef make_path(const json& ops) {
    PathRef p = Path::make();
    for (const auto& op : ops) {
        const std::string k = op[0];
        if (k == "M") {
            p = Path::move_to(p, PathPoint::at(op[1], op[2]));
        } else if (k == "L") {
            p = check(Path::line_to(p, PathPoint::at(op[1], op[2])));
        } else if (k == "Q") {
            p = check(Path::quadratic_bezier_to(p, Point2f(op[1], op[2]), PathPoint::at(op[3], op[4])));
        } else if (k == "C") {
            p = check(Path::cardinal_cubic_spline_to(p, PathPoint::at(op[1], op[2]), op[3]));
        } else {
            fail("unknown path operation " + k);
        }
    }
    return p;
}

// Fills both directions of the transform from nine numbers given row by row, with the translation
// in entries 2 and 5. The matrix needs a last row of 0, 0, 1 and a nonzero determinant, since the
// inverse below is derived from the first two rows only.
Transform2 transform_of(const json& m) {
    Transform2 t;
    for (int k = 0; k < 9; ++k) t.forward.m[k] = m[k];
    // The inverse of an affine 2-D matrix.
    const float a = t.forward.m[0], b = t.forward.m[1], c = t.forward.m[2];
    const float d = t.forward.m[3], e = t.forward.m[4], f = t.forward.m[5];
    const float det = a * e - b * d;
    // Scaling by 2 and moving by (10, 20) gives a = e = 2, b = d = 0, c = 10, f = 20 and det = 4.
    // The inverse is then a scale of 0.5 with the translation (-20 / 4, -40 / 4) = (-5, -10),
    // which takes (12, 22) back to (1, 1).
    t.inverse.m = {e / det, -b / det, (b * f - c * e) / det, -d / det, a / det, (c * d - a * f) / det, 0, 0, 1};
    return t;
}

ProfiledColor srgb(const json& c) {
    return check(ProfiledColor::new_rgba(c[0], c[1], c[2], c[3], ColorRepresentation::srgb()));
}

// Folds the scene into one painter: add_illustration returns a new painter each time, so the
// result must be assigned back or the item is lost. Items are added in list order, after the
// corner.
PainterRef build_painter(const json& scene) {
    const Context& ctx = context();
    const float w = scene["width"], h = scene["height"];
    // An invisible corner pins the canvas to width x height.
    Fill clear = check(Fill::solid(ctx, check(ProfiledColor::new_rgba(0, 0, 0, 0, ColorRepresentation::srgb()))));
    // For a 64 x 48 scene the square is centred on (63.5, 47.5) with side 1, so it covers x 63 to
    // 64 and y 47 to 48 and ends exactly at the far corner. Its fill has alpha 0.
    PainterRef painter = check(
            Painter::add_illustration(Painter::make(), Rectangle{PathPoint::at(w - 0.5f, h - 0.5f), Vector2f(1, 1), 0},
                                      RenderStyle::create(std::nullopt, clear), {Transform2::identity()}));
    for (const auto& item : scene["items"]) {
        std::optional<Fill> fill;
        std::optional<Brush> brush;
        // A JSON null counts as absent. The contains test has to come first, because operator[] on
        // a const json object must not be given a missing key.
        if (item.contains("fill") && !item["fill"].is_null()) fill = check(Fill::solid(ctx, srgb(item["fill"])));
        if (item.contains("brush") && !item["brush"].is_null()) {
            const json& b = item["brush"];
            // "dashed" wins over "color", which is then not read. Its array holds two colours
            // followed by two lengths; the radius stays outside it, in the brush object.
            if (b.contains("dashed")) {
                const json& d = b["dashed"];
                brush = check(Brush::dashed(ctx, srgb(d[0]), srgb(d[1]), d[2], d[3], b["radius"]));
            } else {
                brush = check(Brush::solid(ctx, srgb(b["color"]), b["radius"]));
            }
        }
        // Takes the function body straight from the request, without Fill::solid. It runs after
        // "fill" was read, so it replaces that fill when an item has both.
        if (item.contains("custom_fill")) {
            Fill f;
            f.function_body = item["custom_fill"];
            fill = f;
        }
        RenderStyle style = RenderStyle::create(brush, fill);
        if (item.value("eraser", false)) style = style.with_mode(RenderStyleMode::Eraser);
        std::vector<Transform2> instances;
        // A missing "instances" key means one copy at the identity, while an empty list is passed
        // on as no instances at all.
        if (item.contains("instances")) {
            for (const auto& m : item["instances"]) instances.push_back(transform_of(m));
        } else {
            instances.push_back(Transform2::identity());
        }
        const std::string shape = item["shape"];
        // Optional because the shape is known only after the branches below; each of them assigns
        // it before it is dereferenced.
        std::optional<Illustration> ill;
        if (shape == "path") {
            ill = Illustration(make_path(item["path"]));
        } else {
            const json& c = item["center"];
            const json& s = item["size"];
            const float rotation = item.value("rotation", 0.0f);
            if (shape == "rect") {
                ill = Illustration(Rectangle{PathPoint::at(c[0], c[1]), Vector2f(s[0], s[1]), rotation});
            } else {
                ill = Illustration(Ellipse{PathPoint::at(c[0], c[1]), Vector2f(s[0], s[1]), rotation});
            }
        }
        painter = check(Painter::add_illustration(painter, *ill, style, instances));
    }
    return painter;
}

// Keeps a rendering error apart from a bad request: an error from the render itself is printed on
// standard output with status 2, while errors in building the painter or reading the pixels go
// through check and give status 1.
int render(const json& scene) {
    PainterRef painter = build_painter(scene);
    auto out = block_on(ImageRecipe::painter(painter)->render_to_texture_raw(context()));
    if (!out.ok()) {
        std::printf("error: %s\n", out.error().to_string().c_str());
        return 2;
    }
    // Borrowed from out, which has to stay alive until the pixels are read and the size is
    // printed.
    const TextureHandle& t = *out->texture;
    auto bytes = check(context().device().read_texture(t.texture(), 0, 1));
    std::printf("%u %u\n", t.width(), t.height());
    write_file(scene["out"], bytes.data(), bytes.size());
    return 0;
}

// Writes the PainterVertex structs as they lie in memory, so whoever reads the file must use the
// same field layout. The printed figure is the number of vertices, not bytes.
int vertices(const json& req) {
    PathRef p = make_path(req["path"]);
    auto v = create_line_segment_vertices_from(rasterize_path(*p, req.value("scale", 1.0f)), 0, 0, 0.0f);
    write_file(req["out"], v.data(), v.size() * sizeof(PainterVertex));
    std::printf("%zu\n", v.size());
    return 0;
}

// Writes five floats per segment: start x and y, end x and y, and the segment index. All polylines
// run on in one array without a separator, and a segment without an index is written as 0. As a
// float the index is exact up to 16,777,216.
int flatten(const json& req) {
    PathRef p = make_path(req["path"]);
    std::vector<float> out;
    for (const auto& list : rasterize_path(*p, req.value("scale", 1.0f))) {
        for (const auto& seg : list) {
            out.insert(out.end(), {seg.start.position.x, seg.start.position.y, seg.end.position.x, seg.end.position.y,
                                   float(seg.segment_index.value_or(0))});
        }
    }
    write_file(req["out"], out.data(), out.size() * sizeof(float));
    std::printf("%zu\n", out.size() / 5);
    return 0;
}

// Prints four keys on one line in a fixed order: the instance list, the rectangle with the flags
// true and false, the same rectangle with false and true, and the ellipse. One box serves both
// shapes, so only the shape and flags differ between the last three.
int keys(const json& req) {
    std::vector<Transform2> instances;
    for (const auto& m : req["instances"]) instances.push_back(transform_of(m));
    const json& b = req["box"];
    Rectangle r{PathPoint::at(b[0], b[1]), Vector2f(b[2], b[3]), b[4]};
    Ellipse e{PathPoint::at(b[0], b[1]), Vector2f(b[2], b[3]), b[4]};
    std::printf("%llu %llu %llu %llu\n", (unsigned long long)painter_instance_key(instances),
                (unsigned long long)painter_rectangle_key(r, true, false),
                (unsigned long long)painter_rectangle_key(r, false, true), (unsigned long long)painter_ellipse_key(e));
    return 0;
}

// Skips path flattening and hands ready-made loops to the tessellator. The timer starts after the
// segments are built and stops before the file is written, so it covers tessellate_segments alone.
int tessellate(const json& req) {
    FlattenedPath lists;
    for (const auto& loop : req["loops"]) {
        LineSegments segs;
        const std::size_t n = loop.size();
        for (std::size_t k = 0; k < n; ++k) {
            // The modulo closes the loop: three points give the segments 0 to 1, 1 to 2 and 2 to
            // 0, with the first flag on the first and the last flag on the third. A request that
            // repeats its first point at the end would add a segment of zero length.
            segs.push_back(LineSegment::between(k, PathPoint::at(loop[k][0], loop[k][1]),
                                                PathPoint::at(loop[(k + 1) % n][0], loop[(k + 1) % n][1]), k == 0,
                                                k + 1 == n));
        }
        lists.push_back(std::move(segs));
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto triangles = tessellate_segments(lists);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    write_file(req["out"], triangles.data(), triangles.size() * sizeof(Triangle));
    std::printf("%zu %.3f\n", triangles.size(), ms);
    return 0;
}

int earclip(const json& req) {
    std::vector<double> coords = req["coordinates"].get<std::vector<double>>();
    std::vector<std::uint32_t> holes = req["holes"].get<std::vector<std::uint32_t>>();
    const int repeat = req.value("repeat", 1);
    std::size_t count = 0;
    const auto t0 = std::chrono::steady_clock::now();
    // ear_clip returns three indices per triangle, hence the division. Each round clips the same
    // input afresh, and the time printed below is the average over the rounds, so repeat must be
    // at least 1.
    for (int i = 0; i < repeat; ++i) count = check(ear_clip(coords, holes)).size() / 3;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%zu %.4f\n", count, ms / repeat);
    return 0;
}

// A freehand stroke grown by `per_frame` points per rendered frame: with extension
// (the manager hands over each version's flattening) and rebuilt from scratch (every
// frame a path with no history), rendered and waited for each frame.
int bench_stroke(const json& req) {
    const int frames = req.value("frames", 500), per_frame = req.value("per_frame", 10);
    const Context& ctx = context();
    const float w = 1024, h = 1024;
    auto style = RenderStyle::create(check(Brush::solid(ctx, srgb(json{0.1, 0.2, 0.8, 1.0}), 3)), std::nullopt);
    // Depends only on i, so both runs draw the same stroke. The sine and cosine factors stay
    // within -1 and 1, which keeps the points between 112 and 912, inside the 1024 square.
    auto point = [](int i) {
        PathPoint p = PathPoint::at(512 + 400 * std::cos(i * 0.013f) * std::sin(i * 0.0021f),
                                    512 + 400 * std::sin(i * 0.017f));
        p.pressure = 0.5f;
        p.time = i * 0.004f;
        return p;
    };
    // Returns the average paint time and the average whole-frame time. Both modes grow path in the
    // same way; the rebuild mode also makes a second path from all points so far. That extra work
    // falls in the whole-frame time but not in the paint time.
    auto run = [&](bool extend) {
        PathRef path = Path::move_to(Path::make(), point(0));
        std::vector<PathPoint> all{point(0)};
        double cpu_ms = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int f = 0; f < frames; ++f) {
            for (int k = 0; k < per_frame; ++k) {
                // The size of all is the index of the next point. With point 0 already stored, the
                // first frame of 10 adds points 1 to 10, and 500 such frames end with 5001 points.
                const PathPoint p = point(int(all.size()));
                all.push_back(p);
                path = check(Path::cardinal_cubic_spline_to(path, p, 0.0f));
            }
            PathRef drawn = path;
            if (!extend) {
                // The same points without history: nothing to extend from.
                PathRef fresh = Path::move_to(Path::make(), all[0]);
                for (std::size_t i = 1; i < all.size(); ++i)
                    fresh = check(Path::cardinal_cubic_spline_to(fresh, all[i], 0.0f));
                drawn = fresh;
            }
            auto painter = check(
                    Painter::add_illustration(Painter::make(), Illustration(drawn), style, {Transform2::identity()}));
            // Covers creating the RenderContext and recording the paint. The wait for the GPU
            // comes after this clock is read, so it counts only towards the total.
            const auto c0 = std::chrono::steady_clock::now();
            auto rc = check(RenderContext::create(ctx, true));
            auto t = painter->paint(*rc, Transform2::identity(), Bounds2f(Point2f(0, 0), Point2f(w, h)));
            if (!t.ok()) fail(t.error().to_string());
            cpu_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - c0).count();
            rc.reset();  // submits and waits
        }
        const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        return std::pair<double, double>(cpu_ms / frames, total / frames);
    };
    const auto [ext_cpu, ext_total] = run(true);
    const auto [re_cpu, re_total] = run(false);
    std::printf("freehand stroke, %d frames of %d new points each (%s):\n", frames, per_frame,
                adapter_line(ctx.adapter().info()).c_str());
    std::printf("  extension:      %.3f ms paint (CPU) per frame, %.3f ms per frame with the GPU\n", ext_cpu,
                ext_total);
    std::printf("  forced rebuild: %.3f ms paint (CPU) per frame, %.3f ms per frame with the GPU\n", re_cpu, re_total);
    return 0;
}

// `count` filled and stroked shapes on a size x size canvas, rendered and read back.
int bench_shapes(const json& req) {
    const int count = req.value("count", 1000), size = req.value("size", 1024);
    const Context& ctx = context();
    // The fixed seed repeats the scene from run to run of one build. Another standard library may
    // give other shapes, as the standard does not fix the algorithm of uniform_real_distribution.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 1);
    PainterRef painter = Painter::make();
    std::vector<RenderStyle> styles;
    for (int k = 0; k < 8; ++k) {
        styles.push_back(RenderStyle::create(check(Brush::solid(ctx, srgb(json{u(rng), u(rng), u(rng), 1.0}), 1.5f)),
                                             check(Fill::solid(ctx, srgb(json{u(rng), u(rng), u(rng), 0.8})))));
    }
    for (int i = 0; i < count; ++i) {
        // The draws happen in the order x, y, w, h, r, so reordering them changes the scene. Sides
        // range from 8 to 48 and centres lie anywhere on the canvas, so shapes near the border
        // reach past it.
        const float x = u(rng) * size, y = u(rng) * size, w = 8 + u(rng) * 40, h = 8 + u(rng) * 40, r = u(rng) * 3;
        Illustration ill = i % 2 ? Illustration(Ellipse{PathPoint::at(x, y), Vector2f(w, h), r})
                                 : Illustration(Rectangle{PathPoint::at(x, y), Vector2f(w, h), r});
        // Odd shapes are ellipses and even ones rectangles, and 8 is even, so styles 1, 3, 5 and 7
        // go to ellipses only. Shape 9, for example, is an ellipse with style 1.
        painter = check(Painter::add_illustration(painter, ill, styles[i % 8], {Transform2::identity()}));
    }
    // Renders and reads back once and returns the milliseconds. The pixels are dropped, but
    // reading them belongs in the timing, because they cannot arrive before the GPU has finished.
    auto once = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        auto out = block_on(ImageRecipe::painter(painter)->render_to_texture_raw(ctx));
        if (!out.ok()) fail(out.error().to_string());
        (void)check(ctx.device().read_texture(out->texture->texture(), 0, 1));
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    // The Context and the painter already exist, so the cold figure leaves out their creation. The
    // warm renders reuse both, and runs must be at least 1 because it divides their sum.
    const double cold = once();
    double warm = 0;
    const int runs = req.value("runs", 5);
    for (int i = 0; i < runs; ++i) warm += once();
    std::printf("%d shapes at %dx%d: cold %.2f ms, warm %.2f ms per render with readback\n", count, size, size, cold,
                warm / runs);
    return 0;
}

}  // namespace
}  // namespace dl

int main(int argc, char** argv) {
    if (argc < 2) dl::fail("usage: draw_test_driver <command> < request.json");
    const std::string command = argv[1];
    json req;
    try {
        // The empty braces make a default istreambuf_iterator, which marks the end of the stream,
        // so standard input is read whole before parsing starts.
        req = json::parse(std::string(std::istreambuf_iterator<char>(std::cin), {}));
    } catch (const std::exception& e) {
        dl::fail(std::string("bad request: ") + e.what());
    }
    // The command's return value becomes the exit status. An unknown name is reported only after
    // the request has parsed, and fail ends the process there.
    if (command == "render") return dl::render(req);
    if (command == "vertices") return dl::vertices(req);
    if (command == "keys") return dl::keys(req);
    if (command == "flatten") return dl::flatten(req);
    if (command == "tessellate") return dl::tessellate(req);
    if (command == "earclip") return dl::earclip(req);
    if (command == "bench-stroke") return dl::bench_stroke(req);
    if (command == "bench-shapes") return dl::bench_shapes(req);
    dl::fail("unknown command " + command);
}
