// Every built-in effect snippet compiles: each body is wrapped as its operation wraps it
// (a colour function of `input`, a point effect of `position` and `distance_from_center`,
// a spatial displacement of `position`) beside uniforms of its inputs' types and stand-in
// samplers, and the module goes through the WGSL validator. Every embedded effect snippet
// has a row, as a body or as helpers.
#include "image/effects/snippets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "image/custom_shader_input.h"
#include "image/effects/median_selection.h"
#include "image/shaders/source.h"
#include "image_gpu_support.h"

namespace dl {
namespace {

// The kind picks the signature of the wrapping function and the declarations placed around it.
// module_for switches on it without a default, so a new kind needs its own case there.
enum class Kind { Color, Point, Spatial };

// One row of the table. The body and helpers are snippet names that text_of turns into WGSL, not
// source text. The helpers pointer is dereferenced to see whether the name is empty, so it must
// not be null.
struct Snippet {
    const char* body;
    const char* helpers;  // "" for none
    Kind kind;
    std::vector<std::pair<const char*, const char*>> inputs;  // name, WGSL type
    std::vector<const char*> images;                          // image inputs
};

// The embedded text of snippets/effects/<name>.wgsl (empty when there is none).
std::string text_of(std::string_view name) {
    // Since an unknown name gives an empty string here rather than an error, the test has to check
    // for emptiness itself.
    return std::string(embedded_shader_template("snippets/effects/" + std::string(name) + ".wgsl"));
}

std::string module_for(const Snippet& s) {
    // This goes into each module, whether or not the row has an array input, so that a row can
    // name an array type for a uniform as palette_reduction does.
    std::string m = std::string(embedded_shader_template("snippets/vector4f_array.wgsl")) + "\n";
    int binding = 0;
    // The centre and radius take bindings 0 and 1, and the row's own inputs follow. For swirl,
    // swirl_amount therefore ends up at binding 2.
    if (s.kind == Kind::Point) {
        m += "@group(0) @binding(" + std::to_string(binding++) + ") var<uniform> effect_center_point: vec2<f32>;\n";
        m += "@group(0) @binding(" + std::to_string(binding++) + ") var<uniform> effect_radius: f32;\n";
    }
    for (const auto& [name, type] : s.inputs) {
        m += "@group(0) @binding(" + std::to_string(binding++) + ") var<uniform> " + name + ": " + type + ";\n";
    }
    m += "fn sample(p: vec2<f32>) -> vec4<f32> { return vec4<f32>(p, 0.0, 1.0); }\n";
    if (s.kind == Kind::Spatial) {
        // Stand-ins for the names of the spatial template that a snippet may read besides.
        m += "struct Tile { origin_x: i32, origin_y: i32, width: i32, height: i32, layer: u32, "
             "texture_start_x: u32, texture_start_y: u32, _pad0: u32 }\n"
             "struct Tiles { tile_count: u32, _pad0: u32, _pad1: u32, _pad2: u32, tiles: array<Tile, 64>, "
             "screen_to_texture_transform: mat3x3<f32> }\n"
             "@group(1) @binding(0) var<uniform> _dl_input_tiles: Tiles;\n"
             "@group(1) @binding(1) var<uniform> _dl_transform_from_working_space_to_screen: mat3x3<f32>;\n"
             "fn _dl_textureLoadInput(p: vec2<i32>) -> vec4<f32> { return vec4<f32>(vec2<f32>(p), 0.0, 1.0); }\n"
             "fn _dl_loadInput(p: vec2<i32>, layer: u32) -> vec4<f32> { return vec4<f32>(vec2<f32>(p), f32(layer), "
             "1.0); "
             "}\n";
    }
    for (const char* image : s.images) {
        // Only the first letter changes, so the image "fgBlur" is read through sampleFgBlur. The
        // test searches the snippet for the name built the same way.
        m += "fn sample" + capitalize_first(image) + "(p: vec2<f32>) -> vec4<f32> { return vec4<f32>(p, 1.0, 1.0); }\n";
    }
    switch (s.kind) {
        case Kind::Color:
            // The text becomes the whole function body, so a snippet must return its colour
            // itself. The closing brace is added right after it, which means a snippet that ends
            // in a line comment needs its final newline.
            m += "fn effect(input: vec4<f32>) -> vec4<f32> {\n" + text_of(s.body) + "}\n";
            // The pixel's position stands in for a colour because both are vec4<f32>.
            m += "@fragment fn fs_main(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {\n"
                 "    return effect(p);\n}\n";
            break;
        case Kind::Point:
            m += "fn effect(position: vec2<f32>, distance_from_center: f32) -> vec4<f32> {\n" + text_of(s.body) + "}\n";
            // The second argument mentions both point uniforms, so the entry point uses them even
            // where the snippet does not. The sum has no meaning as a distance.
            m += "@fragment fn fs_main(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {\n"
                 "    return effect(p.xy, length(p.xy - effect_center_point) + effect_radius);\n}\n";
            break;
        case Kind::Spatial:
            m += "fn effect(position: vec2<f32>) -> vec4<f32> {\n" + text_of(s.body) + "}\n";
            m += "@fragment fn fs_main(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {\n"
                 "    return effect(p.xy);\n}\n";
            break;
    }
    // Helpers can come after the function that calls them, since WGSL lets module-scope
    // declarations be used before the place where they are declared.
    if (*s.helpers) m += text_of(s.helpers);
    // The median's selection is made for its window's size: the largest one's here.
    if (std::string_view(s.body) == "median") m += effects::median_selection_wgsl(9);
    return m;
}

// The test first checks that the table covers the embedded snippets, then compiles each row and
// compares its declared inputs with the snippet's text. The checks are EXPECTs, so one bad snippet
// does not hide the others.
TEST(EffectSnippets, EveryOneCompiles) {
    const char* f = "f32";
    const char* v4 = "vec4<f32>";
    const Snippet snippets[] = {
            {"vibrance", "", Kind::Color, {{"vibrance_boost", f}}, {}},
            {"palette_reduction", "palette_reduction_helpers", Kind::Color, {{"palette", "_DlVector4fArray"}}, {}},
            {"duotone", "", Kind::Color, {{"color_1", v4}, {"color_2", v4}, {"threshold", f}}, {}},
            {"lightness_threshold", "", Kind::Color, {{"lightness_threshold", f}}, {}},
            {"color_threshold", "", Kind::Color, {{"threshold", f}}, {}},
            {"kaleidoscope",
             "kaleidoscope_helpers",
             Kind::Point,
             {{"rotation", f}, {"segments", f}, {"warp", f}, {"warp_frequency", f}, {"image_bounds", v4}},
             {}},
            {"swirl", "", Kind::Point, {{"swirl_amount", f}}, {}},
            {"fisheye", "", Kind::Point, {{"fisheye_theta_max", f}}, {}},
            {"vignette", "", Kind::Point, {{"radius_x", f}, {"radius_y", f}, {"softness", f}, {"strength", f}}, {}},
            {"zoom_blur", "", Kind::Point, {{"strength", f}, {"falloff", f}}, {}},
            {"film_grain",
             "film_grain_helpers",
             Kind::Spatial,
             {{"grain_params", v4}, {"grain_weights", v4}, {"image_bounds", v4}},
             {}},
            {"liquify", "", Kind::Spatial, {{"amplitude", f}, {"frequency", f}}, {}},
            {"halftone",
             "",
             Kind::Spatial,
             {{"pixel_size", "i32"}, {"image_bounds", v4}, {"foreground_color", v4}, {"background_color", v4}},
             {}},
            {"pixelate", "", Kind::Spatial, {{"pixel_size", "i32"}, {"image_bounds", v4}}, {}},
            {"scanlines",
             "",
             Kind::Spatial,
             {{"size", f}, {"beam_power", f}, {"line_offset", f}, {"intensity", f}},
             {}},
            {"median", "", Kind::Spatial, {{"kernel_size", "i32"}, {"image_bounds", v4}}, {}},
            {"emboss",
             "",
             Kind::Spatial,
             {{"emboss_offset", "vec2<f32>"}, {"emboss_amount", f}, {"emboss_bounds", v4}},
             {}},
            {"refine_foreground_weight", "refine_helpers", Kind::Spatial, {}, {"matte"}},
            {"refine_background_weight", "refine_helpers", Kind::Spatial, {}, {"matte"}},
            {"refine_coarse", "refine_helpers", Kind::Spatial, {}, {"matte", "fgBlur", "bgBlur"}},
            {"refine_coarse_weight", "refine_helpers", Kind::Spatial, {}, {"matte", "coarse"}},
            {"refine_background_estimate_weight", "refine_helpers", Kind::Spatial, {}, {"matte", "bgBlur"}},
            {"refine_result", "refine_helpers", Kind::Spatial, {}, {"matte", "fgBlur", "bgBlur"}},
    };
    // The views point at string literals from the table and so stay valid. A set is enough because
    // helpers may be shared: refine_helpers belongs to six rows.
    std::set<std::string_view> covered;
    for (const auto& s : snippets) {
        covered.insert(s.body);
        if (*s.helpers) covered.insert(s.helpers);
    }
    // Names are taken from the embedded list, so a newly added snippet fails here until it gets a
    // row.
    for (std::string_view name : embedded_shaders::kEffectSnippetNames) {
        EXPECT_TRUE(covered.count(name)) << "the effect snippet " << name << " has no row here, so nothing compiles it";
    }
    const auto& device = test::image_context().device();
    for (const auto& s : snippets) {
        SCOPED_TRACE(s.body);
        // A misspelt name is reported as such here, ahead of the validator's message about a
        // function with no body.
        EXPECT_FALSE(text_of(s.body).empty()) << "no effect snippet " << s.body;
        if (*s.helpers) {
            EXPECT_FALSE(text_of(s.helpers).empty()) << "no effect snippet " << s.helpers;
        }
        const std::string source = module_for(s);
        auto module = device.create_shader_module(source, "effect snippet test");
        // The assembled source is printed with the error, because the positions the validator
        // reports refer to this text and not to the snippet's own file.
        EXPECT_TRUE(module.ok()) << (module.ok() ? "" : module.error().to_string()) << "\n" << source;
        // A uniform the row declares is one the snippet reads (by name, in its body or
        // helpers): a row left with an input its snippet no longer has fails here.
        const std::string text = text_of(s.body) + (*s.helpers ? text_of(s.helpers) : std::string());
        // Only the row's own inputs are looked for. A point snippet is free to ignore
        // effect_center_point and effect_radius, which module_for declares for the whole kind.
        for (const auto& [name, type] : s.inputs) {
            EXPECT_NE(text.find(name), std::string::npos) << "the row's input " << name << " is not read";
        }
        for (const char* image : s.images) {
            EXPECT_NE(text.find("sample" + capitalize_first(image)), std::string::npos)
                    << "the row's image " << image << " is not sampled";
        }
        // Snippets must reach their pixels through the sample functions or the template's loaders,
        // not the texture builtins. The opening parenthesis is part of the search, so
        // _dl_textureLoadInput( is not taken for textureLoad(.
        for (const char* forbidden : {"textureLoad(", "textureDimensions("}) {
            EXPECT_EQ(text_of(s.body).find(forbidden), std::string::npos);
            if (*s.helpers) {
                EXPECT_EQ(text_of(s.helpers).find(forbidden), std::string::npos);
            }
        }
    }
}

}  // namespace
}  // namespace dl
