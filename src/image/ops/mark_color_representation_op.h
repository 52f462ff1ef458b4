// MarkColorRepresentation: declares the pixels of its input to be in another colour
// representation without changing a value. Fusion removes it; the representation of a
// render is asked of the unfused recipe, so the mark still decides it.
#pragma once

#include "image/ops/single_input_op.h"

namespace dl {

struct MarkColorRepresentationOp : SingleInputOp {
    ColorRepresentation representation;

    DL_SINGLE_INPUT_OP_CONTRACT

    Result<ColorRepresentation> color_representation() const { return representation; }
    // The marked representation names where the colours are held; when it is no RGB one,
    // the input's may.
    ColorOrigin color_origin() const { return ColorOrigin{source.get(), true}; }
    OutputSpace output_space() const;
    // The input's values under the marked representation; nothing is converted.
    Result<ProfiledColor> cpu_apply(ProfiledColor input) const;
};

}  // namespace dl
