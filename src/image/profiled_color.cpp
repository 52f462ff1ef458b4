#include "image/profiled_color.h"

#include "kit/error.h"
#include "linalg/hash_bytes.h"

namespace dl {

Result<ProfiledColor> ProfiledColor::new_rgba(float r, float g, float b, float a,
                                              ColorRepresentation representation) {
    auto type = representation.color_profile.color_profile_type();
    if (!type.ok() || *type != ColorProfileType::RGBA) {
        return Error::InternalUnexpected("ProfiledColor RGBA input requires an RGB color representation");
    }
    return ProfiledColor({r, g, b, a}, std::move(representation));
}

ProfiledColor ProfiledColor::new_oklaba(float l, float a, float b, float alpha) {
    return ProfiledColor({l, a, b, alpha}, ColorRepresentation::oklaba());
}

ProfiledColor ProfiledColor::new_xyza(float x, float y, float z, float alpha) {
    return ProfiledColor({x, y, z, alpha}, ColorRepresentation::xyza());
}

ProfiledColor ProfiledColor::new_lmsa(float l, float m, float s, float alpha) {
    return ProfiledColor({l, m, s, alpha}, ColorRepresentation::lmsa());
}

ProfiledColor ProfiledColor::with_representation(std::array<float, 4> values, ColorRepresentation representation) {
    return ProfiledColor(values, std::move(representation));
}

void ProfiledColor::hash(XXH3_state_t* state) const {
    for (float v : values_) hash_bytes::write_f32(state, v);
    representation_.hash(state);
}

}  // namespace dl
