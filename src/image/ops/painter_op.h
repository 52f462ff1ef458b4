// Painter: vector drawing rendered by the paint pass. The image engine sees a painter
// only through `ImagePainter`, which the drawing library implements, so the engine does
// not depend on it.
#pragma once

#include "image/recipe_types.h"

namespace dl {

class ImagePainter {
public:
    virtual ~ImagePainter() = default;
    // Changes whenever anything is drawn (the recipe hash of a painter leaf).
    virtual UniqueId unique_id() const = 0;
    // Everything drawn, in the painter's working space (zero for an empty painter).
    virtual Bounds2f bounds() const = 0;
    // Records the paint pass into the render context's encoder: a texture covering
    // `screen_bounds`, drawn under `screen_transform` (screen to working space).
    virtual Result<TiledTexture> paint(RenderContext& render_context, const Transform2& screen_transform,
                                       const Bounds2f& screen_bounds) const = 0;
    // Whether the code of a fill or brush takes derivatives (image/derivative_quads.h).
    virtual bool takes_derivatives() const { return false; }
};

struct PainterOp {
    std::shared_ptr<const ImagePainter> painter;

    DL_IMAGE_RECIPE_OP_CONTRACT

    bool takes_derivatives() const { return painter && painter->takes_derivatives(); }

    void take_inputs(std::vector<ImageRecipeRef>&) {}
};

}  // namespace dl
