/*
 * Builds fills, brushes and render styles, hashes their content, and assembles painters as
 * immutable lists of styled illustrations. A colour is converted to RGBA when a fill or brush is
 * made and travels on as a named shader input beside the WGSL body that reads it. Adding an
 * illustration or joining two painters copies the source painter, changes the copy and gives it a
 * new id, so holders of the old one see no change. Bounds and the derivative flag are worked out
 * at that moment.
 */
#include "draw/painter.h"

#include <cmath>

#include "color/color_recipe.h"
#include "color/conversion_planning.h"
#include "image/derivative_quads.h"
#include "linalg/hash_bytes.h"

namespace dl {

namespace {

using hash_bytes::write_text;

// Shared by fills and brushes. The input count goes in ahead of the inputs, so the point where the
// list ends is part of the digest.
void hash_parts(XXH3_state_t* state, const std::string& body, const std::string& helpers,
                const std::vector<CustomTransformerShaderInput>& inputs) {
    write_text(state, body);
    write_text(state, helpers);
    hash_bytes::write_u64(state, inputs.size());
    for (const auto& input : inputs) input.hash(state);
}

Result<std::array<float, 4>> painter_input_color(const Context& context, const ProfiledColor& color) {
    return profiled_color_to_rgb(color, context, painter_input_color_representation());
}

}  // namespace

Result<std::array<float, 4>> profiled_color_to_rgb(const ProfiledColor& color, const Context&,
                                                   const ColorRepresentation& representation) {
    auto type = representation.color_profile.color_profile_type();
    if (!type.ok() || *type != ColorProfileType::RGBA) {
        return Error::InternalUnexpected("ProfiledColor::to_rgb requires an RGB color representation");
    }
    ColorRecipeRef source = RecordedColorRecipe::source(color.color_representation());
    DL_TRY_ASSIGN(ColorRecipeRef converted, color_convert_if_needed(source, representation));
    const auto* recorded = dynamic_cast<const RecordedColorRecipe*>(converted.get());
    if (!recorded) return Error::InternalUnexpected("colour conversion left the recorded recipe");
    return recorded->cpu_evaluate(color.values());
}

Result<Fill> Fill::solid(const Context& context, const ProfiledColor& color) {
    DL_TRY_ASSIGN(auto rgba, painter_input_color(context, color));
    Fill f;
    f.function_body = "return _dl_solid_fill_color;";
    // The colour is an input and not text in the body, so solid fills of different colours share
    // the same code.
    f.inputs.push_back(CustomTransformerShaderInput::vector4f("_dl_solid_fill_color", rgba));
    return f;
}

void Fill::hash(XXH3_state_t* state) const { hash_parts(state, function_body, helpers, inputs); }

Result<Brush> Brush::solid(const Context& context, const ProfiledColor& color, float radius) {
    DL_TRY_ASSIGN(auto rgba, painter_input_color(context, color));
    Brush b;
    b.function_body = "return _dl_solid_brush_color;";
    b.inputs.push_back(CustomTransformerShaderInput::vector4f("_dl_solid_brush_color", rgba));
    b.radius = radius;
    return b;
}

Result<Brush> Brush::dashed(const Context& context, const ProfiledColor& color_1, const ProfiledColor& color_2,
                            float color_1_length, float color_2_length, float radius) {
    DL_TRY_ASSIGN(auto c1, painter_input_color(context, color_1));
    DL_TRY_ASSIGN(auto c2, painter_input_color(context, color_2));
    Brush b;
    // With lengths 3 and 2 the period is 5: distance 6 leaves 1, not above 2, so colour 2;
    // distance 9 leaves 4, so colour 1. Each period therefore starts with colour 2. While the
    // total is positive, floor keeps the remainder non-negative for negative distances too.
    b.function_body =
            "\n"
            "let total = _dl_dashed_color_1_length + _dl_dashed_color_2_length;\n"
            "let modulo = distance_along_path - total * floor(distance_along_path / total);\n"
            "if (modulo > _dl_dashed_color_2_length) {\n"
            "    return _dl_dashed_color_1;\n"
            "}\n"
            "return _dl_dashed_color_2;";
    b.inputs.push_back(CustomTransformerShaderInput::vector4f("_dl_dashed_color_1", c1));
    b.inputs.push_back(CustomTransformerShaderInput::float_input("_dl_dashed_color_1_length", color_1_length));
    b.inputs.push_back(CustomTransformerShaderInput::vector4f("_dl_dashed_color_2", c2));
    b.inputs.push_back(CustomTransformerShaderInput::float_input("_dl_dashed_color_2_length", color_2_length));
    b.radius = radius;
    return b;
}

void Brush::hash(XXH3_state_t* state) const {
    hash_parts(state, function_body, helpers, inputs);
    hash_bytes::write_f32(state, radius);
}

RenderStyle RenderStyle::create(std::optional<Brush> brush, std::optional<Fill> fill) {
    RenderStyle s;
    s.brush = std::move(brush);
    s.id = UniqueId::next();
    s.fill = std::move(fill);
    return s;
}

// The content is the same but for the mode, yet the copy must not share the id, as the two styles
// draw differently.
RenderStyle RenderStyle::with_mode(RenderStyleMode new_mode) const {
    RenderStyle s;
    s.id = UniqueId::next();
    s.brush = brush;
    s.fill = fill;
    s.mode = new_mode;
    return s;
}

void RenderStyle::hash(XXH3_state_t* state) const {
    // Each flag tells whether the part follows: a style with a fill alone starts 0, 1, and one
    // with a brush alone starts with 1.
    hash_bytes::write_u64(state, brush ? 1 : 0);
    if (brush) brush->hash(state);
    hash_bytes::write_u64(state, fill ? 1 : 0);
    if (fill) fill->hash(state);
    hash_bytes::write_u64(state, static_cast<std::uint64_t>(mode));
}

std::uint64_t RenderStyle::content_hash() const {
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    hash(state);
    const std::uint64_t h = XXH3_64bits_digest(state);
    XXH3_freeState(state);
    return h;
}

Painter::Painter() : id_(UniqueId::next()), bounds_(Point2f(0, 0), Point2f(0, 0)) {}

Result<PainterRef> Painter::add_illustration(const PainterRef& painter, Illustration illustration, RenderStyle style,
                                             const std::vector<Transform2>& instances) {
    // This return comes before the style test, so an empty list succeeds even with a style that
    // has neither fill nor brush.
    if (instances.empty()) {
        auto out = std::make_shared<Painter>(*painter);
        out->id_ = UniqueId::next();
        return PainterRef(std::move(out));
    }
    if (!style.brush && !style.fill) {
        return Error::UserInputError("RenderStyle must have a fill, a brush, or both");
    }
    Bounds2f bounds = painter->bounds_;
    std::optional<Bounds2f> drawn = painter->drawn_bounds_;
    if (const std::optional<Bounds2f> own = illustration.bounds()) {
        const float r = style.brush ? style.brush->radius : 0.0f;
        // The radius is in the illustration's own coordinates, so the box grows before it is
        // transformed: radius 2 under a scale of 3 reaches 6 units out.
        const Bounds2f reach = grown(*own, r);
        std::optional<Bounds2f> all;
        for (const Transform2& t : instances) {
            const Bounds2f mapped = reach.applying_transform_and_then_axis_aligned(t);
            all = all ? all->expanding_with_bounds(mapped) : mapped;
        }
        // An eraser adds no colour, so it leaves the bounds alone, but it does change what is
        // drawn and counts in the drawn area. `all` is set here because the instance list is not
        // empty.
        if (style.mode != RenderStyleMode::Eraser) bounds = bounds.expanding_with_bounds(*all);
        drawn = drawn ? drawn->expanding_with_bounds(*all) : *all;
    }
    auto out = std::make_shared<Painter>(*painter);
    auto code = [](const auto& part) {
        return part && (code_takes_derivatives(part->function_body) || code_takes_derivatives(part->helpers));
    };
    // Read the style's code before the move below, which leaves its strings unspecified. The flag
    // is sticky: once one entry takes derivatives, painters built on this one report it too.
    out->derivatives_ = painter->derivatives_ || code(style.fill) || code(style.brush);
    out->illustrations_ = painter->illustrations_.push_back(
            PaintedIllustration{std::move(illustration), std::move(style), instances});
    out->id_ = UniqueId::next();
    out->bounds_ = bounds;
    out->drawn_bounds_ = drawn;
    return PainterRef(std::move(out));
}

PainterRef Painter::append(const PainterRef& first, const PainterRef& second) {
    auto out = std::make_shared<Painter>(*first);
    auto list = first->illustrations_;
    for (const auto& entry : second->illustrations_) list = list.push_back(entry);
    out->illustrations_ = std::move(list);
    out->id_ = UniqueId::next();
    out->bounds_ = first->bounds_.expanding_with_bounds(second->bounds_);
    // A painter with nothing drawn has no box to join, so the other's is taken as it is; starting
    // from a default box would pull in the origin.
    if (!out->drawn_bounds_) {
        out->drawn_bounds_ = second->drawn_bounds_;
    } else if (second->drawn_bounds_) {
        out->drawn_bounds_ = out->drawn_bounds_->expanding_with_bounds(*second->drawn_bounds_);
    }
    out->derivatives_ = first->derivatives_ || second->derivatives_;
    return out;
}

}  // namespace dl
