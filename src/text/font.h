#pragma once
// A font file held in memory, validated once, with three services for text layout:
// shaping UTF-8 text into positioned glyphs (HarfBuzz), the font's vertical line
// metrics, and one glyph's outline at a given size.
//
// Everything a Font returns is in em units (font units divided by units per em) with
// y pointing down, except outlines, which are in drawing units: one em spans `size`
// units, y points down, and y = 0 lies on the font's ascent line, so the glyph's
// baseline is at y = ascent * size.
//
// A Font is immutable and shared between threads without locks. Copies share the
// bytes and the HarfBuzz face and keep the id; two fonts created from the same bytes
// are two fonts with two ids.

#include <cstdint>
#include <memory>
#include <span>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/result.h"
#include "kit/unique_id.h"
#include "linalg/tuple.h"

namespace dl {

class Path;

// Combining marks in a row shaped in one piece (Font::shape); far above the 30 in a row
// of Unicode's stream-safe text.
inline constexpr std::size_t kMarksShapedTogether = 64;
// The byte offsets at which Font::shape cuts `text`: before every mark that follows
// kMarksShapedTogether marks in a row since the last cut or non-mark.
std::vector<std::size_t> mark_run_cuts(std::string_view text);

// One shaped glyph, in the shaper's output order.
struct ShapedGlyph {
    std::uint32_t glyph_id = 0;
    // UTF-8 byte offset, in the shaped text, of the first character of the glyph's cluster.
    std::uint32_t cluster = 0;
    float x_advance = 0;  // em units
    float y_advance = 0;  // em units, y down
    float x_offset = 0;   // em units
    float y_offset = 0;   // em units, y down

    bool operator==(const ShapedGlyph&) const = default;
};

// The font's vertical metrics in em units: ascent above the baseline, descent below it
// (positive), leading the line gap.
struct LineMetrics {
    float ascent = 0;
    float descent = 0;
    float leading = 0;

    bool operator==(const LineMetrics&) const = default;
};

// Receives a glyph outline already mapped into drawing units. Every contour starts
// with move_to. A sink may refuse an operation by returning false; drawing then stops
// being recorded and the outline fails.
class OutlineSink {
public:
    virtual ~OutlineSink() = default;
    virtual bool move_to(Point2f to) = 0;
    virtual bool line_to(Point2f to) = 0;
    virtual bool quad_to(Point2f control, Point2f to) = 0;
};

// Cubic segments (CFF and CFF2 outlines) become quadratic segments that stay within
// this distance, in drawing units, of the cubic.
inline constexpr float kCubicTolerance = 0.05f;

// A variation axis setting (axis tag, value). Fonts are always at their default
// instance; the list is kept for completeness and is always empty.
struct VariationSetting {
    std::uint32_t tag = 0;
    float value = 0;
};

class Font {
public:
    // Validates the bytes (at least 12 bytes; the first four 00 01 00 00, "OTTO" or
    // "true"; a table directory that lies within the bytes), then builds one HarfBuzz
    // face of index 0 over them without copying. Collections ("ttcf"), WOFF and WOFF2
    // are refused. Failure: FontParsingFailed, and no id is drawn.
    static Result<Font> create(std::vector<std::uint8_t> bytes);

    // Shapes the whole text as one segment: direction and script guessed from the
    // text, the language fixed to "und" (the font's default language system, never the
    // process locale), no features, the default instance. Never fails. A run of more
    // than kMarksShapedTogether combining marks is cut after each such many (the shaper
    // looks back over the whole run for every mark's base, a cost that grows with the
    // square of the run): each later piece is shaped on its own, with the text around it
    // as context and no dotted circle, its marks on no base.
    std::vector<ShapedGlyph> shape(std::string_view text) const;

    // hhea ascender, descender and line gap, or the OS/2 typographic values when the
    // OS/2 USE_TYPO_METRICS flag is set (HarfBuzz's OT metrics), descent negated, all
    // times 1 / units per em. Never fails.
    LineMetrics line_metrics() const;

    // Draws the outline of a glyph at `size` drawing units per em into the sink: a
    // point (x, y) in font units maps in f32 to (x * scale, (ascent - y) * scale) with
    // scale = size / units per em. HarfBuzz closes each contour with an explicit line
    // back to its start point (when the contour does not end there), so stroked glyphs
    // close. A glyph without contours draws nothing.
    // Failure: FontGlyphNotFound for a glyph id at or above the glyph count;
    // FontParsingFailed when the sink refuses an operation.
    Result<void> draw_outline(std::uint32_t glyph_id, float size, OutlineSink& sink) const;

    // The glyph's outline as a Path (see draw_outline). Failure: FontGlyphNotFound,
    // FontParsingFailed.
    Result<std::shared_ptr<const Path>> path(std::uint32_t glyph_id, float size) const;

    UniqueId id() const { return id_; }
    std::span<const std::uint8_t> bytes() const;
    std::uint32_t glyph_count() const;
    std::uint32_t units_per_em() const;
    const std::vector<VariationSetting>& variation_settings() const { return variation_settings_; }
    // Normalized variation coordinates (2.14 fixed point), one per axis; always empty.
    const std::vector<std::int16_t>& location() const { return *location_; }

private:
    struct Shared;
    Font() = default;

    std::shared_ptr<const Shared> shared_;
    UniqueId id_;
    std::shared_ptr<const std::vector<std::int16_t>> location_;
    std::vector<VariationSetting> variation_settings_;
};

// The validation gate of Font::create, exposed for tests and the fuzz target: one font
// file (not a collection) with the tables shaping and outlines need: cmap, head, hhea,
// hmtx, maxp, and glyf with loca or CFF or CFF2, each inside the file.
bool font_bytes_acceptable(std::span<const std::uint8_t> bytes);

}  // namespace dl
