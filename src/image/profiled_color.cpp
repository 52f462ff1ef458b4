/*
 * Builds colour values and changes them by way of recipes. The factories pair four numbers with a
 * representation. Conversions and effects wrap the colour in a root recipe, let a recipe builder
 * add its step, and evaluate the outcome into a new colour, leaving the source untouched. The
 * array getters run a conversion and hand back its bare numbers. A failure in building or in
 * evaluating reaches the caller through the Result, and a failed build stops the work before
 * evaluation starts.
 */
#include "image/profiled_color.h"

#include <variant>

#include "image/effects/color_tone.h"
#include "image/image_recipe.h"
#include "kit/error.h"
#include "linalg/hash_bytes.h"

namespace dl {

Result<ProfiledColor> ProfiledColor::new_rgba(float r, float g, float b, float a, ColorRepresentation representation) {
    // Asked before the return below moves `representation` away.
    auto type = representation.color_profile.color_profile_type();
    // The order of the tests matters: `*type` may be read only once `ok()` holds. A failed lookup
    // is replaced by the error below, so its own cause is not passed on.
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

// Relabels without converting: {1, 1, 1, 1} stays those four numbers under whatever representation
// comes with it, and so may name a different colour than before.
ProfiledColor ProfiledColor::with_representation(std::array<float, 4> values, ColorRepresentation representation) {
    return ProfiledColor(values, std::move(representation));
}

// The colour as a one-node recipe, the conversion appended as it would be to an image,
// then evaluated on the CPU without fusing. Lookup tables and the PCS Lab step run as
// custom colour steps, which have no CPU form: such a conversion fails with
// OpDoesNotSupportCPUEvaluation.
Result<ProfiledColor> ProfiledColor::convert_to_color_representation(const Context& context,
                                                                     const ColorRepresentation& target) const {
    DL_TRY_ASSIGN(ImageRecipeRef converted,
                  ImageRecipe::profiled_color_root(*this)->convert_to_color_representation(context, target));
    return converted->cpu_evaluate();
}

Result<ProfiledColor> ProfiledColor::convert_to_xyz_a(const Context& context) const {
    return convert_to_color_representation(context, ColorRepresentation::xyza());
}

Result<ProfiledColor> ProfiledColor::convert_to_oklab_a(const Context& context) const {
    // Takes the recipe's own OkLab conversion, where the XYZ and LMS conversions go through the
    // general one with a target representation.
    DL_TRY_ASSIGN(ImageRecipeRef converted, ImageRecipe::profiled_color_root(*this)->convert_to_oklab_a(context));
    return converted->cpu_evaluate();
}

// The array carries no representation, so the caller has to remember that it holds X, Y, Z, alpha.
Result<std::array<float, 4>> ProfiledColor::to_xyza(const Context& context) const {
    DL_TRY_ASSIGN(ProfiledColor converted, convert_to_xyz_a(context));
    return converted.values_;
}

Result<std::array<float, 4>> ProfiledColor::to_oklaba(const Context& context) const {
    DL_TRY_ASSIGN(ProfiledColor converted, convert_to_oklab_a(context));
    return converted.values_;
}

Result<std::array<float, 4>> ProfiledColor::to_lmsa(const Context& context) const {
    DL_TRY_ASSIGN(ProfiledColor converted, convert_to_color_representation(context, ColorRepresentation::lmsa()));
    return converted.values_;
}

Result<std::array<float, 4>> ProfiledColor::to_rgb(const Context& context, const ColorRepresentation& target) const {
    // Unlike in `new_rgba`, an error in finding the profile type is returned as it is. The
    // InternalUnexpected below is for a type that was found but is not RGBA, and it comes before
    // any recipe is built.
    DL_TRY_ASSIGN(ColorProfileType type, target.color_profile.color_profile_type());
    if (type != ColorProfileType::RGBA) {
        return Error::InternalUnexpected("ProfiledColor::to_rgb requires an RGB color representation");
    }
    DL_TRY_ASSIGN(ProfiledColor converted, convert_to_color_representation(context, target));
    return converted.values_;
}

namespace {

// The colour as a one-node recipe, `effect` applied, the result evaluated on the CPU.
template <class Effect>
Result<ProfiledColor> evaluate_effect(const ProfiledColor& colour, Effect&& effect) {
    // `effect` is called exactly once and has finished before this function returns. The callers
    // depend on both: their lambdas capture parameters by reference, and one moves its captured
    // argument out.
    DL_TRY_ASSIGN(ImageRecipeRef applied, effect(ImageRecipe::profiled_color_root(colour)));
    return applied->cpu_evaluate();
}

}  // namespace

Result<ProfiledColor> ProfiledColor::chroma_offset(const Context& context, Vector<2, float> offset) const {
    // The unchecked builder gets `offset` as the caller gave it; no range is tested here.
    return evaluate_effect(
            *this, [&](ImageRecipeRef r) { return recipe::unchecked::chroma_offset(std::move(r), context, offset); });
}

Result<ProfiledColor> ProfiledColor::lightness_curve(const Context& context, CurveType curve) const {
    // `curve` is this method's own copy, so the lambda may move it into the builder, which leaves
    // it spent after that single call.
    return evaluate_effect(
            *this, [&](ImageRecipeRef r) { return recipe::lightness_curve(std::move(r), context, std::move(curve)); });
}

Result<ProfiledColor> ProfiledColor::target_white(const Context& context, XYZ target) const {
    return evaluate_effect(
            *this, [&](ImageRecipeRef r) { return recipe::unchecked::target_white(std::move(r), context, target); });
}

Result<ProfiledColor> ProfiledColor::exposure_adjust(const Context& context, float steps) const {
    return evaluate_effect(
            *this, [&](ImageRecipeRef r) { return recipe::unchecked::exposure_adjust(std::move(r), context, steps); });
}

Result<ProfiledColor> ProfiledColor::brightness_adjust(const Context& context, float amount) const {
    return evaluate_effect(*this, [&](ImageRecipeRef r) {
        return recipe::unchecked::brightness_adjust(std::move(r), context, amount);
    });
}

Result<ProfiledColor> ProfiledColor::saturation_adjust(const Context& context, float factor) const {
    return evaluate_effect(*this, [&](ImageRecipeRef r) {
        return recipe::unchecked::saturation_adjust(std::move(r), context, factor);
    });
}

Result<ProfiledColor> ProfiledColor::grayscale(const Context& context) const {
    return evaluate_effect(*this, [&](ImageRecipeRef r) { return recipe::grayscale(std::move(r), context); });
}

std::vector<ProfiledColor> ProfiledColor::make_palette(const std::vector<Tuple<3, float>>& centres) {
    std::vector<ProfiledColor> palette;
    palette.reserve(centres.size());
    // Entry i of the palette belongs to centre i, duplicates included, and no centres give an
    // empty palette. A centre (0.5, 0.1, -0.1) becomes the values {0.5, 0.1, -0.1, 1.0}.
    for (const auto& c : centres) palette.push_back(new_oklaba(c.x, c.y, c.z, 1.0f));
    return palette;
}

void ProfiledColor::hash(XXH3_state_t* state) const {
    // Feeds the running state without resetting or finishing it, so a caller can hash a colour as
    // part of something larger. The order, values before representation, is part of the result:
    // changing it changes the hash of whatever contains a colour.
    for (float v : values_) hash_bytes::write_f32(state, v);
    representation_.hash(state);
}

}  // namespace dl
