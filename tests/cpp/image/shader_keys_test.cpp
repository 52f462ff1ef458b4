// Every field of every shader parameter record reaches its pipeline key: records that
// differ in one field never share a cached pipeline. A record that gains a field fails to
// compile here until the field has a change below. The records are listed under the kind
// of the kinds table (image/image_ops.def) whose passes render with them, every kind with
// a line (KindRegistries, kind_registries_test.cpp, names a kind or a row of
// image/shaders/shader_templates.def missing here).

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "image/shaders/shader_params.h"
#include "image/shaders/source.h"
#include "kind_registries.h"

namespace dl {
namespace {

// Converts to any field type: T{AnyField{}, ...} is well formed up to T's field count.
struct AnyField {
    // Declared without a body because it is named only inside a requires expression, which never
    // runs it. Giving it a definition would add nothing; evaluating it anywhere would fail at link
    // time.
    template <class U>
    operator U() const;
};

// Counts by trial: one more AnyField is added to the braces until the initialization is no longer
// well formed. For BlitShaderParams T{a} and T{a, a} compile and T{a, a, a} does not, so the
// answer is 2. T has to be an aggregate. A nested record counts as one field, since AnyField
// converts to the whole of it; that is why PainterShaderParams has 6 although its fill and brush
// have fields of their own.
template <class T, class... Fields>
constexpr std::size_t field_count() {
    // The expression depends on the template parameters, so a brace list with too many values
    // makes the condition false instead of stopping the build.
    if constexpr (requires { T{Fields{}..., AnyField{}}; }) {
        return field_count<T, Fields..., AnyField>();
    } else {
        return sizeof...(Fields);
    }
}

// These numbers are kept by hand. When one of them has to change, the list of changes in
// kind_shader_keys needs its new entry in the same edit, because the assertion sees the number of
// fields and not whether a change exists for each. PixelTransformationParams,
// CustomShaderPipelineInput and PainterShaderParamsPart have no line of their own in the table;
// their fields are changed through the records that hold them.
static_assert(field_count<PixelTransformationParams>() == 1);
static_assert(field_count<CustomShaderPipelineInput>() == 2);
static_assert(field_count<ConvolutionShaderParams>() == 7);
static_assert(field_count<ConvolutionLineShaderParams>() == 2);
static_assert(field_count<MorphologicalPassShaderParams>() == 5);
static_assert(field_count<ModifyOrientationShaderParams>() == 3);
static_assert(field_count<BlendShaderParams>() == 7);
static_assert(field_count<BlitShaderParams>() == 2);
static_assert(field_count<PointEffectShaderParams>() == 5);
static_assert(field_count<SpacialDisplacementShaderParams>() == 5);
static_assert(field_count<ColorTransformerShaderParams>() == 5);
static_assert(field_count<FreeformShaderParams>() == 3);
static_assert(field_count<PainterShaderParamsPart>() == 3);
static_assert(field_count<PainterShaderParams>() == 6);

// The keys of `base` and of each one-field change of it: all distinct.
template <class P>
void expect_distinct_keys(const P& base, const std::vector<std::function<void(P&)>>& changes, const std::string& name) {
    // The set starts with the key of the base, so a change that leaves the key as it was fails in
    // the same way as two changes that collide with each other.
    std::set<std::string> keys{base.pipeline_cache_key()};
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Each change starts from a fresh copy. If the changes piled up, a field missing from the
        // key could hide behind an earlier one that is in it.
        P changed = base;
        changes[i](changed);
        // Catches a change that assigns the value the base already has, such as setting a flag to
        // true when the base has true. The key check would fail too, but would wrongly point at
        // the key.
        EXPECT_FALSE(changed == base) << name << " change " << i << " changes nothing";
        // The insertion reports false when the key is already there, so every key is compared with
        // the base and with all changes before it: 7 changes must give 8 different keys.
        EXPECT_TRUE(keys.insert(changed.pipeline_cache_key()).second)
                << name << " change " << i << " shares a key: " << changed.pipeline_cache_key();
    }
}

// The line of one record: `base` and one change of it for each field (a field that holds
// a list, one for each part of it).
template <class P>
test::ShaderRecordKeys record_keys(std::string name, P base, std::vector<std::function<void(P&)>> changes) {
    // The result is not a template, so records of different types can stand in one list. What
    // depends on P is turned here into strings, numbers and a closure.
    test::ShaderRecordKeys keys;
    keys.record = name;
    keys.has_row = ShaderTemplateRecord<P>;
    // The template is looked up only for a record that has a row, so that a record without one can
    // still be listed here, with has_row false and no templates.
    if constexpr (ShaderTemplateRecord<P>) {
        // The file is asked of the record's values and not just of its type, so the base and each
        // changed copy are asked. The set drops repeats and gives the names in sorted order,
        // whatever the order of the changes.
        std::set<std::string> templates{std::string(ShaderTemplate<P>::file(base))};
        for (const auto& change : changes) {
            P changed = base;
            change(changed);
            templates.emplace(ShaderTemplate<P>::file(changed));
        }
        keys.templates.assign(templates.begin(), templates.end());
    }
    keys.fields = field_count<P>();
    // This can be more than the number of fields, as a list or a nested part takes several
    // changes: the painter record has 6 fields and 12 changes, the point effect record 5 and 7.
    keys.changes = changes.size();
    // This has to come after the last use of base and changes above, since both are moved into the
    // closure. The closure owns what it needs, so it can run long after this call, inside a test,
    // where a failed expectation is reported against that test.
    keys.expect_distinct_keys = [name, base = std::move(base), changes = std::move(changes)] {
        expect_distinct_keys(base, changes, name);
    };
    return keys;
}
// Braces do not hide commas from the preprocessor, so a base such as {true, false} reaches the
// macro as two arguments; __VA_ARGS__ puts them together again. The record type is given
// explicitly because it cannot be deduced from a braced list.
#define DL_RECORD_KEYS(Record, ...) record_keys<Record>(#Record, __VA_ARGS__)

// The changes below rename this input to "j" or declare it as i32, so its own name and type must
// stay different from those.
const CustomShaderPipelineInput kInput{"k", "var<uniform> k: f32"};

}  // namespace

namespace test {

// Every kind of the kinds table, in its order, with the shader parameter records made for
// its passes ({} for a kind whose passes render with none): each row of
// image/shaders/shader_templates.def under one kind.
const std::vector<KindShaderKeys>& kind_shader_keys() {
    // Fill and brush start from the same part on purpose. A space added to the fill's body and the
    // same space added to the brush's body give the same texts in swapped places, and the keys
    // must still differ.
    static const PainterShaderParamsPart part{"return vec4<f32>(1.0);", "fn a() {}", {kInput}};
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Each change must move its field away from the value in the base; fields a base leaves
    // out, such as the last three of BlendShaderParams, start from their defaults. For lists, both
    // an edited entry and a different number of entries are tried: appending kInput a second time
    // has to change the key although no new text appears.
    static const std::vector<KindShaderKeys> kinds = {
            {ImageRecipeKind::ImageRoot, {}},
            {ImageRecipeKind::TextureRoot, {}},
            {ImageRecipeKind::Crop, {}},
            {ImageRecipeKind::Morphological,
             {DL_RECORD_KEYS(MorphologicalPassShaderParams, {false, {TextureFormat::RGBA16Float}, true, false, false},
                             {
                                     [](auto& p) { p.is_max = true; },
                                     [](auto& p) { p.pixel.output_texture_format = TextureFormat::RGBA32Float; },
                                     [](auto& p) { p.horizontal_pass = false; },
                                     [](auto& p) { p.input_is_array = true; },
                                     [](auto& p) { p.direct = true; },
                             })}},
            {ImageRecipeKind::Convolution,
             {// The kernel size and direct_far only shape a direct shader: the base is direct.
              DL_RECORD_KEYS(ConvolutionShaderParams, {{TextureFormat::RGBA16Float}, true, false, true, 3, 3, false},
                             {
                                     [](auto& p) { p.pixel.output_texture_format = TextureFormat::RGBA8Unorm; },
                                     [](auto& p) { p.include_alpha = false; },
                                     [](auto& p) { p.input_is_array = true; },
                                     [](auto& p) { p.direct = false; },
                                     [](auto& p) { p.direct_kernel_width = 5; },
                                     [](auto& p) { p.direct_kernel_height = 5; },
                                     [](auto& p) { p.direct_far = true; },
                             }),
              DL_RECORD_KEYS(ConvolutionLineShaderParams, {true, false},
                             {
                                     [](auto& p) { p.include_alpha = false; },
                                     [](auto& p) { p.vertical = true; },
                             })}},
            {ImageRecipeKind::Blend,
             {DL_RECORD_KEYS(BlendShaderParams, {TextureFormat::RGBA16Float, false, false, BlendMode::Alpha},
                             {
                                     [](auto& p) { p.output_texture_format = TextureFormat::RGBA8Unorm; },
                                     [](auto& p) { p.background_is_array = true; },
                                     [](auto& p) { p.foreground_is_array = true; },
                                     [](auto& p) { p.mode = BlendMode::Add; },
                                     [](auto& p) { p.foreground_opaque = true; },
                                     [](auto& p) { p.foreground_coverage = true; },
                                     [](auto& p) { p.foreground_alpha_floor = 1; },
                             })}},
            {ImageRecipeKind::ModifyOrientation,
             {DL_RECORD_KEYS(ModifyOrientationShaderParams,
                             {false, TextureFormat::RGBA16Float, OrientationChange::Transpose},
                             {
                                     [](auto& p) { p.input_is_array = true; },
                                     [](auto& p) { p.output_texture_format = TextureFormat::RGBA8Unorm; },
                                     [](auto& p) { p.orientation_change = OrientationChange::Traverse; },
                             })}},
            {ImageRecipeKind::Passthrough, {}},
            {ImageRecipeKind::Painter,
             {DL_RECORD_KEYS(PainterShaderParams,
                             {PainterShape::VertexBuffers, part, part, true, TextureFormat::RGBA16Float, 0},
                             {
                                     [](auto& p) { p.painter_shape = PainterShape::Elliptical; },
                                     [](auto& p) { p.fill->function_body += " "; },
                                     [](auto& p) { p.fill->helpers += " "; },
                                     [](auto& p) { p.fill->declarations[0].name = "j"; },
                                     [](auto& p) { p.fill.reset(); },
                                     [](auto& p) { p.brush->function_body += " "; },
                                     [](auto& p) { p.brush->helpers += " "; },
                                     [](auto& p) { p.brush->declarations[0].declaration = "var<uniform> k: i32"; },
                                     [](auto& p) { p.brush.reset(); },
                                     [](auto& p) { p.supports_sample_shading = false; },
                                     [](auto& p) { p.output_texture_format = TextureFormat::RGBA8Unorm; },
                                     [](auto& p) { p.render_style_mode = 1; },
                             })}},
            {ImageRecipeKind::Blit,
             {DL_RECORD_KEYS(BlitShaderParams, {false, WGPUTextureFormat_RGBA8Unorm},
                             {
                                     [](auto& p) { p.input_is_array = true; },
                                     [](auto& p) { p.destination = WGPUTextureFormat_BGRA8Unorm; },
                             })}},
            {ImageRecipeKind::MarkColorRepresentation, {}},
            {ImageRecipeKind::ColorTransformerShader,
             {DL_RECORD_KEYS(ColorTransformerShaderParams,
                             {{"var<uniform> m_1: mat4x4<f32>"},
                              {"return m_1 * input;"},
                              {"fn a() {}"},
                              TextureFormat::RGBA16Float,
                              false},
                             {
                                     [](auto& p) { p.declarations[0] += " "; },
                                     [](auto& p) { p.transformers[0] += " "; },
                                     [](auto& p) { p.helpers[0] += " "; },
                                     [](auto& p) { p.transformers.push_back("return input;"); },
                                     [](auto& p) { p.output_texture_format = TextureFormat::RGBA8Unorm; },
                                     [](auto& p) { p.input_is_array = true; },
                             })}},
            {ImageRecipeKind::PointEffectShader,
             {DL_RECORD_KEYS(PointEffectShaderParams,
                             {"return sample(position);", "fn a() {}", {kInput}, TextureFormat::RGBA16Float, false},
                             {
                                     [](auto& p) { p.transform_content += " "; },
                                     [](auto& p) { p.helper_content += " "; },
                                     [](auto& p) { p.pipeline_inputs[0].name = "j"; },
                                     [](auto& p) { p.pipeline_inputs[0].declaration = "var<uniform> k: i32"; },
                                     [](auto& p) { p.pipeline_inputs.push_back(kInput); },
                                     [](auto& p) { p.output_texture_format = TextureFormat::RGBA8Unorm; },
                                     [](auto& p) { p.input_is_array = true; },
                             })}},
            {ImageRecipeKind::ProfiledColorRoot, {}},
            {ImageRecipeKind::SpacialEffectShader,
             {DL_RECORD_KEYS(SpacialDisplacementShaderParams,
                             {"return position;", "fn a() {}", {kInput}, TextureFormat::RGBA16Float, false},
                             {
                                     [](auto& p) { p.transform_content += " "; },
                                     [](auto& p) { p.helper_content += " "; },
                                     [](auto& p) { p.pipeline_inputs[0].name = "j"; },
                                     [](auto& p) { p.pipeline_inputs[0].declaration = "var<uniform> k: i32"; },
                                     [](auto& p) { p.pipeline_inputs.push_back(kInput); },
                                     [](auto& p) { p.output_texture_format = TextureFormat::RGBA8Unorm; },
                                     [](auto& p) { p.input_is_array = true; },
                             })}},
            {ImageRecipeKind::FreeformShader,
             {DL_RECORD_KEYS(FreeformShaderParams, {"return vec4<f32>(1.0);", "fn a() {}", {kInput}},
                             {
                                     [](auto& p) { p.function_body += " "; },
                                     [](auto& p) { p.helpers += " "; },
                                     [](auto& p) { p.inputs[0].name = "j"; },
                                     [](auto& p) { p.inputs[0].declaration = "var<uniform> k: i32"; },
                                     [](auto& p) { p.inputs.clear(); },
                             })}},
            {ImageRecipeKind::Transparent, {}},
    };
    return kinds;
}
#undef DL_RECORD_KEYS

}  // namespace test

namespace {

// The kinds with an empty list add nothing here. For the others, the work is done by the closure
// that record_keys stored.
TEST(ShaderKeys, EveryFieldOfEveryRecordChangesTheKey) {
    for (const test::KindShaderKeys& kind : test::kind_shader_keys()) {
        // The checks inside are expectations, not assertions, so one record with a shared key does
        // not keep the records after it from being checked.
        for (const test::ShaderRecordKeys& record : kind.records) record.expect_distinct_keys();
    }
}

}  // namespace
}  // namespace dl
