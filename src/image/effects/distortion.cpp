/*
 * Each builder here checks its numbers, packs them into named shader inputs and wraps the source
 * recipe in a new one that runs a WGSL snippet. Those working around a centre go through
 * snippet_point_effect and the others through spatial, except median, which calls the engine
 * itself because its helper code is generated. A failed check, conversion or mask ends the builder
 * early with that error. Working-space bounds are copied out of a recipe before it is moved into
 * the next step, so that order has to stay. No state is shared between calls.
 */
#include "image/effects/distortion.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image/custom_shader_input.h"
#include "image/effects/median_selection.h"
#include "image/effects/snippets.h"
#include "image/filter_builders.h"

namespace dl::recipe {

namespace {

using Input = CustomTransformerShaderInput;
using InputType = CustomTransformerShaderInputType;
using Inputs = std::vector<CustomTransformerShaderInput>;

CustomTransformerShaderInput vector2f_input(std::string name, float x, float y) {
    return {std::move(name), {InputType::Vector2f{x, y}}};
}
CustomTransformerShaderInput bounds_input(std::string name, const Bounds2f& bounds) {
    return {std::move(name), {InputType::Bounds2f{bounds}}};
}

// The largest of 0 and the distances from `centre` to the four corners of `bounds`; a
// NaN distance is ignored.
float farthest_corner(Point<2, float> centre, const Bounds2f& bounds) {
    float farthest = 0.0f;
    for (float x : {bounds.min.x, bounds.max.x}) {
        for (float y : {bounds.min.y, bounds.max.y}) {
            // The centre may lie outside the bounds: from (-10, 0) to a picture spanning (0, 0) to
            // (100, 50), the farthest corner is (100, 50), at sqrt(110² + 50²), about 120.8.
            const float dx = x - centre.x, dy = y - centre.y;
            const float d = std::sqrt(dx * dx + dy * dy);
            // A NaN distance compares false and so cannot replace the value held. An infinite one
            // does, and the result is then infinite.
            if (d > farthest) farthest = d;
        }
    }
    return farthest;
}

// max(v, floor) with NaN giving the floor.
float at_least(float v, float floor) { return v > floor ? v : floor; }

// Unbounded (or NaN) bounds leave nothing to cut away: the recipe is returned as it is.
Result<ImageRecipeRef> crop_to(const ImageRecipeRef& recipe, const CropMaskMaker& crop_mask, const Bounds2f& bounds) {
    // The check serves only as a yes or no test here: its error is dropped and the caller gets the
    // recipe uncropped.
    if (!check_finite("bounds", {bounds.min.x, bounds.min.y, bounds.max.x, bounds.max.y}).ok()) return recipe;
    // The mask is made for the very rectangle passed to cropped below, so the two must change
    // together.
    DL_TRY_ASSIGN(std::shared_ptr<const ImagePainter> mask, crop_mask(bounds));
    return recipe->cropped(bounds, std::move(mask));
}

Result<ImageRecipeRef> snippet_point_effect(ImageRecipeRef source, effects::SnippetName body,
                                            effects::SnippetName helpers, Point<2, float> centre, Inputs inputs,
                                            float radius, std::optional<float> reach = std::nullopt) {
    return engine_point_effect_shader(std::move(source), effects::snippet(body), effects::snippet(helpers), centre,
                                      std::move(inputs), radius, reach);
}

// How far from the centre, on either axis, a zoom blur samples. A pixel at distance
// d <= radius reads at c + v (1 - e s) for e in [0, 1], v its offset from the centre and
// s = strength (1 - exp(-d falloff)), which lies between 0 and its value at the radius: so
// within radius x max(1, |1 - s(radius)|) of the centre (the radius itself within the
// ranges the node states), with a ten-thousandth to spare for the shader's rounding. Past
// the picture's farthest corner, and two pixels more, every sample reads nothing, held at
// the square's edge or not: the square stops there.
float zoom_blur_reach(Point<2, float> centre, float strength, float falloff, float radius, const Bounds2f& bounds) {
    // -expm1(-x) is 1 - exp(-x) without the loss of digits that subtraction brings when radius x
    // falloff is tiny. With strength 4, falloff 0.01 and radius 100, x is 1 and s is 4 x 0.632 =
    // 2.528.
    const double s = double(strength) * -std::expm1(-double(radius) * double(falloff));
    const double stretch = std::fabs(1.0 - s);
    // Written as a negated comparison so that a NaN stretch also returns the plain radius. For a
    // falloff of 0 or more, a strength from 0 to 2 keeps s in [0, 2] and the stretch at 1 or less.
    // A negative strength or falloff can make s negative, which pushes the stretch above 1.
    if (!(stretch > 1.0) || radius == 0.0f) return radius;
    const double nothing_past = double(farthest_corner(centre, bounds)) + 2.0;
    // Continuing the example, the stretch is 1.528 and the first bound about 152.9. If the
    // farthest corner is 120 away, nothing_past is 122 and the reach becomes 122. The inner max
    // keeps that cap from falling below the radius itself.
    const double reach = std::min(double(radius) * stretch * 1.0001, std::max(double(radius), nothing_past));
    // Converting a double too large for a float is undefined, so huge or infinite values, as
    // unbounded pictures can give, become 1e30.
    return reach < 1e30 ? static_cast<float>(reach) : 1e30f;
}

// `max_displacement` is the farthest the snippet may read from its own position, so a snippet
// change that reads further needs a larger value from its builder. Builders whose snippet stays on
// its own pixel pass 0.
Result<ImageRecipeRef> spatial(ImageRecipeRef source, effects::SnippetName body, effects::SnippetName helpers,
                               Inputs inputs, float max_displacement) {
    return engine_spacial_effect_shader(std::move(source), effects::snippet(body), effects::snippet(helpers),
                                        std::move(inputs), max_displacement);
}

}  // namespace

Result<ImageRecipeRef> kaleidoscope(ImageRecipeRef source, const Context&, const CropMaskMaker& crop_mask,
                                    float segments, float rotation, float warp, float warp_frequency) {
    // A NaN number of segments means one; an infinite one has no meaning.
    DL_TRY(check_finite("kaleidoscope segments", {std::isnan(segments) ? 1.0f : segments}));
    DL_TRY(check_finite("kaleidoscope rotation", {rotation}));
    DL_TRY(check_finite("kaleidoscope warp", {warp}));
    DL_TRY(check_finite("kaleidoscope warp_frequency", {warp_frequency}));
    const Bounds2f bounds = source->working_space_bounds();
    // The circle around this centre has to reach the corners to cover the whole picture: a 400 x
    // 300 picture at the origin gives centre (200, 150) and radius 250.
    const Point<2, float> centre{(bounds.min.x + bounds.max.x) / 2.0f, (bounds.min.y + bounds.max.y) / 2.0f};
    const float radius = farthest_corner(centre, bounds);
    Inputs inputs;
    inputs.push_back(Input::float_input("rotation", rotation));
    // Zero, negative and NaN counts all become 1, while a fraction such as 2.5 is passed on
    // unrounded.
    inputs.push_back(Input::float_input("segments", at_least(segments, 1.0f)));
    inputs.push_back(Input::float_input("warp", warp));
    inputs.push_back(Input::float_input("warp_frequency", warp_frequency));
    inputs.push_back(bounds_input("image_bounds", bounds));
    DL_TRY_ASSIGN(ImageRecipeRef effect, snippet_point_effect(std::move(source), "kaleidoscope", "kaleidoscope_helpers",
                                                              centre, std::move(inputs), radius));
    // The circle is larger than the rectangle: in the 400 x 300 case it sticks out by 100 above
    // and below and by 50 at each side, and the crop removes that.
    return crop_to(effect, crop_mask, bounds);
}

Result<ImageRecipeRef> swirl(ImageRecipeRef source, Point<2, float> centre, float radius, float amount) {
    DL_TRY(check_finite("swirl center", {centre.x, centre.y}));
    // The floor is applied before the check, so minus infinity also becomes 0.0001 and only plus
    // infinity is refused. The call below repeats the same expression, and the two must stay
    // alike.
    DL_TRY(check_finite("swirl radius", {at_least(radius, 0.0001f)}));  // NaN or below the floor: the floor
    DL_TRY(check_finite("swirl amount", {amount}));
    Inputs inputs;
    inputs.push_back(Input::float_input("swirl_amount", amount));
    return snippet_point_effect(std::move(source), "swirl", "", centre, std::move(inputs), at_least(radius, 0.0001f));
}

Result<ImageRecipeRef> fisheye(ImageRecipeRef source, Point<2, float> centre, float radius, float strength) {
    DL_TRY(check_finite("fisheye center", {centre.x, centre.y}));
    DL_TRY(check_finite("fisheye radius", {at_least(radius, 0.0001f)}));
    // Any strength other than NaN is replaced by 0 for this test, so it passes and is left to the
    // clamp below.
    DL_TRY(check_finite("fisheye strength", {std::isnan(strength) ? strength : 0.0f}));  // infinities are clamped
    const float s = std::clamp(strength, 0.0001f, 1.0f);                                 // NaN stays NaN
    Inputs inputs;
    // After the clamp this lies between 0.000155 and 1.55 and is never zero; a strength of 0.5
    // gives 0.775.
    inputs.push_back(Input::float_input("fisheye_theta_max", 1.55f * s));
    return snippet_point_effect(std::move(source), "fisheye", "", centre, std::move(inputs), at_least(radius, 0.0001f));
}

Result<ImageRecipeRef> vignette(ImageRecipeRef source, const Context& context, Point<2, float> centre, float radius_x,
                                float radius_y, float softness, float strength) {
    DL_TRY(check_finite("vignette center", {centre.x, centre.y}));
    DL_TRY(check_finite("vignette radius_x", {radius_x}));
    DL_TRY(check_finite("vignette radius_y", {radius_y}));
    DL_TRY(check_finite("vignette softness", {softness}));
    DL_TRY(check_finite("vignette strength", {strength}));
    Inputs inputs;
    inputs.push_back(Input::float_input("radius_x", radius_x));
    inputs.push_back(Input::float_input("radius_y", radius_y));
    inputs.push_back(Input::float_input("softness", softness));
    inputs.push_back(Input::float_input("strength", strength));
    const Bounds2f bounds = source->working_space_bounds();
    DL_TRY_ASSIGN(ImageRecipeRef linear, source->convert_to_rgb(context, PixelEncoding::Linear));
    // The ellipse's radii travel as inputs, while the effect radius runs to the farthest corner,
    // because the darkening lies outside the ellipse and must reach the whole picture. An
    // unbounded picture makes this radius infinite, which the point-effect operation refuses.
    return snippet_point_effect(std::move(linear), "vignette", "", centre, std::move(inputs),
                                farthest_corner(centre, bounds));
}

// `effect_radius` is not checked here: a NaN, infinite or negative one is left to the point-effect
// operation's own radius check.
Result<ImageRecipeRef> zoom_blur(ImageRecipeRef source, const Context& context, Point<2, float> centre, float strength,
                                 float falloff, float effect_radius) {
    DL_TRY(check_finite("zoom_blur center", {centre.x, centre.y}));
    DL_TRY(check_finite("zoom_blur strength", {strength}));
    DL_TRY(check_finite("zoom_blur falloff", {falloff}));
    Inputs inputs;
    inputs.push_back(Input::float_input("strength", strength));
    inputs.push_back(Input::float_input("falloff", falloff));
    const float reach = zoom_blur_reach(centre, strength, falloff, effect_radius, source->working_space_bounds());
    // Averaging premultiplied samples weights each colour by its alpha. Opaque red and fully
    // transparent green average to (0.5, 0, 0, 0.5), still pure red, where straight alpha would
    // mix in half the green.
    DL_TRY_ASSIGN(ImageRecipeRef premultiplied, source->convert_to_rgb(context, PixelEncoding::PremultipliedAlpha));
    return snippet_point_effect(std::move(premultiplied), "zoom_blur", "", centre, std::move(inputs), effect_radius,
                                reach);
}

Result<ImageRecipeRef> film_grain(ImageRecipeRef source, const Context& context, float grain_strength,
                                  float fine_grain_frequency, float fine_weight, float medium_grain_frequency,
                                  float medium_weight, float high_grain_frequency, float high_weight) {
    // Each parameter has its own check so that the error names the one at fault; the first bad one
    // in this order is reported.
    DL_TRY(check_finite("film_grain grain_strength", {grain_strength}));
    DL_TRY(check_finite("film_grain fine_grain_frequency", {fine_grain_frequency}));
    DL_TRY(check_finite("film_grain fine_weight", {fine_weight}));
    DL_TRY(check_finite("film_grain medium_grain_frequency", {medium_grain_frequency}));
    DL_TRY(check_finite("film_grain medium_weight", {medium_weight}));
    DL_TRY(check_finite("film_grain high_grain_frequency", {high_grain_frequency}));
    DL_TRY(check_finite("film_grain high_weight", {high_weight}));
    Inputs inputs;
    // The three frequencies and the three weights are packed in the same order, fine, medium,
    // high, so component i of one belongs to component i of the other. The fourth slot carries the
    // overall strength here and a plain 0 in the weights.
    inputs.push_back(CustomTransformerShaderInput::vector4f(
            "grain_params", {fine_grain_frequency, medium_grain_frequency, high_grain_frequency, grain_strength}));
    inputs.push_back(
            CustomTransformerShaderInput::vector4f("grain_weights", {fine_weight, medium_weight, high_weight, 0.0f}));
    inputs.push_back(bounds_input("image_bounds", source->working_space_bounds()));
    DL_TRY_ASSIGN(ImageRecipeRef lab, source->convert_to_color_representation(context, ColorRepresentation::oklaba()));
    return spatial(std::move(lab), "film_grain", "film_grain_helpers", std::move(inputs), 0.0f);
}

Result<ImageRecipeRef> liquify(ImageRecipeRef source, float amplitude, float frequency) {
    DL_TRY(check_finite("liquify amplitude", {amplitude}));
    DL_TRY(check_finite("liquify frequency", {frequency}));
    Inputs inputs;
    inputs.push_back(Input::float_input("amplitude", amplitude));
    inputs.push_back(Input::float_input("frequency", frequency));
    // The sign of the amplitude only turns the warp round, and a displacement must not be
    // negative: -8 is passed to the snippet as -8 but declared as a reach of 8.
    return spatial(std::move(source), "liquify", "", std::move(inputs), std::fabs(amplitude));
}

Result<ImageRecipeRef> halftone(ImageRecipeRef source, const Context& context, const CropMaskMaker& crop_mask,
                                std::int32_t pixel_size, const ProfiledColor& foreground_color,
                                const ProfiledColor& background_color) {
    const Bounds2f bounds = source->working_space_bounds();
    const ColorRepresentation lab = ColorRepresentation::oklaba();
    const std::int32_t size = std::max(pixel_size, 1);
    // Both colours are brought into the same OkLabA representation as the picture, since the
    // snippet receives them as four bare numbers with no colour space attached.
    DL_TRY_ASSIGN(ProfiledColor foreground, foreground_color.convert_to_color_representation(context, lab));
    DL_TRY_ASSIGN(ProfiledColor background, background_color.convert_to_color_representation(context, lab));
    Inputs inputs;
    inputs.push_back(Input::int_input("pixel_size", size));
    inputs.push_back(bounds_input("image_bounds", bounds));
    inputs.push_back(CustomTransformerShaderInput::vector4f("foreground_color", foreground.values()));
    inputs.push_back(CustomTransformerShaderInput::vector4f("background_color", background.values()));
    DL_TRY_ASSIGN(ImageRecipeRef converted, source->convert_to_color_representation(context, lab));
    DL_TRY_ASSIGN(ImageRecipeRef effect,
                  spatial(std::move(converted), "halftone", "", std::move(inputs), static_cast<float>(size)));
    // Pixels just outside the picture can still read into it, up to one cell away, so the result
    // is cut back to the bounds taken from the source at the start.
    return crop_to(effect, crop_mask, bounds);
}

Result<ImageRecipeRef> pixelate(ImageRecipeRef source, std::int32_t pixel_size) {
    // A size below 1 would divide by zero in the snippet: it behaves as 1.
    const std::int32_t size = std::max(pixel_size, 1);
    Inputs inputs;
    inputs.push_back(Input::int_input("pixel_size", size));
    // The bounds have to be read before the return statement moves `source` away.
    inputs.push_back(bounds_input("image_bounds", source->working_space_bounds()));
    // Two points of one block are less than `size` apart on each axis, so the block size is enough
    // as the displacement. The result is not cropped.
    return spatial(std::move(source), "pixelate", "", std::move(inputs), static_cast<float>(size));
}

Result<ImageRecipeRef> scanlines(ImageRecipeRef source, float size, float beam_power, float line_offset,
                                 float intensity) {
    DL_TRY(check_finite("scanlines size", {size}));
    DL_TRY(check_finite("scanlines beam_power", {beam_power}));
    DL_TRY(check_finite("scanlines line_offset", {line_offset}));
    DL_TRY(check_finite("scanlines intensity", {intensity}));
    Inputs inputs;
    inputs.push_back(Input::float_input("size", size));
    inputs.push_back(Input::float_input("beam_power", beam_power));
    inputs.push_back(Input::float_input("line_offset", line_offset));
    inputs.push_back(Input::float_input("intensity", intensity));
    // The lines only change a pixel's own colour, so no displacement is declared.
    return spatial(std::move(source), "scanlines", "", std::move(inputs), 0.0f);
}

Result<ImageRecipeRef> median(ImageRecipeRef source, const Context&, const CropMaskMaker& crop_mask,
                              std::int32_t kernel_size) {
    const std::int32_t k = std::clamp(kernel_size, 1, 5);
    // The window is odd so that it has a centre pixel: k = 1 gives 1 x 1, k = 3 gives 5 x 5 (25
    // samples) and k = 5 gives 9 x 9. The snippet is given k, while the generated selection code
    // is given this width.
    const std::int32_t width = 2 * k - 1;
    const Bounds2f bounds = source->working_space_bounds();
    // Samples are clamped into the picture; unbounded (or NaN) bounds clamp nothing.
    const bool finite = check_finite("bounds", {bounds.min.x, bounds.min.y, bounds.max.x, bounds.max.y}).ok();
    Inputs inputs;
    inputs.push_back(Input::int_input("kernel_size", k));
    // Limits of 1e30 stand in for missing ones: they are finite floats, yet far beyond any real
    // sample position.
    inputs.push_back(bounds_input("image_bounds", finite ? bounds : Bounds2f({-1e30f, -1e30f}, {1e30f, 1e30f})));
    // The selection helpers are generated for this exact width, so k and width must agree. The
    // outermost samples lie k - 1 pixels from the centre on each axis, which is the displacement
    // declared: 2 for k = 3.
    DL_TRY_ASSIGN(ImageRecipeRef effect, engine_spacial_effect_shader(std::move(source), effects::snippet("median"),
                                                                      effects::median_selection_wgsl(width),
                                                                      std::move(inputs), static_cast<float>(k - 1)));
    // Clamped samples give pixels outside the picture a colour as well, and the crop removes them.
    // It uses the true bounds, so an unbounded picture stays uncropped.
    return crop_to(effect, crop_mask, bounds);
}

Result<ImageRecipeRef> emboss(ImageRecipeRef source, const Context& context, const CropMaskMaker& crop_mask,
                              float angle, float distance, float amount) {
    DL_TRY(check_finite("emboss angle", {angle}));
    // Plus infinity is the one distance refused, as the floor turns NaN and minus infinity into 0.
    DL_TRY(check_finite("emboss distance", {at_least(distance, 0.0f)}));  // NaN or negative: 0
    DL_TRY(check_finite("emboss amount", {amount}));
    DL_TRY_ASSIGN(ImageRecipeRef encoded, source->convert_to_rgb(context, PixelEncoding::Encoded));
    const Bounds2f bounds = encoded->working_space_bounds();
    const bool finite = std::isfinite(bounds.min.x) && std::isfinite(bounds.min.y) && std::isfinite(bounds.max.x) &&
                        std::isfinite(bounds.max.y);
    const Bounds2f emboss_bounds = finite ? bounds : Bounds2f({-1e30f, -1e30f}, {1e30f, 1e30f});
    const float d = at_least(distance, 0.0f);
    Inputs inputs;
    // Angle and distance become an x, y offset, the angle in radians: angle 0 with distance 2
    // gives (2, 0), and a quarter turn gives about (0, 2). Its length is `d`, which is why `d` is
    // also the displacement declared below.
    inputs.push_back(vector2f_input("emboss_offset", d * std::cos(angle), d * std::sin(angle)));
    inputs.push_back(Input::float_input("emboss_amount", amount));
    inputs.push_back(bounds_input("emboss_bounds", emboss_bounds));
    DL_TRY_ASSIGN(ImageRecipeRef effect, spatial(std::move(encoded), "emboss", "", std::move(inputs), d));
    // Without a finite rectangle there is no edge to cut to; the 1e30 limits are meant for the
    // snippet alone and never reach the crop.
    if (!finite) return effect;
    return crop_to(effect, crop_mask, bounds);
}

}  // namespace dl::recipe
