// Blit: the source drawn into a target texture that whoever made the node owns, fitted
// with its aspect ratio kept; the node renders no texture of its own.
#pragma once

#include "image/ops/single_input_op.h"
#include "gpu/texture_pool.h"

namespace dl {

struct BlitOp : SingleInputOp {
    std::shared_ptr<const TextureHandle> target;

    static BlitOp create(ImageRecipeRef source, std::shared_ptr<const TextureHandle> target) {
        return BlitOp{{std::move(source)}, std::move(target)};
    }

    DL_SINGLE_INPUT_OP_CONTRACT

    // Moves, filters or cuts its input's pixels: their colours stay where they were held.
    ColorOrigin color_origin() const { return ColorOrigin::carried(source); }

    // The target's extent from the origin.
    Bounds2f working_space_bounds() const;
    // The target's extent; the source is not looked into.
    HitTestStep hit_step(Point2f point, const Transform2& transform) const;
    TreeStep tree_step(const Transform2&) const { return {}; }
};

}  // namespace dl
