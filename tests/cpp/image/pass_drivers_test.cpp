/*
 * Runs the invariant and variant pass drivers over a small tiled image, with shaders built here as
 * strings, and compares the pixels with the same image worked out on the CPU. hand_built uploads
 * texels and keeps a copy of them, a driver records its passes into a TestRecording, and untiled
 * flattens the output, submits and reads it back for comparison with test::tile_rule_image. The
 * driver has to record before untiled is called, because nothing reaches the GPU until that
 * submit. The last two tests compare no pixels: they check the areas from layer_passes, an empty
 * output and a refused bind group.
 */
#include "image/passes/pass_drivers.h"

#include <gtest/gtest.h>

#include <string>

#include "image/shaders/pipeline_builders.h"
#include "image_gpu_support.h"

namespace dl {
namespace {

// Shaders with the engine's bindings and tile rule, written here so that the drivers
// are tested on their own: the output texel maps back through the output's tiles to
// the image position, which is looked up in the input's tiles (first tile wins,
// outside every tile transparent).
std::string common_wgsl(bool input_is_array) {
    // The uniform buffers are filled outside the shader, so field order and padding have to stay
    // as they are. A Tile is eight 4-byte fields, and the three pads after tile_count put the
    // array at byte 16, as an array in a uniform must start on a multiple of 16.
    std::string s = R"(
struct Tile {
    origin_x: i32, origin_y: i32, width: i32, height: i32,
    layer: u32, texture_start_x: u32, texture_start_y: u32, _pad0: u32,
}
struct TilesUniform {
    tile_count: u32, _pad0: u32, _pad1: u32, _pad2: u32,
    tiles: array<Tile, 64>,
    screen_to_texture_transform: mat3x3<f32>,
}
const I32_MAX: i32 = 2147483647;
)";
    // The declaration has to agree with the bound view and with the textureLoad call chosen
    // further down: the tests pass true for an input of two layers and false for one.
    s += input_is_array ? "@group(0) @binding(0) var input: texture_2d_array<f32>;\n"
                        : "@group(0) @binding(0) var input: texture_2d<f32>;\n";
    // With hand_built's two-layer tiles as the output, texel (1, 3) of layer 1 lies in the second
    // tile and stands for position (1, 3) - (1, 1) + (2, 0) = (2, 2). A texel in no output tile
    // gets I32_MAX twice, a position that no input tile contains.
    s += R"(
@group(0) @binding(1) var<uniform> input_tiles: TilesUniform;
@group(1) @binding(0) var<uniform> output_tiles: TilesUniform;
@group(1) @binding(1) var<uniform> output_layer: u32;

@vertex fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    // The engine's viewport vertices: two triangles over the viewport, then one over its
    // top left half.
    var p = array<vec2<f32>, 9>(vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(-1.0, 1.0),
                                vec2(-1.0, 1.0), vec2(1.0, -1.0), vec2(1.0, 1.0),
                                vec2(-1.0, 1.0), vec2(1.0, 1.0), vec2(-1.0, -1.0));
    return vec4(p[i], 0.0, 1.0);
}
fn origin_position(texel: vec2<i32>, layer: u32) -> vec2<i32> {
    for (var k = 0u; k < output_tiles.tile_count; k++) {
        let t = output_tiles.tiles[k];
        let start = vec2(i32(t.texture_start_x), i32(t.texture_start_y));
        if (t.layer == layer && all(texel >= start) && all(texel < start + vec2(t.width, t.height))) {
            return texel - start + vec2(t.origin_x, t.origin_y);
        }
    }
    return vec2(I32_MAX, I32_MAX);
}
fn textureLoadInput(p: vec2<i32>) -> vec4<f32> {
    for (var k = 0u; k < input_tiles.tile_count; k++) {
        let t = input_tiles.tiles[k];
        let origin = vec2(t.origin_x, t.origin_y);
        if (all(p >= origin) && all(p < origin + vec2(t.width, t.height))) {
            let texel = p - origin + vec2(i32(t.texture_start_x), i32(t.texture_start_y));
)";
    s += input_is_array ? "            return textureLoad(input, texel, t.layer, 0);\n"
                        : "            return textureLoad(input, texel, 0);\n";
    s += R"(
        }
    }
    return vec4(0.0);
}
)";
    return s;
}

std::string invariant_wgsl(bool input_is_array) {
    // I32_MAX needs no test here: a pass can cover texels between tiles, such as (3, 0) of layer
    // 0, and the lookup gives zero for them.
    return common_wgsl(input_is_array) + R"(
@fragment fn fs_main(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
    return textureLoadInput(origin_position(vec2<i32>(floor(pos.xy)), output_layer));
}
)";
}

// Reads the input at the working-space point through the input's transform, nearest
// texel, and adds group 3's `offset`.
std::string variant_wgsl(bool input_is_array) {
    // Adding 0.5 takes the pixel centre, so a small rounding error in the matrices cannot make
    // floor land on the neighbouring texel: with identity transforms, 2 becomes 2.5 and floors
    // back to 2. The I32_MAX test returns early because such a texel would otherwise still get the
    // offset.
    return common_wgsl(input_is_array) + R"(
@group(2) @binding(0) var<uniform> _dl_transform_from_screen_to_working_space: mat3x3<f32>;
@group(2) @binding(1) var<uniform> _dl_transform_from_working_space_to_screen: mat3x3<f32>;
@group(3) @binding(0) var<uniform> offset: vec4<f32>;
@fragment fn fs_main(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
    let o = origin_position(vec2<i32>(floor(pos.xy)), output_layer);
    if (o.x == I32_MAX) { return vec4(0.0); }
    let working = (_dl_transform_from_screen_to_working_space * vec3(vec2<f32>(o) + 0.5, 1.0)).xy;
    let q = (input_tiles.screen_to_texture_transform * _dl_transform_from_working_space_to_screen *
             vec3(working, 1.0)).xy;
    return textureLoadInput(vec2<i32>(floor(q))) + offset;
}
)";
}

// Makes the callback a driver calls for its pipeline. The strings move into it, but the context is
// held by reference and must outlive it, as the static one from image_context does.
PassPipelineBuilder builder(const Context& c, std::string wgsl, std::string key) {
    return [&c, wgsl = std::move(wgsl), key = std::move(key)](const TiledTexture& output) {
        return pipelines::variant_transformation_render_pipeline(c.device(), wgsl, key, output.texture()->format());
    };
}

struct HandBuilt {
    std::vector<Tile> tiles;
    std::vector<std::vector<std::byte>> layers;  // tight rgba8 texels of the 4 x 4 layers
    TiledTexture texture;
};

// Three tiles over two layers of a 4 x 4 rgba8 texture: the first two overlap at
// column 2 of rows 0 and 1 (the first wins), row 2 left of column 2 is a gap.
HandBuilt hand_built(const Context& c, std::uint32_t layer_count = 2) {
    // layer_count must be at least 1, because the second tile sits in layer layer_count - 1.
    std::vector<std::vector<std::byte>> layers(layer_count);
    std::vector<std::byte> all;
    for (std::uint32_t l = 0; l < layer_count; ++l) {
        for (std::uint32_t i = 0; i < 16; ++i) {
            // Red numbers the texel and green tells the layer: texel (1, 3) of layer 1 has index 3
            // * 4 + 1 = 13 and bytes 23, 101, 91, 201. With alpha at 200 or 201, no texel can pass
            // for a transparent gap.
            for (std::uint8_t ch :
                 {std::uint8_t(10 + i), std::uint8_t(100 * l + 1), std::uint8_t(7 * i), std::uint8_t(200 + l)}) {
                layers[l].push_back(std::byte{ch});
            }
        }
        all.insert(all.end(), layers[l].begin(), layers[l].end());
    }
    std::vector<Tile> tiles{{0, 0, 3, 2, 0, 0, 0, 0}, {2, 0, 2, 3, layer_count - 1, 1, 1, 0}, {0, 3, 2, 1, 0, 2, 3, 0}};
    auto t = TiledTexture::create(c, test::texture_with(c, WGPUTextureFormat_RGBA8Unorm, 4, 4, layer_count, all), tiles,
                                  Transform2::identity());
    EXPECT_TRUE(t.ok());
    return HandBuilt{tiles, layers, std::move(*t)};
}

// untile only records, so the submit must come before read_layer; it also runs the driver's
// passes, recorded earlier in the same encoder. submit moves that encoder out, so each recording
// serves one call.
std::vector<std::byte> untiled(const Context& c, test::TestRecording& rec, const TiledTexture& t, Bounds2i bounds) {
    auto out = t.untile(rec, bounds);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
    auto submitted = rec.submit();
    EXPECT_TRUE(submitted.ok()) << (submitted.ok() ? "" : submitted.error().to_string());
    return out.ok() ? test::read_layer(c, **out) : std::vector<std::byte>{};
}

// Index 3 follows the shader's input, output and transform groups, 0 to 2. Four floats fill the 16
// bytes of its vec4 uniform.
AdditionalBindGroup offset_group(const Context& c, std::array<float, 4> offset) {
    auto buffer = create_uniform_buffer(c.device(), "test offset", uniform_bytes(offset));
    EXPECT_TRUE(buffer.ok());
    AdditionalBindGroup g;
    g.index = 3;
    g.entries.push_back(BindGroupResourceEntry{0, std::move(*buffer)});
    return g;
}

TEST(PassDrivers, InvariantDriverKeepsTheLayoutAndFollowsTheTileRuleOverTwoLayers) {
    const Context& c = test::image_context();
    HandBuilt in = hand_built(c);
    test::TestRecording rec(c);
    auto out = invariant_transformation(rec, in.texture, {}, TextureFormat::RGBA8Unorm,
                                        IncludeWGSLKeyable{"test_invariant_array"},
                                        builder(c, invariant_wgsl(true), "test_invariant_array"));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->tiles(), in.tiles);
    EXPECT_EQ(out->texture()->layers(), 2u);
    EXPECT_EQ(out->screen_to_texture_transform(), in.texture.screen_to_texture_transform());
    // Fields are layer, x, y, width, height. In layer 0 the first tile ends at texel (3, 2) and
    // the third at (4, 4), ends excluded, so their union is the whole 4 x 4; layer 1 holds only
    // the second tile.
    EXPECT_EQ(layer_passes(*out), (std::vector<LayerPass>{{0, 0, 0, 4, 4}, {1, 1, 1, 2, 3}}));
    EXPECT_EQ(untiled(c, rec, *out, Bounds2i({-1, -1}, {5, 5})),
              test::tile_rule_image(in.tiles, in.layers, 4, 4, -1, -1, 5, 5));
}

TEST(PassDrivers, VariantDriverCoversTheScreenBoundsAndBindsFurtherGroupsAfterTheTransforms) {
    const Context& c = test::image_context();
    for (std::uint32_t layers : {2u, 1u}) {
        HandBuilt in = hand_built(c, layers);
        // The key changes with the layer count because the shader does: a pipeline made for an
        // array texture does not fit a plain one.
        const std::string key = "test_variant_" + std::to_string(layers);
        test::TestRecording rec(c);
        std::vector<AdditionalBindGroup> further;
        further.push_back(offset_group(c, {1.0f / 255.0f, 0, 0, 0}));
        auto out = variant_transformation(rec, in.texture, Transform2::identity(), {{-1, -1}, {5, 5}},
                                          std::move(further), TextureFormat::RGBA8Unorm, IncludeWGSLKeyable{key},
                                          builder(c, variant_wgsl(layers > 1), key));
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        EXPECT_EQ(out->tiles(), (std::vector<Tile>{{-1, -1, 6, 6, 0, 0, 0, 0}}));
        std::vector<std::byte> expected = test::tile_rule_image(in.tiles, in.layers, 4, 4, -1, -1, 5, 5);
        // Every fourth byte is red, the one channel the offset raises, by 1/255 or one 8-bit step.
        // Gaps rise from 0 to 1 too, since the shader adds the offset after the lookup, and the
        // largest red, 25, cannot wrap.
        for (std::size_t i = 0; i < expected.size(); i += 4) expected[i] = std::byte(int(expected[i]) + 1);
        EXPECT_EQ(untiled(c, rec, *out, Bounds2i({-1, -1}, {5, 5})), expected) << layers << " layers";
    }
}

TEST(PassDrivers, OnePassPerLayerOverTheUnionOfItsTiles) {
    const Context& c = test::image_context();
    auto texture = [&](std::uint32_t w, std::uint32_t h, std::uint32_t layers) {
        return share_texture(*c.get_texture_exact(w, h, layers, WGPUTextureFormat_RGBA8Unorm, TextureKind::Render(1)));
    };
    struct Case {
        const char* name;
        SharedTexture texture;
        std::vector<Tile> tiles;
        std::vector<LayerPass> passes;
    };
    // For two tiles in a layer, x ends at 100 + 50 = 150 and y at the taller 80, so the union also
    // takes in texels of neither tile. The clipped tile would span 8 to 48 in x, but the texture
    // ends at 16, which leaves 8. Layer 1 of the ascending case has no tile and so no pass.
    const Case cases[] = {
            {"one tile", texture(512, 256, 1), {{0, 0, 300, 200, 0, 0, 0, 0}}, {{0, 0, 0, 300, 200}}},
            {"no tiles", texture(16, 16, 1), {}, {}},
            {"two tiles in a layer",
             texture(256, 256, 1),
             {{0, 0, 100, 50, 0, 0, 0, 0}, {100, 0, 50, 80, 0, 100, 0, 0}},
             {{0, 0, 0, 150, 80}}},
            {"layers ascending",
             texture(64, 64, 3),
             {{0, 0, 8, 8, 2, 4, 4, 0}, {0, 0, 5, 5, 0, 0, 0, 0}},
             {{0, 0, 0, 5, 5}, {2, 4, 4, 8, 8}}},
            {"clipped to the texture", texture(16, 16, 1), {{0, 0, 40, 8, 0, 8, 0, 0}}, {{0, 8, 0, 8, 8}}},
    };
    for (const Case& cs : cases) {
        auto t = TiledTexture::create(c, cs.texture, cs.tiles, Transform2::identity());
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(layer_passes(*t), cs.passes) << cs.name;
    }
}

TEST(PassDrivers, AnEmptyOutputRecordsNothingAndABadBindGroupIsAnErrorBeforeRecording) {
    const Context& c = test::image_context();
    HandBuilt in = hand_built(c);
    test::TestRecording rec(c);
    std::vector<AdditionalBindGroup> offset;
    offset.push_back(offset_group(c, {0, 0, 0, 0}));
    // The bounds run from 3 to 3 in x, so they are empty despite a height of 6.
    auto empty = variant_transformation(
            rec, in.texture, Transform2::identity(), {{3, 3}, {3, 9}}, std::move(offset), TextureFormat::RGBA16Float,
            IncludeWGSLKeyable{"test_variant_16"}, [&](const TiledTexture& output) {
                return pipelines::variant_transformation_render_pipeline(c.device(), variant_wgsl(true),
                                                                         "test_variant_16", output.texture()->format());
            });
    ASSERT_TRUE(empty.ok()) << empty.error().to_string();
    EXPECT_TRUE(empty->tiles().empty());
    EXPECT_TRUE(layer_passes(*empty).empty());

    // Group 3 expects a uniform buffer; a sampler is refused when the group is made.
    auto sampler = c.device().create_sampler();
    ASSERT_TRUE(sampler.ok());
    std::vector<AdditionalBindGroup> bad(1);
    bad[0].index = 3;
    bad[0].entries.push_back(BindGroupResourceEntry{0, std::move(*sampler)});
    auto failed = variant_transformation(rec, in.texture, Transform2::identity(), {{0, 0}, {4, 4}}, std::move(bad),
                                         TextureFormat::RGBA16Float, IncludeWGSLKeyable{"test_variant_16"},
                                         [](const TiledTexture&) -> Result<gpu::RenderPipeline> {
                                             // If this builder ran, its message would replace the
                                             // create_bind_group one checked below. The call
                                             // relies on the pipeline made above under the same
                                             // key and format, so the two calls must keep their
                                             // order.
                                             return Error::InternalUnexpected("cached: never built again");
                                         });
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().to_string().find("create_bind_group"), std::string::npos) << failed.error().to_string();
    // The encoder is still sound.
    EXPECT_TRUE(rec.submit().ok());
}

}  // namespace
}  // namespace dl
