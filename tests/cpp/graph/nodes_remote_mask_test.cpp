// Segmentation and foreground nodes against the scripted remote service on loopback: the
// foreground request's fields, the cache of a segmentation graph, a truncated reply, and
// the cut-out's alpha from the matte.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/png.h"
#include "image/files/image_file.h"
#include "image/textures/cpu_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "image/render_to_image.h"
#include "network/fake_remote_service.h"
#include "nodes_test_support.h"
#include "render_test_support.h"

namespace dl {
namespace {

using testing::error_text;
using testing::png_of;

// A 2 x 1 opaque picture: a mid grey and an orange.
ImageRecipeRef picture(const Context& context) {
    auto image = Image::new_from_bytes(context, png_of(2, 1, {128, 128, 128, 255, 255, 128, 0, 255}));
    EXPECT_TRUE(image.ok()) << (image.ok() ? "" : image.error().to_string());
    return image_recipe_root_from_image(std::move(*image));
}

// An opaque 2 x 1 mask: white, black.
std::string bw_mask() {
    // Four bytes per pixel, with alpha at full in both, so the mask information is in the colour
    // and not in the mask's own alpha.
    const auto png = png_of(2, 1, {255, 255, 255, 255, 0, 0, 0, 255});
    // Built from a range, since PNG data contains zero bytes that would cut short a string made
    // from a plain char pointer.
    return std::string(png.begin(), png.end());
}

std::string sam3_reply(const std::string& mask) {
    const std::string json = R"([{"label":"x","bbox":[0,0,1,1],"score":0.5}])";
    // The JSON is 44 bytes long, so the header is 44, 0, 0, 0 and the mask starts at byte 48.
    const auto n = static_cast<std::uint32_t>(json.size());
    std::string out = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
    return out + json + mask;
}

Graph empty_points() { return testing::graph_of(node::Point2iListConstant{GenericList()}); }

TEST(RemoteMaskNodes, ForegroundRequestAndMatte) {
    test::FakeService service;
    // The foreground reply is the bare image, without the length and JSON that a segmentation
    // reply puts in front.
    service.result = bw_mask();
    const Context context = testing::nodes_context().with_remote_executor(service.executor());
    auto result =
            testing::run(Graph::composition_foreground_mask(Graph::composition_constant(picture(context))), context);
    ASSERT_TRUE(result.ok()) << error_text(result);
    const auto seen = service.server->requests();
    // The first request holds the JSON and the second the picture, so both must exist before they
    // are indexed.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_NE(seen[0].body.find(R"("foreground_matte")"), std::string::npos) << seen[0].body;
    EXPECT_NE(seen[0].body.find(R"("arguments":["<0>"])"), std::string::npos) << seen[0].body;
    EXPECT_EQ(seen[1].body.substr(1, 3), "PNG");
    // At the origin the matte is returned where it is: white, alpha the mask.
    const ImageRecipeRef mask = *result->as_composition();
    EXPECT_EQ(mask->working_space_bounds(), Bounds2f(Point2f(0, 0), Point2f(2, 1)));
    // The mask's white and black end up as alpha 1 and 0, and the colour is white in both pixels,
    // even where nothing shows.
    EXPECT_EQ(testing::rendered_pixels(context, mask), (std::vector<std::array<float, 4>>{{1, 1, 1, 1}, {1, 1, 1, 0}}));
}

TEST(RemoteMaskNodes, SegmentTwiceCallsTheServiceOnce) {
    test::FakeService service;
    service.result = sam3_reply(bw_mask());
    const Context context = testing::nodes_context().with_remote_executor(service.executor());
    // Both point lists are empty, so the prompt is the only hint given to the service.
    const Graph segment = Graph::composition_segment(Graph::composition_constant(picture(context)),
                                                     Graph::string_constant("sky"), empty_points(), empty_points());
    auto first = testing::run(segment, context);
    ASSERT_TRUE(first.ok()) << error_text(first);
    // The requests of the first run are kept as a baseline for the count after the second.
    const auto seen = service.server->requests();
    ASSERT_FALSE(seen.empty());
    // The points come first in the arguments and the prompt second, though the graph takes the
    // prompt before the points. Without points, that argument is an empty text.
    EXPECT_NE(seen[0].body.find(R"("arguments":["","sky","<0>"])"), std::string::npos) << seen[0].body;
    auto second = testing::run(segment, context);
    ASSERT_TRUE(second.ok()) << error_text(second);
    // An unchanged count shows that the second run sent nothing at all, neither a call nor another
    // upload of the picture.
    EXPECT_EQ(service.server->requests().size(), seen.size());
    // The equal hash shows that the reused result is the same composition.
    EXPECT_EQ((*second->as_composition())->hash(), (*first->as_composition())->hash());
}

TEST(RemoteMaskNodes, ShortAndUndecodableReplies) {
    const GraphNode kinds[] = {node::CompositionForegroundMask{}, node::CompositionForegroundCutout{}};
    // Each kind gets its own service and context, so no reply or cached result carries over from
    // one to the other.
    for (const GraphNode& kind : kinds) {
        test::FakeService service;
        // Three bytes are too few for an image signature, so decoding stops at the length check
        // whose message is expected below.
        service.result = "PNG";
        const Context context = testing::nodes_context().with_remote_executor(service.executor());
        auto result = block_on(
                kind.run(random_persistent_id(), {Type::make_composition(picture(context))}, context, Handle()));
        EXPECT_EQ(error_text(result), "Internal error: Image has less than 8 bytes");
    }
    test::FakeService service;
    // The header and JSON are well formed here and the mask alone is unreadable, so the failure
    // has to come from decoding the mask.
    service.result = sam3_reply("not an image at all");
    const Context context = testing::nodes_context().with_remote_executor(service.executor());
    const GraphNode segment = node::CompositionSegment{};
    auto result = block_on(segment.run(random_persistent_id(),
                                       {Type::make_composition(picture(context)), Type::make_string(""),
                                        Type::make_point2i_list(GenericList()), Type::make_point2i_list(GenericList())},
                                       context, Handle()));
    // Just the failure is required; the wording of the error is left open.
    EXPECT_FALSE(result.ok());
}

TEST(RemoteMaskNodes, CutoutTakesTheMatteAsAlpha) {
    test::FakeService service;
    service.result = bw_mask();
    const Context context = testing::nodes_context().with_remote_executor(service.executor());
    auto result =
            testing::run(Graph::composition_foreground_cutout(Graph::composition_constant(picture(context))), context);
    ASSERT_TRUE(result.ok()) << error_text(result);
    const ImageRecipeRef cut = *result->as_composition();
    // The cut-out keeps the picture's full size even though its right half becomes transparent; it
    // is not cropped to the subject.
    EXPECT_EQ(cut->working_space_bounds(), Bounds2f(Point2f(0, 0), Point2f(2, 1)));
    // The refinement works in linear RGB; the matte becomes the alpha, the subject's colour stays.
    ASSERT_TRUE(cut->color_representation().ok());
    EXPECT_EQ(cut->color_representation().value().pixel_encoding, PixelEncoding::Linear);
    // Converted back to sRGB so the result can be compared with the byte values the picture was
    // made from.
    const ImageRecipeRef srgb = *cut->convert_to_color_representation(context, ColorRepresentation::srgb());
    const auto px = testing::rendered_pixels(context, srgb);
    ASSERT_EQ(px.size(), 2u);
    // The left pixel lies under the white part of the mask and the right one under the black. The
    // tolerance allows for rounding in the refinement and the conversions.
    EXPECT_NEAR(px[0][3], 1.0f, 1e-3f);
    EXPECT_NEAR(px[1][3], 0.0f, 1e-3f);
    // The grey must come back as 128/255, about 0.502, to within half an 8-bit step. The right
    // pixel's colour is not compared, since its alpha is near zero.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[0][c], 128.0f / 255.0f, 2e-3f) << c;
}

}  // namespace
}  // namespace dl
