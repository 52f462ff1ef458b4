/*
 * Turns styled characters into placed glyphs in three passes: shaping fills one glyph array, line
 * breaking distributes indices into that array over lines, and placement walks each line with a
 * pen. Later passes refer to glyphs by index and back to their characters through GlyphToDraw, so
 * the array is complete before breaking starts. Measuring and placement share one metrics table.
 */
#include "text/layout.h"

#include <algorithm>
#include <string>

#include <utf8proc.h>

#include "kit/strings.h"

namespace dl {

namespace {

// The larger of the two, where a NaN candidate never wins (the running maximum starts
// from 0 and so is never NaN).
void raise_to(float& running, float candidate) {
    if (candidate > running) running = candidate;
}

// Em-unit line metrics of each character's font, read once per font.
class MetricsTable {
public:
    // Searches linearly by font id. The reference points into fonts_, so a later call that adds a
    // font may invalidate it; callers use it up before asking again.
    const LineMetrics& of(const Font& font) {
        for (const auto& [id, metrics] : fonts_)
            if (id == font.id()) return metrics;
        fonts_.emplace_back(font.id(), font.line_metrics());
        return fonts_.back().second;
    }

private:
    std::vector<std::pair<UniqueId, LineMetrics>> fonts_;
};

}  // namespace

bool is_all_whitespace(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        utf8proc_int32_t c = -1;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &c);
        // Malformed UTF-8 counts as not whitespace. Leaving at n <= 0 also keeps the loop from
        // standing still.
        if (n <= 0 || c < 0) return false;
        if (!is_unicode_white_space(static_cast<char32_t>(c))) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

bool is_newline(std::string_view text) { return text == "\n" || text == "\r" || text == "\r\n"; }

LayoutResult layout_text(std::span<const LayoutCharacter> characters, const LayoutFrame& frame, float line_spacing) {
    LayoutResult result;
    std::vector<GlyphToDraw>& glyphs = result.glyphs;

    // Runs of one font, each shaped as one text; a glyph belongs to the character with
    // the greatest start offset at or below its cluster.
    std::string run_text;
    std::vector<std::uint32_t> offsets;
    for (std::size_t start = 0; start < characters.size();) {
        const UniqueId font_id = characters[start].font->id();
        std::size_t end = start + 1;
        while (end < characters.size() && characters[end].font->id() == font_id) ++end;
        run_text.clear();
        offsets.clear();
        for (std::size_t i = start; i < end; ++i) {
            offsets.push_back(static_cast<std::uint32_t>(run_text.size()));
            run_text.append(characters[i].text);
        }
        for (const ShapedGlyph& g : characters[start].font->shape(run_text)) {
            // Texts of 1, 2 and 1 bytes give offsets 0, 1, 3. A glyph with cluster 1 gets an upper
            // bound at index 2, so local is 1; cluster 3 finds no greater offset and gets the last
            // character, 2.
            const auto after = std::upper_bound(offsets.begin(), offsets.end(), g.cluster);
            const std::size_t local = after == offsets.begin() ? 0 : std::size_t(after - offsets.begin()) - 1;
            glyphs.push_back(GlyphToDraw{static_cast<std::uint32_t>(start + local), g});
        }
        start = end;
    }

    MetricsTable metrics;
    // The newline that ends a line adds its font's metrics though its glyphs are not in the line.
    // A blank line between two newlines thus still has a height.
    auto finish_line = [&](std::vector<std::uint32_t> line, const LayoutCharacter* newline) {
        LayoutLine out;
        auto take = [&](const LayoutCharacter& c) {
            const LineMetrics& m = metrics.of(*c.font);
            raise_to(out.ascent, m.ascent * c.size);
            raise_to(out.descent, m.descent * c.size);
            raise_to(out.leading, m.leading * c.size);
        };
        for (std::uint32_t gi : line) take(characters[glyphs[gi].character]);
        if (newline) take(*newline);
        out.glyphs = std::move(line);
        result.lines.push_back(std::move(out));
    };
    auto width_of = [&](std::uint32_t gi) {
        return glyphs[gi].glyph.x_advance * characters[glyphs[gi].character].size;
    };

    // Line breaking over groups: stretches of consecutive glyphs of one character.
    const bool wrapping = frame.wrap_width.has_value();
    const float wrap_width = frame.wrap_width.value_or(0.0f);
    std::vector<std::uint32_t> current;
    float w = 0;
    constexpr std::size_t kNoMarker = static_cast<std::size_t>(-1);
    std::size_t break_marker = kNoMarker;  // a glyph count just after the last whitespace
    for (std::size_t begin = 0; begin < glyphs.size();) {
        const std::uint32_t ci = glyphs[begin].character;
        std::size_t end = begin + 1;
        while (end < glyphs.size() && glyphs[end].character == ci) ++end;
        const LayoutCharacter& c = characters[ci];

        if (is_newline(c.text)) {
            finish_line(std::move(current), &c);
            current = {};
            w = 0;
            break_marker = kNoMarker;
            begin = end;
            continue;
        }
        float cw = 0;
        for (std::size_t gi = begin; gi < end; ++gi) cw += width_of(static_cast<std::uint32_t>(gi));
        const bool whitespace = is_all_whitespace(c.text);
        // Whitespace never starts a new line, so trailing spaces may run past the wrap width. A
        // group on an empty line is accepted however wide it is, so each line makes progress.
        if (wrapping && !current.empty() && !whitespace && w + cw > wrap_width) {
            // With width 5 and advances of 1, "ab cde" reaches "e" with w = 5 and a marker of 3:
            // "ab " is finished, "cd" is carried over with w = 2, and "e" joins it. Without a
            // marker the whole current line is finished and nothing is carried.
            const std::size_t cut = break_marker != kNoMarker ? break_marker : current.size();
            std::vector<std::uint32_t> rest(current.begin() + std::ptrdiff_t(cut), current.end());
            current.resize(cut);
            finish_line(std::move(current), nullptr);
            current = std::move(rest);
            w = 0;
            for (std::uint32_t gi : current) w += width_of(gi);
            break_marker = kNoMarker;
            // The carried glyphs may still not fit with the new group: a rest of width 2 and a
            // group of width 4 exceed 5, so the rest becomes a line of its own.
            if (!current.empty() && w + cw > wrap_width) {
                finish_line(std::move(current), nullptr);
                current = {};
                w = 0;
            }
        }
        // A character's glyphs enter the line together, so a break never splits a character.
        for (std::size_t gi = begin; gi < end; ++gi) current.push_back(static_cast<std::uint32_t>(gi));
        w += cw;
        if (whitespace) break_marker = current.size();
        begin = end;
    }
    // A final newline has already closed its line and left current empty, so it adds no extra
    // blank line.
    if (!current.empty()) finish_line(std::move(current), nullptr);

    // Placement: every line starts at the origin's x; each glyph's outline is moved so
    // that its ascent line sits `ascent` above the line's baseline.
    float top = frame.origin[1];
    for (LayoutLine& line : result.lines) {
        line.top = top;
        if (!line.glyphs.empty()) {
            const float baseline = top + line.ascent;
            float pen = frame.origin[0];
            for (std::uint32_t gi : line.glyphs) {
                const GlyphToDraw& g = glyphs[gi];
                const LayoutCharacter& c = characters[g.character];
                const float s = c.size;
                // The glyph's own font ascent, not the line's, is subtracted. With a line ascent
                // of 20, a glyph of size 10 and font ascent 0.8 gets ty = top + 20 - 8 before its
                // y offset, which lines up baselines of mixed sizes.
                const float a = metrics.of(*c.font).ascent;
                const float tx = pen + s * g.glyph.x_offset;
                const float ty = baseline - s * a + s * g.glyph.y_offset;
                pen += s * g.glyph.x_advance;
                result.placed.push_back(PlacedGlyph{gi, tx, ty});
            }
        }
        top = top + line_spacing * (line.ascent + line.descent + line.leading);
    }
    return result;
}

}  // namespace dl
