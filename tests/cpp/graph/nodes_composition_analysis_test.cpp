// Colour analyses of a composition: the min and max colour kinds share one render
// through the Cache.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "codec/png.h"
#include "image/files/image_file.h"
#include "image/render_context.h"
#include "image/render_to_image.h"
#include "nodes_test_support.h"

namespace dl {
namespace {

ImageRecipeRef shaded_picture(const Context& context, std::uint8_t shade) {
    codec::PngWriteInfo info;
    info.width = 3;
    info.height = 2;
    std::vector<std::uint8_t> rows(3 * 2 * 4, 255);
    rows[0] = rows[1] = rows[2] = shade;  // one darker pixel
    auto png = codec::encode_png(info, rows);
    EXPECT_TRUE(png.ok());
    auto image = Image::new_from_bytes(context, *png);
    EXPECT_TRUE(image.ok());
    return image_recipe_root_from_image(std::move(*image));
}

TEST(CompositionColours, MinThenMaxRendersOnce) {
    const Context& context = testing::context_with_workers(2);
    static std::atomic<int> submits{0};
    RenderContext::set_before_submit_hook_for_testing([] { ++submits; });
    const ImageRecipeRef recipe = shaded_picture(context, 37);  // a picture no other test renders
    const Graph composition = Graph::composition_constant(recipe);
    auto low = testing::run(Graph::composition_min_color(composition), context);
    ASSERT_TRUE(low.ok()) << low.error().to_string();
    const int after_first = submits.load();
    EXPECT_GE(after_first, 1);
    auto high = testing::run(Graph::composition_max_color(composition), context);
    ASSERT_TRUE(high.ok()) << high.error().to_string();
    EXPECT_EQ(submits.load(), after_first);  // the pair came from the Cache
    RenderContext::set_before_submit_hook_for_testing(nullptr);
    const auto dark = (*low->as_profiled_color())->values();
    const auto light = (*high->as_profiled_color())->values();
    EXPECT_LT(dark[0], light[0]);
    EXPECT_EQ(dark[3], 1.0f);
}

}  // namespace
}  // namespace dl
