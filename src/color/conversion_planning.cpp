/*
 * Plans a colour conversion by appending matrices, curves, lookup tables and alpha steps to a
 * recipe. A planning step reads the recipe's current representation, appends the arithmetic and
 * then marks the result, and the next step chooses its route by that mark, so a wrong or missing
 * mark sends the rest of the plan astray. XYZ relative to D50 is the hub: RGB and CMYK reach it by
 * a matrix or an ICC table, OkLab by way of LMS. A full conversion settles the profile first and
 * the pixel encoding second. The steps call one another recursively and share a depth counter that
 * stops plans which would circle.
 */
#include "color/conversion_planning.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "kit/error.h"

namespace dl {

// The fourth row and column stay those of the identity, so alpha passes through unchanged and adds
// nothing to the colour channels.
SquareMatrix<4> embed_color_matrix(const SquareMatrix<3>& m) {
    SquareMatrix<4> out = SquareMatrix<4>::identity();
    for (size_t r = 0; r < 3; ++r) {
        for (size_t c = 0; c < 3; ++c) out(r, c) = m(r, c);
    }
    return out;
}

// The RGB space used when no other is at hand: for OkLab or XYZ that must become some RGB, and for
// a profile whose curves cannot linearise it.
Result<ColorProfile> fallback_working_color_profile() { return ColorProfile::icc(ICCProfile::s_rgb()); }

namespace {

using Ref = ColorRecipeRef;
using PE = PixelEncoding;
using PT = ColorProfileType;

// How deep steps may nest. A legitimate plan nests a handful of steps; a profile that
// makes the plan come back to where it started (an RGB profile with colorants but
// without curves that linearise it) would nest without end.
constexpr int kMaxDepth = 32;

// The factor from the normalised 0..1 output of an ICC lookup table to XYZ: the table
// encodes XYZ as u1Fixed15, where 0x8000 is 1.0.
constexpr float kXyzPcsScale = 65535.0f / 32768.0f;

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and pass the test for
        // control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += "\"";
    return out;
}

// Fills the fourth slot of a curve pass so that alpha comes through unchanged, whether the curves
// run forwards or backwards.
std::array<CurveType, 4> with_identity_alpha(const CurveType& r, const CurveType& g, const CurveType& b) {
    return {r, g, b, CurveType::identity()};
}

// Holds the steps together so that they share one nesting count. They take a recipe and return a
// new reference, or the same one when nothing has to be done; an error ends the whole plan.
class Planner {
public:
    Result<Ref> color_convert_if_needed(Ref recipe, const ColorRepresentation& target);
    Result<Ref> convert_to_xyz_if_needed(Ref recipe);
    Result<Ref> convert_to_lms_if_needed(Ref recipe);
    Result<Ref> convert_to_rgba_if_needed(Ref recipe);
    Result<Ref> convert_cmyk_or_rgb_to_xyz(Ref recipe);
    Result<Ref> convert_xyz_to_rgb(Ref recipe, const ColorRepresentation& target);
    Result<Ref> color_convert_rgb_to_rgb(Ref recipe, const ColorRepresentation& target);
    Result<Ref> convert_to_linear_if_needed(Ref recipe);
    Result<Ref> convert_to_premultiplied_alpha_if_needed(Ref recipe);
    Result<Ref> lut_16_conversion(Ref recipe, const Lut16& table, const ICCProfile& profile);
    Result<Ref> lut_a_to_b_conversion(Ref recipe, const LutAToB& table, const ICCProfile& profile);

private:
    // Counts the nesting of one step; refuses a plan that nests too deep.
    class Depth {
    public:
        // The count goes up before check() looks at it, so the outermost step counts as 1 and the
        // 33rd nested step is refused. The destructor takes it down on every way out, early error
        // returns included.
        explicit Depth(Planner& p) : p_(p) { ++p_.depth_; }
        ~Depth() { --p_.depth_; }
        Result<void> check() const {
            if (p_.depth_ > kMaxDepth) {
                return Error::InternalUnexpected(
                        "Color conversion plan does not terminate: the color profile cannot be converted");
            }
            return {};
        }

    private:
        Planner& p_;
    };

    // Leaves the representation mark alone; the caller sets it once its last operation is
    // appended.
    Result<Ref> append_matrix(const Ref& recipe, const SquareMatrix<3>& m) {
        return recipe->linear_transform(embed_color_matrix(m));
    }
    // M2 inverse then cube: OkLab to LMS.
    Result<Ref> oklab_to_lms_ops(const Ref& recipe) {
        // M2 inverse yields cube-rooted LMS, so the cube has to follow it. The recipe is still
        // marked OkLab afterwards, because one caller goes on to RGB before it marks anything.
        DL_TRY_ASSIGN(Ref r, append_matrix(recipe, color_constants::OKLAB_M2_INV));
        return r->cubed();
    }
    // Signed cube root, M2, mark OkLab: LMS to OkLab.
    Result<Ref> lms_to_oklab_ops(const Ref& recipe) {
        // The root comes before the matrix because M2 is defined on cube-rooted LMS. It is signed
        // because colours outside the usual gamut can have negative cone values.
        DL_TRY_ASSIGN(Ref r, append_matrix(recipe->cube_root_signed(), color_constants::OKLAB_M2));
        return r->mark_color_representation(ColorRepresentation::oklaba());
    }
    // Appends curves in the forward direction (lookup tables).
    Result<Ref> append_curve_set(const Ref& recipe, const std::vector<CurveType>& curves) {
        // A table may leave a curve stage out, which means no change; a stage that is present
        // needs exactly three curves.
        if (curves.empty()) return recipe;
        if (curves.size() != 3) {
            return Error::ICCProfileNotSupported(ICCProfileNotSupportedReason::Only3Input3OutputAToBSupported);
        }
        return recipe->rgb_curve_internal(with_identity_alpha(curves[0], curves[1], curves[2]), true);
    }

    // Steps currently open, back to 0 once the outermost one returns.
    int depth_ = 0;
};

// Brings the recipe to the target's profile, then to its encoding. The profile step may leave
// linear, encoded or premultiplied values, so the encoding step reads the mark afresh instead of
// assuming one.
Result<Ref> Planner::color_convert_if_needed(Ref recipe, const ColorRepresentation& target) {
    Depth depth(*this);
    DL_TRY(depth.check());
    DL_TRY_ASSIGN(const PT target_type, target.color_profile.color_profile_type());

    // Profile step.
    switch (target_type) {
        case PT::RGBA: {
            DL_TRY_ASSIGN(const auto current, recipe->color_representation());
            DL_TRY_ASSIGN(const PT type, current.color_profile.color_profile_type());
            if (type == PT::OkLabA) {
                // OkLab first becomes linear RGB of the fallback profile. The RGB step below then
                // takes it on through XYZ, or merely relabels it if the target's colours are the
                // same.
                DL_TRY_ASSIGN(recipe, convert_to_rgba_if_needed(recipe));
            } else if (type == PT::XYZA) {
                // This lands in the target's own profile with linear values, so the RGB step below
                // meets the same profile on both sides.
                DL_TRY_ASSIGN(recipe, convert_xyz_to_rgb(recipe, target));
            } else if (type == PT::LMSA || type == PT::CMYK) {
                DL_TRY_ASSIGN(recipe, convert_to_xyz_if_needed(recipe));
                DL_TRY_ASSIGN(recipe, convert_xyz_to_rgb(recipe, target));
            }
            // Runs for every source type; a recipe that was RGB from the start comes here
            // directly.
            DL_TRY_ASSIGN(recipe, color_convert_rgb_to_rgb(recipe, target));
            break;
        }
        case PT::OkLabA: {
            DL_TRY_ASSIGN(const auto current, recipe->color_representation());
            DL_TRY_ASSIGN(const PT type, current.color_profile.color_profile_type());
            // LMS is one step from OkLab, so the way through XYZ is skipped. The other types are
            // brought to LMS first.
            if (type == PT::LMSA) {
                DL_TRY_ASSIGN(recipe, lms_to_oklab_ops(recipe));
            } else if (type != PT::OkLabA) {
                DL_TRY_ASSIGN(recipe, convert_to_lms_if_needed(recipe));
                DL_TRY_ASSIGN(recipe, lms_to_oklab_ops(recipe));
            }
            break;
        }
        case PT::XYZA: {
            DL_TRY_ASSIGN(recipe, convert_to_xyz_if_needed(recipe));
            break;
        }
        case PT::LMSA: {
            DL_TRY_ASSIGN(recipe, convert_to_lms_if_needed(recipe));
            break;
        }
        // CMYK is accepted as a source but not as a target.
        case PT::CMYK: return Error::InternalUnexpected("Cannot convert to CMYK");
    }

    // Encoding step.
    switch (target.pixel_encoding) {
        case PE::PremultipliedAlpha: return convert_to_premultiplied_alpha_if_needed(recipe);
        case PE::Linear: return convert_to_linear_if_needed(recipe);
        case PE::Encoded: break;
    }
    // Read again because the profile step may have changed both profile and encoding.
    DL_TRY_ASSIGN(auto current, recipe->color_representation());
    if (current.pixel_encoding == PE::Encoded) return recipe;
    // The encoding curves apply to colour that is not multiplied by alpha, so alpha is divided out
    // first. The representation is then read again, before `p` is bound to it.
    if (current.pixel_encoding == PE::PremultipliedAlpha) {
        DL_TRY_ASSIGN(recipe, convert_to_linear_if_needed(recipe));
        DL_TRY_ASSIGN(current, recipe->color_representation());
    }
    const ColorProfile& p = current.color_profile;
    // An unmanaged profile offers no curves to apply, so the numbers stay and the label alone
    // changes.
    if (p.kind() == ColorProfile::Kind::Unmanaged) {
        return recipe->mark_color_representation(ColorRepresentation{ColorProfile::unmanaged(), PE::Encoded});
    }
    DL_TRY_ASSIGN(const bool can_linearize, p.can_make_linear_rgb());
    if (!can_linearize) {
        return Error::InternalUnexpected("tried to convert a color profile to unlinear when it cannot be made linear");
    }
    DL_TRY_ASSIGN(const auto curves, p.linearize_curves());
    // The profile's curves lead from encoded to linear values; `false` runs them backwards, which
    // is why a profile without such curves was refused above.
    DL_TRY_ASSIGN(recipe, recipe->rgb_curve_internal(with_identity_alpha(curves[0], curves[1], curves[2]), false));
    DL_TRY_ASSIGN(auto encoded, ColorRepresentation::create(p, PE::Encoded));
    return recipe->mark_color_representation(std::move(encoded));
}

// Brings any source type to XYZ relative to D50, with one case per type. An XYZ recipe comes back
// untouched.
Result<Ref> Planner::convert_to_xyz_if_needed(Ref recipe) {
    Depth depth(*this);
    DL_TRY(depth.check());
    DL_TRY_ASSIGN(const auto current, recipe->color_representation());
    DL_TRY_ASSIGN(const PT type, current.color_profile.color_profile_type());
    switch (type) {
        case PT::RGBA: {
            // If the profile has no linearising curves, this call already changes the recipe to
            // the linear fallback profile, and the next call then uses that profile's matrix.
            DL_TRY_ASSIGN(recipe, convert_to_linear_if_needed(recipe));
            return convert_cmyk_or_rgb_to_xyz(recipe);
        }
        case PT::OkLabA: {
            // After this the recipe is marked LMS, so the recursive call takes the matrix case
            // below.
            DL_TRY_ASSIGN(recipe, convert_to_lms_if_needed(recipe));
            return convert_to_xyz_if_needed(recipe);
        }
        case PT::XYZA: return recipe;
        case PT::LMSA: {
            DL_TRY_ASSIGN(const auto m, LMS::lms_to_xyz_matrix());
            DL_TRY_ASSIGN(recipe, append_matrix(recipe, m));
            return recipe->mark_color_representation(ColorRepresentation::xyza());
        }
        // CMYK is not linearised first, because an ICC table expects the encoded ink values.
        case PT::CMYK: return convert_cmyk_or_rgb_to_xyz(recipe);
    }
    return recipe;
}

// Counterpart of the XYZ step: OkLab and XYZ reach LMS directly, the device spaces by way of XYZ.
Result<Ref> Planner::convert_to_lms_if_needed(Ref recipe) {
    Depth depth(*this);
    DL_TRY(depth.check());
    DL_TRY_ASSIGN(const auto current, recipe->color_representation());
    DL_TRY_ASSIGN(const PT type, current.color_profile.color_profile_type());
    switch (type) {
        case PT::OkLabA: {
            DL_TRY_ASSIGN(recipe, oklab_to_lms_ops(recipe));
            return recipe->mark_color_representation(ColorRepresentation::lmsa());
        }
        case PT::XYZA: {
            DL_TRY_ASSIGN(const auto m, LMS::xyz_to_lms_matrix());
            DL_TRY_ASSIGN(recipe, append_matrix(recipe, m));
            return recipe->mark_color_representation(ColorRepresentation::lmsa());
        }
        case PT::LMSA: return recipe;
        case PT::RGBA:
        case PT::CMYK: {
            // The recursive call then finds an XYZ recipe and appends the XYZ to LMS matrix, so
            // the detour is taken once.
            DL_TRY_ASSIGN(recipe, convert_to_xyz_if_needed(recipe));
            return convert_to_lms_if_needed(recipe);
        }
    }
    return recipe;
}

// Gives some RGB, not a chosen one: a recipe that is RGB already keeps its own profile and
// encoding, and the other types end in the linear fallback profile.
Result<Ref> Planner::convert_to_rgba_if_needed(Ref recipe) {
    Depth depth(*this);
    DL_TRY(depth.check());
    DL_TRY_ASSIGN(const auto current, recipe->color_representation());
    DL_TRY_ASSIGN(const PT type, current.color_profile.color_profile_type());
    switch (type) {
        case PT::RGBA: return recipe;
        case PT::OkLabA: {
            DL_TRY_ASSIGN(auto profile, fallback_working_color_profile());
            DL_TRY_ASSIGN(auto fallback, ColorRepresentation::create(profile, PE::Linear));
            // Goes from LMS to RGB with one matrix and leaves XYZ out. The matrix must be made
            // before `fallback` is moved into the mark.
            DL_TRY_ASSIGN(const auto to_rgb, LMS::lms_to_rgb_matrix(fallback.color_profile));
            DL_TRY_ASSIGN(recipe, oklab_to_lms_ops(recipe));
            DL_TRY_ASSIGN(recipe, append_matrix(recipe, to_rgb));
            return recipe->mark_color_representation(std::move(fallback));
        }
        case PT::XYZA: {
            DL_TRY_ASSIGN(auto profile, fallback_working_color_profile());
            // Taken before `profile` is moved into the representation below.
            DL_TRY_ASSIGN(const auto m, profile.make_rgb_from_xyz_matrix());
            if (!m) return Error::InternalUnexpected("Fallback color space does not have XYZ matrices. Not expected");
            DL_TRY_ASSIGN(auto fallback, ColorRepresentation::create(std::move(profile), PE::Linear));
            DL_TRY_ASSIGN(recipe, append_matrix(recipe, *m));
            return recipe->mark_color_representation(std::move(fallback));
        }
        case PT::LMSA:
        case PT::CMYK: {
            // After this the recipe is XYZ, and the recursive call finishes in the XYZ case.
            DL_TRY_ASSIGN(recipe, convert_to_xyz_if_needed(recipe));
            return convert_to_rgba_if_needed(recipe);
        }
    }
    return recipe;
}

// Two ways to XYZ. A profile that yields an RGB to XYZ matrix takes the short one, linear values
// times the matrix; otherwise the recipe goes through the profile's device-to-XYZ table.
Result<Ref> Planner::convert_cmyk_or_rgb_to_xyz(Ref recipe) {
    Depth depth(*this);
    DL_TRY(depth.check());
    DL_TRY_ASSIGN(const auto current, recipe->color_representation());
    DL_TRY_ASSIGN(const auto m, current.color_profile.make_xyz_from_rgb_matrix());
    if (m) {
        // The matrix holds for linear light alone, so encoded values pass through the curves first
        // and premultiplied ones have alpha divided out.
        DL_TRY_ASSIGN(recipe, convert_to_linear_if_needed(recipe));
        DL_TRY_ASSIGN(recipe, append_matrix(recipe, *m));
        return recipe->mark_color_representation(ColorRepresentation::xyza());
    }
    // The table is indexed by device values as encoded; linear or premultiplied values would look
    // up the wrong entries.
    if (current.pixel_encoding != PE::Encoded) {
        return Error::InternalUnexpected(
                "Expected the image recipe to be non-linear when converting to XYZA in the non-linear path");
    }
    const ICCProfile* icc = current.color_profile.as_icc();
    if (!icc) {
        return Error::InternalUnexpected("Not expected to need to change colors for a non-icc profile in this path.");
    }
    DL_TRY_ASSIGN(const auto table, icc->a_to_b0());
    if (!table) return Error::InternalUnexpected("Expected lut a to b if we cannot convert linearly");
    if (std::holds_alternative<Lut8>(*table)) return Error::InternalUnexpected("Not yet handling lut 8 conversions");
    if (const auto* l16 = std::get_if<Lut16>(&*table)) return lut_16_conversion(recipe, *l16, *icc);
    // std::get relies on the 8-bit and 16-bit tables having been dealt with above.
    return lut_a_to_b_conversion(recipe, std::get<LutAToB>(*table), *icc);
}

// Uses the target's profile but not its encoding: the result is linear, and encoding it is left to
// the caller. The recipe's own type is not checked, so it has to be XYZ on entry.
Result<Ref> Planner::convert_xyz_to_rgb(Ref recipe, const ColorRepresentation& target) {
    Depth depth(*this);
    DL_TRY(depth.check());
    DL_TRY_ASSIGN(const auto m, target.color_profile.make_rgb_from_xyz_matrix());
    if (!m) return Error::InternalUnexpected("output color profile must be linear transformable to rgb");
    DL_TRY_ASSIGN(recipe, append_matrix(recipe, *m));
    DL_TRY_ASSIGN(auto linear, ColorRepresentation::create(target.color_profile, PE::Linear));
    return recipe->mark_color_representation(std::move(linear));
}

Result<Ref> Planner::color_convert_rgb_to_rgb(Ref recipe, const ColorRepresentation& target) {
    Depth depth(*this);
    DL_TRY(depth.check());
    DL_TRY_ASSIGN(const auto current, recipe->color_representation());
    DL_TRY_ASSIGN(const PT current_type, current.color_profile.color_profile_type());
    DL_TRY_ASSIGN(const PT target_type, target.color_profile.color_profile_type());
    // Tested before anything is appended, since the relabelling below would otherwise put an RGB
    // label on values of another space.
    if (current_type != PT::RGBA || target_type != PT::RGBA) {
        return Error::InternalUnexpected("Expected to have RGB in the RGB to RGB color convert");
    }
    DL_TRY_ASSIGN(const bool same,
                  ColorProfile::are_colors_effectively_same(current.color_profile, target.color_profile));
    // Nothing is computed when the colours already agree or when either side is unmanaged, where
    // there is no colorimetry to convert by.
    if (same || target.color_profile.kind() == ColorProfile::Kind::Unmanaged ||
        current.color_profile.kind() == ColorProfile::Kind::Unmanaged) {
        // The current encoding is kept. Encoded values meant for a linear target remain encoded
        // here, and the encoding step of color_convert_if_needed linearises them.
        DL_TRY_ASSIGN(auto relabelled, ColorRepresentation::create(target.color_profile, current.pixel_encoding));
        return recipe->mark_color_representation(std::move(relabelled));
    }
    // All other pairs meet in XYZ, and the result is linear in the target's profile.
    DL_TRY_ASSIGN(recipe, convert_cmyk_or_rgb_to_xyz(recipe));
    return convert_xyz_to_rgb(recipe, target);
}

// Usually changes the encoding alone, but a profile that cannot be linearised is exchanged for the
// fallback as well. Callers must read the representation again and not reuse the profile they had.
Result<Ref> Planner::convert_to_linear_if_needed(Ref recipe) {
    Depth depth(*this);
    DL_TRY(depth.check());
    DL_TRY_ASSIGN(const auto current, recipe->color_representation());
    switch (current.pixel_encoding) {
        case PE::Linear: return recipe;
        case PE::PremultipliedAlpha: {
            DL_TRY_ASSIGN(auto linear, ColorRepresentation::create(current.color_profile, PE::Linear));
            // Premultiplied values are already linear, so dividing alpha out is the whole step and
            // no curve is needed.
            return recipe->unpremultiply_alpha()->mark_color_representation(std::move(linear));
        }
        case PE::Encoded: break;
    }
    const ColorProfile& p = current.color_profile;
    if (p.kind() == ColorProfile::Kind::Unmanaged) {
        return recipe->mark_color_representation(ColorRepresentation{ColorProfile::unmanaged(), PE::Linear});
    }
    DL_TRY_ASSIGN(const bool can_linearize, p.can_make_linear_rgb());
    if (can_linearize) {
        DL_TRY_ASSIGN(const auto curves, p.linearize_curves());
        // `true` runs the curves forwards, from encoded to linear; color_convert_if_needed uses
        // the same curves backwards to encode.
        DL_TRY_ASSIGN(recipe, recipe->rgb_curve_internal(with_identity_alpha(curves[0], curves[1], curves[2]), true));
        DL_TRY_ASSIGN(auto linear, ColorRepresentation::create(p, PE::Linear));
        return recipe->mark_color_representation(std::move(linear));
    }
    DL_TRY_ASSIGN(auto fallback_profile, fallback_working_color_profile());
    DL_TRY_ASSIGN(auto fallback, ColorRepresentation::create(std::move(fallback_profile), PE::Linear));
    // A full conversion to linear fallback RGB. For a profile without a matrix it goes through the
    // ICC table to XYZ and from there by matrix to RGB. This is the place where planning can come
    // back to itself, which the depth limit catches.
    return color_convert_if_needed(recipe, fallback);
}

Result<Ref> Planner::convert_to_premultiplied_alpha_if_needed(Ref recipe) {
    Depth depth(*this);
    DL_TRY(depth.check());
    DL_TRY_ASSIGN(const auto current, recipe->color_representation());
    switch (current.pixel_encoding) {
        case PE::PremultipliedAlpha: return recipe;
        case PE::Linear: {
            DL_TRY_ASSIGN(auto premultiplied,
                          ColorRepresentation::create(current.color_profile, PE::PremultipliedAlpha));
            return recipe->premultiply_alpha()->mark_color_representation(std::move(premultiplied));
        }
        case PE::Encoded: {
            // Alpha must multiply linear values, so the curves come first. The recursive call then
            // finds a linear recipe and multiplies.
            DL_TRY_ASSIGN(recipe, convert_to_linear_if_needed(recipe));
            return convert_to_premultiplied_alpha_if_needed(recipe);
        }
    }
    return recipe;
}

// Runs a 16-bit table in the order the profile defines it: four input curves, the four-dimensional
// grid, three output curves, then the step from the connection space to XYZ. The fourth ink
// travels in the alpha slot until the grid has been read.
Result<Ref> Planner::lut_16_conversion(Ref recipe, const Lut16& table, const ICCProfile& profile) {
    Depth depth(*this);
    DL_TRY(depth.check());
    if (table.input_channels != 4 || table.output_channels != 3) {
        // A description that cannot be read must not hide the real error, so a placeholder takes
        // its place.
        auto description = profile.display_description();
        const std::string name = description.ok() ? debug_quoted(*description) : "<unknown>";
        return Error::InternalUnexpected("Only 4 input / 3 output Lut16 conversions are supported (profile: " + name +
                                         ", got " + std::to_string(table.input_channels) + " input / " +
                                         std::to_string(table.output_channels) + " output channels, " +
                                         std::to_string(table.grid_points) + " clut grid points, " +
                                         std::to_string(table.clut.size()) + " clut values)");
    }
    const auto inputs = table.input_1d_curve_types();
    if (inputs.size() != 4) return Error::InternalUnexpected("Expected four Lut16 input curves");
    // All four curves come from the table, with no identity in the last slot, because that slot
    // holds an ink here and not alpha.
    DL_TRY_ASSIGN(recipe, recipe->rgb_curve_internal({inputs[0], inputs[1], inputs[2], inputs[3]}, true));

    auto clut = std::make_shared<Clut4ChannelTo3Channel>();
    clut->id = UniqueId::next();
    clut->entries = clut_entries_from_u16(table.clut);
    clut->grid_size = table.grid_points;
    // In 64 bits because the fourth power grows fast: 9 grid points need 6561 entries, but 255
    // need 4228250625, more than a signed 32-bit integer holds.
    const uint64_t g = table.grid_points;
    const uint64_t expected = g * g * g * g;
    // An entry count that disagrees with the grid would make lookups miss their nodes or run past
    // the end, so the table is refused before it joins the recipe.
    if (clut->entries.size() != expected) {
        return Error::InternalUnexpected("Expected " + std::to_string(expected) + " entries for 4-channel CLUT, got " +
                                         std::to_string(clut->entries.size()));
    }
    DL_TRY_ASSIGN(recipe, recipe->clut_4_channel_to_3_channel(std::move(clut)));

    const auto outputs = table.output_1d_curve_types();
    if (outputs.size() != 3) return Error::InternalUnexpected("Expected three Lut16 output curves");
    // Behind the grid three colour channels remain, so the fourth slot gets the identity again.
    DL_TRY_ASSIGN(recipe, recipe->rgb_curve_internal(with_identity_alpha(outputs[0], outputs[1], outputs[2]), true));

    DL_TRY_ASSIGN(const ColorSpace pcs, profile.profile_connection_color_space());
    // Table output is normalised to 0..1 and has to be undone according to the connection space.
    // For XYZ, the stored value 32768 arrives as 32768 / 65535 = 0.500008 and times the scale
    // gives 1.0. Lab has its own conversion step, and other spaces are refused.
    if (pcs == ColorSpace::XYZ) {
        DL_TRY_ASSIGN(
                recipe,
                append_matrix(recipe, SquareMatrix<3>{{kXyzPcsScale, 0, 0, 0, kXyzPcsScale, 0, 0, 0, kXyzPcsScale}}));
    } else if (pcs == ColorSpace::Lab) {
        recipe = recipe->convert_pcs_lab_to_xyz();
    } else {
        return Error::ICCProfileNotSupported(ICCProfileNotSupportedReason::ExpectedXYZPCS);
    }
    // Set once for both branches, as each of them ends in XYZ.
    return recipe->mark_color_representation(ColorRepresentation::xyza());
}

// Applies the stages in the order A curves, grid, M curves, matrix, B curves; absent ones are
// skipped. The stages do not commute, so the order must stay. The result is then scaled to XYZ
// and, if needed, adapted to D50.
Result<Ref> Planner::lut_a_to_b_conversion(Ref recipe, const LutAToB& table, const ICCProfile& profile) {
    Depth depth(*this);
    DL_TRY(depth.check());
    DL_TRY_ASSIGN(const ColorSpace pcs, profile.profile_connection_color_space());
    // The scale at the end fits XYZ output alone, so other connection spaces are refused before
    // anything is appended.
    if (pcs != ColorSpace::XYZ) return Error::ICCProfileNotSupported(ICCProfileNotSupportedReason::ExpectedXYZPCS);

    DL_TRY_ASSIGN(recipe, append_curve_set(recipe, table.a_curves));
    if (table.clut) {
        auto clut = std::make_shared<Clut>();
        clut->id = UniqueId::next();
        clut->grid_size = table.clut->grid_points;
        // The grid may be stored in 8 or 16 bits; both become the same kind of entries, so the
        // steps after this need not know which it was.
        if (const auto* u8 = std::get_if<std::vector<uint8_t>>(&table.clut->values)) {
            clut->entries = clut_entries_from_u8(*u8);
        } else {
            clut->entries = clut_entries_from_u16(std::get<std::vector<uint16_t>>(table.clut->values));
        }
        DL_TRY_ASSIGN(recipe, recipe->clut(std::move(clut)));
    }
    DL_TRY_ASSIGN(recipe, append_curve_set(recipe, table.m_curves));
    if (const auto m = table.transform_matrix()) {
        DL_TRY_ASSIGN(recipe, append_matrix(recipe, *m));
    }
    // append_matrix carries a 3x3 matrix and has no room for an offset. An offset of zeros changes
    // nothing and is let through; any other is refused, not dropped.
    if (const auto offset = table.transform_offset()) {
        for (float v : *offset) {
            if (v != 0.0f) {
                return Error::ICCProfileNotSupported(ICCProfileNotSupportedReason::LutAToBTransformOffsetNotHandled);
            }
        }
    }
    DL_TRY_ASSIGN(recipe, append_curve_set(recipe, table.b_curves));
    // Comes after the B curves because they work on the normalised 0..1 values.
    DL_TRY_ASSIGN(recipe,
                  append_matrix(recipe, SquareMatrix<3>{{kXyzPcsScale, 0, 0, 0, kXyzPcsScale, 0, 0, 0, kXyzPcsScale}}));

    const XYZ w = profile.pcs_illuminant();
    // Dividing by Y leaves a comparison of white points regardless of luminance. The limits are
    // those of the D50 triple below: 0.34567 / 0.3585 = 0.964212 and 0.295831 / 0.3585 = 0.825191.
    // A profile that states 0.9642, 1, 0.8249 is off by 0.00001 and 0.0003, within the tolerance,
    // and gets no extra matrix.
    if (std::fabs(w.x / w.y - 0.964212f) > 0.001f || std::fabs(w.y / w.y - 1.0f) > 0.001f ||
        std::fabs(w.z / w.y - 0.825191f) > 0.001f) {
        // Appended last, since Bradford adaptation works on real XYZ and not on the table's scaled
        // output.
        DL_TRY_ASSIGN(const auto adapt, XYZ::bradford(w, XYZ{0.34567f, 0.3585f, 0.295831f}));
        DL_TRY_ASSIGN(recipe, append_matrix(recipe, adapt));
    }
    return recipe->mark_color_representation(ColorRepresentation::xyza());
}

}  // namespace

// Like the functions below, starts a planner of its own, so the nesting count begins at 0 for each
// call from outside.
Result<ColorRecipeRef> color_convert_if_needed(ColorRecipeRef recipe, const ColorRepresentation& target) {
    return Planner().color_convert_if_needed(std::move(recipe), target);
}
Result<ColorRecipeRef> convert_to_xyz_if_needed(ColorRecipeRef recipe) {
    return Planner().convert_to_xyz_if_needed(std::move(recipe));
}
Result<ColorRecipeRef> convert_to_lms_if_needed(ColorRecipeRef recipe) {
    return Planner().convert_to_lms_if_needed(std::move(recipe));
}
// An RGB recipe comes back in its own profile, so callers that need a certain one should use
// color_convert_if_needed.
Result<ColorRecipeRef> convert_to_rgba_if_needed(ColorRecipeRef recipe) {
    return Planner().convert_to_rgba_if_needed(std::move(recipe));
}
Result<ColorRecipeRef> convert_cmyk_or_rgb_to_xyz(ColorRecipeRef recipe) {
    return Planner().convert_cmyk_or_rgb_to_xyz(std::move(recipe));
}
// The result is linear whatever encoding the target names.
Result<ColorRecipeRef> convert_xyz_to_rgb(ColorRecipeRef recipe, const ColorRepresentation& target) {
    return Planner().convert_xyz_to_rgb(std::move(recipe), target);
}
Result<ColorRecipeRef> color_convert_rgb_to_rgb(ColorRecipeRef recipe, const ColorRepresentation& target) {
    return Planner().color_convert_rgb_to_rgb(std::move(recipe), target);
}
// May return a recipe with another profile than it was given, when the original cannot be
// linearised.
Result<ColorRecipeRef> convert_to_linear_if_needed(ColorRecipeRef recipe) {
    return Planner().convert_to_linear_if_needed(std::move(recipe));
}
Result<ColorRecipeRef> convert_to_premultiplied_alpha_if_needed(ColorRecipeRef recipe) {
    return Planner().convert_to_premultiplied_alpha_if_needed(std::move(recipe));
}
// Called directly, this and the next function skip the encoding test of
// convert_cmyk_or_rgb_to_xyz, so the caller has to pass encoded device values that belong to
// `profile`.
Result<ColorRecipeRef> lut_16_conversion(ColorRecipeRef recipe, const Lut16& table, const ICCProfile& profile) {
    return Planner().lut_16_conversion(std::move(recipe), table, profile);
}
Result<ColorRecipeRef> lut_a_to_b_conversion(ColorRecipeRef recipe, const LutAToB& table, const ICCProfile& profile) {
    return Planner().lut_a_to_b_conversion(std::move(recipe), table, profile);
}

}  // namespace dl
