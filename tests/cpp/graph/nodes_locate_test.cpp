// CompositionLocate against a scripted remote segmentation service on loopback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/png.h"
#include "image/files/image_file.h"
#include "image/render_to_image.h"
#include "network/fake_remote_service.h"
#include "nodes_test_support.h"

namespace dl {
namespace {

using testing::error_text;
using testing::run_kind;

// Runs the locate node against a fake segmentation service that returns a prepared reply, then
// checks both what the node returns and what it sent. A tiny PNG becomes the composition input,
// and the reply helper frames the JSON as the node reads it. The second test runs without a remote
// executor, so whichever error comes back shows how far the input checks got.
Type small_composition(const Context& context) {
    codec::PngWriteInfo info;
    info.width = 4;
    info.height = 3;
    const std::vector<std::uint8_t> rows(4 * 3 * 4, 200);
    auto png = codec::encode_png(info, rows);
    EXPECT_TRUE(png.ok());
    auto image = Image::new_from_bytes(context, *png);
    EXPECT_TRUE(image.ok()) << (image.ok() ? "" : image.error().to_string());
    return Type::make_composition(image_recipe_root_from_image(std::move(*image)));
}

std::string sam3_reply(const std::string& json) {
    // The reply starts with the JSON length as four bytes, lowest first, so a 300-byte JSON gives
    // 44, 1, 0, 0. The JSON follows, and the rest is the mask.
    const auto n = static_cast<std::uint32_t>(json.size());
    std::string out = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
    // These four mask bytes are no image, yet the test expects boxes, so locating must not depend
    // on a decodable mask.
    return out + json + "MASK";
}

Type points(std::vector<Type> items) { return Type::make_point2i_list(GenericList(std::move(items))); }

TEST(CompositionLocate, BoxesFromTheReplyInPngPixels) {
    test::FakeService service;
    // The first box has its corners reversed: 30,40 to 10,5 must come back as min (10, 5), max
    // (30, 40). The second keeps its fraction and its low score does not drop it.
    service.result = sam3_reply(R"([{"label":"a","bbox":[30,40,10,5],"score":0.9},)"
                                R"({"label":"b","bbox":[1,2,3.5,4],"score":0.1}])");
    const Context context = testing::nodes_context().with_remote_executor(service.executor());
    const GraphNode node = node::CompositionLocate{};
    // The node is run directly because the context with the executor has to be passed in, which
    // run_kind has no parameter for.
    auto result = block_on(node.run(random_persistent_id(),
                                    {small_composition(context), Type::make_string(""),
                                     points({Type::make_point2i(Point2i(1, 2))}), points({})},
                                    context, Handle()));
    ASSERT_TRUE(result.ok()) << error_text(result);
    std::vector<Bounds2f> boxes;
    for (const Type& t : result->as_generic_list()->iter()) boxes.push_back(t.as_bounds2f()->bounds);
    EXPECT_EQ(boxes, (std::vector<Bounds2f>{Bounds2f(Point2f(10, 5), Point2f(30, 40)),
                                            Bounds2f(Point2f(1, 2), Point2f(3.5f, 4))}));
    // The request carried the PNG and the points; the empty prompt went as "".
    const auto seen = service.server->requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen[0].body.find(R"("arguments":["1,2,1","","<0>"])"), std::string::npos) << seen[0].body;
    // Stops here if the upload is absent, since the next line indexes the second request.
    ASSERT_GE(seen.size(), 2u);
    // A PNG begins with one non-text byte followed by these three letters, hence the offset of 1.
    EXPECT_EQ(seen[1].body.substr(1, 3), "PNG");
}

TEST(CompositionLocate, ChecksPointsBeforeTheExecutor) {
    const Context& context = testing::nodes_context();
    const Type comp = small_composition(context);
    // A bad item inside the point list is reported even though no executor is set.
    EXPECT_EQ(error_text(run_kind(node::CompositionLocate{},
                                  {comp, Type::make_string("cat"), points({Type::make_float(1)}), points({})})),
              "Invalid input: expected type Point2i");
    // Two empty lists are valid input, so this run gets as far as the executor check.
    EXPECT_EQ(error_text(run_kind(node::CompositionLocate{}, {comp, Type::make_string("cat"), points({}), points({})})),
              "Remote execution required");
    EXPECT_EQ(error_text(run_kind(node::CompositionLocate{}, {comp, Type::make_float(1), points({}), points({})})),
              "Invalid input: expected type String");
}

}  // namespace
}  // namespace dl
