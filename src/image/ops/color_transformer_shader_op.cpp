#include "image/ops/color_transformer_shader_op.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "image/derivative_quads.h"
#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/ops/crop_op.h"
#include "image/render_context.h"
#include "image/passes/color_transformer_shader.h"
#include "image/shaders/user_code.h"
#include "gpu/context.h"
#include "kit/error.h"
#include "linalg/hash_bytes.h"

namespace dl {

namespace {

// The colour shader's own uniform buffers: the input's and output's tiles, the output layer.
constexpr std::uint32_t kColorPassReservedUniforms = 3;

bool carries_code(const ColorTransformerPass& pass) {
    const auto* custom = pass.get_if<ColorTransformerPass::Custom>();
    return custom && (!custom->inputs.empty() || !custom->helpers.empty());
}

// The WGSL a custom step writes into the fused shader.
std::size_t code_bytes(const ColorTransformerPass& pass) {
    const auto* custom = pass.get_if<ColorTransformerPass::Custom>();
    return custom ? custom->function_body.size() + custom->helpers.size() : 0;
}

ImageRecipeRef chain(std::vector<ColorTransformerPass> passes, ImageRecipeRef source) {
    return ImageRecipe::create(
            ColorTransformerShaderOp{{std::move(source)}, ColorTransformerPass::fuse(std::move(passes))});
}

}  // namespace

std::optional<int> mesa_major_version(const gpu::AdapterInfo& adapter) {
    const std::string_view text = adapter.driver_info;
    const std::size_t at = text.find("Mesa ");
    if (at == std::string_view::npos) return std::nullopt;
    int major = 0;
    const char* begin = text.data() + at + 5;
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), major);
    if (ec != std::errc() || end == begin) return std::nullopt;
    return major;
}

bool curve_steps_must_lead(const gpu::AdapterInfo& adapter) {
    if (adapter.name.find("llvmpipe") == std::string::npos) return false;
    // Mesa 25 draws these shaders; a driver whose version is not told is taken as old.
    const std::optional<int> major = mesa_major_version(adapter);
    return !major || *major < 25;
}

std::size_t color_pass_cost(const ColorTransformerPass& pass) {
    if (const auto* custom = pass.get_if<ColorTransformerPass::Custom>()) return custom->inputs.size();
    if (pass.get_if<ColorTransformerPass::LinearTransform>() || pass.get_if<ColorTransformerPass::ColorAdd>()) return 1;
    if (pass.get_if<ColorTransformerPass::RGBCurve>()) return 5;
    return 0;
}

bool merge_color_chains(std::vector<ColorTransformerPass>& inner, std::vector<ColorTransformerPass>& outer,
                        std::size_t budget, bool curves_lead) {
    std::size_t outer_code = 0;
    for (const auto& p : outer) outer_code += code_bytes(p);
    std::size_t outer_cost = 0;
    bool outer_carries_code = false;
    bool outer_has_curve = false;
    for (const auto& p : outer) {
        outer_cost += color_pass_cost(p);
        outer_carries_code = outer_carries_code || carries_code(p);
        outer_has_curve = outer_has_curve || p.get_if<ColorTransformerPass::RGBCurve>() != nullptr;
    }
    bool moved = false;
    while (!inner.empty()) {
        const ColorTransformerPass& p = inner.back();
        const std::size_t cost = color_pass_cost(p);
        if (cost + outer_cost >= budget) break;
        if (carries_code(p) && outer_carries_code) break;
        if (code_bytes(p) > 0 && outer_code + code_bytes(p) > kUserCodeMaxBytes) break;
        if (curves_lead && cost > 0 && outer_has_curve) break;
        if (curves_lead && outer_carries_code && p.get_if<ColorTransformerPass::RGBCurve>() != nullptr) break;
        outer_cost += cost;
        outer_code += code_bytes(p);
        outer_carries_code = outer_carries_code || carries_code(p);
        outer_has_curve = outer_has_curve || p.get_if<ColorTransformerPass::RGBCurve>() != nullptr;
        outer.insert(outer.begin(), p);
        inner.pop_back();
        moved = true;
    }
    return moved;
}

void ColorTransformerShaderOp::hash_internal_items(XXH3_state_t* state) const {
    hash_bytes::write_u64(state, passes.size());
    ColorTransformerPass::hash_passes(passes, state);
}

bool ColorTransformerShaderOp::takes_derivatives() const {
    return std::any_of(passes.begin(), passes.end(), [](const ColorTransformerPass& pass) {
        const auto* custom = pass.get_if<ColorTransformerPass::Custom>();
        return custom && (code_takes_derivatives(custom->function_body) || code_takes_derivatives(custom->helpers));
    });
}

std::optional<Bounds2i> color_step_region(const TiledTexture& input, const Bounds2f& bounds, bool quads) {
    const Transform2& to_texture = input.screen_to_texture_transform();
    const auto& m = to_texture.forward.m;
    // Texels onto pixels: a translation, with the axes flipped or swapped at most.
    auto unit = [](float v) { return v == 0 || v == 1 || v == -1; };
    const bool grid = unit(m[0]) && unit(m[1]) && unit(m[3]) && unit(m[4]) && (m[0] == 0) == (m[4] == 0) &&
                      (m[1] == 0) == (m[3] == 0) && (m[0] == 0) != (m[1] == 0) && m[6] == 0 && m[7] == 0 && m[8] == 1;
    if (!grid) return std::nullopt;
    Bounds2i region = bounds2f_to_2i_for_texture(bounds.applying_transform_and_then_axis_aligned(to_texture));
    // Placed between texels, a reader mixes each texel it reads with the next one.
    const std::int32_t margin = std::trunc(m[2]) == m[2] && std::trunc(m[5]) == m[5] ? 0 : 1;
    // A texture axis running against the screen's: the area of pixel n maps onto texel
    // c - n - 1, but a reader that places pixel n at its corner (a blend) reads texel c - n,
    // one beyond that area's far end.
    const std::int32_t beyond_x = m[0] + m[1] < 0 ? 1 : margin;
    const std::int32_t beyond_y = m[3] + m[4] < 0 ? 1 : margin;
    region.min.x = region.min.x > INT32_MIN + margin ? region.min.x - margin : INT32_MIN;
    region.min.y = region.min.y > INT32_MIN + margin ? region.min.y - margin : INT32_MIN;
    region.max.x = region.max.x < INT32_MAX - beyond_x ? region.max.x + beyond_x : INT32_MAX;
    region.max.y = region.max.y < INT32_MAX - beyond_y ? region.max.y + beyond_y : INT32_MAX;
    return quads ? grown_to_quads(region) : region;
}

Result<std::optional<TiledTexture>> ColorTransformerShaderOp::perform_render_passes(
        RenderContext& render_context, const std::vector<TiledTexture>& input_textures, const Bounds2f& bounds,
        const Transform2&) const {
    if (input_textures.empty()) {
        return Error::InternalUnexpected("colour transformer rendered without its input texture");
    }
    const TiledTexture& input = input_textures[0];
    DL_TRY_ASSIGN(TiledTexture output, color_transformer_shader(render_context, input, passes,
                                                                color_step_region(input, bounds, takes_derivatives())));
    return std::optional<TiledTexture>(std::move(output));
}

Result<ImageRecipeRef> ColorTransformerShaderOp::fuse(RenderContext& render_context) const {
    DL_TRY_ASSIGN(ImageRecipeRef fused_source, source->fuse(render_context));
    if (passes.empty()) return fused_source;
    return fused_beneath_crops(render_context, std::move(fused_source));
}

Result<ImageRecipeRef> ColorTransformerShaderOp::fused_beneath_crops(RenderContext& render_context,
                                                                     ImageRecipeRef fused_source) const {
    // Steps over a crop go beneath it, and beneath every crop of a crop: a crop shows its
    // source's pixels as they are, so the steps join the source's own chain and run in the
    // same pass as they would over the uncropped source, instead of over a copy of its
    // pixels stored between two passes. The crops are walked down, then put back in order.
    std::vector<const CropOp*> crops;
    ImageRecipeRef under = fused_source;
    while (const auto* crop = under->op().get_if<CropOp>()) {
        crops.push_back(crop);
        under = crop->source;
    }
    DL_TRY_ASSIGN(ImageRecipeRef steps, fused_over(render_context, std::move(under)));
    for (auto it = crops.rbegin(); it != crops.rend(); ++it) {
        steps = ImageRecipe::create(CropOp::new_with_mask(std::move(steps), (*it)->rect, (*it)->mask));
    }
    return steps;
}

Result<ImageRecipeRef> ColorTransformerShaderOp::fused_over(RenderContext& render_context,
                                                            ImageRecipeRef fused_source) const {
    const auto* inner_op = fused_source->op().get_if<ColorTransformerShaderOp>();
    if (!inner_op) return chain(passes, std::move(fused_source));
    const std::size_t budget = std::min<std::size_t>(
            render_context.context().available_uniform_buffers_per_shader_stage(kColorPassReservedUniforms),
            kMaxFusedColorUniforms - kColorPassReservedUniforms);
    std::vector<ColorTransformerPass> inner = inner_op->passes;
    std::vector<ColorTransformerPass> outer = passes;
    const bool curves_lead = curve_steps_must_lead(render_context.context().adapter().info());
    if (!merge_color_chains(inner, outer, budget, curves_lead)) return chain(passes, std::move(fused_source));
    // What stays of the inner chain (possibly nothing: the next fusion step removes it).
    ImageRecipeRef first = chain(std::move(inner), inner_op->source);
    return chain(std::move(outer), std::move(first));
}

OutputSpace ColorTransformerShaderOp::output_space() const { return source->output_space(); }

ColorOrigin ColorTransformerShaderOp::color_origin() const {
    for (const ColorTransformerPass& pass : passes) {
        const auto* custom = pass.get_if<ColorTransformerPass::Custom>();
        if (!custom) continue;
        for (const auto& input : custom->inputs) {
            const auto* image_input = dynamic_cast<const ColorPassImageInput*>(input.get());
            if (!image_input) return ColorOrigin{nullptr, false};
            const auto& value = image_input->input().type.value;
            using Type = CustomTransformerShaderInputType;
            if (!std::holds_alternative<Type::Float>(value) && !std::holds_alternative<Type::Int>(value))
                return ColorOrigin{nullptr, false};
        }
    }
    return ColorOrigin::carried(source);
}

Result<ProfiledColor> ColorTransformerShaderOp::cpu_apply(ProfiledColor input) const {
    DL_TRY_ASSIGN(ColorTransformerPass::Rgba values, ColorTransformerPass::cpu_evaluate_chain(passes, input.values()));
    return ProfiledColor::with_representation(values, input.color_representation());
}

}  // namespace dl
