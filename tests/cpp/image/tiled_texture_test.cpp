/*
 * Checks how screen bounds become tiles and a texture size, how tiles and a transform are packed
 * for the shader, and how a tiled image is cloned, cut to a region or flattened into one plain
 * texture. A tile places a rectangle of texels from one layer at a screen position, and where
 * tiles overlap the first one wins. The packing and layout tests need no device, while the rest
 * use the shared test context. Flattening only records its copies, so those tests submit the
 * recording before they read pixels back.
 */
#include "image/textures/tiled_texture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "image_gpu_support.h"

namespace dl {
namespace {

// Views the uniform as 32-bit words, so that the tests pin the exact memory layout, padding
// included, and not just the field values.
std::vector<std::uint32_t> words_of(const TilesUniform& u) {
    std::vector<std::uint32_t> w(sizeof u / 4);
    std::memcpy(w.data(), &u, sizeof u);
    return w;
}
// Gives the bit pattern of a float, since the matrix is compared as raw words. Converting the
// value would turn 1.0 into the integer 1 instead.
std::uint32_t f(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
}

TEST(TilesBuffer, OneTileAndTheIdentityGiveTheDocumentedWords) {
    // The fields are x, y, width and height on the screen, then the layer, the texel x and y where
    // the tile starts, and a padding word.
    Tile tile{2, 3, 10, 20, 0, 0, 0, 0};
    std::vector<std::uint32_t> expected{1, 0, 0, 0, 2, 3, 10, 20, 0, 0, 0, 0};
    // There is room for 64 tiles of 8 words, so one tile leaves 63 * 8 = 504 words, which must be
    // zero. The matrix follows at word 4 + 512 = 516.
    expected.resize(expected.size() + 504, 0);
    for (float v : {1.f, 0.f, 0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 0.f, 0.f, 1.f, 0.f}) expected.push_back(f(v));
    EXPECT_EQ(words_of(make_tiles_uniform(std::vector<Tile>{tile}, Transform2::identity())), expected);
}

TEST(TilesBuffer, TilesInOrderSignedOriginsAndTheMatrixByColumns) {
    // The negative origins must keep their two's complement bits, and the 99 in the padding field
    // must not reach the buffer.
    std::vector<Tile> tiles{{-5, 7, 3, 4, 1, 16, 32, 99}, {0, -1, 8, 9, 0, 1, 2, 0}};
    Transform2 t;
    t.forward.m = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<std::uint32_t> w = words_of(make_tiles_uniform(tiles, t));
    EXPECT_EQ(w[0], 2u);
    EXPECT_EQ(std::vector<std::uint32_t>(w.begin() + 4, w.begin() + 20),
              (std::vector<std::uint32_t>{std::uint32_t(-5), 7, 3, 4, 1, 16, 32, 0,  // padding word always 0
                                          0, std::uint32_t(-1), 8, 9, 0, 1, 2, 0}));
    for (std::size_t i = 20; i < 516; ++i) ASSERT_EQ(w[i], 0u) << i;
    std::vector<std::uint32_t> m;
    // The transform stores 1 to 9 by rows, but the uniform wants columns: 1, 4, 7 come first. Each
    // column is filled up to four words with a zero.
    for (float v : {1.f, 4.f, 7.f, 0.f, 2.f, 5.f, 8.f, 0.f, 3.f, 6.f, 9.f, 0.f}) m.push_back(f(v));
    EXPECT_EQ(std::vector<std::uint32_t>(w.begin() + 516, w.end()), m);
}

TEST(ScreenBoundsLayout, WidensToWholePixelsAndNeverSplits) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        Bounds2f bounds;
        std::uint32_t max_dimension;
        std::vector<Tile> tiles;  // empty: no tile, 1 x 1
        bool too_large;
    };
    // The lower edge is rounded down and the upper edge up, so no touched pixel is lost: x from
    // -3.5 to -1 gives -4 to -1, width 3, and y from -2 to 4.25 gives -2 to 5, height 7. Bounds
    // without area give no tile. Bounds wider or higher than the device limit are an error, as
    // they are not split into several tiles.
    const Case cases[] = {
            {"fractions", {{0.2f, 0.7f}, {10.1f, 5.0f}}, 16384, {{0, 0, 11, 5, 0, 0, 0, 0}}, false},
            {"outward", {{0.5f, 0.5f}, {10.2f, 3.0f}}, 16384, {{0, 0, 11, 3, 0, 0, 0, 0}}, false},
            {"reversed corners round outward too",
             {{10.1f, 5.0f}, {0.2f, 0.7f}},
             16384,
             {{0, 0, 11, 5, 0, 0, 0, 0}},
             false},
            {"negative", {{-3.5f, -2.0f}, {-1.0f, 4.25f}}, 16384, {{-4, -2, 3, 7, 0, 0, 0, 0}}, false},
            {"zero width", {{3, 3}, {3, 9}}, 16384, {}, false},
            {"a point", {{0, 0}, {0, 0}}, 16384, {}, false},
            {"wider than the device", {{0, 0}, {5000, 10}}, 4096, {}, true},
            {"exactly the device", {{0, 0}, {4096, 10}}, 4096, {{0, 0, 4096, 10, 0, 0, 0, 0}}, false},
            {"one large tile", {{0, 0}, {16384, 16384}}, 16384, {{0, 0, 16384, 16384, 0, 0, 0, 0}}, false},
            // 50000 x 50000 wraps to a negative area in 32 bits.
            {"beyond 32-bit area", {{0, 0}, {50000, 50000}}, 16384, {}, true},
            {"beyond 32-bit extent", {{-3e9f, 0}, {3e9f, 2}}, 16384, {}, true},
            {"NaN corner", {{kNaN, 0}, {4, 2}}, 16384, {{0, 0, 4, 2, 0, 0, 0, 0}}, false},
            {"odd corner", {{3.5f, -1.0f}, {9.0f, 4.0f}}, 16384, {{3, -1, 6, 5, 0, 0, 0, 0}}, false},
    };
    for (const Case& c : cases) {
        auto layout = layout_for_screen_bounds(c.bounds, c.max_dimension);
        if (c.too_large) {
            ASSERT_FALSE(layout.ok()) << c.name;
            EXPECT_EQ(layout.error().code(), ErrorCode::TextureTooLarge) << c.name;
            // A refused layout has no tiles or size to compare.
            continue;
        }
        ASSERT_TRUE(layout.ok()) << c.name << ": " << layout.error().to_string();
        EXPECT_EQ(layout->tiles, c.tiles) << c.name;
        // Without tiles the texture is still 1 x 1, as a texture cannot have a size of zero.
        const std::uint32_t w = c.tiles.empty() ? 1 : c.tiles[0].width;
        const std::uint32_t h = c.tiles.empty() ? 1 : c.tiles[0].height;
        EXPECT_EQ(layout->texture_width, w) << c.name;
        EXPECT_EQ(layout->texture_height, h) << c.name;
    }
    auto error = layout_for_screen_bounds({{0, 0}, {5000, 10}}, 4096).error();
    // Pins the whole message, which must name the limit and both requested sides, even the one
    // that would fit.
    EXPECT_EQ(error.to_string(), "Texture too large: max_dimension: 4096, requested_width: 5000, requested_height: 10");
}

TEST(ScreenBoundsLayout, OnQuadsEachPixelLiesOnATexelOfItsOwnParity) {
    // For a shader that takes derivatives: odd first columns and rows from texel 1, in a
    // texture one texel longer there, where the device allows.
    struct Case {
        const char* name;
        Bounds2f bounds;
        std::uint32_t max_dimension;
        Tile tile;
        std::uint32_t width, height;
    };
    // Column -3 is odd, so it starts at texel 1 and its 4 columns need a texture 5 wide; row 2 is
    // even and starts at texel 0. In the last case the width already fills the device's 4096, so x
    // stays at texel 0, while y still moves to texel 1 and the height grows from 9 to 10.
    const Case cases[] = {
            {"even corner", {{2.5f, -2.0f}, {9.0f, 4.0f}}, 16384, {2, -2, 7, 6, 0, 0, 0, 0}, 7, 6},
            {"odd corner", {{3.5f, -1.0f}, {9.0f, 4.0f}}, 16384, {3, -1, 6, 5, 0, 1, 1, 0}, 7, 6},
            {"odd column", {{-3.0f, 2.0f}, {1.0f, 4.0f}}, 16384, {-3, 2, 4, 2, 0, 1, 0, 0}, 5, 2},
            {"odd column exactly the device", {{1, 1}, {4097, 10}}, 4096, {1, 1, 4096, 9, 0, 0, 1, 0}, 4096, 10},
    };
    for (const Case& c : cases) {
        auto layout = layout_for_screen_bounds(c.bounds, c.max_dimension, /*on_quads=*/true);
        ASSERT_TRUE(layout.ok()) << c.name << ": " << layout.error().to_string();
        EXPECT_EQ(layout->tiles, std::vector<Tile>{c.tile}) << c.name;
        EXPECT_EQ(layout->texture_width, c.width) << c.name;
        EXPECT_EQ(layout->texture_height, c.height) << c.name;
    }
}

TEST(ScreenBoundsLayout, TexelBoundsRoundOutward) {
    EXPECT_EQ(bounds2f_to_2i_for_texture({{-0.5f, 1.5f}, {2.25f, 3.0f}}), Bounds2i({-1, 1}, {3, 3}));
    // Swapped corners must give the same result, so the corners are put in order before rounding.
    EXPECT_EQ(bounds2f_to_2i_for_texture({{2.25f, 3.0f}, {-0.5f, 1.5f}}), Bounds2i({-1, 1}, {3, 3}));
    // 1e20 does not fit in 32 bits, and converting such a float to an integer is undefined in C++,
    // so the result must stop at the integer limits.
    EXPECT_EQ(bounds2f_to_2i_for_texture({{-1e20f, 0}, {1e20f, 1}}),
              Bounds2i({std::numeric_limits<std::int32_t>::min(), 0}, {std::numeric_limits<std::int32_t>::max(), 1}));
}

TEST(TiledTexture, RenderLayoutOnTheDeviceAndTheTransparentImage) {
    const Context& c = test::image_context();
    auto t = TiledTexture::new_to_render_in_screen_bounds(c, {{0.2f, 0.7f}, {10.1f, 5.0f}}, TextureFormat::RGBA16Float,
                                                          TextureKind::Render(1));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->tiles(), (std::vector<Tile>{{0, 0, 11, 5, 0, 0, 0, 0}}));
    // The pool may hand out a larger texture than asked for, so only the tile gives the exact 11 x
    // 5 size.
    EXPECT_GE(t->texture()->width(), 11u);
    EXPECT_GE(t->texture()->height(), 5u);
    EXPECT_EQ(t->texture()->layers(), 1u);
    EXPECT_EQ(t->texture()->format(), WGPUTextureFormat_RGBA16Float);
    EXPECT_TRUE(t->screen_to_texture_transform().is_identity());
    // The size is that of the full uniform, however few tiles are used: 4 + 64 * 8 + 12 = 528
    // words of 4 bytes.
    EXPECT_EQ(t->tiles_buffer().size(), 2112u);
    EXPECT_EQ(t->working_space_bounds_for_tiles(), Bounds2f({0, 0}, {11, 5}));

    auto huge = TiledTexture::new_to_render_in_screen_bounds(c, {{0, 0}, {50000, 50000}}, TextureFormat::RGBA8Unorm,
                                                             TextureKind::Render(1));
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().code(), ErrorCode::TextureTooLarge);

    auto empty = TiledTexture::transparent(c);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->tiles().empty());
    EXPECT_EQ(empty->texture()->width(), 1u);
    EXPECT_EQ(empty->texture()->format(), WGPUTextureFormat_RGBA16Float);
    // With no tiles there is no area to bound, so the result is empty and not a rectangle of size
    // zero.
    EXPECT_FALSE(empty->working_space_bounds_for_tiles().has_value());
}

TEST(TiledTexture, ArrayViewFromTwoLayersAndClonesShareTheTexture) {
    const Context& c = test::image_context();
    auto one = TiledTexture::new_for_raster_image(
            c, share_texture(*c.get_texture_exact(4, 4, 1, WGPUTextureFormat_RGBA8Unorm, TextureKind::Render(1))),
            Transform2::identity());
    auto two = TiledTexture::create(
            c, share_texture(*c.get_texture_exact(4, 4, 2, WGPUTextureFormat_RGBA8Unorm, TextureKind::Render(1))),
            {{0, 0, 4, 4, 1, 0, 0, 0}}, Transform2::identity());
    ASSERT_TRUE(one.ok() && two.ok());
    // The view dimension follows the layer count of the texture, not the number of tiles: both
    // images have one tile.
    EXPECT_EQ(one->input_view_dimension(), WGPUTextureViewDimension_2D);
    EXPECT_EQ(two->input_view_dimension(), WGPUTextureViewDimension_2DArray);
    // A raster image gets a single tile at the origin that covers its whole texture.
    EXPECT_EQ(one->tiles(), (std::vector<Tile>{{0, 0, 4, 4, 0, 0, 0, 0}}));

    Transform2 moved;
    moved.forward(0, 2) = 3;
    auto clone = one->clone_with_screen_to_texture_transform(c, moved);
    ASSERT_TRUE(clone.ok());
    EXPECT_EQ(clone->texture(), one->texture());
    // The transform is packed into the tiles buffer, so a new transform needs a new buffer even
    // though the texels are shared.
    EXPECT_NE(clone->tiles_buffer(), one->tiles_buffer());
    EXPECT_EQ(clone->screen_to_texture_transform(), moved);

    // Without a region the copy keeps the tiles and the layer count, so each pixel is found at the
    // same texel as before; just the texture and its format are new.
    auto copy = two->copy_for_invariant_transformation(c, TextureFormat::RGBA32Float, TextureKind::Render(1));
    ASSERT_TRUE(copy.ok());
    EXPECT_NE(copy->texture(), two->texture());
    EXPECT_EQ(copy->texture()->layers(), 2u);
    EXPECT_EQ(copy->texture()->format(), WGPUTextureFormat_RGBA32Float);
    EXPECT_EQ(copy->tiles(), two->tiles());

    // One more than the 64 tiles the uniform has room for, so creation must fail and not drop the
    // last one.
    std::vector<Tile> many(65);
    auto too_many = TiledTexture::create(c, one->texture(), many, Transform2::identity());
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error().code(), ErrorCode::InvalidInput);
}

// A copy for a per-pixel pass over part of the image: the tiles cut to the region; one
// tile left lies at texel (0, 0) of a one-layer texture of its size, several keep their
// places in a texture of the input's size; a region holding every tile copies them all.
TEST(TiledTexture, CopyForAPartCutsTheTilesToIt) {
    const Context& c = test::image_context();
    auto two = TiledTexture::create(
            c, share_texture(*c.get_texture_exact(64, 32, 2, WGPUTextureFormat_RGBA8Unorm, TextureKind::Render(1))),
            {{0, 0, 64, 32, 0, 0, 0, 0}, {64, 0, 30, 32, 1, 0, 0, 0}}, Transform2::identity());
    ASSERT_TRUE(two.ok());
    struct Case {
        const char* name;
        Bounds2i region;
        std::vector<Tile> tiles;
        std::uint32_t width, height, layers;
    };
    // The first region meets the first tile in x 0 to 40 and y 8 to 20, which gives 40 x 12. The
    // second tile spans x 64 to 94, so from 70 on 24 columns remain, and its layer changes from 1
    // to 0. Across both tiles the texel origins move with the cut: the first part starts at texel
    // (60, 4), the second at (0, 4) of layer 1.
    const std::vector<Case> cases = {
            {"rows of the first tile", Bounds2i({-5, 8}, {40, 20}), {{0, 8, 40, 12, 0, 0, 0, 0}}, 40, 12, 1},
            {"rows of the second tile", Bounds2i({70, 30}, {200, 90}), {{70, 30, 24, 2, 0, 0, 0, 0}}, 24, 2, 1},
            {"across both tiles",
             Bounds2i({60, 4}, {70, 6}),
             {{60, 4, 4, 2, 0, 60, 4, 0}, {64, 4, 6, 2, 1, 0, 4, 0}},
             64,
             32,
             2},
            {"every tile", Bounds2i({-1, -1}, {100, 40}), two->tiles(), 64, 32, 2},
            {"no tile", Bounds2i({0, 40}, {10, 50}), {}, 1, 1, 1},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // Each case has its own recording, which is not submitted, because just the layout of the
        // copy is checked and not its pixels.
        test::TestRecording rec(c);
        auto copy = two->copy_for_invariant_transformation(rec, TextureFormat::RGBA16Float, TextureKind::Render(1),
                                                           false, test_case.region);
        ASSERT_TRUE(copy.ok()) << copy.error().to_string();
        EXPECT_EQ(copy->tiles(), test_case.tiles);
        // A pooled texture may be larger than needed, so the sides are checked as lower limits,
        // while the layer count must match exactly.
        EXPECT_GE(copy->texture()->width(), test_case.width);
        EXPECT_GE(copy->texture()->height(), test_case.height);
        EXPECT_EQ(copy->texture()->layers(), test_case.layers);
        EXPECT_EQ(copy->texture()->format(), WGPUTextureFormat_RGBA16Float);
    }
}

// Texels 0..n of a 4 x 4 x 2 rgba8 texture, different per layer.
std::vector<std::vector<std::byte>> numbered_layers(std::uint32_t w, std::uint32_t h) {
    std::vector<std::vector<std::byte>> layers(2);
    for (std::uint32_t l = 0; l < 2; ++l) {
        for (std::uint32_t i = 0; i < w * h; ++i) {
            // Red and blue change with the texel, and green is 1 in layer 0 and 101 in layer 1, so
            // a read from a wrong place or layer shows. Alpha is 255, which keeps a texel apart
            // from a cleared pixel.
            for (std::uint8_t ch :
                 {std::uint8_t(10 + i), std::uint8_t(100 * l + 1), std::uint8_t(7 * i), std::uint8_t(255)}) {
                layers[l].push_back(std::byte{ch});
            }
        }
    }
    return layers;
}

TEST(Untile, TheWholeSingleTileTextureIsReturnedItselfElseOneCopy) {
    const Context& c = test::image_context();
    std::vector<std::byte> texels(256 * 256 * 4);
    // The pattern repeats after 251 bytes and a row has 1024, so each row starts 20 steps further
    // on than the one before. A copy that is off by a row or a column therefore gives other bytes.
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = std::byte(i * 31 % 251);
    auto image = TiledTexture::new_for_raster_image(
            c, test::texture_with(c, WGPUTextureFormat_RGBA8Unorm, 256, 256, 1, texels), Transform2::identity());
    ASSERT_TRUE(image.ok());
    test::TestRecording rec(c);
    // The region matches the one tile and the tile fills the texture, so no copy is needed and the
    // source itself comes back.
    auto same = image->untile(rec, Bounds2i({0, 0}, {256, 256}));
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, image->texture());
    auto part = image->untile(rec, Bounds2i({0, 0}, {100, 100}));
    ASSERT_TRUE(part.ok());
    // The copy for the smaller region runs on submission, so reading the result before this would
    // not show it.
    ASSERT_TRUE(rec.submit().ok());
    EXPECT_NE(*part, image->texture());
    EXPECT_EQ((*part)->width(), 100u);
    EXPECT_EQ((*part)->height(), 100u);
    std::vector<Tile> tiles = image->tiles();
    EXPECT_EQ(test::read_layer(c, **part), test::tile_rule_image(tiles, {texels}, 256, 4, 0, 0, 100, 100));
}

TEST(Untile, TwoLayersWithOverlapAndGapFollowTheTileRuleAndClearWhatNoTileCovers) {
    const Context& c = test::image_context();
    const auto layers = numbered_layers(4, 4);
    // The upload takes the layers one after the other in a single block of bytes.
    std::vector<std::byte> all = layers[0];
    all.insert(all.end(), layers[1].begin(), layers[1].end());
    // Pixel (2, 2) belongs to the second tile and reads layer 1 at texel (2 - 2 + 1, 2 - 0 + 1) =
    // (1, 3). Pixel (2, 0) is under the first two tiles and must come from the first. Columns 2
    // and 3 of row 3 have no tile either.
    const std::vector<Tile> tiles{
            {0, 0, 3, 2, 0, 0, 0, 0},  // first: wins where it overlaps the second
            {2, 0, 2, 3, 1, 1, 1, 0},  // second, in layer 1, overlapping column 2 of rows 0 and 1
            {0, 3, 2, 1, 0, 2, 3, 0},  // third; row 2 left of column 2 is a gap
    };
    auto image = TiledTexture::create(c, test::texture_with(c, WGPUTextureFormat_RGBA8Unorm, 4, 4, 2, all), tiles,
                                      Transform2::identity());
    ASSERT_TRUE(image.ok());
    {
        // Leave an opaque texture of the result's key in the pool, so the gap must be cleared.
        auto dirty = c.get_texture_exact(6, 6, 1, WGPUTextureFormat_RGBA8Unorm, TextureKind::Storage());
        ASSERT_TRUE(dirty.ok());
        ASSERT_TRUE(c.device()
                            .write_texture_layers(dirty->texture(), std::vector<std::byte>(6 * 6 * 4, std::byte{0xff}))
                            .ok());
    }
    test::TestRecording rec(c);
    // The region reaches one pixel past the image on each side, so the result must also have a
    // transparent border and negative coordinates must map correctly.
    auto out = image->untile(rec, Bounds2i({-1, -1}, {5, 5}));
    ASSERT_TRUE(out.ok()) << out.error().to_string();
    EXPECT_EQ(rec.kept_count(), 1u);  // the source is held until the copies ran
    ASSERT_TRUE(rec.submit().ok());
    EXPECT_EQ(test::read_layer(c, **out), test::tile_rule_image(tiles, layers, 4, 4, -1, -1, 5, 5));
}

TEST(Untile, WithoutTilesEverythingIsTransparent) {
    const Context& c = test::image_context();
    auto empty = TiledTexture::transparent(c);
    ASSERT_TRUE(empty.ok());
    test::TestRecording rec(c);
    auto out = empty->untile(rec, Bounds2i({0, 0}, {70, 3}));
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(rec.submit().ok());
    // The transparent image is RGBA16Float, with four channels of 2 bytes, so a pixel takes 8
    // bytes. The result is as large as the region, not 1 x 1 like the source.
    EXPECT_EQ(test::read_layer(c, **out), std::vector<std::byte>(70 * 3 * 8, std::byte{0}));
}

}  // namespace
}  // namespace dl
