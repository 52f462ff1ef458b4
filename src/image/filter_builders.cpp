/*
 * Turns filter and shader arguments into operations and hands them to ImageRecipe::create,
 * returning an error in place of a recipe when a check fails. The user-facing and engine variants
 * of an effect share one internal helper and differ in the engine_code flag, which decides whether
 * check_user_code runs. Numeric checks build their messages with shortest_decimal, so rejected
 * values print without an exponent. Nothing is kept between calls: source, shader text and inputs
 * are moved from builder to operation, so the checks on shader text must come before that move.
 */
#include "image/filter_builders.h"

#include <cmath>
#include <string>

#include "image/image_recipe.h"
#include "image/ops/convolution_op.h"
#include "image/ops/morphological_op.h"
#include "kit/error.h"

namespace dl::recipe {

namespace {

// Shared by the max and min builders, with is_max choosing between them. Dimension 0 never builds
// a MorphologicalOp but passes the source through, so the operation only ever holds a dimension of
// at least 1.
Result<ImageRecipeRef> morphological(ImageRecipeRef source, std::int32_t dimension, bool is_max) {
    if (dimension < 0) return Error::ImageRecipeMorphologicalDimensionInvalid();
    if (dimension == 0) return source->passthrough();
    return ImageRecipe::create(MorphologicalOp{{std::move(source)}, dimension, is_max});
}

}  // namespace

Result<ImageRecipeRef> convolution(ImageRecipeRef source, std::vector<float> kernel, std::int32_t kernel_width,
                                   std::int32_t kernel_height, bool include_alpha) {
    // ConvolutionOp::create runs before the finiteness check, so its own errors are reported ahead
    // of a NaN or infinite entry.
    DL_TRY_ASSIGN(ConvolutionOp op, ConvolutionOp::create(std::move(source), std::move(kernel), kernel_width,
                                                          kernel_height, include_alpha));
    // The kernel argument has been moved from by now, so the entries are read back from the
    // operation. The first bad one is reported with its flat index: in a kernel 3 wide stored row
    // by row, index 4 is the middle of the second row.
    for (std::size_t i = 0; i < op.kernel.size(); ++i) {
        if (!std::isfinite(op.kernel[i])) {
            return Error::InvalidInput("convolution kernel must be finite, got " + shortest_decimal(op.kernel[i]) +
                                       " at " + std::to_string(i));
        }
    }
    return ImageRecipe::create(std::move(op));
}

Result<ImageRecipeRef> morphological_max(ImageRecipeRef source, std::int32_t dimension) {
    return morphological(std::move(source), dimension, true);
}

Result<ImageRecipeRef> morphological_min(ImageRecipeRef source, std::int32_t dimension) {
    return morphological(std::move(source), dimension, false);
}

}  // namespace dl::recipe

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "image/color_builders.h"
#include "image/ops/freeform_shader_op.h"
#include "image/ops/point_effect_shader_op.h"
#include "image/ops/spacial_effect_shader_op.h"

namespace dl::recipe {

std::string shortest_decimal(float value) {
    // NaN and infinity must leave here: their text has no exponent, so the std::stoi below would
    // have no number to parse and would throw.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Without a precision argument, to_chars writes the fewest digits that read back as the same
    // float. The scientific form gives a fixed layout to take apart, and 64 characters are ample
    // for it.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, end);  // d[.ddd]e[+-]XX
    const std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    const int exponent = std::stoi(sci.substr(e + 1));
    std::string sign;
    // The sign is set aside so that only digits are counted when the point is placed. Negative
    // zero keeps its sign and prints as "-0".
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    // digits with the point after position 1 + exponent.
    const int point = 1 + exponent;
    std::string out;
    // Three cases by where the point falls. 0.0025 is 2.5e-03: digits "25", point -2, so two zeros
    // go in front. 1500 is 1.5e+03: digits "15", point 4, so two zeros follow. 12.5 is 1.25e+01:
    // digits "125", point 2, so the digits are split. Zero has one digit and point 1, which gives
    // "0".
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= static_cast<int>(digits.size())) {
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return sign + out;
}

// One bad value rejects the whole list, and the message then shows all the values, so the reader
// sees which one failed: 1 and infinity give "(1, inf)". An empty list passes.
Result<void> check_finite(std::string_view name, std::initializer_list<float> values) {
    bool finite = true;
    for (float v : values) finite = finite && std::isfinite(v);
    if (finite) return {};
    std::string shown;
    for (float v : values) shown += (shown.empty() ? "" : ", ") + shortest_decimal(v);
    if (values.size() > 1) shown = "(" + shown + ")";
    return Error::InvalidInput(std::string(name) + " must be finite, got " + shown);
}

namespace {

Result<void> finite_non_negative(float value, const char* name) {
    // The isfinite test is needed for NaN as well as infinity, since NaN < 0 is false and would
    // slip past the second test.
    if (!std::isfinite(value) || value < 0.0f) {
        return Error::InvalidInput(std::string(name) + " must be finite and non-negative, got " +
                                   shortest_decimal(value));
    }
    return {};
}

Result<ImageRecipeRef> point_effect(ImageRecipeRef source, std::string function_body, std::string helpers,
                                    Point2f effect_center_point, std::vector<CustomTransformerShaderInput> inputs,
                                    float effect_radius, std::optional<float> reach, bool engine_code) {
    // The order of the checks decides which error a caller with several bad arguments sees:
    // radius, reach, centre, then shader text.
    DL_TRY(finite_non_negative(effect_radius, "effect_radius"));
    if (reach) DL_TRY(finite_non_negative(*reach, "reach"));
    DL_TRY(check_finite("effect_center_point", {effect_center_point.x, effect_center_point.y}));
    // The engine's own code may use the engine's names (the template's texel readers).
    if (!engine_code) DL_TRY(check_user_code(function_body, helpers, inputs, UserShaderKind::PointEffect));
    // The stored reach is never below the radius: radius 10 with reach 25 stores 25, while reach 4
    // or no reach stores 10.
    return ImageRecipe::create(PointEffectShaderOp{{std::move(source)},
                                                   std::move(function_body),
                                                   std::move(helpers),
                                                   std::move(inputs),
                                                   effect_center_point,
                                                   effect_radius,
                                                   std::max(effect_radius, reach.value_or(effect_radius)),
                                                   engine_code});
}

// Counterpart of point_effect for displacement shaders: max_displacement is checked before the
// shader text, and engine_code both skips check_user_code and is stored in the operation.
Result<ImageRecipeRef> spacial_effect(ImageRecipeRef source, std::string function_body, std::string helpers,
                                      std::vector<CustomTransformerShaderInput> inputs, float max_displacement,
                                      bool engine_code) {
    DL_TRY(finite_non_negative(max_displacement, "max_displacement"));
    if (!engine_code) DL_TRY(check_user_code(function_body, helpers, inputs, UserShaderKind::SpatialDisplacement));
    return ImageRecipe::create(SpacialEffectShaderOp{{std::move(source)},
                                                     std::move(function_body),
                                                     std::move(helpers),
                                                     std::move(inputs),
                                                     max_displacement,
                                                     engine_code});
}

}  // namespace

Result<ImageRecipeRef> point_effect_shader(ImageRecipeRef source, std::string function_body, std::string helpers,
                                           Point2f effect_center_point,
                                           std::vector<CustomTransformerShaderInput> inputs, float effect_radius) {
    // Passing no reach makes the stored reach equal to effect_radius.
    return point_effect(std::move(source), std::move(function_body), std::move(helpers), effect_center_point,
                        std::move(inputs), effect_radius, std::nullopt, false);
}

Result<ImageRecipeRef> spacial_effect_shader(ImageRecipeRef source, std::string function_body, std::string helpers,
                                             std::vector<CustomTransformerShaderInput> inputs, float max_displacement) {
    return spacial_effect(std::move(source), std::move(function_body), std::move(helpers), std::move(inputs),
                          max_displacement, false);
}

Result<ImageRecipeRef> engine_point_effect_shader(ImageRecipeRef source, std::string function_body, std::string helpers,
                                                  Point2f effect_center_point,
                                                  std::vector<CustomTransformerShaderInput> inputs, float effect_radius,
                                                  std::optional<float> reach) {
    // The true flag skips check_user_code only; radius, reach and centre are still checked as for
    // user shaders.
    return point_effect(std::move(source), std::move(function_body), std::move(helpers), effect_center_point,
                        std::move(inputs), effect_radius, reach, true);
}

Result<ImageRecipeRef> engine_spacial_effect_shader(ImageRecipeRef source, std::string function_body,
                                                    std::string helpers,
                                                    std::vector<CustomTransformerShaderInput> inputs,
                                                    float max_displacement) {
    return spacial_effect(std::move(source), std::move(function_body), std::move(helpers), std::move(inputs),
                          max_displacement, true);
}

// Takes no source recipe, so the operation has no input image to sample from this argument list
// beyond what `inputs` supplies. Unlike the effect builders, it checks the shader text before the
// numbers, and it does so for every caller, as there is no engine variant here.
Result<ImageRecipeRef> freeform_shader(std::string function_body, std::string helpers, Bounds2f bounds,
                                       ColorRepresentation working_color_representation,
                                       std::vector<CustomTransformerShaderInput> inputs) {
    DL_TRY(check_user_code(function_body, helpers, inputs, UserShaderKind::Freeform));
    DL_TRY(check_finite("bounds", {bounds.min.x, bounds.min.y, bounds.max.x, bounds.max.y}));
    return ImageRecipe::create(FreeformShaderOp{std::move(function_body), std::move(helpers), std::move(inputs),
                                                std::move(working_color_representation), bounds});
}

}  // namespace dl::recipe
