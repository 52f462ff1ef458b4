#include "text/font.h"

#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace dl {

struct Font::Shared {
    std::vector<std::uint8_t> bytes;
    hb_blob_t* blob = nullptr;
    hb_face_t* face = nullptr;
    // One immutable HarfBuzz font at the face's own scale (units per em), so positions
    // and outline coordinates come out in font units. HarfBuzz fonts are safe to use
    // from several threads once immutable; the face fills its tables lazily and safely.
    hb_font_t* font = nullptr;
    std::uint32_t upem = 0;
    std::uint32_t glyph_count = 0;

    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() {
        if (font) hb_font_destroy(font);
        if (face) hb_face_destroy(face);
        if (blob) hb_blob_destroy(blob);
    }
};

namespace {

std::uint32_t read_u32_be(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint16_t read_u16_be(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The position of a HarfBuzz OT metric at the font's own scale (font units); 0 when the
// font has none.
float ot_metric(hb_font_t* font, hb_ot_metrics_tag_t tag) {
    hb_position_t position = 0;
    if (!hb_ot_metrics_get_position(font, tag, &position)) return 0.0f;
    return static_cast<float>(position);
}

// A shaper position negated, then converted to f32: -INT32_MIN is 2^31, not an overflow.
float negated(hb_position_t v) { return static_cast<float>(-static_cast<std::int64_t>(v)); }

// The state a HarfBuzz outline drawing carries: the sink and the mapping into drawing units.
struct DrawState {
    OutlineSink* sink = nullptr;
    float scale = 0;
    float ascent = 0;  // font units
    Point2f current{};
    bool failed = false;

    Point2f map(float x, float y) const { return Point2f{x * scale, (ascent - y) * scale}; }
};

void draw_move_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
    auto* s = static_cast<DrawState*>(data);
    if (s->failed) return;
    s->current = s->map(x, y);
    if (!s->sink->move_to(s->current)) s->failed = true;
}

void draw_line_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
    auto* s = static_cast<DrawState*>(data);
    if (s->failed) return;
    s->current = s->map(x, y);
    if (!s->sink->line_to(s->current)) s->failed = true;
}

void draw_quad_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
    auto* s = static_cast<DrawState*>(data);
    if (s->failed) return;
    Point2f control = s->map(cx, cy);
    s->current = s->map(x, y);
    if (!s->sink->quad_to(control, s->current)) s->failed = true;
}

// A cubic becomes n quadratic pieces, each the quadratic whose control point is
// (3 (q1 + q2) - (q0 + q3)) / 4 of the cubic piece q0..q3. That quadratic departs from
// its cubic piece by at most sqrt(3) / 36 * |q3 - 3 q2 + 3 q1 - q0|, and the third
// difference of a piece spanning 1/n of the parameter is that of the whole cubic over
// n^3, so n = ceil(cbrt(sqrt(3) / 36 * |d| / tolerance)) keeps every piece within the
// tolerance. The piece count is capped so that absurd sizes stay bounded.
void draw_cubic_to(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x,
                   float y, void*) {
    auto* s = static_cast<DrawState*>(data);
    if (s->failed) return;
    const Point2f p0 = s->current;
    const Point2f p1 = s->map(c1x, c1y);
    const Point2f p2 = s->map(c2x, c2y);
    const Point2f p3 = s->map(x, y);
    const double P0[2] = {p0[0], p0[1]}, P1[2] = {p1[0], p1[1]}, P2[2] = {p2[0], p2[1]}, P3[2] = {p3[0], p3[1]};
    double d[2], b[2], c[2];
    for (int k = 0; k < 2; ++k) {
        d[k] = P3[k] - 3.0 * P2[k] + 3.0 * P1[k] - P0[k];  // t^3 coefficient
        b[k] = 3.0 * (P2[k] - 2.0 * P1[k] + P0[k]);        // t^2 coefficient
        c[k] = 3.0 * (P1[k] - P0[k]);                      // t coefficient
    }
    constexpr int kMaxPieces = 256;
    const double error = std::sqrt(3.0) / 36.0 * std::hypot(d[0], d[1]);
    int n = 1;
    const double wanted = std::cbrt(error / static_cast<double>(kCubicTolerance));
    if (std::isfinite(wanted)) n = static_cast<int>(std::clamp(std::ceil(wanted), 1.0, double(kMaxPieces)));
    auto point_at = [&](double t, int k) { return ((d[k] * t + b[k]) * t + c[k]) * t + P0[k]; };
    auto slope_at = [&](double t, int k) { return (3.0 * d[k] * t + 2.0 * b[k]) * t + c[k]; };
    const double h = 1.0 / n;
    Point2f start = p0;
    for (int i = 0; i < n; ++i) {
        const double t0 = i * h, t1 = (i + 1) * h;
        Point2f end = p3;
        if (i + 1 < n) end = Point2f{float(point_at(t1, 0)), float(point_at(t1, 1))};
        Point2f control;
        for (int k = 0; k < 2; ++k) {
            // Control of the piece's mid-point quadratic: (2 q0 + 2 q3 + h (C'(t0) - C'(t1))) / 4.
            control[k] = float((2.0 * start[k] + 2.0 * end[k] + h * (slope_at(t0, k) - slope_at(t1, k))) / 4.0);
        }
        if (!s->sink->quad_to(control, end)) {
            s->failed = true;
            return;
        }
        start = end;
    }
    s->current = p3;
}

void draw_close_path(hb_draw_funcs_t*, void*, hb_draw_state_t*, void*) {
    // Each contour stays the polyline its segments built; HarfBuzz has already drawn
    // the closing line back to the contour's start.
}

hb_draw_funcs_t* outline_draw_funcs() {
    static hb_draw_funcs_t* funcs = [] {
        hb_draw_funcs_t* f = hb_draw_funcs_create();
        hb_draw_funcs_set_move_to_func(f, draw_move_to, nullptr, nullptr);
        hb_draw_funcs_set_line_to_func(f, draw_line_to, nullptr, nullptr);
        hb_draw_funcs_set_quadratic_to_func(f, draw_quad_to, nullptr, nullptr);
        hb_draw_funcs_set_cubic_to_func(f, draw_cubic_to, nullptr, nullptr);
        hb_draw_funcs_set_close_path_func(f, draw_close_path, nullptr, nullptr);
        hb_draw_funcs_make_immutable(f);
        return f;
    }();
    return funcs;
}

hb_language_t default_language() {
    // "und" has no OpenType language tag of its own, so the font's default language
    // system is used; the process locale never enters.
    static const hb_language_t lang = hb_language_from_string("und", -1);
    return lang;
}

}  // namespace

bool font_bytes_acceptable(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12) return false;
    const std::uint32_t tag = read_u32_be(bytes.data());
    const bool known = tag == 0x00010000u || tag == 0x4F54544Fu /* OTTO */ || tag == 0x74727565u /* true */;
    if (!known) return false;
    const std::uint64_t num_tables = read_u16_be(bytes.data() + 4);
    if (12 + 16 * num_tables > bytes.size()) return false;
    // The tables shaping, metrics and outlines read: each listed in the directory and
    // lying inside the file with at least its fixed header (a TrueType font's glyf may be
    // empty when every glyph is).
    auto table_length = [&](std::uint32_t wanted) -> std::optional<std::uint64_t> {
        for (std::uint64_t i = 0; i < num_tables; ++i) {
            const std::uint8_t* record = bytes.data() + 12 + 16 * i;
            if (read_u32_be(record) != wanted) continue;
            const std::uint64_t offset = read_u32_be(record + 8);
            const std::uint64_t length = read_u32_be(record + 12);
            if (offset + length > bytes.size()) return std::nullopt;
            return length;
        }
        return std::nullopt;
    };
    auto has = [&](const char(&tag)[5], std::uint64_t min_length) {
        const auto length = table_length(read_u32_be(reinterpret_cast<const std::uint8_t*>(tag)));
        return length && *length >= min_length;
    };
    const bool metrics = has("cmap", 4) && has("head", 54) && has("hhea", 36) && has("hmtx", 4) && has("maxp", 6);
    const bool outlines = (has("glyf", 0) && has("loca", 2)) || has("CFF ", 4) || has("CFF2", 5);
    return metrics && outlines;
}

Result<Font> Font::create(std::vector<std::uint8_t> bytes) {
    if (!font_bytes_acceptable(bytes)) return Error::FontParsingFailed();
    if (bytes.size() > std::numeric_limits<unsigned int>::max()) return Error::FontParsingFailed();
    auto shared = std::make_shared<Shared>();
    shared->bytes = std::move(bytes);
    // The blob reads the shared bytes in place; it dies with them in ~Shared.
    shared->blob =
            hb_blob_create(reinterpret_cast<const char*>(shared->bytes.data()),
                           static_cast<unsigned int>(shared->bytes.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    if (shared->blob == hb_blob_get_empty()) return Error::FontParsingFailed();
    hb_blob_make_immutable(shared->blob);
    shared->face = hb_face_create(shared->blob, 0);
    if (shared->face == hb_face_get_empty()) return Error::FontParsingFailed();
    hb_face_make_immutable(shared->face);
    shared->font = hb_font_create(shared->face);
    if (shared->font == hb_font_get_empty()) return Error::FontParsingFailed();
    hb_font_make_immutable(shared->font);
    shared->upem = hb_face_get_upem(shared->face);
    shared->glyph_count = hb_face_get_glyph_count(shared->face);

    Font font;
    font.shared_ = std::move(shared);
    static const auto empty_location = std::make_shared<const std::vector<std::int16_t>>();
    font.location_ = empty_location;
    font.id_ = UniqueId::next();
    return font;
}

std::span<const std::uint8_t> Font::bytes() const { return shared_->bytes; }
std::uint32_t Font::glyph_count() const { return shared_->glyph_count; }
std::uint32_t Font::units_per_em() const { return shared_->upem; }

namespace {

// The code point starting at `text[i]` and its length in bytes; an invalid or cut
// sequence is one byte of no category (never a mark).
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return {0xFFFD, 1};
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) >> 6) != 2) return {0xFFFD, 1};
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    return {cp, n};
}

bool is_mark(char32_t cp) {
    switch (hb_unicode_general_category(hb_unicode_funcs_get_default(), cp)) {
        case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
        case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK: return true;
        default: return false;
    }
}

}  // namespace

std::vector<std::size_t> mark_run_cuts(std::string_view text) {
    std::vector<std::size_t> cuts;
    std::size_t marks = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, n] = decode_utf8(text, i);
        if (!is_mark(cp)) {
            marks = 0;
        } else if (++marks > kMarksShapedTogether) {
            cuts.push_back(i);
            marks = 1;
        }
        i += n;
    }
    return cuts;
}

std::vector<ShapedGlyph> Font::shape(std::string_view text) const {
    std::vector<ShapedGlyph> out;
    if (text.empty()) return out;
    // Clusters are the UTF-8 byte offsets of the characters in `text`.
    const int length = static_cast<int>(std::min<std::size_t>(text.size(), std::numeric_limits<int>::max()));
    const std::vector<std::size_t> cuts = mark_run_cuts(text.substr(0, static_cast<std::size_t>(length)));
    const float scale = 1.0f / static_cast<float>(shared_->upem);
    hb_segment_properties_t properties = HB_SEGMENT_PROPERTIES_DEFAULT;
    std::vector<std::vector<ShapedGlyph>> pieces;
    // Each piece is shaped with the rest of the text as its context; a piece after a
    // cut starts with a mark that has no base in it, and no dotted circle is added.
    for (std::size_t piece = 0; piece <= cuts.size(); ++piece) {
        const int start = piece == 0 ? 0 : static_cast<int>(cuts[piece - 1]);
        const int end = piece == cuts.size() ? length : static_cast<int>(cuts[piece]);
        hb_buffer_t* buffer = hb_buffer_create();
        hb_buffer_add_utf8(buffer, text.data(), length, static_cast<unsigned int>(start), end - start);
        if (piece == 0) {
            hb_buffer_set_language(buffer, default_language());
            hb_buffer_guess_segment_properties(buffer);
            hb_buffer_get_segment_properties(buffer, &properties);
        } else {
            hb_buffer_set_segment_properties(buffer, &properties);
            hb_buffer_set_flags(buffer, static_cast<hb_buffer_flags_t>(hb_buffer_get_flags(buffer) |
                                                                       HB_BUFFER_FLAG_DO_NOT_INSERT_DOTTED_CIRCLE));
        }
        hb_shape(shared_->font, buffer, nullptr, 0);

        unsigned int count = 0;
        const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
        const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
        std::vector<ShapedGlyph>& shaped = pieces.emplace_back();
        shaped.reserve(count);
        for (unsigned int i = 0; i < count; ++i) {
            const hb_glyph_position_t& p = positions[i];
            shaped.push_back(ShapedGlyph{
                    .glyph_id = infos[i].codepoint,
                    .cluster = infos[i].cluster,
                    .x_advance = static_cast<float>(p.x_advance) * scale,
                    .y_advance = negated(p.y_advance) * scale,
                    .x_offset = static_cast<float>(p.x_offset) * scale,
                    .y_offset = negated(p.y_offset) * scale,
            });
        }
        hb_buffer_destroy(buffer);
    }
    if (pieces.size() == 1) return std::move(pieces[0]);
    // The output is in visual order: a backward text's last piece comes first.
    if (HB_DIRECTION_IS_BACKWARD(properties.direction)) std::reverse(pieces.begin(), pieces.end());
    for (std::vector<ShapedGlyph>& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

LineMetrics Font::line_metrics() const {
    // HarfBuzz's horizontal OT metrics: the OS/2 typographic ascender, descender and
    // line gap when OS/2 sets USE_TYPO_METRICS (fsSelection bit 7), else those of hhea.
    const float s = 1.0f / static_cast<float>(shared_->upem);
    const float ascent = ot_metric(shared_->font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER);
    const float descent = ot_metric(shared_->font, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER);
    const float leading = ot_metric(shared_->font, HB_OT_METRICS_TAG_HORIZONTAL_LINE_GAP);
    return LineMetrics{ascent * s, -(descent * s), leading * s};
}

Result<void> Font::draw_outline(std::uint32_t glyph_id, float size, OutlineSink& sink) const {
    if (glyph_id >= shared_->glyph_count) return Error::FontGlyphNotFound(glyph_id);
    DrawState state;
    state.sink = &sink;
    state.scale = size / static_cast<float>(shared_->upem);
    state.ascent = ot_metric(shared_->font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER);
    hb_font_get_glyph_shape(shared_->font, glyph_id, outline_draw_funcs(), &state);
    if (state.failed) return Error::FontParsingFailed();
    return {};
}

}  // namespace dl
