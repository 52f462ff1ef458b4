// Pipeline keys of the shader parameter records, and what a record without a row in
// shader_templates.def fails to compile with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_messages.h"
#include "image/shaders/shader_params.h"

namespace dl {
namespace {

// The keys are written out in full, so a change of wording, order or letter case in a key shows up
// here, where the tests that only compare keys with each other would still pass.
TEST(ShaderParams, KeyExamples) {
    // The key is held by value because each one is a temporary made while the table is filled; the
    // expected text is a literal and can stay a pointer.
    struct Row {
        std::string key;
        const char* expected;
    };
    // Values left out at the end of a record take their defaults. Three values for
    // ConvolutionShaderParams give a key without "_direct"; a fourth, true, adds it; 3 and 5 after
    // that add "_3x5" in the order given, and a last true adds "_far". Spelling differs by record:
    // the blend key has "Stencil" where blend_mode_string gives "stencil", and the blit key has
    // "Rgba8Unorm" where the others have "rgba8unorm".
    const Row rows[] = {
            {MorphologicalPassShaderParams{false, {TextureFormat::RGBA16Float}, true, false}.pipeline_cache_key(),
             "morphological_min_horizontal_rgba16float_render_inarr_false"},
            {MorphologicalPassShaderParams{false, {TextureFormat::RGBA16Float}, false, false}.pipeline_cache_key(),
             "morphological_min_vertical_rgba16float_render_inarr_false"},
            {MorphologicalPassShaderParams{true, {TextureFormat::RGBA8Unorm}, true, true}.pipeline_cache_key(),
             "morphological_max_horizontal_rgba8unorm_render_inarr_true"},
            {ConvolutionShaderParams{{TextureFormat::RGBA8Unorm}, false, true}.pipeline_cache_key(),
             "convolution_rgba8unorm_render_false_inarr_true"},
            {ConvolutionShaderParams{{TextureFormat::RGBA16Float}, true, true}.pipeline_cache_key(),
             "convolution_rgba16float_render_true_inarr_true"},
            {ConvolutionShaderParams{{TextureFormat::RGBA16Float}, true, false, true}.pipeline_cache_key(),
             "convolution_rgba16float_render_true_inarr_false_direct"},
            {ConvolutionShaderParams{{TextureFormat::RGBA16Float}, false, false, true, 3, 5}.pipeline_cache_key(),
             "convolution_rgba16float_render_false_inarr_false_direct_3x5"},
            {ConvolutionShaderParams{{TextureFormat::RGBA16Float}, true, false, true, 3, 3, true}.pipeline_cache_key(),
             "convolution_rgba16float_render_true_inarr_false_direct_3x3_far"},
            // A size without the direct path is not part of the key.
            {ConvolutionShaderParams{{TextureFormat::RGBA16Float}, true, false, false, 3, 3}.pipeline_cache_key(),
             "convolution_rgba16float_render_true_inarr_false"},
            {MorphologicalPassShaderParams{true, {TextureFormat::RGBA16Float}, false, false, true}.pipeline_cache_key(),
             "morphological_max_vertical_rgba16float_render_inarr_false_direct"},
            {ModifyOrientationShaderParams{false, TextureFormat::RGBA32Float, OrientationChange::Transpose}
                     .pipeline_cache_key(),
             "modify_orientation_render_rgba32float_transpose_inarr_false"},
            {ModifyOrientationShaderParams{false, TextureFormat::RGBA8Unorm, OrientationChange::Rotate180}
                     .pipeline_cache_key(),
             "modify_orientation_render_rgba8unorm_rotate_180_inarr_false"},
            {BlendShaderParams{TextureFormat::RGBA16Float, true, false, BlendMode::Stencil}.pipeline_cache_key(),
             "blend_Stencil_rgba16float_render_bg_true_fg_false"},
            {BlendShaderParams{TextureFormat::RGBA16Float, false, true, BlendMode::Multiply}.pipeline_cache_key(),
             "blend_Multiply_rgba16float_render_bg_false_fg_true"},
            {BlendShaderParams{TextureFormat::RGBA16Float, false, false, BlendMode::Stencil, true}.pipeline_cache_key(),
             "blend_Stencil_rgba16float_render_bg_false_fg_false_opaque"},
            {IncludeWGSLKeyable{std::string(kReadbackConvertPipelineKey)}.pipeline_cache_key(),
             "readback_convert_rgba32float"},
            {blit_pipeline_key(WGPUTextureFormat_RGBA8Unorm, false), "blit_Rgba8Unorm_inarr_false"},
            {blit_pipeline_key(WGPUTextureFormat_BGRA8Unorm, true), "blit_Bgra8Unorm_inarr_true"},
            {blit_pipeline_key(WGPUTextureFormat_RGBA16Float, false), "blit_Rgba16Float_inarr_false"},
            {BlitShaderParams{true, WGPUTextureFormat_RGBA32Float}.pipeline_cache_key(), "blit_Rgba32Float_inarr_true"},
    };
    for (const auto& r : rows) EXPECT_EQ(r.key, r.expected);
}

// The expected strings are indexed by the enumerator's number, so this holds both the spelling and
// the order: swapping two enumerators fails even though each keeps its string.
TEST(ShaderParams, EnumerationStringsInOrder) {
    const char* orientations[] = {"flip_horizontal",
                                  "rotate_180",
                                  "flip_vertical",
                                  "transpose",
                                  "rotate_90_clockwise",
                                  "traverse",
                                  "rotate_90_counter_clockwise"};
    // The loop reads the array up to the count of the enumeration, so a new enumerator needs its
    // string added above at the same position.
    for (int i = 0; i < kOrientationChangeCount; ++i) {
        EXPECT_EQ(orientation_change_string(static_cast<OrientationChange>(i)), orientations[i]);
    }
    const char* modes[] = {"add", "subtract", "max", "min", "multiply", "alpha", "stencil"};
    for (int i = 0; i < kBlendModeCount; ++i) EXPECT_EQ(blend_mode_string(static_cast<BlendMode>(i)), modes[i]);
    EXPECT_EQ(texture_format_string(TextureFormat::RGBA8Unorm), "rgba8unorm");
    EXPECT_EQ(texture_format_string(TextureFormat::RGBA32Float), "rgba32float");
    EXPECT_EQ(texture_format_string(TextureFormat::RGBA16Float), "rgba16float");
    // The number itself is held here, so reordering the formats fails even when their strings are
    // unchanged.
    EXPECT_EQ(static_cast<int>(TextureFormat::RGBA16Float), 2);
    // The conversion returns either a format or an error. The star takes the format and is valid
    // only on success.
    EXPECT_EQ(*texture_format_from_wgpu(WGPUTextureFormat_RGBA32Float), TextureFormat::RGBA32Float);
    // BGRA8Unorm has no TextureFormat and must come back as an error, not as a near match. The
    // blit keys above can still name it because they take the WGPU format directly.
    EXPECT_EQ(texture_format_from_wgpu(WGPUTextureFormat_BGRA8Unorm).error().code(),
              ErrorCode::UnsupportedTextureFormat);
}

// Checks that a key is prefix, decimal digits, suffix, and returns the digits so that callers can
// compare the hashes of different records. For "freeform_123" with the prefix "freeform_" and an
// empty suffix it returns "123".
std::string digits_between(const std::string& key, const std::string& prefix, const std::string& suffix) {
    // Searching backwards from position 0 can match only at the start, so the result is 0 exactly
    // when the key begins with the prefix.
    EXPECT_EQ(key.rfind(prefix, 0), 0u) << key;
    EXPECT_EQ(key.substr(key.size() - suffix.size()), suffix) << key;
    // The expectations above do not stop the function, so this runs on a key of the wrong shape
    // too. A key shorter than the prefix makes substr throw, which also fails the test.
    std::string h = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
    // Needed beside the digit check, which an empty string would pass because it holds no
    // character that is not a digit.
    EXPECT_FALSE(h.empty());
    EXPECT_EQ(h.find_first_not_of("0123456789"), std::string::npos) << key;
    return h;
}

TEST(ShaderParams, UserCodeKeysCarryADecimalHash) {
    PointEffectShaderParams point{
            "return sample(position);", "fn a() {}", {{"k", "var<uniform> k: f32"}}, TextureFormat::RGBA16Float, false};
    // Takes its three pieces of user code from the point effect record, so the two hashes must be
    // equal and the prefix is what keeps the two keys apart.
    SpacialDisplacementShaderParams spacial{point.transform_content, point.helper_content, point.pipeline_inputs,
                                            TextureFormat::RGBA16Float, false};
    const std::string h =
            digits_between(point.pipeline_cache_key(), "point_effect_shader_rgba16float_render_", "_inarr_false");
    EXPECT_EQ(digits_between(spacial.pipeline_cache_key(), "spacial_displacement_shader_rgba16float_render_",
                             "_inarr_false"),
              h);
    EXPECT_NE(point.pipeline_cache_key(), spacial.pipeline_cache_key());
    // Ties the digits to user_code_hash, so the key must carry that very number and not some other
    // one.
    EXPECT_EQ(h, std::to_string(user_code_hash(point)));

    // One character of helper code changes the key.
    PointEffectShaderParams other = point;
    other.helper_content = "fn b() {}";
    EXPECT_NE(other.pipeline_cache_key(), point.pipeline_cache_key());
    // Fields are framed: moving text between body and helpers changes the key.
    PointEffectShaderParams shifted = point;
    // The two texts joined still read "return sample(position);fn a() {}", as before the move. A
    // hash of the plain joined text would be the same for both.
    shifted.transform_content = point.transform_content + "f";
    shifted.helper_content = "n a() {}";
    EXPECT_NE(shifted.pipeline_cache_key(), point.pipeline_cache_key());
    // Inputs count: name and declaration.
    PointEffectShaderParams renamed = point;
    renamed.pipeline_inputs[0].name = "j";
    EXPECT_NE(renamed.pipeline_cache_key(), point.pipeline_cache_key());
    PointEffectShaderParams arrayed = point;
    arrayed.input_is_array = true;
    // The array flag shows in the suffix and leaves the digits alone: the hash covers the user's
    // code, not the flags around it.
    EXPECT_EQ(digits_between(arrayed.pipeline_cache_key(), "point_effect_shader_rgba16float_render_", "_inarr_true"),
              h);

    ColorTransformerShaderParams color{
            {"var<uniform> m_1: mat4x4<f32>"}, {"return m_1 * input;"}, {}, TextureFormat::RGBA8Unorm, true};
    // The digits are not needed here; the call is made for the checks it contains.
    digits_between(color.pipeline_cache_key(), "color_transformer_shader_rgba8unorm_render_", "_inarr_true");
    ColorTransformerShaderParams moved = color;
    // The copy has to come before the clear below, or both lists would end up empty. The same text
    // now stands in another list, so the hash must tell which list a text is in.
    moved.helpers = moved.declarations;
    moved.declarations.clear();
    EXPECT_NE(moved.pipeline_cache_key(), color.pipeline_cache_key());

    FreeformShaderParams freeform{"return vec4<f32>(1.0);", "", {}};
    // This key has no format or array flag, hence the empty suffix. Empty helpers and no inputs
    // must still give a number.
    digits_between(freeform.pipeline_cache_key(), "freeform_", "");
}

TEST(ShaderParams, PainterKeyCoversEveryField) {
    PainterShaderParams base;
    // The fill is present so that the changes below have something to remove, copy or append to;
    // appending through a missing fill would not be valid.
    base.fill = PainterShaderParamsPart{"return vec4<f32>(1.0);", "", {}};
    const std::string key = base.pipeline_cache_key();
    digits_between(key, "painter_", "");
    // Compares each change with the base key alone. That the changed keys also differ from one
    // another is checked in shader_keys_test.cpp.
    auto differs = [&](auto change) {
        PainterShaderParams p = base;
        change(p);
        return p.pipeline_cache_key() != key;
    };
    EXPECT_TRUE(differs([](PainterShaderParams& p) { p.painter_shape = PainterShape::Elliptical; }));
    EXPECT_TRUE(differs([](PainterShaderParams& p) { p.fill.reset(); }));
    // The brush gets the same text as the fill, so the key must notice that a second part is
    // present and not merely which texts occur.
    EXPECT_TRUE(differs([](PainterShaderParams& p) { p.brush = p.fill; }));
    EXPECT_TRUE(differs([](PainterShaderParams& p) { p.supports_sample_shading = false; }));
    EXPECT_TRUE(differs([](PainterShaderParams& p) { p.output_texture_format = TextureFormat::RGBA8Unorm; }));
    EXPECT_TRUE(differs([](PainterShaderParams& p) { p.render_style_mode = 1; }));
    EXPECT_TRUE(differs([](PainterShaderParams& p) { p.fill->declarations.push_back({"a", "var<uniform> a: f32"}); }));
    // A missing fill and a present fill with empty texts differ.
    PainterShaderParams none;
    PainterShaderParams empty;
    empty.fill = PainterShaderParamsPart{};
    EXPECT_NE(none.pipeline_cache_key(), empty.pipeline_cache_key());
    // Two records built separately with equal values must share a key, or equal pipelines would
    // not be found again in the cache. A key made from an address would fail here.
    EXPECT_EQ(PainterShaderParams{}.pipeline_cache_key(), PainterShaderParams{}.pipeline_cache_key());
}

// A record without a row, taken by any function that takes a shader parameter record,
// fails to compile with the one message saying what to add (not with "no matching
// function" or an unused template context).
TEST(ShaderParams, ARecordWithoutARowFailsToCompileSayingSoWhereverItIsTaken) {
    // Each entry must contain "R{}", which the loop replaces with the record's own name, and may
    // use the names context and device, which are the parameters of the generated function.
    const std::vector<std::string> entries = {
            "build_render_pipeline(device, R{}, WGPUTextureFormat_RGBA16Float)",
            "build_render_pipeline(device, R{})",
            "build_compute_pipeline(device, R{})",
            "render_pipeline(context, R{}, WGPUTextureFormat_RGBA16Float)",
            "render_pipeline(context, R{})",
            "render_shader(R{})",
    };
    std::string source = "#include \"image/shaders/pipelines.h\"\nnamespace dl {\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A record of its own for each, so that each is instantiated and reported.
        const std::string record = "NoRow" + std::to_string(i);
        std::string call = entries[i];
        // Replaces one character, the R, and leaves the braces: "render_shader(R{})" becomes
        // "render_shader(NoRow5{})".
        call.replace(call.find("R{}"), 1, record);
        // The record has a pipeline_cache_key, so the lack of that method is not what gets
        // reported. The function is not a template, so its body is compiled although nothing calls
        // it, and the cast to void drops the result without a warning about an unused value.
        source += "struct " + record + " {\n    std::string pipeline_cache_key() const { return \"" + record +
                  "\"; }\n};\nvoid use" + std::to_string(i) +
                  "(const Context& context, const gpu::Device& device) { (void)" + call + "; }\n";
    }
    source += "}  // namespace dl\n";
    const std::string messages = test::compiler_messages(source);
    // Compared letter for letter with what the compiler prints, so a change to the wording of the
    // message has to be made here too.
    const std::string row =
            "this shader parameter record has no row in src/image/shaders/shader_templates.def: add "
            "DL_SHADER_TEMPLATE(Record, source function, template file, code, pipeline) there";
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        // The search goes on one character past the last match until none is left, so the result
        // is the number of places where the text begins.
        for (std::size_t at = messages.find(text); at != std::string::npos; at = messages.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(row), entries.size()) << messages;
    // With the count above this means that each entry gives its one message and no error follows
    // from it: 6 entries, 6 errors in total.
    EXPECT_EQ(count("error:"), entries.size()) << messages;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The counts alone would also hold if one entry were reported twice and another not at
        // all, so each record's name has to appear. The names are told apart by a single digit;
        // from an eleventh entry on, "NoRow1" would also be found inside "NoRow10".
        EXPECT_NE(messages.find("NoRow" + std::to_string(i)), std::string::npos) << entries[i] << "\n" << messages;
    }
}

}  // namespace
}  // namespace dl
