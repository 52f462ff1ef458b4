/*
 * Builds colour steps as recipe nodes and draws nothing itself. A step with a pass type of its own
 * goes through `one_pass`; the others are WGSL text that `custom_step` wraps as a custom pass, and
 * both end in `color_transformer`, which creates the node. The two table lookups also upload their
 * table while the recipe is being built, so they need a Context and can fail. Sources are moved
 * from builder to builder, so a caller that still needs its recipe must keep its own reference.
 */
#include "image/color_builders.h"

#include <variant>

#include "image/textures/clut_texture.h"
#include "image/image_recipe.h"
#include "image/ops/color_transformer_shader_op.h"
#include "image/passes/color_transformer_shader.h"
#include "image/shaders/source.h"
#include "kit/error.h"
#include "kit/unique_id.h"

namespace dl::recipe {

namespace {

using Pass = ColorTransformerPass;

// Gives the pass a node to itself, so two builders called in a row make two nodes. Passes meant to
// share one node have to go to `color_transformer` together.
ImageRecipeRef one_pass(ImageRecipeRef source, Pass pass) {
    return color_transformer(std::move(source), {std::move(pass)});
}

std::string snippet(std::string_view name) { return std::string(embedded_shader_template(name)); }

// Wraps the input in the type a pass's input list holds; it is shared and const, so copies of the
// pass can point at the same one.
std::shared_ptr<const ColorPassCustomInput> shader_input(CustomTransformerShaderInput input) {
    return std::make_shared<ColorPassImageInput>(std::move(input));
}

// Checks nothing: `engine_code` is only carried into the pass. A caller passing false must have
// run `check_user_code` first, as `color_transformer_shader` does.
ImageRecipeRef custom_step(ImageRecipeRef source, std::string function_body, std::string helpers,
                           std::vector<CustomTransformerShaderInput> inputs, bool engine_code) {
    // The input list starts empty because each input has to be wrapped before it can be added; the
    // loop keeps the caller's order.
    Pass::Custom custom{std::move(function_body), std::move(helpers), {}, engine_code};
    for (auto& input : inputs) custom.inputs.push_back(shader_input(std::move(input)));
    return one_pass(std::move(source), std::move(custom));
}

// A lookup table's texture as a pre-existing texture input. The table's id stands for
// its contents in the recipe hash, so the same conversion built twice is the same recipe
// (and finds the same cached pixels). A render with another Context uploads the table
// again with `make` (which the table outlives).
template <class Table>
Result<CustomTransformerShaderInput> table_texture_input(std::string name, const Context& context,
                                                         std::shared_ptr<const Table> table,
                                                         Result<gpu::Texture> (*make)(const Context&, const Table&)) {
    // The Context is a parameter and not a capture, so this can run later with a different one.
    // The captured shared pointer keeps the table's data in memory for as long as the input
    // exists.
    auto view_of = [table, make](const Context& c) -> Result<gpu::TextureView> {
        DL_TRY_ASSIGN(gpu::Texture texture, make(c, *table));
        // The local texture handle ends here and only the view leaves, so the view has to keep its
        // texture alive.
        return c.device().create_texture_view(texture.get());
    };
    // Made at once with the building Context, so a failed upload is returned by the builder and
    // does not wait for a render.
    DL_TRY_ASSIGN(gpu::TextureView view, view_of(context));
    CustomTransformerShaderInputType::Texture input{std::make_shared<const gpu::TextureView>(std::move(view)),
                                                    table->id, 1, context.device().identity(), view_of};
    return CustomTransformerShaderInput{std::move(name), {std::move(input)}};
}

}  // namespace

ImageRecipeRef color_transformer(ImageRecipeRef source, std::vector<ColorTransformerPass> passes) {
    return ImageRecipe::create(ColorTransformerShaderOp{{std::move(source)}, std::move(passes)});
}

ImageRecipeRef linear_transform(ImageRecipeRef source, const SquareMatrix<4>& matrix) {
    return one_pass(std::move(source), Pass::LinearTransform{matrix});
}
ImageRecipeRef premultiply_alpha(ImageRecipeRef source) {
    return one_pass(std::move(source), Pass::PremultiplyAlpha{});
}
ImageRecipeRef unpremultiply_alpha(ImageRecipeRef source) {
    return one_pass(std::move(source), Pass::UnpremultiplyAlpha{});
}
ImageRecipeRef cube_root_signed(ImageRecipeRef source) { return one_pass(std::move(source), Pass::CubeRootSigned{}); }
ImageRecipeRef cubed(ImageRecipeRef source) { return one_pass(std::move(source), Pass::Cubed{}); }
ImageRecipeRef color_invert(ImageRecipeRef source) { return one_pass(std::move(source), Pass::ColorInvert{}); }

// One curve that is not an identity is enough to keep the pass, which then holds all four in array
// order. `forward` plays no part in that test and is only handed on.
ImageRecipeRef rgb_curve_internal(ImageRecipeRef source, std::array<CurveType, 4> curves, bool forward) {
    bool identity = true;
    for (const auto& c : curves) identity = identity && c.is_identity();
    if (identity) return source->passthrough();
    return one_pass(std::move(source), Pass::RGBCurve{std::move(curves[0]), std::move(curves[1]), std::move(curves[2]),
                                                      std::move(curves[3]), forward});
}

ImageRecipeRef rgb_curve(ImageRecipeRef source, std::array<CurveType, 4> curves) {
    return rgb_curve_internal(std::move(source), std::move(curves), true);
}

// Meant for channels of zero or more, as WGSL's `sqrt` has no real result below zero; 0.25 becomes
// 0.5.
ImageRecipeRef square_root(ImageRecipeRef source) {
    return color_transformer_shader_unchecked(std::move(source), "return vec4<f32>(sqrt(input.rgb), input.a);", "", {});
}

// The sign is lost: -0.5 becomes 0.25, and `square_root` would then give 0.5.
ImageRecipeRef squared(ImageRecipeRef source) {
    return color_transformer_shader_unchecked(std::move(source), "return vec4<f32>(input.rgb * input.rgb, input.a);",
                                              "", {});
}

// Takes in alpha too, unlike the two steps above.
ImageRecipeRef absolute_value(ImageRecipeRef source) {
    return color_transformer_shader_unchecked(std::move(source), "return abs(input);", "", {});
}

// The body calls a function that the snippet has to define, so the two must be renamed together.
ImageRecipeRef convert_pcs_lab_to_xyz(ImageRecipeRef source) {
    return color_transformer_shader_unchecked(std::move(source), "return transform_pcs_lab_to_xyz(input);",
                                              snippet("snippets/pcs_lab_to_xyz.wgsl"), {});
}

Result<ImageRecipeRef> color_transformer_shader(ImageRecipeRef source, std::string function_body, std::string helpers,
                                                std::vector<CustomTransformerShaderInput> inputs) {
    // Has to come before the moves below, which empty the strings and inputs it reads. On failure
    // no node is made.
    DL_TRY(check_user_code(function_body, helpers, inputs, UserShaderKind::ColorTransformer));
    return custom_step(std::move(source), std::move(function_body), std::move(helpers), std::move(inputs), false);
}

ImageRecipeRef color_transformer_shader_unchecked(ImageRecipeRef source, std::string function_body, std::string helpers,
                                                  std::vector<CustomTransformerShaderInput> inputs) {
    return custom_step(std::move(source), std::move(function_body), std::move(helpers), std::move(inputs), true);
}

Result<ImageRecipeRef> clut(ImageRecipeRef source, const Context& context, std::shared_ptr<const Clut> table,
                            bool convert_input) {
    // The converted recipe replaces `source`, so its steps come before the lookup. A failed
    // conversion returns before the table is uploaded.
    if (convert_input && table->input_representation) {
        DL_TRY_ASSIGN(source, source->convert_to_color_representation(context, *table->input_representation));
    }
    // The snippet reaches the inputs by these names, so a change here needs the same change in
    // `snippets/clut.wgsl`.
    DL_TRY_ASSIGN(CustomTransformerShaderInput lut,
                  table_texture_input<Clut>("clut_lut", context, table, &make_clut_texture));
    std::vector<CustomTransformerShaderInput> inputs;
    inputs.push_back(std::move(lut));
    inputs.push_back(CustomTransformerShaderInput::int_input("clut_size", static_cast<std::int32_t>(table->grid_size)));
    // The domain has three channels; the fourth value only fills the vector.
    inputs.push_back(CustomTransformerShaderInput::vector4f(
            "clut_domain_min", {table->domain_min[0], table->domain_min[1], table->domain_min[2], 0.0f}));
    inputs.push_back(CustomTransformerShaderInput::vector4f(
            "clut_domain_max", {table->domain_max[0], table->domain_max[1], table->domain_max[2], 0.0f}));
    return color_transformer_shader_unchecked(std::move(source), "return apply_clut(input);",
                                              snippet("snippets/clut.wgsl"), std::move(inputs));
}

// Converts nothing and passes no domain, so the caller must supply the four channels as the table
// expects them.
Result<ImageRecipeRef> clut_4_channel_to_3_channel(ImageRecipeRef source, const Context& context,
                                                   std::shared_ptr<const Clut4ChannelTo3Channel> table) {
    DL_TRY_ASSIGN(CustomTransformerShaderInput lut,
                  table_texture_input<Clut4ChannelTo3Channel>("clut4_lut", context, table,
                                                              &make_clut4_channel_to_3_channel_texture));
    std::vector<CustomTransformerShaderInput> inputs;
    inputs.push_back(std::move(lut));
    inputs.push_back(
            CustomTransformerShaderInput::int_input("clut4_size", static_cast<std::int32_t>(table->grid_size)));
    return color_transformer_shader_unchecked(std::move(source), "return apply_clut4_channel_to_3_channel(input);",
                                              snippet("snippets/clut4.wgsl"), std::move(inputs));
}

}  // namespace dl::recipe
