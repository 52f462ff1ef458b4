/*
 * Turns a chain of colour steps into one shader and runs it as a single pass over a tiled texture.
 * color_transformer_shader_parts walks the chain in order and gathers each step's body text,
 * helper text and resource bindings; color_transformer_shader checks those against the device,
 * binds them at group 2 and renders. RGB-curve steps go through two paths that must agree: the
 * curves are packed into buffers, and the step's text is written with offsets into that same
 * packing. Position in the bindings vector is the binding number, so the order in which bindings
 * are appended is part of the shader's layout.
 */
#include "image/passes/color_transformer_shader.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

#include "image/passes/pass_drivers.h"
#include "image/render_context.h"
#include "image/shaders/pipelines.h"
#include "image/shaders/source.h"
#include "image/shaders/user_code.h"
#include "image/passes/user_shader_passes.h"
#include "kit/strings.h"
#include "kit/unique_id.h"

namespace dl {

namespace {

Error no_gpu_form(bool inverse) { return inverse ? Error::CurveNotInvertible() : Error::CurveNotMonotonic(); }

// Adds `text` unless an equal text is there already.
void add_helper(std::vector<std::string>& helpers, std::string text) {
    // The whole text is compared, so two helpers that differ in a single character are both kept.
    // The first occurrence keeps its place, which makes the helper order depend only on the order
    // of the steps.
    if (std::find(helpers.begin(), helpers.end(), text) == helpers.end()) helpers.push_back(std::move(text));
}

}  // namespace

// `inverse` changes the parameters of sampled curves alone. The parametric forms, S-curves and
// sigmoids return the same mode and parameters in both directions, and the direction is applied
// later by the name of the WGSL function that rgb_curve_body calls.
Result<CurveComp> make_curve_comp(const CurveType& curve, bool inverse) {
    return std::visit(
            [&](const auto& c) -> Result<CurveComp> {
                using C = std::decay_t<decltype(c)>;
                // A plain gamma shares the mode of a parametric curve of function type 0, with the
                // exponent as its one parameter.
                if constexpr (std::is_same_v<C, Gamma>) {
                    return CurveComp{RgbCurveMode::Parametric1, {c.gamma}};
                } else if constexpr (std::is_same_v<C, ParametricCurve>) {
                    static constexpr RgbCurveMode modes[] = {RgbCurveMode::Parametric1, RgbCurveMode::Parametric2,
                                                             RgbCurveMode::Parametric3, RgbCurveMode::Parametric4,
                                                             RgbCurveMode::Parametric5};
                    // Must come before the table lookup below: `modes` has five entries, for
                    // function types 0 to 4.
                    if (c.function_type > 4) return no_gpu_form(inverse);
                    CurveComp comp{modes[c.function_type], {}};
                    for (std::size_t i = 0; i < c.parameter_count(); ++i) comp.params.push_back(c.param(i));
                    return comp;
                } else if constexpr (std::is_same_v<C, MonotoneSampledCurve>) {
                    if (inverse && c.samples.size() == 1) {
                        // The exponent of the inverse in full precision, as the CPU evaluates
                        // it: its u8Fixed8 form (`inverse`) is off by up to 1/512, which moves
                        // dark channels by several levels of 255.
                        const float g = c.single_gamma();
                        // A gamma of 2.0 gives the single parameter 0.5. At or below float epsilon
                        // the reciprocal would be huge or infinite, so the exponent falls back to
                        // 1; a NaN fails the comparison and gets 1 too.
                        return CurveComp{RgbCurveMode::Sampled, {g > 1.1920929e-7f ? 1.0f / g : 1.0f}};
                    }
                    return CurveComp{RgbCurveMode::Sampled, inverse ? c.inverse().to_floats() : c.to_floats()};
                } else if constexpr (std::is_same_v<C, IdentityCurve>) {
                    return CurveComp{RgbCurveMode::Identity, {}};
                } else if constexpr (std::is_same_v<C, SCurve>) {
                    return CurveComp{RgbCurveMode::SCurve, {c.pivot, c.slope, c.toe, c.shoulder}};
                } else if constexpr (std::is_same_v<C, PivotedSigmoid>) {
                    return CurveComp{RgbCurveMode::PivotedSigmoid, {c.pivot, c.slope}};
                } else {
                    return no_gpu_form(inverse);  // lines, quadratic Béziers, cardinal splines
                }
            },
            curve.variant());
}

// Lays the parameters of the four curves end to end and notes for each channel where its own
// begin. For example gamma, identity, pivoted sigmoid, identity give the records {1, 0, 1, 0}, {7,
// 1, 0, 0}, {8, 1, 2, 0} and {7, 3, 0, 0}: mode, offset, length, 0. A curve without parameters
// still gets an offset, the one at which the next curve starts.
Result<RgbCurveBufferContents> rgb_curve_buffer_contents(const std::array<CurveType, 4>& curves, bool inverse) {
    RgbCurveBufferContents out;
    std::vector<float> joined;
    for (std::size_t ch = 0; ch < 4; ++ch) {
        DL_TRY_ASSIGN(CurveComp comp, make_curve_comp(curves[ch], inverse));
        // The offset is the joined size before this channel's parameters are appended, so the
        // record has to be written ahead of the insert.
        out.channels[ch] = {static_cast<std::uint32_t>(comp.mode), static_cast<std::uint32_t>(joined.size()),
                            static_cast<std::uint32_t>(comp.params.size()), 0};
        joined.insert(joined.end(), comp.params.begin(), comp.params.end());
    }
    // The limit is shared by the four channels: four sampled curves of 1024 values fill it
    // exactly, while four of 1025 need 4100 and fail.
    if (joined.size() > kRgbCurveMaxParams) {
        return Error::UserInputError("RGB curve parameters exceed supported uniform capacity (" +
                                     std::to_string(kRgbCurveMaxParams) + " floats)");
    }
    // The check above leaves at most the full capacity here, so the resize can only pad and never
    // cuts parameters off. The block thus has one fixed size whatever the curves are.
    joined.resize(kRgbCurveMaxParams, 0.0f);
    out.params = std::move(joined);
    return out;
}

// Packs the curves first, so a curve without a GPU form or an overflow of the parameter block is
// reported before any buffer is created.
Result<RgbCurveBuffers> make_rgb_curve_buffers(const gpu::Device& device, const std::array<CurveType, 4>& curves,
                                               bool inverse) {
    DL_TRY_ASSIGN(RgbCurveBufferContents contents, rgb_curve_buffer_contents(curves, inverse));
    static constexpr std::string_view labels[] = {"Red Uniforms Buffer", "Green Uniforms Buffer",
                                                  "Blue Uniforms Buffer", "Alpha Uniforms Buffer"};
    RgbCurveBuffers buffers;
    for (std::size_t ch = 0; ch < 4; ++ch) {
        DL_TRY_ASSIGN(buffers.channels[ch],
                      create_uniform_buffer(device, labels[ch], std::as_bytes(std::span(contents.channels[ch]))));
    }
    DL_TRY_ASSIGN(buffers.params,
                  create_uniform_buffer(device, "RGB Curve Params Buffer", std::as_bytes(std::span(contents.params))));
    return buffers;
}

std::string_view rgb_curve_constants_wgsl() { return embedded_shader_template("snippets/rgb_curve_constants.wgsl"); }

// Writes the step's id into the library's text, so that several curve steps can sit in one shader
// without their functions colliding. rgb_curve_body builds its calls with the same id as suffix,
// and both must be given the same number.
std::string rgb_curve_library_wgsl(std::size_t pass_id) {
    return replace_all(std::string(embedded_shader_template("snippets/rgb_curve_library.wgsl")), "@@PASS_ID@@",
                       std::to_string(pass_id));
}

std::string_view vector4f_array_wgsl() { return embedded_shader_template("snippets/vector4f_array.wgsl"); }

namespace {

// The WGSL of an RGB-curve step whose curves' modes and parameter offsets are written
// into it: each channel calls its mode's function of the curve library with a constant
// offset (an identity curve passes the channel on), the same arithmetic as the library's
// dispatch on the channel's uniform record, which sampled curves and the inverses of
// S-curves and sigmoids keep. Curves without a GPU form keep the dispatching body; their
// buffers fail.
std::string rgb_curve_body(const ColorTransformerPass& pass, const ColorTransformerPass::RGBCurve& c, std::size_t id) {
    // Packs the curves exactly as make_rgb_curve_buffers does for the upload. The offsets written
    // into the text are valid only while both use the same channel order and the same direction,
    // so a change to one has to be made to the other.
    Result<RgbCurveBufferContents> contents =
            rgb_curve_buffer_contents({c.r_curve, c.g_curve, c.b_curve, c.a_curve}, !c.forward);
    if (!contents.ok()) return pass.function_body(id);
    static constexpr std::string_view names[] = {"red", "green", "blue", "alpha"};
    static constexpr std::string_view channels[] = {"r", "g", "b", "a"};
    const std::string n = std::to_string(id);
    const std::string direction = c.forward ? "forward" : "inverse";
    std::string body;
    for (std::size_t ch = 0; ch < 4; ++ch) {
        const auto mode = static_cast<RgbCurveMode>(contents->channels[ch][0]);
        const std::string input = "input." + std::string(channels[ch]);
        // The trailing u makes the offset an unsigned WGSL literal.
        const std::string offset = std::to_string(contents->channels[ch][1]) + "u";
        std::string function;
        switch (mode) {
            case RgbCurveMode::Parametric1: function = "parametric_1"; break;
            case RgbCurveMode::Parametric2: function = "parametric_2"; break;
            case RgbCurveMode::Parametric3: function = "parametric_3"; break;
            case RgbCurveMode::Parametric4: function = "parametric_4"; break;
            case RgbCurveMode::Parametric5: function = "parametric_5"; break;
            case RgbCurveMode::SCurve:
                // Inverted, the name stays empty, which sends the channel to the dispatching call
                // below.
                if (c.forward) function = "s_curve";
                break;
            case RgbCurveMode::PivotedSigmoid:
                if (c.forward) function = "pivoted_sigmoid";
                break;
            case RgbCurveMode::Identity:
            case RgbCurveMode::Sampled: break;
        }
        std::string value;
        if (mode == RgbCurveMode::Identity) {
            value = input;
        } else if (!function.empty()) {
            // For step 2 with a forward gamma in green at offset 1 this gives
            // _dl_rgb_curve_forward_parametric_1_2(input.g, 1u).
            value = "_dl_rgb_curve_" + direction + "_" + function + "_" + n + "(" + input + ", " + offset + ")";
        } else {
            // The dispatching call takes the channel's uniform record instead of an offset, for
            // example _dl_redUniforms_2 for red in step 2. A sampled curve needs the record
            // because its length is known only there, not in the text.
            value = "_dl_rgb_curve_evaluate_" + direction + "_" + n + "(" + input + ", _dl_" + std::string(names[ch]) +
                    "Uniforms_" + n + ")";
        }
        body += "let " + std::string(names[ch]) + " = " + value + ";\n";
    }
    return body + "return vec4<f32>(red, green, blue, alpha);";
}

// The shader inputs of one step, as engine inputs, in binding order.
Result<std::vector<CustomTransformerShaderInput>> step_inputs(const Context& context, const ColorTransformerPass& pass,
                                                              std::size_t id) {
    using T = CustomTransformerShaderInputType;
    std::vector<CustomTransformerShaderInput> out;
    const std::vector<ColorPassShaderInput> inputs = pass.shader_inputs(id);
    // Filled once per step and shared by its curve inputs below. Those cases read it without a
    // test, so only an RGBCurve step may list inputs of the two curve kinds.
    std::optional<RgbCurveBuffers> curve_buffers;
    if (const auto* curve = pass.get_if<ColorTransformerPass::RGBCurve>()) {
        // This is where a curve that has no GPU form ends the chain with its error, after
        // rgb_curve_body has let it pass with the dispatching text.
        DL_TRY_ASSIGN(curve_buffers,
                      make_rgb_curve_buffers(context.device(),
                                             {curve->r_curve, curve->g_curve, curve->b_curve, curve->a_curve},
                                             !curve->forward));
    }
    for (const ColorPassShaderInput& in : inputs) {
        switch (in.kind) {
            case ColorPassShaderInput::Kind::Mat4x4: {
                // Uploaded column by column, so that the shader's matrix equals the step's.
                T::Matrix4x4 m;
                for (std::size_t c = 0; c < 4; ++c) {
                    // The element at row 1, column 2 lands at index 2 * 4 + 1 = 9.
                    for (std::size_t r = 0; r < 4; ++r) m.values[c * 4 + r] = in.matrix(r, c);
                }
                out.push_back({in.name, {m}});
                break;
            }
            case ColorPassShaderInput::Kind::Vec4: out.push_back({in.name, {T::Vector4f{in.vector}}}); break;
            case ColorPassShaderInput::Kind::RgbCurveUniforms:
                out.push_back(
                        {in.name, {T::Buffer{curve_buffers->channels[in.channel], UniqueId::next(), in.wgsl_type}}});
                break;
            case ColorPassShaderInput::Kind::RgbCurveParams:
                out.push_back({in.name, {T::Buffer{curve_buffers->params, UniqueId::next(), in.wgsl_type}}});
                break;
            case ColorPassShaderInput::Kind::Custom: {
                // The colour module knows custom inputs only by their interface; the engine's
                // input has to be recovered from the concrete class. A null pointer fails the cast
                // as well and ends in the same error.
                const auto* image_input = dynamic_cast<const ColorPassImageInput*>(in.custom.get());
                if (!image_input) {
                    return Error::InternalUnexpected("colour pass input '" + in.name + "' is not a shader input");
                }
                out.push_back(image_input->input());
                break;
            }
        }
    }
    return out;
}

}  // namespace

Result<ColorTransformerShaderParts> color_transformer_shader_parts(RenderContext& render_context,
                                                                   const std::vector<ColorTransformerPass>& passes,
                                                                   bool input_is_array) {
    ColorTransformerShaderParts parts;
    ColorTransformerShaderParams& params = parts.params;
    params.output_texture_format = TextureFormat::RGBA16Float;
    params.input_is_array = input_is_array;
    bool curve_constants_added = false;
    bool user_loops = false;
    for (std::size_t i = 0; i < passes.size(); ++i) {
        // Ids start at 1 and go unchanged to the body, the curve library and the inputs of the
        // step, whose generated names meet through it.
        const std::size_t id = i + 1;
        const ColorTransformerPass& pass = passes[i];
        const auto* curve = pass.get_if<ColorTransformerPass::RGBCurve>();
        if (const auto* custom = pass.get_if<ColorTransformerPass::Custom>()) {
            // User code counts its loops' iterations, each step from zero as when it runs
            // alone; one guard buffer serves every step.
            const GuardedUserCode code = guard_code(pass.function_body(id), custom->helpers, custom->engine_code);
            user_loops = user_loops || code.has_loops;
            // The restart text goes in front of the body only when the step has loops; it refers
            // to the guard buffer bound further down, which is added as soon as one step needs it.
            params.transformers.push_back(code.has_loops ? std::string(kUserCodeRestartCount) + code.function_body
                                                         : code.function_body);
            if (!code.helpers.empty()) add_helper(params.helpers, code.helpers);
            for (const auto& input : custom->inputs) {
                const auto* image_input = dynamic_cast<const ColorPassImageInput*>(input.get());
                if (image_input && std::holds_alternative<CustomTransformerShaderInputType::Vector4fArray>(
                                           image_input->input().type.value)) {
                    // One declaration serves all the arrays of a step, hence the break; add_helper
                    // drops the repeat when a later step has arrays too.
                    add_helper(params.helpers, std::string(vector4f_array_wgsl()));
                    break;
                }
            }
        } else {
            params.transformers.push_back(curve ? rgb_curve_body(pass, *curve, id) : pass.function_body(id));
        }
        if (curve) {
            if (!curve_constants_added) add_helper(params.helpers, std::string(rgb_curve_constants_wgsl()));
            curve_constants_added = true;
            add_helper(params.helpers, rgb_curve_library_wgsl(id));
        }
        DL_TRY_ASSIGN(std::vector<CustomTransformerShaderInput> inputs,
                      step_inputs(render_context.context(), pass, id));
        for (const CustomTransformerShaderInput& input : inputs) {
            // One input may expand to several bindings, so a binding's number can differ from its
            // input's position.
            DL_TRY_ASSIGN(std::vector<CustomShaderBinding> bindings, input.to_binding(render_context));
            for (auto& b : bindings) parts.bindings.push_back(std::move(b));
        }
    }
    // The guard has to be appended before the extra WGSL and the declarations are collected, or
    // the shader would use a buffer it doesn't declare. Coming last, it leaves the numbers of the
    // steps' own bindings as they were.
    if (user_loops) {
        DL_TRY_ASSIGN(CustomShaderBinding guard, user_code_guard_binding(render_context));
        parts.bindings.push_back(std::move(guard));
    }
    if (std::optional<std::string> extra = collect_extra_wgsl(parts.bindings)) {
        add_helper(params.helpers, std::move(*extra));
    }
    // Declarations follow the order of the bindings, the same order in which
    // color_transformer_shader numbers the group's entries.
    for (const auto& b : parts.bindings) params.declarations.push_back(b.declaration);
    return parts;
}

Result<TiledTexture> color_transformer_shader(RenderContext& render_context, const TiledTexture& input,
                                              const std::vector<ColorTransformerPass>& passes,
                                              const std::optional<Bounds2i>& region) {
    const Context& context = render_context.context();
    const bool input_is_array = input.texture()->layers() > 1;
    DL_TRY_ASSIGN(ColorTransformerShaderParts parts,
                  color_transformer_shader_parts(render_context, passes, input_is_array));

    // The shader's own uniforms: the input's and the output's tiles and the output layer.
    constexpr std::uint32_t kOwnUniforms = 3;
    std::uint32_t uniforms = 0;
    // Bindings without a buffer cost nothing here, and the loop guard's buffer is left out of the
    // uniform count. With a device limit of 12, 9 remain for the steps: a curve step binding its
    // four records and the parameter block takes 5, and two of them need 10 and are refused.
    for (const auto& b : parts.bindings) uniforms += b.buffer && b.name != kUserCodeGuardName ? 1 : 0;
    // What the device binds, not the Context's lowered count: that one only sets how far
    // fusion merges chains, and a single step must still render under it.
    const std::uint32_t limit = context.device().max_uniform_buffers_per_shader_stage();
    // Both counts are unsigned, so a limit below three would wrap round to a huge number without
    // this test.
    const std::uint32_t available = limit > kOwnUniforms ? limit - kOwnUniforms : 0;
    if (uniforms > available) {
        return Error::InvalidInput("colour pass needs " + std::to_string(uniforms) +
                                   " uniform buffers beside the shader's own " + std::to_string(kOwnUniforms) +
                                   ", but a shader stage holds " + std::to_string(available + kOwnUniforms));
    }

    std::vector<AdditionalBindGroup> groups;
    // A chain that binds nothing passes no group at all, not an empty one.
    if (!parts.bindings.empty()) {
        AdditionalBindGroup group;
        group.index = 2;
        for (std::size_t i = 0; i < parts.bindings.size(); ++i) {
            DL_TRY_ASSIGN(BindGroupResourceEntry entry,
                          BindGroupResourceEntry::of(static_cast<std::uint32_t>(i), parts.bindings[i]));
            group.entries.push_back(std::move(entry));
        }
        groups.push_back(std::move(group));
    }
    // A reference into `parts`, used by the pipeline callback and again for the error text, so
    // `parts` must stay alive and unchanged to the end of the function.
    const ColorTransformerShaderParams& params = parts.params;
    // The engine's own steps neither discard nor blend: the pass then writes every texel
    // it draws. A custom step's code may discard.
    const bool engine_steps_only = std::none_of(passes.begin(), passes.end(), [](const ColorTransformerPass& pass) {
        return pass.get_if<ColorTransformerPass::Custom>() != nullptr;
    });
    Result<TiledTexture> rendered = invariant_transformation(
            render_context, input, std::move(groups), TextureFormat::RGBA16Float, params,
            [&](const TiledTexture& output) {
                // The pipeline is built from inside the driver because its target format is read
                // from the output texture, which exists only by then.
                return build_render_pipeline(context.device(), params, output.texture()->format());
            },
            engine_steps_only, region);
    if (rendered.ok()) return rendered;
    if (engine_steps_only) {
        // The steps' bodies are the engine's too, but written outside the templates: the
        // error keeps the whole text.
        return locate_in_user_code(std::move(rendered).error(), {}, render_shader(params));
    }
    // A compiler error led by its place in the steps' user code, as the shader holds it,
    // or else in the templates.
    std::vector<PlacedUserCode> placed;
    for (const ColorTransformerPass& pass : passes) {
        if (const auto* custom = pass.get_if<ColorTransformerPass::Custom>()) {
            // The guarding is repeated here, on failure only, to learn how the user's text was
            // changed on its way into the shader. The restart text is passed along under the same
            // condition as when the body was assembled; otherwise the places found would be
            // shifted.
            const GuardedUserCode code = guard_code(custom->function_body, custom->helpers, custom->engine_code);
            for (PlacedUserCode& piece :
                 placed_user_code(custom->function_body, custom->helpers, code, {},
                                  code.has_loops ? kUserCodeRestartCount : std::string_view())) {
                placed.push_back(std::move(piece));
            }
        }
    }
    // Renders the text again from the same parameters the pipeline was built from, so that
    // positions in the compiler's message match it.
    return locate_in_user_code(std::move(rendered).error(), placed, render_shader(params));
}

}  // namespace dl
