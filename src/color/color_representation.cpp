/*
 * Pairs profiles with pixel encodings and provides the fixed pairs used elsewhere. The factories
 * and painter representations here go through create, which asks the profile whether it supports
 * the encoding. ColorRepresentation is a plain struct, so a pair assembled by hand skips that
 * check.
 */
#include "color/color_representation.h"

#include "kit/error.h"
#include "linalg/hash_bytes.h"

namespace dl {

Result<ColorRepresentation> ColorRepresentation::create(ColorProfile color_profile, PixelEncoding pixel_encoding) {
    DL_TRY_ASSIGN(const bool supported, color_profile.supports_encoding(pixel_encoding));
    if (!supported) return Error::InternalUnexpected("Color Profile Does Not Support Encoding");
    return ColorRepresentation{std::move(color_profile), pixel_encoding};
}

ColorRepresentation ColorRepresentation::oklaba() {
    // value() needs no error path because supports_encoding accepts this constant pair. The same
    // holds for the next three factories.
    return create(ColorProfile::oklaba(), PixelEncoding::Encoded).value();
}

ColorRepresentation ColorRepresentation::xyza() { return create(ColorProfile::xyz(), PixelEncoding::Linear).value(); }

ColorRepresentation ColorRepresentation::lmsa() { return create(ColorProfile::lms(), PixelEncoding::Linear).value(); }

ColorRepresentation ColorRepresentation::srgb() {
    return create(ColorProfile::png_srgb(), PixelEncoding::Encoded).value();
}

void ColorRepresentation::hash(XXH3_state_t* state) const {
    color_profile.hash(state);
    hash_bytes::write_u64(state, static_cast<uint64_t>(pixel_encoding));
}

// The unchecked value() relies on the ACEScg profile having red, green and blue curve tags, as
// supports_encoding demands of ICC profiles for linear light.
const ColorRepresentation& painter_input_color_representation() {
    static const ColorRepresentation rep =
            ColorRepresentation::create(ColorProfile::icc(ICCProfile::aces_cg()), PixelEncoding::Linear).value();
    return rep;
}

const ColorRepresentation& painter_output_color_representation() {
    static const ColorRepresentation rep =
            ColorRepresentation::create(ColorProfile::icc(ICCProfile::aces_cg()), PixelEncoding::PremultipliedAlpha)
                    .value();
    return rep;
}

}  // namespace dl
