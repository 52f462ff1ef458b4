// Distortion and stylise nodes: one builder call each, with the port values as they
// arrive; where an effect needs a colour representation its builder converts.
#include <memory>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"
#include "image/effects/color_tone.h"
#include "image/effects/distortion.h"

namespace dl {

namespace {
using nodes::composition_result;
using nodes::read_port;

Point2f point_of(const Vector2f& v) { return Point2f(v.x, v.y); }
}  // namespace

Task<Result<Type>> run_node(const node::CompositionSwirl&, u128 persistent_id, std::vector<Type> inputs,
                            const Context&, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(Vector2f center, read_port(inputs, 1, &Type::as_vector2f));
  DL_CO_TRY_ASSIGN(float radius, read_port(inputs, 2, &Type::as_float));
  DL_CO_TRY_ASSIGN(float amount, read_port(inputs, 3, &Type::as_float));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::swirl(std::move(recipe), point_of(center), radius, amount));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionFisheye&, u128 persistent_id, std::vector<Type> inputs,
                            const Context&, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(Vector2f center, read_port(inputs, 1, &Type::as_vector2f));
  DL_CO_TRY_ASSIGN(float radius, read_port(inputs, 2, &Type::as_float));
  DL_CO_TRY_ASSIGN(float strength, read_port(inputs, 3, &Type::as_float));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::fisheye(std::move(recipe), point_of(center), radius, strength));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionKaleidoscope&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(float segments, read_port(inputs, 1, &Type::as_float));
  DL_CO_TRY_ASSIGN(float rotation, read_port(inputs, 2, &Type::as_float));
  DL_CO_TRY_ASSIGN(float warp, read_port(inputs, 3, &Type::as_float));
  DL_CO_TRY_ASSIGN(float warp_frequency, read_port(inputs, 4, &Type::as_float));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::kaleidoscope(std::move(recipe), context, nodes::crop_mask_maker(context),
                                                               segments, rotation, warp, warp_frequency));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionVignette&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(Vector2f center, read_port(inputs, 1, &Type::as_vector2f));
  DL_CO_TRY_ASSIGN(float radius_x, read_port(inputs, 2, &Type::as_float));
  DL_CO_TRY_ASSIGN(float radius_y, read_port(inputs, 3, &Type::as_float));
  DL_CO_TRY_ASSIGN(float softness, read_port(inputs, 4, &Type::as_float));
  DL_CO_TRY_ASSIGN(float strength, read_port(inputs, 5, &Type::as_float));
  inputs.clear();
  const Bounds2f bounds = recipe->working_space_bounds();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::vignette(std::move(recipe), context, point_of(center), radius_x,
                                                           radius_y, softness, strength));
  // The darkening's circle reaches the farthest corner, so its square reaches far past the
  // picture; nothing but transparency lies there. Cropped back, the picture keeps its size.
  if (bounds.max.x > bounds.min.x && bounds.max.y > bounds.min.y) {
    DL_CO_TRY_ASSIGN(std::shared_ptr<const ImagePainter> mask, nodes::crop_mask_maker(context)(bounds));
    DL_CO_TRY_ASSIGN(result, result->cropped(bounds, std::move(mask)));
  }
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionZoomBlur&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(Vector2f center, read_port(inputs, 1, &Type::as_vector2f));
  DL_CO_TRY_ASSIGN(float strength, read_port(inputs, 2, &Type::as_float));
  DL_CO_TRY_ASSIGN(float falloff, read_port(inputs, 3, &Type::as_float));
  DL_CO_TRY_ASSIGN(float effect_radius, read_port(inputs, 4, &Type::as_float));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::zoom_blur(std::move(recipe), context, point_of(center), strength,
                                                            falloff, effect_radius));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionLiquify&, u128 persistent_id, std::vector<Type> inputs,
                            const Context&, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(float amplitude, read_port(inputs, 1, &Type::as_float));
  DL_CO_TRY_ASSIGN(float frequency, read_port(inputs, 2, &Type::as_float));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::liquify(std::move(recipe), amplitude, frequency));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionHalftone&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(std::int32_t pixel_size, read_port(inputs, 1, &Type::as_int));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const ProfiledColor> foreground, read_port(inputs, 2, &Type::as_profiled_color));
  DL_CO_TRY_ASSIGN(std::shared_ptr<const ProfiledColor> background, read_port(inputs, 3, &Type::as_profiled_color));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::halftone(std::move(recipe), context, nodes::crop_mask_maker(context),
                                                           pixel_size, *foreground, *background));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionPixelate&, u128 persistent_id, std::vector<Type> inputs,
                            const Context&, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(std::int32_t pixel_size, read_port(inputs, 1, &Type::as_int));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::pixelate(std::move(recipe), pixel_size));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionScanlines&, u128 persistent_id, std::vector<Type> inputs,
                            const Context&, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(float size, read_port(inputs, 1, &Type::as_float));
  DL_CO_TRY_ASSIGN(float beam_power, read_port(inputs, 2, &Type::as_float));
  DL_CO_TRY_ASSIGN(float line_offset, read_port(inputs, 3, &Type::as_float));
  DL_CO_TRY_ASSIGN(float intensity, read_port(inputs, 4, &Type::as_float));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::scanlines(std::move(recipe), size, beam_power, line_offset, intensity));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionFilmGrain&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  float values[7] = {};
  for (std::size_t i = 0; i < 7; ++i) {
    DL_CO_TRY_ASSIGN(float value, read_port(inputs, 1 + i, &Type::as_float));
    values[i] = value;
  }
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::film_grain(std::move(recipe), context, values[0], values[1], values[2],
                                                             values[3], values[4], values[5], values[6]));
  co_return composition_result(result, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionChromaOffset&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(Vector2f offset, read_port(inputs, 1, &Type::as_vector2f));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::chroma_offset(std::move(recipe), context, offset));
  co_return composition_result(result, persistent_id);
}

}  // namespace dl
