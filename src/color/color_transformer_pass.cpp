/*
 * Turns each kind of pass into WGSL text and its named inputs, or into plain arithmetic on one
 * colour, and also merges and hashes whole chains. The body and the inputs of a pass refer to each
 * other by name alone, so both have to be asked for with the same id. The CPU path repeats the
 * formulas of the WGSL text, down to the alpha threshold, and a change to one belongs in the other
 * as well. Fusing gives a new list, so ids taken from positions in the chain must be assigned
 * after it.
 */
#include "color/color_transformer_pass.h"

#include <cmath>

#include "kit/error.h"
#include "linalg/hash_bytes.h"

namespace dl {

namespace {

// Inherits the call operators of several lambdas, so std::visit picks one by the type held. A
// variant alternative without a matching lambda fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets the lambda types be deduced from the braces, since they cannot be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// One WGSL statement that sends a channel through its curve. With id "2", red and the forward
// function it gives "let red = _dl_rgb_curve_evaluate_forward_2(input.r, _dl_redUniforms_2);". The
// uniform name has to equal the one shader_inputs builds.
std::string curve_line(std::string_view var, std::string_view fn, std::string_view channel, std::string_view uniforms,
                       const std::string& id) {
    return "let " + std::string(var) + " = " + std::string(fn) + "_" + id + "(input." + std::string(channel) +
           ", _dl_" + std::string(uniforms) + "Uniforms_" + id + ");";
}

}  // namespace

// std::visit needs one return type from all the lambdas, hence the explicit std::string around
// bare literals. A custom body is returned as it stands, without the id worked into it.
std::string ColorTransformerPass::function_body(size_t id) const {
    const std::string n = std::to_string(id);
    return std::visit(
            Overloaded{
                    [&](const Custom& c) { return c.function_body; },
                    [&](const LinearTransform&) { return "return _dl_transform_" + n + " * input;"; },
                    [&](const ColorInvert&) {
                        return std::string("return vec4<f32>(1.0 - input.r, 1.0 - input.g, 1.0 - input.b, input.a);");
                    },
                    [&](const RGBCurve& c) {
                        // The direction lives in the function name alone; the uniforms are named
                        // alike for both.
                        const std::string_view fn =
                                c.forward ? "_dl_rgb_curve_evaluate_forward" : "_dl_rgb_curve_evaluate_inverse";
                        return curve_line("red", fn, "r", "red", n) + "\n" + curve_line("green", fn, "g", "green", n) +
                               "\n" + curve_line("blue", fn, "b", "blue", n) + "\n" +
                               curve_line("alpha", fn, "a", "alpha", n) + "\n" +
                               "return vec4<f32>(red, green, blue, alpha);";
                    },
                    [&](const ColorAdd&) { return "return input + _dl_offset_" + n + ";"; },
                    [&](const PremultiplyAlpha&) {
                        return std::string("return vec4<f32>(input.rgb * input.a, input.a);");
                    },
                    [&](const UnpremultiplyAlpha&) {
                        // The threshold keeps the division away from zero alpha, and the result
                        // then drops the tiny alpha too. cpu_evaluate uses the same limit.
                        return std::string(
                                "if input.a <= 1e-6 {\n"
                                "    // Canonical transparent black.\n"
                                "    return vec4<f32>(0.0);\n"
                                "}\n"
                                "\n"
                                "return vec4<f32>(\n"
                                "    input.rgb / input.a,\n"
                                "    input.a,\n"
                                ");");
                    },
                    [&](const CubeRootSigned&) {
                        // WGSL's pow is not defined for a negative base, so the root is taken of
                        // the magnitude and the sign put back: -0.008 gives -0.2.
                        return std::string(
                                "let rgb = sign(input.rgb) * pow(abs(input.rgb), vec3<f32>(1.0 / 3.0));\n"
                                "return vec4<f32>(rgb, input.a);");
                    },
                    [&](const Cubed&) {
                        // An odd power keeps the sign, so this undoes the signed cube root for
                        // negative values too.
                        return std::string(
                                "let rgb = input.rgb * input.rgb * input.rgb;\n"
                                "return vec4<f32>(rgb, input.a);");
                    },
            },
            v_);
}

// Passes that are pure formulas, such as inversion or premultiplication, yield an empty list.
std::vector<ColorPassShaderInput> ColorTransformerPass::shader_inputs(size_t id) const {
    using K = ColorPassShaderInput::Kind;
    const std::string n = std::to_string(id);
    std::vector<ColorPassShaderInput> out;
    if (const auto* c = get_if<Custom>()) {
        for (const auto& input : c->inputs) {
            ColorPassShaderInput in;
            in.kind = K::Custom;
            // A custom input keeps the name it reports, with no id suffix, because the custom body
            // already refers to it by that name.
            in.name = std::string(input->name());
            in.custom = input;
            out.push_back(std::move(in));
        }
    } else if (const auto* t = get_if<LinearTransform>()) {
        ColorPassShaderInput in;
        in.kind = K::Mat4x4;
        in.name = "_dl_transform_" + n;
        in.matrix = t->transform;
        out.push_back(std::move(in));
    } else if (const auto* a = get_if<ColorAdd>()) {
        ColorPassShaderInput in;
        in.kind = K::Vec4;
        in.name = "_dl_offset_" + n;
        in.vector = a->offset;
        out.push_back(std::move(in));
    } else if (get_if<RGBCurve>()) {
        // The order fixes the channel numbers 0 to 3 and the names used by curve_line,
        // "_dl_redUniforms_2" for instance. The input carries the channel number, not the curve's
        // data.
        const char* channels[4] = {"red", "green", "blue", "alpha"};
        for (size_t ch = 0; ch < 4; ++ch) {
            ColorPassShaderInput in;
            in.kind = K::RgbCurveUniforms;
            in.name = "_dl_" + std::string(channels[ch]) + "Uniforms_" + n;
            in.wgsl_type = "_DlRgbCurveUniforms";
            in.channel = ch;
            out.push_back(std::move(in));
        }
        // One parameter buffer serves all four channels and comes after their uniforms, which
        // makes five inputs for a curve pass.
        ColorPassShaderInput params;
        params.kind = K::RgbCurveParams;
        params.name = "_dl_params_" + n;
        params.wgsl_type = "_DlRgbCurveParams";
        out.push_back(std::move(params));
    }
    return out;
}

namespace {

// A channel through its curve, defined outside [0, 1] as the GPU pass evaluates it.
Result<float> eval_curve(const CurveType& curve, float x, bool forward) {
    // Forward evaluation needs a monotonic curve and backward evaluation an invertible one; a
    // curve that cannot be turned into that form ends the evaluation with its error.
    if (forward) {
        DL_TRY_ASSIGN(auto m, curve.as_monotonic());
        return m.evaluate_extended(x);
    }
    DL_TRY_ASSIGN(auto inv, curve.as_invertible());
    return inv.evaluate_inverse_extended(x);
}

}  // namespace

Result<ColorTransformerPass::Rgba> ColorTransformerPass::cpu_evaluate(Rgba v) const {
    const float r = v[0], g = v[1], b = v[2], a = v[3];
    // A custom pass exists as WGSL text alone, so a chain that contains one cannot run on the CPU.
    if (get_if<Custom>()) return Error::OpDoesNotSupportCPUEvaluation();
    if (const auto* t = get_if<LinearTransform>()) {
        Rgba out;
        const auto& m = t->transform;
        // The brackets fix the order of the float additions, on which the last bits of the result
        // depend.
        for (size_t i = 0; i < 4; ++i) out[i] = ((m(i, 0) * r + m(i, 1) * g) + m(i, 2) * b) + m(i, 3) * a;
        return out;
    }
    if (get_if<ColorInvert>()) return Rgba{1.0f - r, 1.0f - g, 1.0f - b, a};
    if (const auto* c = get_if<RGBCurve>()) {
        DL_TRY_ASSIGN(const float rr, eval_curve(c->r_curve, r, c->forward));
        DL_TRY_ASSIGN(const float gg, eval_curve(c->g_curve, g, c->forward));
        DL_TRY_ASSIGN(const float bb, eval_curve(c->b_curve, b, c->forward));
        DL_TRY_ASSIGN(const float aa, eval_curve(c->a_curve, a, c->forward));
        return Rgba{rr, gg, bb, aa};
    }
    if (const auto* add = get_if<ColorAdd>()) {
        return Rgba{r + add->offset[0], g + add->offset[1], b + add->offset[2], a + add->offset[3]};
    }
    if (get_if<PremultiplyAlpha>()) return Rgba{r * a, g * a, b * a, a};
    if (get_if<UnpremultiplyAlpha>()) {
        if (a <= 1e-6f) return Rgba{0.0f, 0.0f, 0.0f, 0.0f};
        return Rgba{r / a, g / a, b / a, a};
    }
    // std::cbrt accepts negative numbers, so no split into sign and magnitude is needed here.
    if (get_if<CubeRootSigned>()) return Rgba{std::cbrt(r), std::cbrt(g), std::cbrt(b), a};
    // Reached by elimination: a new variant alternative needs its own test above, or it would be
    // cubed.
    return Rgba{r * (r * r), g * (g * g), b * (b * b), a};  // Cubed
}

// Each result is the input of the next pass; an empty chain returns the colour unchanged.
Result<ColorTransformerPass::Rgba> ColorTransformerPass::cpu_evaluate_chain(
        const std::vector<ColorTransformerPass>& passes, Rgba v) {
    for (const auto& p : passes) {
        DL_TRY_ASSIGN(v, p.cpu_evaluate(v));
    }
    return v;
}

// Sweeps the list from left to right, pairing neighbours, and repeats while a sweep shortens it. A
// further sweep can find pairs the last one created: offset, invert, invert, offset becomes
// offset, offset and then a single offset. Three matrices A, B, C become BA, C and then CBA.
std::vector<ColorTransformerPass> ColorTransformerPass::fuse(std::vector<ColorTransformerPass> passes) {
    while (!passes.empty()) {
        std::vector<ColorTransformerPass> out;
        size_t i = 0;
        while (i < passes.size()) {
            if (i + 1 < passes.size()) {
                const auto& first = passes[i];
                const auto& second = passes[i + 1];
                const auto* p = first.get_if<LinearTransform>();
                const auto* q = second.get_if<LinearTransform>();
                if (p && q) {
                    // The first pass acts on the column vector first, so its matrix stands on the
                    // right of the product.
                    out.emplace_back(LinearTransform{q->transform * p->transform});
                    i += 2;
                    continue;
                }
                // Two inversions cancel, 1 - (1 - x) = x, so neither is kept. If this empties the
                // list, the outer loop ends.
                if (first.get_if<ColorInvert>() && second.get_if<ColorInvert>()) {
                    i += 2;
                    continue;
                }
                const auto* x = first.get_if<ColorAdd>();
                const auto* y = second.get_if<ColorAdd>();
                if (x && y) {
                    ColorAdd sum;
                    for (size_t k = 0; k < 4; ++k) sum.offset[k] = x->offset[k] + y->offset[k];
                    out.emplace_back(sum);
                    i += 2;
                    continue;
                }
            }
            // The index moves past this element at once, so the moved-from pass is not read again
            // in this sweep.
            out.push_back(std::move(passes[i]));
            ++i;
        }
        // Has to be worked out before `out` is moved from.
        const bool shrank = out.size() < passes.size();
        passes = std::move(out);
        if (!shrank) break;
    }
    return passes;
}

void ColorTransformerPass::hash_passes(const std::vector<ColorTransformerPass>& passes, XXH3_state_t* state) {
    for (const auto& pass : passes) {
        // The index tells apart passes that have no fields, such as the two alpha passes.
        // Reordering the variant's alternatives therefore changes the hashes.
        hash_bytes::write_u64(state, pass.index());
        if (const auto* c = pass.get_if<Custom>()) {
            curve_hash::write_text(state, c->function_body);
            curve_hash::write_text(state, c->helpers);
            // The count marks where this pass's inputs end and the next pass begins.
            hash_bytes::write_u64(state, c->inputs.size());
            for (const auto& input : c->inputs) input->hash(state);
        } else if (const auto* t = pass.get_if<LinearTransform>()) {
            for (float v : t->transform.m) hash_bytes::write_f32(state, v);
        } else if (const auto* r = pass.get_if<RGBCurve>()) {
            r->r_curve.hash(state);
            r->g_curve.hash(state);
            r->b_curve.hash(state);
            r->a_curve.hash(state);
            // Separates a set of curves from the same set run backwards.
            curve_hash::write_u8(state, r->forward ? 1 : 0);
        } else if (const auto* a = pass.get_if<ColorAdd>()) {
            for (float v : a->offset) hash_bytes::write_f32(state, v);
        }
    }
}

}  // namespace dl
