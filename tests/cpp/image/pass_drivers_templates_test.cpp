// The pass drivers with the engine's own templates: a hand-built image of several
// tiles over two layers, with an overlap and a gap, through the colour pass with no
// steps (invariant driver) and a user body `return sample(position);` (variant driver,
// given the displacement its body states at group 3), against the image computed from the
// tile rule.

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <vector>

#include "image/passes/pass_drivers.h"
#include "image/textures/tracked_buffer.h"
#include "image/shaders/pipelines.h"
#include "image/shaders/shader_params.h"
#include "image_gpu_support.h"

namespace dl {
namespace {

struct HandBuilt {
    std::vector<Tile> tiles;
    std::vector<std::vector<std::byte>> layers;  // tight rgba8 texels of the 5 x 4 layers
    TiledTexture texture;
};

// Four tiles over two layers of a 5 x 4 rgba8 texture: the second overlaps the first
// at (2, 1) (the first wins), the third sits in layer 1 at a negative origin, and the
// image has gaps at x = 1 of rows 2 and 3 and at (4, 3).
HandBuilt hand_built(const Context& c) {
    std::vector<std::vector<std::byte>> layers(2);
    std::vector<std::byte> all;
    for (std::uint32_t l = 0; l < 2; ++l) {
        for (std::uint32_t i = 0; i < 20; ++i) {
            for (std::uint8_t ch : {std::uint8_t(3 + 11 * i), std::uint8_t(90 * l + i), std::uint8_t(250 - 9 * i),
                                    std::uint8_t(128 + 60 * l + i)}) {
                layers[l].push_back(std::byte{ch});
            }
        }
        all.insert(all.end(), layers[l].begin(), layers[l].end());
    }
    const std::vector<Tile> tiles{
            {0, 0, 3, 2, 0, 0, 0, 0},
            {2, 1, 3, 2, 1, 2, 2, 0},
            {-2, 2, 3, 2, 1, 0, 0, 0},
            {2, 3, 2, 1, 0, 3, 3, 0},
    };
    auto t = TiledTexture::create(c, test::texture_with(c, WGPUTextureFormat_RGBA8Unorm, 5, 4, 2, all), tiles,
                                  Transform2::identity());
    EXPECT_TRUE(t.ok());
    return HandBuilt{tiles, layers, std::move(*t)};
}

std::vector<std::byte> untiled(const Context& c, test::TestRecording& rec, const TiledTexture& t, Bounds2i b) {
    auto out = t.untile(rec, b);
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
    auto submitted = rec.submit();
    EXPECT_TRUE(submitted.ok()) << (submitted.ok() ? "" : submitted.error().to_string());
    return out.ok() ? test::read_layer(c, **out) : std::vector<std::byte>{};
}

const Bounds2i kWhole({-3, -1}, {6, 5});

// The spatial displacement's own group 3 with no inputs: its largest displacement.
std::vector<AdditionalBindGroup> displacement_group(const Context& c, float max_displacement) {
    const std::array<float, 1> value = {max_displacement};
    auto buffer = create_uniform_buffer(c.device(), "test displacement", std::as_bytes(std::span(value)));
    EXPECT_TRUE(buffer.ok());
    AdditionalBindGroup group;
    group.index = 3;
    group.entries.push_back({0, std::move(*buffer)});
    std::vector<AdditionalBindGroup> groups;
    groups.push_back(std::move(group));
    return groups;
}

TEST(PassDriverTemplates, TheColourPassWithNoStepsCopiesTheImageByTheTileRule) {
    const Context& c = test::image_context();
    HandBuilt in = hand_built(c);
    ColorTransformerShaderParams params;
    params.output_texture_format = TextureFormat::RGBA8Unorm;
    params.input_is_array = true;
    test::TestRecording rec(c);
    auto out = invariant_transformation(
            rec, in.texture, {}, TextureFormat::RGBA8Unorm, params, [&](const TiledTexture& output) {
                return build_render_pipeline(c.device(), params, output.texture()->format());
            });
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->tiles(), in.tiles);
    EXPECT_EQ(untiled(c, rec, *out, kWhole),
              test::tile_rule_image(in.tiles, in.layers, 5, 4, kWhole.min.x, kWhole.min.y, kWhole.max.x, kWhole.max.y));
}

TEST(PassDriverTemplates, AUserBodySamplingItsPositionGivesTheImageByTheTileRule) {
    const Context& c = test::image_context();
    HandBuilt in = hand_built(c);
    SpacialDisplacementShaderParams params;
    params.transform_content = "return sample(position);";
    params.output_texture_format = TextureFormat::RGBA8Unorm;
    params.input_is_array = true;
    test::TestRecording rec(c);
    auto out = variant_transformation(rec, in.texture, Transform2::identity(), Bounds2f(kWhole),
                                      displacement_group(c, 0.0f), TextureFormat::RGBA8Unorm, params,
                                      [&](const TiledTexture& output) {
                                          return build_render_pipeline(c.device(), params, output.texture()->format());
                                      });
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(out->tiles(), (std::vector<Tile>{{-3, -1, 9, 6, 0, 0, 0, 0}}));
    EXPECT_EQ(untiled(c, rec, *out, kWhole),
              test::tile_rule_image(in.tiles, in.layers, 5, 4, kWhole.min.x, kWhole.min.y, kWhole.max.x, kWhole.max.y));
}

TEST(PassDriverTemplates, TheTransformsReachTheShaderTheRightWayRound) {
    // Working space is screen space scaled by 2: a body sampling 2 working units to the
    // right reads the input 1 pixel to the right, exactly on texel centres.
    const Context& c = test::image_context();
    HandBuilt in = hand_built(c);
    SpacialDisplacementShaderParams params;
    params.transform_content = "return sample(position + vec2<f32>(2.0, 0.0));";
    params.output_texture_format = TextureFormat::RGBA8Unorm;
    params.input_is_array = true;
    Transform2 scale;
    scale.forward(0, 0) = 2;
    scale.forward(1, 1) = 2;
    scale.inverse(0, 0) = 0.5f;
    scale.inverse(1, 1) = 0.5f;
    test::TestRecording rec(c);
    auto out = variant_transformation(rec, in.texture, scale, Bounds2f(kWhole), displacement_group(c, 2.0f),
                                      TextureFormat::RGBA8Unorm, params, [&](const TiledTexture& output) {
                                          return build_render_pipeline(c.device(), params, output.texture()->format());
                                      });
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(untiled(c, rec, *out, kWhole), test::tile_rule_image(in.tiles, in.layers, 5, 4, kWhole.min.x + 1,
                                                                   kWhole.min.y, kWhole.max.x + 1, kWhole.max.y));
}

}  // namespace
}  // namespace dl
