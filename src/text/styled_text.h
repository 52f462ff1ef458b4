#pragma once
// Styled text: characters that each carry a font, a size and a render style, and a
// string of them with a rule for where the text goes. Both are immutable values that
// flow between nodes; StyledString::to_painter lays the text out (text/layout.h) and
// draws every glyph outline with its character's render style.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <xxhash.h>

#include "foundation/character.h"
#include "kit/result.h"
#include "linalg/bounds.h"
#include "linalg/tuple.h"
#include "text/font.h"

namespace dl {

class Cache;
class Context;
class Painter;
class RenderStyle;

class StyledCharacter {
public:
    StyledCharacter(Character character, std::shared_ptr<const Font> font, float size,
                    std::shared_ptr<const RenderStyle> render_style);

    const Character& character() const { return character_; }
    const Font& font() const { return *font_; }
    const std::shared_ptr<const Font>& font_ref() const { return font_; }
    // Drawing units per em; not validated (0 collapses outlines, a negative size mirrors them).
    float size() const { return size_; }
    const RenderStyle& render_style() const { return *render_style_; }
    const std::shared_ptr<const RenderStyle>& render_style_ref() const { return render_style_; }

    // The character's UTF-8 bytes, one 0xFF byte, the font's id (16 bytes), the size's
    // bit pattern (4 bytes), then the render style's hash; little-endian.
    void hash(XXH3_state_t* state) const;

private:
    Character character_;
    std::shared_ptr<const Font> font_;
    float size_ = 0;
    std::shared_ptr<const RenderStyle> render_style_;
};

// Where a styled string goes. The variant index is part of the hash.
struct StyledStringLayout {
    // Lines end only at newlines; the first line's top left is `origin`.
    struct Free {
        Point2f origin;
    };
    // Lines also wrap at `max_width` from `origin`.
    struct MaxWidth {
        Point2f origin;
        float max_width = 0;
    };
    // Lines start at the minimum corner of `bounds` and wrap at its width; the maximum y
    // is not used (the text is neither clipped nor limited in height).
    struct Fixed {
        Bounds2f bounds;
    };
    std::variant<Free, MaxWidth, Fixed> value;
};

class StyledString {
public:
    StyledString(std::vector<StyledCharacter> characters, StyledStringLayout layout, float line_spacing = 1.0f);

    const std::vector<StyledCharacter>& characters() const { return characters_; }
    const StyledStringLayout& layout() const { return layout_; }
    float line_spacing() const { return line_spacing_; }

    // The character count (8 bytes), each character as StyledCharacter::hash, the
    // layout's variant index (8 bytes), its floats (Free: origin x, y; MaxWidth: origin
    // x, y, max width; Fixed: min x, min y, max x, max y), then line_spacing.
    void hash(XXH3_state_t* state) const;

    // Lays the text out and returns a painter with one illustration per distinct pair
    // of glyph outline and render style hash, in order of first appearance, drawn once
    // per occurrence. Glyph outlines are shared through the cache (lifetime class 1,
    // 100 ticks) under their glyph_outline_key. Failure: LockFailed from the cache,
    // FontGlyphNotFound or FontParsingFailed from an outline, UserInputError from a
    // render style with neither fill nor brush; outlines already cached stay.
    Result<std::shared_ptr<const Painter>> to_painter(const Context& context) const;
    Result<std::shared_ptr<const Painter>> to_painter(const Cache& cache) const;

private:
    std::vector<StyledCharacter> characters_;
    StyledStringLayout layout_;
    float line_spacing_ = 1.0f;
};

}  // namespace dl
