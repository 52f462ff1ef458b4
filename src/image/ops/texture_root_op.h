// TextureRoot: pixels already on the GPU, either one pooled texture (decoded movie
// frames) or a tiled texture (a cached result that fusion put in place of a subtree),
// with the colour representation of those pixels.
#pragma once

#include <variant>

#include "image/recipe_types.h"
#include "gpu/texture_pool.h"

namespace dl {

struct TextureRootOp {
    // A shared pooled texture, or a shared tiled texture.
    using Texture = std::variant<std::shared_ptr<const TextureHandle>, std::shared_ptr<const TiledTexture>>;

    Texture texture;
    ColorRepresentation representation;
    // The id of the pooled texture that holds the pixels (hashed), and the extent in the
    // texture's own space; both read from the texture when the record is made.
    UniqueId texture_id;
    Bounds2f bounds;

    static TextureRootOp from_handle(std::shared_ptr<const TextureHandle> handle, ColorRepresentation representation);
    static TextureRootOp from_tiled(std::shared_ptr<const TiledTexture> tiled, ColorRepresentation representation);

    DL_IMAGE_RECIPE_OP_CONTRACT

    void take_inputs(std::vector<ImageRecipeRef>&) {}
};

}  // namespace dl
