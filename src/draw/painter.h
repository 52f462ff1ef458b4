#pragma once
// Painters: ordered lists of illustrations, each with the render style that says how to
// draw it (a fill, a brush, or both, normal or erasing) and the transforms it is drawn
// with. Fills and brushes are WGSL function bodies with their named inputs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <xxhash.h>

#include "draw/shapes.h"
#include "image/custom_shader_input.h"
#include "image/textures/tiled_texture.h"
#include "image/ops/painter_op.h"
#include "image/profiled_color.h"
#include "kit/collections/persistent_vector.h"
#include "gpu/context.h"
#include "kit/result.h"
#include "kit/unique_id.h"
#include "linalg/transform.h"

namespace dl {

// The colour converted into the painter's input representation (linear ACEScg), or the
// conversion's error. A representation that is not RGB is refused.
Result<std::array<float, 4>> profiled_color_to_rgb(const ProfiledColor& color, const Context& context,
                                                   const ColorRepresentation& representation);

class Fill {
public:
    std::string function_body;
    std::string helpers;
    std::vector<CustomTransformerShaderInput> inputs;

    // "return _dl_solid_fill_color;" with the colour as its one input.
    static Result<Fill> solid(const Context& context, const ProfiledColor& color);

    // function_body, helpers (strings), the input count as u64, then each input.
    void hash(XXH3_state_t* state) const;
};

class Brush {
public:
    std::string function_body;
    std::string helpers;
    std::vector<CustomTransformerShaderInput> inputs;
    float radius = 0.0f;  // half the stroke width, in the illustration's coordinates

    static Result<Brush> solid(const Context& context, const ProfiledColor& color, float radius);
    // Colour 2 for distances along the path whose remainder is at most the second
    // length, colour 1 for the rest of the period.
    static Result<Brush> dashed(const Context& context, const ProfiledColor& color_1, const ProfiledColor& color_2,
                                float color_1_length, float color_2_length, float radius);

    // As Fill::hash, then the radius's bit pattern.
    void hash(XXH3_state_t* state) const;
};

enum class RenderStyleMode : std::uint8_t { Normal = 0, Eraser = 1 };

class RenderStyle {
public:
    std::optional<Brush> brush;
    UniqueId id;
    std::optional<Fill> fill;
    RenderStyleMode mode = RenderStyleMode::Normal;

    // A style with a fresh id and mode Normal.
    static RenderStyle create(std::optional<Brush> brush, std::optional<Fill> fill);
    // A copy with the given mode and a fresh id.
    RenderStyle with_mode(RenderStyleMode mode) const;

    // Presence and content of the brush, then of the fill, then the mode; never the id.
    void hash(XXH3_state_t* state) const;
    std::uint64_t content_hash() const;
};

struct PaintedIllustration {
    Illustration illustration;
    RenderStyle render_style;
    std::vector<Transform2> instances;
};

class Painter;
using PainterRef = std::shared_ptr<const Painter>;

class Painter final : public ImagePainter {
public:
    // An empty painter: a fresh id, bounds the degenerate box at the origin.
    Painter();
    static PainterRef make() { return std::make_shared<const Painter>(); }

    const collections::PersistentVector<PaintedIllustration>& illustrations() const { return illustrations_; }
    UniqueId id() const { return id_; }

    // An empty instance list gives the same entries under a fresh id without any test;
    // a style without brush and fill is refused; otherwise the entry is appended and the
    // bounds grow (unless the style erases or the illustration has no bounds).
    static Result<PainterRef> add_illustration(const PainterRef& painter, Illustration illustration, RenderStyle style,
                                               const std::vector<Transform2>& instances);
    // The first painter's entries, then the second's; the union of the bounds.
    static PainterRef append(const PainterRef& first, const PainterRef& second);

    // ImagePainter
    UniqueId unique_id() const override { return id_; }
    Bounds2f bounds() const override { return bounds_; }
    // What the illustrations may cover, erasers included, without the origin the bounds
    // start from; none when nothing is drawn.
    const std::optional<Bounds2f>& drawn_bounds() const { return drawn_bounds_; }
    Result<TiledTexture> paint(RenderContext& render_context, const Transform2& screen_transform,
                               const Bounds2f& screen_bounds) const override;
    bool takes_derivatives() const override { return derivatives_; }

private:
    collections::PersistentVector<PaintedIllustration> illustrations_;
    UniqueId id_;
    Bounds2f bounds_;
    std::optional<Bounds2f> drawn_bounds_;
    bool derivatives_ = false;  // a fill's or a brush's code takes derivatives
};

}  // namespace dl
