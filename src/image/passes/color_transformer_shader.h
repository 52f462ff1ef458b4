// The colour pass: a whole chain of ColorTransformerPass steps as one GPU pass over a
// tiled texture ("color_transformer.wgsl", run by the per-pixel driver), and the
// resources colour steps read: the curve buffers of an RGB-curve step with the WGSL curve
// library that evaluates them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "color/color_transformer_pass.h"
#include "curve/curve_type.h"
#include "image/custom_shader_input.h"
#include "image/textures/tiled_texture.h"
#include "image/textures/tracked_buffer.h"
#include "image/shaders/shader_params.h"
#include "gpu/gpu.h"
#include "kit/result.h"

namespace dl {

class RenderContext;

// A named input of a custom colour step: the image engine's shader input behind the
// colour module's interface.
class ColorPassImageInput final : public ColorPassCustomInput {
public:
    explicit ColorPassImageInput(CustomTransformerShaderInput input) : input_(std::move(input)) {}
    std::string_view name() const override { return input_.name; }
    void hash(XXH3_state_t* state) const override { input_.hash(state); }
    const CustomTransformerShaderInput& input() const noexcept { return input_; }

private:
    CustomTransformerShaderInput input_;
};

// Modes selecting how one channel's curve is evaluated on the GPU.
enum class RgbCurveMode : std::uint32_t {
    Sampled = 0,
    Parametric1 = 1,
    Parametric2 = 2,
    Parametric3 = 3,
    Parametric4 = 4,
    Parametric5 = 5,
    SCurve = 6,
    Identity = 7,
    PivotedSigmoid = 8,
};

// One channel's curve in its GPU form.
struct CurveComp {
    RgbCurveMode mode = RgbCurveMode::Identity;
    std::vector<float> params;
};

// Lines, quadratic Béziers and cardinal splines have no GPU form: CurveNotMonotonic
// forward, CurveNotInvertible inverted (the errors of their CPU evaluation).
Result<CurveComp> make_curve_comp(const CurveType& curve, bool inverse);

inline constexpr std::size_t kRgbCurveMaxParams = 4096;

// The byte images of the five curve buffers: four 16-byte channel records (mode, offset,
// length, 0) for red, green, blue and alpha, then the 16384-byte parameter block.
struct RgbCurveBufferContents {
    std::array<std::array<std::uint32_t, 4>, 4> channels{};
    std::vector<float> params;  // 4096 floats, zero after the used ones
};
// More than 4096 parameters: UserInputError "RGB curve parameters exceed supported
// uniform capacity (4096 floats)".
Result<RgbCurveBufferContents> rgb_curve_buffer_contents(const std::array<CurveType, 4>& curves, bool inverse);

// "Red Uniforms Buffer", "Green Uniforms Buffer", "Blue Uniforms Buffer", "Alpha Uniforms
// Buffer", "RGB Curve Params Buffer", in that order.
struct RgbCurveBuffers {
    std::array<TrackedBuffer, 4> channels;
    TrackedBuffer params;
};
Result<RgbCurveBuffers> make_rgb_curve_buffers(const gpu::Device& device, const std::array<CurveType, 4>& curves,
                                               bool inverse);

// The mode constants and the two curve structs (added once per shader).
std::string_view rgb_curve_constants_wgsl();
// The curve library of the RGB-curve step with the given 1-based id.
std::string rgb_curve_library_wgsl(std::size_t pass_id);
// The `_DlVector4fArray` declaration with its capacity constant.
std::string_view vector4f_array_wgsl();

// What the shader of a chain is made of.
struct ColorTransformerShaderParts {
    ColorTransformerShaderParams params;
    std::vector<CustomShaderBinding> bindings;  // binding i at group 2, binding i
};

// The shader parameters and bindings of a chain: transformers in step order, helpers
// without repeats in order of first use, every step's bindings joined in step order. The
// first binding error ends it. `input_is_array` is the input's (more than one layer).
Result<ColorTransformerShaderParts> color_transformer_shader_parts(RenderContext& render_context,
                                                                   const std::vector<ColorTransformerPass>& passes,
                                                                   bool input_is_array);

// The chain over `input` as one pass into a new rgba16float tiled texture with the
// input's tiles (cut to `region`, in the input's image coordinates, when one is given).
// A chain needing more uniform buffers than a shader stage holds fails with InvalidInput
// naming both counts before any pipeline is built.
Result<TiledTexture> color_transformer_shader(RenderContext& render_context, const TiledTexture& input,
                                              const std::vector<ColorTransformerPass>& passes,
                                              const std::optional<Bounds2i>& region = std::nullopt);

}  // namespace dl
