// One per-pixel step of colour processing. Chains of passes carry every planned colour
// conversion; a chain runs as one GPU pass (each pass contributing a WGSL function body
// and its named shader inputs) or on the CPU for a single colour.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <xxhash.h>

#include "curve/curve_type.h"
#include "kit/result.h"
#include "linalg/matrix.h"

namespace dl {

// One named input of a user-written (custom) pass. The image engine's shader inputs
// implement it; the pass only needs their names and hashes.
class ColorPassCustomInput {
public:
    virtual ~ColorPassCustomInput() = default;
    virtual std::string_view name() const = 0;
    virtual void hash(XXH3_state_t* state) const = 0;
};

// One named shader input of a pass, as the shader pass turns it into a binding.
struct ColorPassShaderInput {
    enum class Kind : uint8_t {
        Mat4x4,            // a uniform mat4x4<f32> holding `matrix`
        Vec4,              // a uniform vec4<f32> holding `vector`
        RgbCurveUniforms,  // the uniform buffer of the curve of channel `channel` ("_DlRgbCurveUniforms")
        RgbCurveParams,    // the parameter buffer of the four curves ("_DlRgbCurveParams")
        Custom,            // a custom pass's own input
    };
    Kind kind = Kind::Vec4;
    std::string name;
    std::string wgsl_type;  // for the curve buffers
    SquareMatrix<4> matrix{};
    std::array<float, 4> vector{};
    size_t channel = 0;
    std::shared_ptr<const ColorPassCustomInput> custom;
};

class ColorTransformerPass {
public:
    struct Custom {
        std::string function_body;
        std::string helpers;
        std::vector<std::shared_ptr<const ColorPassCustomInput>> inputs;
        // The engine's own code (a built-in step's snippet): its loops, bounded by the
        // parameters its step allows, count against no user-code budget. Not hashed.
        bool engine_code = false;
    };
    struct LinearTransform {
        SquareMatrix<4> transform;  // out = M · (r, g, b, a)
    };
    struct ColorInvert {};
    struct RGBCurve {
        CurveType r_curve, g_curve, b_curve, a_curve;
        bool forward = true;  // false evaluates the curves' inverses
    };
    struct ColorAdd {
        std::array<float, 4> offset{};
    };
    struct PremultiplyAlpha {};
    struct UnpremultiplyAlpha {};
    struct CubeRootSigned {};
    struct Cubed {};

    // The variant index enters the hash.
    using Variant = std::variant<Custom, LinearTransform, ColorInvert, RGBCurve, ColorAdd, PremultiplyAlpha,
                                 UnpremultiplyAlpha, CubeRootSigned, Cubed>;
    using Rgba = std::array<float, 4>;

    template <class T>
        requires std::is_constructible_v<Variant, T&&> ColorTransformerPass(T&& pass) : v_(std::forward<T>(pass)) {}

        size_t index() const { return v_.index(); }
        const Variant& variant() const { return v_; }
        template <class T>
        const T* get_if() const {
            return std::get_if<T>(&v_);
        }

        // The WGSL body of a function taking `input: vec4<f32>` and returning vec4<f32>; every
        // per-pass name ends in "_" and `id`, the pass's 1-based position in its chain.
        std::string function_body(size_t id) const;
        // The named inputs of the pass, in binding order.
        std::vector<ColorPassShaderInput> shader_inputs(size_t id) const;
        // The pass applied to one RGBA value.
        Result<Rgba> cpu_evaluate(Rgba v) const;

        // Merges adjacent matrices, offsets and inversions until nothing more merges.
        static std::vector<ColorTransformerPass> fuse(std::vector<ColorTransformerPass> passes);
        // Each pass: its variant index (8 bytes), then its fields.
        static void hash_passes(const std::vector<ColorTransformerPass>& passes, XXH3_state_t* state);
        // Runs a chain on the CPU; the first error ends it.
        static Result<Rgba> cpu_evaluate_chain(const std::vector<ColorTransformerPass>& passes, Rgba v);

    private:
        Variant v_;
};

}  // namespace dl
