// ImageRoot: a decoded image file (PNG or JPEG) as a leaf, in the image's own pixel space.
// Its hash is the image's identity, so two decodings of the same bytes never share a
// cached texture.
#pragma once

#include <memory>

#include "image/recipe_types.h"

namespace dl {

class ImageWrapped;

struct ImageRootOp {
    std::shared_ptr<const ImageWrapped> image;

    DL_IMAGE_RECIPE_OP_CONTRACT

    void take_inputs(std::vector<ImageRecipeRef>&) {}
};

}  // namespace dl
