/*
 * Turns shader parameter records into the strings their pipelines are cached under. Records made
 * of flags and enumerations spell their fields out, while those carrying user code put a 64-bit
 * XXH3 hash of it in the key, which keeps keys short however long the code is. Two records that
 * need different pipelines must get different keys, or the cache would hand one the other's
 * pipeline, so a new field that changes the shader or the descriptor has to enter the key or the
 * hash as well.
 */
#include "image/shaders/shader_params.h"

#include <xxhash.h>

#include <array>
#include <cctype>
#include <cstring>

#include "gpu/gpu.h"
#include "linalg/hash_bytes.h"

namespace dl {

std::string_view orientation_change_string(OrientationChange change) noexcept {
    // Indexed by the enumerator's value, so the order must follow `OrientationChange`. A value
    // past the end reads as "flip_horizontal" instead of reading outside the array.
    static constexpr std::array<std::string_view, kOrientationChangeCount> names = {
            "flip_horizontal",
            "rotate_180",
            "flip_vertical",
            "transpose",
            "rotate_90_clockwise",
            "traverse",
            "rotate_90_counter_clockwise",
    };
    const auto i = static_cast<std::size_t>(change);
    return i < names.size() ? names[i] : names[0];
}

namespace {

// Two spellings of the same modes, both indexed by `BlendMode` and so kept in its order. The
// capitalised one goes into the blend pipeline's key; changing it changes the keys.
constexpr std::array<std::string_view, kBlendModeCount> kBlendStrings = {"add",      "subtract", "max",    "min",
                                                                         "multiply", "alpha",    "stencil"};
constexpr std::array<std::string_view, kBlendModeCount> kBlendNames = {"Add",      "Subtract", "Max",    "Min",
                                                                       "Multiply", "Alpha",    "Stencil"};

std::string_view flag(bool b) { return b ? "true" : "false"; }

// The parts are only views. Strings made inside a call's braces, such as `std::to_string` results,
// live until the full expression ends, by which time they have been copied into `s`.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) s += p;
    return s;
}

// The byte framing of user code fed to the key hash: a string is its bytes and 0xFF, a
// list its length (u64 LE) and items, a boolean one byte, an enumeration its index (u64
// LE), an optional 0 or 1 (u64 LE) and the value when present.
class CodeHasher {
public:
    // A newly created XXH3 state must be reset before the first update.
    CodeHasher() : state_(XXH3_createState()) { XXH3_64bits_reset(state_); }
    ~CodeHasher() { XXH3_freeState(state_); }
    // The state is owned through a raw pointer, so a copy would free it twice.
    CodeHasher(const CodeHasher&) = delete;
    CodeHasher& operator=(const CodeHasher&) = delete;

    void u64(std::uint64_t v) { hash_bytes::write_u64(state_, v); }
    // The closing byte keeps neighbours apart: "ab", "c" and "a", "bc" would otherwise feed the
    // same bytes. 0xFF does not occur in valid UTF-8 text.
    void str(std::string_view s) { hash_bytes::write_text(state_, s); }
    void boolean(bool b) { hash_bytes::write_bool(state_, b); }
    void strings(const std::vector<std::string>& list) {
        // The count marks where one list ends and the next begins: {"a"} followed by {} hashes
        // differently from {} followed by {"a"}.
        u64(list.size());
        for (const auto& s : list) str(s);
    }
    void inputs(const std::vector<CustomShaderPipelineInput>& list) {
        u64(list.size());
        for (const auto& i : list) {
            str(i.name);
            str(i.declaration);
        }
    }
    void part(const std::optional<PainterShaderParamsPart>& p) {
        // Written even when the part is absent, so a missing part differs from a present one whose
        // strings are empty, and a fill alone differs from a brush alone.
        u64(p ? 1 : 0);
        if (!p) return;
        str(p->function_body);
        str(p->helpers);
        inputs(p->declarations);
    }
    std::uint64_t digest() const { return XXH3_64bits_digest(state_); }

private:
    XXH3_state_t* state_;
};

// Serves the two effect records, which name their code fields alike. Equal code gives both the
// same hash; the differing prefixes of their keys keep the pipelines apart.
template <class P>
std::uint64_t user_code_hash_of_effect(const P& p) {
    CodeHasher h;
    h.str(p.transform_content);
    h.str(p.helper_content);
    h.inputs(p.pipeline_inputs);
    return h.digest();
}

}  // namespace

std::string_view blend_mode_string(BlendMode mode) noexcept {
    // An out-of-range mode falls back to "add", as it does to "Add" in `blend_mode_name`.
    const auto i = static_cast<std::size_t>(mode);
    return i < kBlendStrings.size() ? kBlendStrings[i] : kBlendStrings[0];
}

std::string_view blend_mode_name(BlendMode mode) noexcept {
    const auto i = static_cast<std::size_t>(mode);
    return i < kBlendNames.size() ? kBlendNames[i] : kBlendNames[0];
}

std::uint64_t user_code_hash(const PointEffectShaderParams& p) { return user_code_hash_of_effect(p); }
std::uint64_t user_code_hash(const SpacialDisplacementShaderParams& p) { return user_code_hash_of_effect(p); }

std::uint64_t user_code_hash(const ColorTransformerShaderParams& p) {
    CodeHasher h;
    h.strings(p.transformers);
    h.strings(p.declarations);
    h.strings(p.helpers);
    return h.digest();
}

std::uint64_t user_code_hash(const FreeformShaderParams& p) {
    CodeHasher h;
    h.str(p.function_body);
    h.str(p.helpers);
    h.inputs(p.inputs);
    return h.digest();
}

// The painter's key is nothing but this hash, so the settings that are not code (shape, sample
// shading, output format, style mode) are fed in too. Leaving one out would let painters that
// differ only there share a pipeline.
std::uint64_t user_code_hash(const PainterShaderParams& p) {
    CodeHasher h;
    h.u64(static_cast<std::uint64_t>(p.painter_shape));
    h.part(p.fill);
    h.part(p.brush);
    h.boolean(p.supports_sample_shading);
    h.u64(static_cast<std::uint64_t>(p.output_texture_format));
    h.u64(p.render_style_mode);
    return h.digest();
}

std::string ConvolutionShaderParams::pipeline_cache_key() const {
    // The size enters the key only for a direct kernel with both sides positive: 5 by 3 ends in
    // "_direct_5x3", or "_direct_5x3_far" with `direct_far`. Without `direct`, leftover size or
    // far values are ignored and cannot split the cache.
    const bool sized = direct && direct_kernel_width > 0 && direct_kernel_height > 0;
    return cat({"convolution_", texture_format_string(pixel.output_texture_format), "_render_", flag(include_alpha),
                "_inarr_", flag(input_is_array), direct ? "_direct" : "",
                sized ? "_" + std::to_string(direct_kernel_width) + "x" + std::to_string(direct_kernel_height) : "",
                direct && direct_far ? "_far" : ""});
}

std::string ConvolutionLineShaderParams::pipeline_cache_key() const {
    return cat({"convolution_line_", vertical ? "vertical" : "horizontal", "_", flag(include_alpha)});
}

std::string MorphologicalPassShaderParams::pipeline_cache_key() const {
    return cat({is_max ? "morphological_max" : "morphological_min", "_", horizontal_pass ? "horizontal" : "vertical",
                "_", texture_format_string(pixel.output_texture_format), "_render_inarr_", flag(input_is_array),
                direct ? "_direct" : ""});
}

std::string ModifyOrientationShaderParams::pipeline_cache_key() const {
    return cat({"modify_orientation_render_", texture_format_string(output_texture_format), "_",
                orientation_change_string(orientation_change), "_inarr_", flag(input_is_array)});
}

std::string BlendShaderParams::pipeline_cache_key() const {
    // The optional suffixes appear only when their field is set, so a plain blend's key ends after
    // the two array flags. A zero floor adds nothing.
    return cat({"blend_", blend_mode_name(mode), "_", texture_format_string(output_texture_format), "_render_bg_",
                flag(background_is_array), "_fg_", flag(foreground_is_array), foreground_opaque ? "_opaque" : "",
                foreground_coverage ? "_coverage" : "",
                foreground_alpha_floor != 0 ? "_stored" + std::to_string(foreground_alpha_floor) : std::string()});
}

std::string PointEffectShaderParams::pipeline_cache_key() const {
    // The hash covers the user code alone, so the output format and the array flag have to be
    // spelled out beside it.
    return cat({"point_effect_shader_", texture_format_string(output_texture_format), "_render_",
                std::to_string(user_code_hash(*this)), "_inarr_", flag(input_is_array)});
}

std::string SpacialDisplacementShaderParams::pipeline_cache_key() const {
    return cat({"spacial_displacement_shader_", texture_format_string(output_texture_format), "_render_",
                std::to_string(user_code_hash(*this)), "_inarr_", flag(input_is_array)});
}

std::string ColorTransformerShaderParams::pipeline_cache_key() const {
    return cat({"color_transformer_shader_", texture_format_string(output_texture_format), "_render_",
                std::to_string(user_code_hash(*this)), "_inarr_", flag(input_is_array)});
}

// Names no format: the header's builder always gives freeform pipelines an rgba16float target.
std::string FreeformShaderParams::pipeline_cache_key() const {
    return "freeform_" + std::to_string(user_code_hash(*this));
}

std::string blit_pipeline_key(WGPUTextureFormat destination, bool input_is_array) {
    // The WebGPU name ("rgba8unorm", "bgra8unorm-srgb") in the GPU layer's debug form
    // ("Rgba8Unorm", "Bgra8UnormSrgb"): capitals at the start, after digits and after "-".
    std::string name;
    bool upper = true;
    for (char c : gpu::format_name(destination)) {
        if (c == '-') {
            upper = true;
            continue;
        }
        const bool digit = c >= '0' && c <= '9';
        // A digit is copied as it is and leaves `upper` set, so the letter after a run of digits
        // is the one raised: "rgba16float" becomes "Rgba16Float". The cast to unsigned char is
        // there because `std::toupper` is undefined for negative values.
        name += upper && !digit ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = digit;
    }
    return cat({"blit_", name, "_inarr_", flag(input_is_array)});
}

std::string BlitShaderParams::pipeline_cache_key() const { return blit_pipeline_key(destination, input_is_array); }

std::string PainterShaderParams::pipeline_cache_key() const {
    return "painter_" + std::to_string(user_code_hash(*this));
}

}  // namespace dl
