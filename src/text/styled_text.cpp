/*
 * Hashes styled characters and strings field by field, and draws a string by laying it out and
 * grouping its glyphs. Each placed glyph adds a translation to the group for its outline and
 * style, and each group then becomes one illustration in the painter. Outlines come from a map
 * local to the call, then from the cache, and are built by the font only when both miss. The
 * layout borrows text and fonts from the string's characters, whose order its glyph indices rely
 * on.
 */
#include "text/styled_text.h"

#include <unordered_map>
#include <utility>

#include "draw/painter.h"
#include "draw/path.h"
#include "draw/shapes.h"
#include "kit/cache.h"
#include "gpu/context.h"
#include "linalg/hash_bytes.h"
#include "linalg/transform.h"
#include "text/glyph_key.h"
#include "text/layout.h"

namespace dl {

StyledCharacter::StyledCharacter(Character character, std::shared_ptr<const Font> font, float size,
                                 std::shared_ptr<const RenderStyle> render_style)
    : character_(std::move(character)), font_(std::move(font)), size_(size), render_style_(std::move(render_style)) {}

void StyledCharacter::hash(XXH3_state_t* state) const {
    const std::string& text = character_.as_str();
    hash_bytes::write_text(state, text);
    hash_bytes::write_u128(state, font_->id()._internal);
    hash_bytes::write_f32(state, size_);
    render_style_->hash(state);
}

StyledString::StyledString(std::vector<StyledCharacter> characters, StyledStringLayout layout, float line_spacing)
    : characters_(std::move(characters)), layout_(std::move(layout)), line_spacing_(line_spacing) {}

void StyledString::hash(XXH3_state_t* state) const {
    hash_bytes::write_u64(state, characters_.size());
    for (const auto& c : characters_) c.hash(state);
    // Tells apart layouts that share their leading floats, such as Free and MaxWidth with one
    // origin. Reordering the variant's alternatives would change the hashes.
    hash_bytes::write_u64(state, layout_.value.index());
    std::visit(
            [&](const auto& l) {
                using L = std::decay_t<decltype(l)>;
                if constexpr (std::is_same_v<L, StyledStringLayout::Free>) {
                    hash_bytes::write_f32(state, l.origin[0]);
                    hash_bytes::write_f32(state, l.origin[1]);
                } else if constexpr (std::is_same_v<L, StyledStringLayout::MaxWidth>) {
                    hash_bytes::write_f32(state, l.origin[0]);
                    hash_bytes::write_f32(state, l.origin[1]);
                    hash_bytes::write_f32(state, l.max_width);
                } else {
                    hash_bytes::write_f32(state, l.bounds.min[0]);
                    hash_bytes::write_f32(state, l.bounds.min[1]);
                    hash_bytes::write_f32(state, l.bounds.max[0]);
                    hash_bytes::write_f32(state, l.bounds.max[1]);
                }
            },
            layout_.value);
    hash_bytes::write_f32(state, line_spacing_);
}

Result<std::shared_ptr<const Painter>> StyledString::to_painter(const Context& context) const {
    return to_painter(context.cache());
}

namespace {

LayoutFrame frame_of(const StyledStringLayout& layout) {
    LayoutFrame frame;
    if (const auto* f = std::get_if<StyledStringLayout::Free>(&layout.value)) {
        frame.origin = f->origin;
    } else if (const auto* m = std::get_if<StyledStringLayout::MaxWidth>(&layout.value)) {
        frame.origin = m->origin;
        frame.wrap_width = m->max_width;
    } else {
        const auto& b = std::get<StyledStringLayout::Fixed>(layout.value).bounds;
        frame.origin = b.min;
        // An x range of 10 to 110 wraps at 100. The width is not clamped: if max x lies below min
        // x it is negative, and with non-negative advances each non-whitespace character after the
        // first on a line starts a new one.
        frame.wrap_width = b.max[0] - b.min[0];
    }
    return frame;
}

// Forward and inverse must be set together; negating the offsets inverts a pure translation, so no
// matrix inversion is needed. The other entries keep the values Transform2 starts with.
Transform2 translation(float tx, float ty) {
    Transform2 t;
    t.forward(0, 2) = tx;
    t.forward(1, 2) = ty;
    t.inverse(0, 2) = -tx;
    t.inverse(1, 2) = -ty;
    return t;
}

// A streaming state fed with one render style's hash, copied for each of its glyphs.
struct StyleState {
    XXH3_state_t* state = nullptr;
    StyleState() : state(XXH3_createState()) {}
    // The destructor frees the state, so a copied pointer would be freed twice.
    StyleState(const StyleState&) = delete;
    ~StyleState() { XXH3_freeState(state); }
};

struct StyleGlyph {
    // Compared by address, not by content. The characters own their styles, so the address stays
    // valid for the whole to_painter call.
    const RenderStyle* style;
    u128 key;
    bool operator==(const StyleGlyph&) const = default;
};
struct StyleGlyphHash {
    std::size_t operator()(const StyleGlyph& p) const noexcept {
        // Only spreads pairs over buckets. Equality compares both fields, so a collision costs
        // time but does not merge two pairs.
        return U128Hash{}(p.key) ^ (std::hash<const void*>{}(p.style) * 0x9E3779B97F4A7C15ull);
    }
};

}  // namespace

Result<std::shared_ptr<const Painter>> StyledString::to_painter(const Cache& cache) const {
    std::vector<LayoutCharacter> chars;
    chars.reserve(characters_.size());
    // Built one to one and in order, so a character index in the layout result is also an index
    // into characters_.
    for (const auto& c : characters_) chars.push_back(LayoutCharacter{c.character().as_str(), &c.font(), c.size()});
    const LayoutResult laid = layout_text(chars, frame_of(layout_), line_spacing_);

    // One group per pair of outline and render style hash, in order of first appearance.
    struct Group {
        PathRef path;
        std::shared_ptr<const RenderStyle> style;
        std::vector<Transform2> instances;
    };
    std::vector<Group> groups;
    std::unordered_map<u128, std::size_t, U128Hash> group_of;
    // A shortcut in front of group_of: a pair seen before goes straight to its group index without
    // hashing anything with XXH3.
    std::unordered_map<StyleGlyph, std::size_t, StyleGlyphHash> group_of_pair;
    // Outlines already fetched in this call, and each character's fed style state.
    std::unordered_map<u128, PathRef, U128Hash> outlines;
    std::unordered_map<const RenderStyle*, std::unique_ptr<StyleState>> style_states;
    // Reused for every new pair. The guard below frees it on each return, including the early ones
    // taken when an outline or the cache fails.
    XXH3_state_t* scratch = XXH3_createState();
    struct FreeState {
        XXH3_state_t* s;
        ~FreeState() { XXH3_freeState(s); }
    } free_scratch{scratch};

    for (const PlacedGlyph& placed : laid.placed) {
        const GlyphToDraw& g = laid.glyphs[placed.glyph];
        const StyledCharacter& c = characters_[g.character];
        const u128 key = glyph_outline_key(g.glyph.glyph_id, c.font().id(), c.size());

        // Repeated glyphs are served from this map, so the shared cache is asked at most once per
        // key in a call.
        auto known = outlines.find(key);
        if (known == outlines.end()) {
            DL_TRY_ASSIGN(std::shared_ptr<const Path> cached, cache.get<const Path>(key));
            if (!cached) {
                // No lock is held while the outline is built; a concurrent layout may
                // insert an equal outline first, and the later insert wins.
                DL_TRY_ASSIGN(cached, c.font().path(g.glyph.glyph_id, c.size()));
                DL_TRY(cache.insert(key, cached, CacheLifetime::Medium));
            }
            known = outlines.emplace(key, std::move(cached)).first;
        }

        // The group key of this glyph key under this style object, hashed once per pair.
        const StyleGlyph pair{&c.render_style(), key};
        auto memo = group_of_pair.find(pair);
        if (memo == group_of_pair.end()) {
            auto& style_state = style_states[&c.render_style()];
            // Feeding a style can be long, so it is done once per style object; the state is then
            // only copied from, never updated or digested.
            if (!style_state) {
                style_state = std::make_unique<StyleState>();
                XXH3_128bits_reset(style_state->state);
                c.render_style().hash(style_state->state);
            }
            // The copy overwrites whatever the last pair left in scratch, so no reset is needed.
            // Appending the key gives the digest of the style's bytes followed by the 16 key
            // bytes.
            XXH3_copyState(scratch, style_state->state);
            unsigned char key16[16];
            key_bytes(key, key16);
            XXH3_128bits_update(scratch, key16, sizeof key16);
            const XXH128_hash_t gk = XXH3_128bits_digest(scratch);
            const u128 group_key = (static_cast<u128>(gk.high64) << 64) | gk.low64;
            // groups.size() is the index the new group will get if the key is new; otherwise it is
            // discarded and it->second names the earlier group. Two style objects with equal
            // hashes under one glyph key thus share a group: the first creates group 0, the second
            // misses the memo but finds 0 here, and the group keeps the first object's style.
            auto [it, inserted] = group_of.emplace(group_key, groups.size());
            if (inserted) groups.push_back(Group{known->second, c.render_style_ref(), {}});
            memo = group_of_pair.emplace(pair, it->second).first;
        }
        groups[memo->second].instances.push_back(translation(placed.tx, placed.ty));
    }

    std::shared_ptr<const Painter> painter = Painter::make();
    // Drawing goes group by group, not in text order: for glyphs a, b, a both a's are added before
    // b. Each step replaces the painter with the returned one, and a string without placed glyphs
    // returns the initial painter.
    for (Group& group : groups) {
        DL_TRY_ASSIGN(painter,
                      Painter::add_illustration(painter, Illustration(group.path), *group.style, group.instances));
    }
    return painter;
}

}  // namespace dl
