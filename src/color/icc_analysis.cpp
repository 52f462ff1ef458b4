// The questions colour profiles and conversion planning ask of an ICC profile.
#include <cmath>

#include "color/icc_profile.h"
#include "kit/error.h"

namespace dl {

namespace {

// The tag's curve; none when absent; ICCProfileCorrupted when it is not a curve.
Result<std::optional<CurveType>> read_curve_tag(const ICCProfile& p, std::string_view sig) {
    DL_TRY_ASSIGN(auto data, p.data_for_tag(sig));
    // Absence is not an error at this level; each caller decides what a missing curve means.
    if (!data) return std::optional<CurveType>();
    DL_TRY_ASSIGN(auto curve, ICCDataType::curve_type(std::move(*data)));
    return std::optional<CurveType>(std::move(curve));
}

// The tag's XYZ number; none when absent; ICCProfileCorrupted for another type.
Result<std::optional<XYZ>> read_xyz_tag(const ICCProfile& p, std::string_view sig) {
    DL_TRY_ASSIGN(auto data, p.data_for_tag(sig));
    if (!data) return std::optional<XYZ>();
    const auto* xyz = data->get_if<ICCXYZNumber>();
    if (!xyz) return Error::ICCProfileCorrupted();
    return std::optional<XYZ>(xyz->to_xyz());
}

}  // namespace

// The curves decide only when all three are present: one that is not the identity makes the
// profile non-linear. With any of them missing the answer falls to A2B0, and with neither source
// the result is an error, not a guess.
Result<bool> ICCProfile::is_linear() const {
    std::array<std::optional<CurveType>, 3> trc;
    const std::array<std::string_view, 3> sigs = {"rTRC", "gTRC", "bTRC"};
    for (size_t i = 0; i < 3; ++i) {
        DL_TRY_ASSIGN(trc[i], read_curve_tag(*this, sigs[i]));
    }
    if (trc[0] && trc[1] && trc[2]) {
        for (const auto& c : trc) {
            DL_TRY_ASSIGN(auto m, c->as_monotonic());
            if (!m.is_identity()) return false;
        }
        return true;
    }
    DL_TRY_ASSIGN(auto a2b0, data_for_tag("A2B0"));
    if (a2b0) {
        // The table is parsed only so that a corrupted one gives its error. One that parses counts
        // as non-linear without a look at its contents.
        DL_TRY(ICCDataType::lut_a_to_b(std::move(*a2b0)));
        return false;
    }
    return Error::InternalUnexpected("icc profile is linear not handled or this profile");
}

Result<std::optional<SquareMatrix<3>>> ICCProfile::make_xyz_from_rgb_matrix() const {
    using Out = std::optional<SquareMatrix<3>>;
    DL_TRY_ASSIGN(auto r, read_xyz_tag(*this, "rXYZ"));
    DL_TRY_ASSIGN(auto g, read_xyz_tag(*this, "gXYZ"));
    DL_TRY_ASSIGN(auto b, read_xyz_tag(*this, "bXYZ"));
    if (!r || !g || !b) return Out();
    // The colorants are relative to the PCS white, which must be D50. A profile with
    // another illuminant has no usable matrix.
    const XYZ w = pcs_illuminant();
    // Dividing by Y makes the test independent of scale. The built-in illuminant (0.964203, 1.0,
    // 0.824905) is off by 0.000009 in X and 0.000286 in Z and passes. The negated form also turns
    // away a Y of zero, because NaN and infinite quotients fail the <= tests.
    if (!(std::fabs(w.x / w.y - 0.964212f) <= 0.001f && std::fabs(w.y / w.y - 1.0f) <= 0.001f &&
          std::fabs(w.z / w.y - 0.825191f) <= 0.001f)) {
        return Out();
    }
    // Listed row by row, the colorants form the columns, so RGB (1, 0, 0) maps to rXYZ.
    SquareMatrix<3> m{{r->x, g->x, b->x, r->y, g->y, b->y, r->z, g->z, b->z}};
    return Out(m);
}

Result<bool> ICCProfile::are_colors_effectively_same_rgb(const RGBColorSpace& space) const {
    const std::array<std::string_view, 4> sigs = {"rXYZ", "gXYZ", "bXYZ", "wtpt"};
    const std::array<std::array<float, 2>, 4> xy = {{{space.red_x, space.red_y},
                                                     {space.green_x, space.green_y},
                                                     {space.blue_x, space.blue_y},
                                                     {space.white_x, space.white_y}}};
    for (size_t i = 0; i < 4; ++i) {
        DL_TRY_ASSIGN(auto v, read_xyz_tag(*this, sigs[i]));
        // A missing tag is passed over, so only a tag that is present can make the answer false.
        if (!v) continue;
        const float sum = v->x + v->y + v->z;
        // Dividing by the sum drops brightness and leaves the chromaticity. The built-in sRGB red
        // sums to 0.67247, which gives x = 0.6484 and y = 0.3308.
        const float x = v->x / sum, y = v->y / sum;
        if (std::fabs(x - xy[i][0]) > 0.01f || std::fabs(y - xy[i][1]) > 0.01f) return false;
    }
    return true;
}

Result<std::optional<CurveType>> ICCProfile::b_trc() const { return read_curve_tag(*this, "bTRC"); }

// Keeps two cases apart: no A2B0 gives an empty optional, while one that does not parse gives an
// error.
Result<std::optional<LutAToBData>> ICCProfile::a_to_b0() const {
    DL_TRY_ASSIGN(auto data, data_for_tag("A2B0"));
    if (!data) return std::optional<LutAToBData>();
    DL_TRY_ASSIGN(auto lut, ICCDataType::lut_a_to_b(std::move(*data)));
    return std::optional<LutAToBData>(std::move(lut));
}

// The description may come in any of three tag types, tried in turn. A profile without the tag
// still gets a printable name, but a tag of another type is an error.
Result<std::string> ICCProfile::display_description() const {
    DL_TRY_ASSIGN(auto data, data_for_tag("desc"));
    if (!data) return std::string("Unnamed Profile");
    if (const auto* d = data->get_if<ICCTextDescription>()) return d->text;
    if (const auto* t = data->get_if<ICCText>()) return t->text;
    if (const auto* m = data->get_if<ICCMultiLocalizedUnicode>()) {
        if (m->entries.empty()) {
            return Error::InternalUnexpected("ICC Profile has no name when had a multi localized unicode type");
        }
        for (const auto& e : m->entries) {
            if (e.language == LangCodeISO639::En) return e.text;
        }
        // Without an English entry the first one in the profile's own order is used; front() is
        // valid because the empty list returned above.
        return m->entries.front().text;
    }
    return Error::InternalUnexpected("ICC Profile had an unexpected type for it's description");
}

}  // namespace dl
