// Blit: the source drawn into a target texture that whoever made the node owns, fitted
// with its aspect ratio kept; the node renders no texture of its own.
#pragma once

#include "image/recipe_types.h"
#include "kit/texture_pool.h"

namespace dl {

struct BlitOp {
    ImageRecipeRef source;
    std::shared_ptr<const TextureHandle> target;

    static BlitOp create(ImageRecipeRef source, std::shared_ptr<const TextureHandle> target) {
        return BlitOp{std::move(source), std::move(target)};
    }

    DL_IMAGE_RECIPE_OP_CONTRACT

    void take_inputs(std::vector<ImageRecipeRef>& out) { out.push_back(std::move(source)); }
};

}  // namespace dl
