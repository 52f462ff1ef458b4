// A colour representation: the profile that gives four values their meaning, and whether
// they are stored as the profile encodes them or in linear light, with straight or with
// premultiplied alpha.
#pragma once

#include <xxhash.h>

#include "color/color_profile.h"
#include "kit/result.h"

namespace dl {

struct ColorRepresentation {
    ColorProfile color_profile;
    PixelEncoding pixel_encoding = PixelEncoding::Encoded;

    // The pair, when the profile supports the encoding; otherwise InternalUnexpected
    // "Color Profile Does Not Support Encoding" (or the error of the question).
    static Result<ColorRepresentation> create(ColorProfile color_profile, PixelEncoding pixel_encoding);

    static ColorRepresentation oklaba();  // OkLabA, Encoded
    static ColorRepresentation xyza();    // XYZ relative to D50, Linear
    static ColorRepresentation lmsa();    // OkLab's LMS, Linear
    static ColorRepresentation srgb();    // PNG sRGB, Encoded

    // The profile's hash, then the encoding's index as 8 bytes.
    void hash(XXH3_state_t* state) const;

    friend bool operator==(const ColorRepresentation&, const ColorRepresentation&) = default;
};

// The painter computes in linear ACEScg and reports premultiplied ACEScg; both are built
// once per process on first use.
const ColorRepresentation& painter_input_color_representation();
const ColorRepresentation& painter_output_color_representation();

}  // namespace dl
