// The shader parameter records of the image engine and the painter (TextureFormat comes
// from image/textures/texture_format.h). Each record has a row in shaders/shader_templates.def:
// it fills one WGSL template's context (shaders/source.h) and names its pipeline by a
// readable key (`pipeline_cache_key`), under which the Context's render pipeline cache
// keeps it (shaders/pipelines.h).
#pragma once

#include <webgpu/webgpu.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/textures/texture_format.h"
#include "gpu/pipeline_cache.h"
#include "kit/result.h"

namespace dl {

// The part every per-pixel record shares.
struct PixelTransformationParams {
    TextureFormat output_texture_format = TextureFormat::RGBA16Float;
    bool operator==(const PixelTransformationParams&) const = default;
};

// One named input of user-written WGSL, as a template sees it: {"name", "declaration"}.
struct CustomShaderPipelineInput {
    std::string name;         // the WGSL identifier
    std::string declaration;  // what follows the @group/@binding attributes
    bool operator==(const CustomShaderPipelineInput&) const = default;
};

struct ConvolutionShaderParams {
    PixelTransformationParams pixel;
    bool include_alpha = true;
    bool input_is_array = false;
    // Every tap on a texel centre: single texel reads, weights in the uniforms.
    bool direct = false;
    // With direct, the kernel's width and height written into the shader (its loops then
    // have fixed bounds); 0 and 0: read from the uniforms.
    std::uint32_t direct_kernel_width = 0;
    std::uint32_t direct_kernel_height = 0;
    // With direct, some output positions may lie 2^22 or more from the origin: the taps'
    // centre goes through the conversion to i32 rather than through the floats' bits.
    bool direct_far = false;
    // The shader writes every texel it draws from its input alone (no discard, no
    // blending, no user code): see make_render_pass.
    static constexpr bool kOverwritesDrawnTexels = true;
    // convolution_{format}_render_{include_alpha}_inarr_{input_is_array}, "_direct" after it
    // when direct, then "_{width}x{height}" when the kernel size is written into the shader,
    // then "_far" when direct_far
    std::string pipeline_cache_key() const;
    bool operator==(const ConvolutionShaderParams&) const = default;
};

// The compute pass of a one-dimensional convolution whose taps all fall on texel centres,
// from a one-tile input into a one-tile rgba16float storage texture.
// Its invocations each compute this many consecutive outputs along the kernel's axis.
inline constexpr std::uint32_t kConvolutionLineOutputs = 16;
struct ConvolutionLineShaderParams {
    bool include_alpha = true;
    // A kernel one texel wide, else one texel high.
    bool vertical = false;
    // convolution_line_{horizontal|vertical}_{include_alpha}
    std::string pipeline_cache_key() const;
    bool operator==(const ConvolutionLineShaderParams&) const = default;
};

struct MorphologicalPassShaderParams {
    bool is_max = false;  // maximum filter, else minimum
    PixelTransformationParams pixel;
    bool horizontal_pass = true;  // along x, else along y
    bool input_is_array = false;
    // Every tap on a texel centre: single texel reads.
    bool direct = false;
    // As the convolution's.
    static constexpr bool kOverwritesDrawnTexels = true;
    // morphological_{max|min}_{horizontal|vertical}_{format}_render_inarr_{input_is_array},
    // "_direct" after it when direct
    std::string pipeline_cache_key() const;
    bool operator==(const MorphologicalPassShaderParams&) const = default;
};

// The EXIF orientations 2 to 8, in this order.
enum class OrientationChange : std::uint8_t {
    FlipHorizontal = 0,
    Rotate180 = 1,
    FlipVertical = 2,
    Transpose = 3,
    Rotate90Clockwise = 4,
    Traverse = 5,
    Rotate90CounterClockwise = 6,
};
inline constexpr int kOrientationChangeCount = 7;
// "flip_horizontal", "rotate_180", ... "rotate_90_counter_clockwise".
std::string_view orientation_change_string(OrientationChange change) noexcept;

struct ModifyOrientationShaderParams {
    bool input_is_array = false;
    TextureFormat output_texture_format = TextureFormat::RGBA16Float;
    OrientationChange orientation_change = OrientationChange::FlipHorizontal;
    // modify_orientation_render_{format}_{orientation_change}_inarr_{input_is_array}
    std::string pipeline_cache_key() const;
    bool operator==(const ModifyOrientationShaderParams&) const = default;
};

enum class BlendMode : std::uint8_t { Add = 0, Subtract, Max, Min, Multiply, Alpha, Stencil };
inline constexpr int kBlendModeCount = 7;
// "add", "subtract", "max", "min", "multiply", "alpha", "stencil".
std::string_view blend_mode_string(BlendMode mode) noexcept;
// "Add", "Subtract", "Max", "Min", "Multiply", "Alpha", "Stencil".
std::string_view blend_mode_name(BlendMode mode) noexcept;

struct BlendShaderParams {
    TextureFormat output_texture_format = TextureFormat::RGBA16Float;
    bool background_is_array = false;
    bool foreground_is_array = false;
    BlendMode mode = BlendMode::Alpha;
    // The foreground is opaque white everywhere: no foreground is bound or read.
    bool foreground_opaque = false;
    // The foreground is a coverage mask of one channel: its red stands for all four.
    bool foreground_coverage = false;
    // The foreground's alpha is tested as a half-float texture written by the device would
    // hold it (a StoredAlphaFloor); 0: as it is.
    std::uint8_t foreground_alpha_floor = 0;
    // blend_{Mode}_{format}_render_bg_{background_is_array}_fg_{foreground_is_array},
    // then "_opaque" for an opaque foreground or "_coverage" for a coverage mask, and
    // "_stored{floor}" for an alpha tested as stored
    std::string pipeline_cache_key() const;
    bool operator==(const BlendShaderParams&) const = default;
};

// User code over an input image: a point effect inside a circle.
struct PointEffectShaderParams {
    std::string transform_content;  // the body of execute_point_effect(position, distance)
    std::string helper_content;     // further functions
    std::vector<CustomShaderPipelineInput> pipeline_inputs;
    TextureFormat output_texture_format = TextureFormat::RGBA16Float;
    bool input_is_array = false;
    // point_effect_shader_{format}_render_{hash}_inarr_{input_is_array}
    std::string pipeline_cache_key() const;
    bool operator==(const PointEffectShaderParams&) const = default;
};

// User code over an input image: the body of transform_tex_value(position).
struct SpacialDisplacementShaderParams {
    std::string transform_content;
    std::string helper_content;
    std::vector<CustomShaderPipelineInput> pipeline_inputs;
    TextureFormat output_texture_format = TextureFormat::RGBA16Float;
    bool input_is_array = false;
    // spacial_displacement_shader_{format}_render_{hash}_inarr_{input_is_array}
    std::string pipeline_cache_key() const;
    bool operator==(const SpacialDisplacementShaderParams&) const = default;
};

// A chain of per-pixel colour functions; declaration i is bound at group 2, binding i.
struct ColorTransformerShaderParams {
    std::vector<std::string> declarations;
    std::vector<std::string> transformers;  // function bodies, applied in order
    std::vector<std::string> helpers;
    TextureFormat output_texture_format = TextureFormat::RGBA16Float;
    bool input_is_array = false;
    // color_transformer_shader_{format}_render_{hash}_inarr_{input_is_array}
    std::string pipeline_cache_key() const;
    bool operator==(const ColorTransformerShaderParams&) const = default;
};

// User code over a drawn quad (always rendered into rgba16float, 4 samples).
struct FreeformShaderParams {
    std::string function_body;  // the body of render_freeform(canvas_position)
    std::string helpers;
    std::vector<CustomShaderPipelineInput> inputs;  // input i at group 1, binding i
    // freeform_{hash}
    std::string pipeline_cache_key() const;
    bool operator==(const FreeformShaderParams&) const = default;
};

enum class PainterShape : std::uint8_t { Elliptical = 0, VertexBuffers = 1 };

// A fill's or brush's WGSL.
struct PainterShaderParamsPart {
    std::string function_body;
    std::string helpers;
    std::vector<CustomShaderPipelineInput> declarations;
    bool operator==(const PainterShaderParamsPart&) const = default;
};

struct PainterShaderParams {
    PainterShape painter_shape = PainterShape::VertexBuffers;
    std::optional<PainterShaderParamsPart> fill;
    std::optional<PainterShaderParamsPart> brush;
    bool supports_sample_shading = true;
    TextureFormat output_texture_format = TextureFormat::RGBA16Float;
    std::uint8_t render_style_mode = 0;  // 0 normal drawing, 1 eraser
    // painter_{hash}
    std::string pipeline_cache_key() const;
    bool operator==(const PainterShaderParams&) const = default;
};

// "blit_{format}_inarr_{input_is_array}" with the format's debug name ("Rgba8Unorm").
std::string blit_pipeline_key(WGPUTextureFormat destination, bool input_is_array);

// The blit: its shader's one parameter, and the format of the texture it draws into
// (any), which only its pipeline depends on.
struct BlitShaderParams {
    bool input_is_array = false;
    WGPUTextureFormat destination = WGPUTextureFormat_RGBA8Unorm;
    // blit_pipeline_key(destination, input_is_array)
    std::string pipeline_cache_key() const;
    bool operator==(const BlitShaderParams&) const = default;
};

// IncludeWGSLKeyable (a record holding its key) comes from gpu/pipeline_cache.h.
inline constexpr std::string_view kReadbackConvertPipelineKey = "readback_convert_rgba32float";

// The 64-bit hash of a record's user code that its key carries, in decimal. Stable
// within one process only: keys are never stored.
std::uint64_t user_code_hash(const PointEffectShaderParams& params);
std::uint64_t user_code_hash(const SpacialDisplacementShaderParams& params);
std::uint64_t user_code_hash(const ColorTransformerShaderParams& params);
std::uint64_t user_code_hash(const FreeformShaderParams& params);
std::uint64_t user_code_hash(const PainterShaderParams& params);

}  // namespace dl
