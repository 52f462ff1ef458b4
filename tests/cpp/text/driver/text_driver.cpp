// Test-only driver: answers JSON requests on standard input with JSON on standard
// output so that the Python tests can compare fonts, shaping, outlines and layouts
// against independent oracles. Floats travel as their 32-bit patterns.
//
// Input: a JSON list of requests; output: a JSON list of answers, one per request.
//   {"op": "create", "font": PATH}                         -> {"ok": true} | {"error": TEXT}
//   {"op": "shape", "font": PATH, "text": UTF8}             -> {"glyphs": [[gid, cluster, xa, ya, xo, yo]...]}
//   {"op": "metrics", "font": PATH}                         -> {"metrics": [ascent, descent, leading]}
//   {"op": "outline", "font": PATH, "glyph": N, "size": F}  -> {"ops": [["M", x, y] | ["L", x, y] |
//                                                                       ["Q", cx, cy, x, y]...]}
//   {"op": "layout", "fonts": [PATH...], "chars": [[text, font index, size]...],
//    "origin": [x, y], "wrap_width": F | null, "line_spacing": F}
//        -> {"glyphs": [[character, gid, cluster, xa, ya, xo, yo]...],
//            "lines": [[[glyph index...], ascent, descent, leading, top]...],
//            "placed": [[glyph index, tx, ty]...]}
//   {"op": "glyph_key", "glyph": N, "font_id": N, "size": F} -> {"key": DECIMAL}
//   {"op": "styled_hash", "fonts": [PATH...], "chars": [[text, font index, size]...], "fill": WGSL,
//    "layout": [variant index, floats...], "line_spacing": F}
//        -> {"font_ids": [N...], "string": XXH3-64 of StyledString::hash, "chars": [XXH3-64 of each
//            StyledCharacter::hash...]}
//   {"op": "bench_layout", "font": PATH, "text": UTF8, "size": F, "max_width": F, "repeat": N}
//        -> {"cold": best seconds with an empty cache, "warm": best seconds with the outlines cached,
//            "illustrations": N, "glyphs": N}
//   {"op": "render", "fonts": [PATH...], "chars": [[text, font index, size]...], "origin": [x, y],
//    "canvas": [w, h], "out": PATH}
//        -> {"width": W, "height": H}: the styled string (Free layout, an opaque white fill) drawn
//           through the paint pass over a transparent canvas rectangle, its alpha channel written
//           to `out` as float32 rows, top row first; with "repeat": N, also "seconds": the best
//           time of layout, render and readback (the layout makes a new painter each time, so no
//           render result is reused; glyph outlines and pipelines are)
//   {"op": "bench_shape", "font": PATH, "runs": [UTF8...], "repeat": N}
//        -> {"seconds": best time of one pass over the runs}
#include <bit>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/font.h"
#include "text/glyph_key.h"
#include "text/layout.h"
#include "text/styled_text.h"
#include "draw/painter.h"
#include "kit/cache.h"
#include "gpu/context.h"
#include "image/textures/cpu_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"

using nlohmann::json;
using namespace dl;

namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float from_bits(const json& j) { return std::bit_cast<float>(j.get<std::uint32_t>()); }

Result<Font> load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Font::create(std::move(bytes));
}

class Recorder : public OutlineSink {
public:
    json ops = json::array();
    bool move_to(Point2f p) override {
        ops.push_back({"M", bits(p[0]), bits(p[1])});
        return true;
    }
    bool line_to(Point2f p) override {
        ops.push_back({"L", bits(p[0]), bits(p[1])});
        return true;
    }
    bool quad_to(Point2f c, Point2f p) override {
        ops.push_back({"Q", bits(c[0]), bits(c[1]), bits(p[0]), bits(p[1])});
        return true;
    }
};

json answer(const json& req) {
    const std::string op = req.at("op");
    if (op == "layout") {
        std::vector<Font> fonts;
        for (const auto& path : req.at("fonts")) {
            auto f = load(path.get<std::string>());
            if (!f.ok()) return {{"error", f.error().to_string()}};
            fonts.push_back(std::move(*f));
        }
        std::vector<std::string> texts;
        for (const auto& c : req.at("chars")) texts.push_back(c.at(0).get<std::string>());
        std::vector<LayoutCharacter> chars;
        std::size_t i = 0;
        for (const auto& c : req.at("chars"))
            chars.push_back(LayoutCharacter{texts[i++], &fonts.at(c.at(1).get<std::size_t>()), from_bits(c.at(2))});
        LayoutFrame frame;
        frame.origin = Point2f{from_bits(req.at("origin").at(0)), from_bits(req.at("origin").at(1))};
        if (!req.at("wrap_width").is_null()) frame.wrap_width = from_bits(req.at("wrap_width"));
        LayoutResult r = layout_text(chars, frame, from_bits(req.at("line_spacing")));
        json out = {{"glyphs", json::array()}, {"lines", json::array()}, {"placed", json::array()}};
        for (const auto& g : r.glyphs)
            out["glyphs"].push_back({g.character, g.glyph.glyph_id, g.glyph.cluster, bits(g.glyph.x_advance),
                                     bits(g.glyph.y_advance), bits(g.glyph.x_offset), bits(g.glyph.y_offset)});
        for (const auto& l : r.lines)
            out["lines"].push_back({l.glyphs, bits(l.ascent), bits(l.descent), bits(l.leading), bits(l.top)});
        for (const auto& p : r.placed) out["placed"].push_back({p.glyph, bits(p.tx), bits(p.ty)});
        return out;
    }
    if (op == "styled_hash") {
        std::vector<std::shared_ptr<const Font>> fonts;
        json ids = json::array();
        for (const auto& path : req.at("fonts")) {
            auto f = load(path.get<std::string>());
            if (!f.ok()) return {{"error", f.error().to_string()}};
            fonts.push_back(std::make_shared<const Font>(std::move(*f)));
            ids.push_back(static_cast<std::uint64_t>(fonts.back()->id()._internal));
        }
        Fill fill;
        fill.function_body = req.at("fill").get<std::string>();
        auto style = std::make_shared<const RenderStyle>(RenderStyle::create(std::nullopt, fill));
        std::vector<StyledCharacter> chars;
        for (const auto& c : req.at("chars")) {
            auto ch = Character::create(c.at(0).get<std::string>());
            if (!ch.ok()) return {{"error", ch.error().to_string()}};
            chars.emplace_back(*ch, fonts.at(c.at(1).get<std::size_t>()), from_bits(c.at(2)), style);
        }
        const json& l = req.at("layout");
        auto f = [&](std::size_t i) { return from_bits(l.at(i)); };
        StyledStringLayout layout;
        switch (l.at(0).get<int>()) {
            case 0: layout.value = StyledStringLayout::Free{Point2f(f(1), f(2))}; break;
            case 1: layout.value = StyledStringLayout::MaxWidth{Point2f(f(1), f(2)), f(3)}; break;
            default: layout.value = StyledStringLayout::Fixed{Bounds2f(Point2f(f(1), f(2)), Point2f(f(3), f(4)))};
        }
        auto digest = [](const auto& value) {
            XXH3_state_t* state = XXH3_createState();
            XXH3_64bits_reset(state);
            value.hash(state);
            const std::uint64_t h = XXH3_64bits_digest(state);
            XXH3_freeState(state);
            return h;
        };
        json char_hashes = json::array();
        for (const auto& c : chars) char_hashes.push_back(digest(c));
        const StyledString string(chars, layout, from_bits(req.at("line_spacing")));
        return {{"font_ids", ids}, {"string", digest(string)}, {"chars", char_hashes}};
    }
    if (op == "render") {
        static Result<Context> context = [] {
            Context::Options o;
            o.workers = 2;
            return Context::create(o);
        }();
        if (!context.ok()) return {{"error", context.error().to_string()}};
        std::vector<std::shared_ptr<const Font>> fonts;
        for (const auto& path : req.at("fonts")) {
            auto f = load(path.get<std::string>());
            if (!f.ok()) return {{"error", f.error().to_string()}};
            fonts.push_back(std::make_shared<const Font>(std::move(*f)));
        }
        Fill white;
        white.function_body = "return vec4<f32>(1.0, 1.0, 1.0, 1.0);";
        auto style = std::make_shared<const RenderStyle>(RenderStyle::create(std::nullopt, white));
        std::vector<StyledCharacter> chars;
        for (const auto& c : req.at("chars")) {
            auto ch = Character::create(c.at(0).get<std::string>());
            if (!ch.ok()) return {{"error", ch.error().to_string()}};
            chars.emplace_back(*ch, fonts.at(c.at(1).get<std::size_t>()), from_bits(c.at(2)), style);
        }
        const Point2f origin(from_bits(req.at("origin").at(0)), from_bits(req.at("origin").at(1)));
        const StyledString string(std::move(chars), StyledStringLayout{StyledStringLayout::Free{origin}});
        const float w = req.at("canvas").at(0).get<float>(), h = req.at("canvas").at(1).get<float>();
        // A transparent rectangle over the whole canvas fixes the painter's bounds.
        Fill clear;
        clear.function_body = "return vec4<f32>(0.0, 0.0, 0.0, 0.0);";
        Rectangle canvas;
        canvas.center = PathPoint::at(w / 2, h / 2);
        canvas.dimensions = Vector2f(w, h);
        auto render = [&]() -> Result<CPUTexture> {
            DL_TRY_ASSIGN(PainterRef text, string.to_painter(*context));
            DL_TRY_ASSIGN(PainterRef background, Painter::add_illustration(Painter::make(), Illustration(canvas),
                                                                           RenderStyle::create(std::nullopt, clear),
                                                                           {Transform2::identity()}));
            // In the painter's own representation: the alpha channel is what is compared.
            DL_TRY_ASSIGN(
                    RenderOutput output,
                    block_on(ImageRecipe::painter(Painter::append(background, text))->render_to_texture_raw(*context)));
            if (!output.texture) return Error::InternalUnexpected("nothing rendered");
            return CPUTexture::read_from_gpu(*context, *output.texture);
        };
        double best = 1e30;
        const int repeat = req.value("repeat", 1);
        Result<CPUTexture> pixels = Error::InternalUnexpected("no render");
        for (int r = 0; r < repeat; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            pixels = render();
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            if (!pixels.ok()) return {{"error", pixels.error().to_string()}};
        }
        std::vector<float> alpha;
        alpha.reserve(std::size_t(pixels->width()) * pixels->height());
        for (std::uint32_t y = 0; y < pixels->height(); ++y)
            for (std::uint32_t x = 0; x < pixels->width(); ++x)
                alpha.push_back(pixels->rgba(Point2i(std::int32_t(x), std::int32_t(y)))[3]);
        std::ofstream out(req.at("out").get<std::string>(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(alpha.data()), std::streamsize(alpha.size() * sizeof(float)));
        return {{"width", pixels->width()}, {"height", pixels->height()}, {"seconds", best}};
    }
    if (op == "glyph_key") {
        const u128 key = glyph_outline_key(req.at("glyph").get<std::uint32_t>(),
                                           UniqueId{req.at("font_id").get<std::uint64_t>()}, from_bits(req.at("size")));
        return {{"key", u128_to_string(key)}};
    }
    auto font = load(req.at("font").get<std::string>());
    if (!font.ok()) return {{"error", font.error().to_string()}};
    if (op == "create") return {{"ok", true}};
    if (op == "shape") {
        json glyphs = json::array();
        for (const auto& g : font->shape(req.at("text").get<std::string>()))
            glyphs.push_back(
                    {g.glyph_id, g.cluster, bits(g.x_advance), bits(g.y_advance), bits(g.x_offset), bits(g.y_offset)});
        return {{"glyphs", glyphs}};
    }
    if (op == "metrics") {
        const LineMetrics m = font->line_metrics();
        return {{"metrics", {bits(m.ascent), bits(m.descent), bits(m.leading)}}};
    }
    if (op == "outline") {
        Recorder rec;
        auto r = font->draw_outline(req.at("glyph").get<std::uint32_t>(), from_bits(req.at("size")), rec);
        if (!r.ok()) return {{"error", r.error().to_string()}};
        return {{"ops", rec.ops}};
    }
    if (op == "bench_layout") {
        auto shared = std::make_shared<const Font>(std::move(*font));
        Fill fill;
        fill.function_body = "return vec4<f32>(1.0);";
        auto style = std::make_shared<const RenderStyle>(RenderStyle::create(std::nullopt, fill));
        std::vector<StyledCharacter> chars;
        for (const auto& c : Character::split(req.at("text").get<std::string>()))
            chars.emplace_back(c, shared, req.at("size").get<float>(), style);
        const StyledString string(std::move(chars), StyledStringLayout{StyledStringLayout::MaxWidth{
                                                            Point2f(0, 0), req.at("max_width").get<float>()}});
        double cold = 1e30, warm = 1e30;
        std::size_t illustrations = 0, glyphs = 0;
        for (int r = 0; r < req.at("repeat").get<int>(); ++r) {
            Cache cache;
            auto t0 = std::chrono::steady_clock::now();
            auto painter = string.to_painter(cache);
            cold = std::min(cold, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            if (!painter.ok()) return {{"error", painter.error().to_string()}};
            t0 = std::chrono::steady_clock::now();
            painter = string.to_painter(cache);
            warm = std::min(warm, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            illustrations = (*painter)->illustrations().size();
            glyphs = 0;
            for (std::size_t i = 0; i < illustrations; ++i)
                glyphs += (*painter)->illustrations().get(i)->instances.size();
        }
        return {{"cold", cold}, {"warm", warm}, {"illustrations", illustrations}, {"glyphs", glyphs}};
    }
    if (op == "bench_shape") {
        std::vector<std::string> runs = req.at("runs").get<std::vector<std::string>>();
        double best = 1e30;
        std::size_t glyphs = 0;
        for (int r = 0; r < req.at("repeat").get<int>(); ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            glyphs = 0;
            for (const auto& run : runs) glyphs += font->shape(run).size();
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        return {{"seconds", best}, {"glyphs", glyphs}};
    }
    return {{"error", "unknown op " + op}};
}

}  // namespace

int main() {
    json requests = json::parse(std::cin);
    json answers = json::array();
    for (const auto& req : requests) answers.push_back(answer(req));
    std::cout << answers.dump() << "\n";
    return 0;
}
