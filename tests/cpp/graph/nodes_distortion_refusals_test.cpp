// Refusals of the distortion, stylise and custom shader kinds as the node reports them:
// unbounded radii and displacements, inputs without area, and a point where a vector is
// expected.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "codec/png.h"
#include "image/files/image_file.h"
#include "image/filter_builders.h"
#include "image/image_recipe.h"
#include "image/profiled_color.h"
#include "image/render_to_image.h"
#include "nodes_test_support.h"

namespace dl {
namespace {

using testing::error_text;

// Runs distortion and shader nodes directly with bad or extreme settings and compares the outcome
// as text. Two helpers supply composition inputs, one an ordinary small picture and one without
// area, and a third runs a node and turns its result into a string. The first test lists settings
// that must be refused with an exact message, and the second lists out-of-range settings that must
// still be accepted.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Encodes a 3 by 2 picture at four bytes a pixel, 24 bytes in all, and loads it back as a
// composition. The checks are EXPECT because an ASSERT cannot be used in a function that returns a
// value.
Type picture(const Context& context) {
    codec::PngWriteInfo info;
    info.width = 3;
    info.height = 2;
    auto png = codec::encode_png(info, std::vector<std::uint8_t>(3 * 2 * 4, 180));
    EXPECT_TRUE(png.ok());
    auto image = Image::new_from_bytes(context, *png);
    EXPECT_TRUE(image.ok());
    return Type::make_composition(image_recipe_root_from_image(std::move(*image)));
}

// A composition whose bounds have no area: a drawing over an empty rectangle.
Type flat() {
    // The corners (2, 2) and (2, 5) give a width of 0 and a height of 3. Building this drawing
    // succeeds, so the refusals that use it come from the node that receives it.
    auto recipe = recipe::freeform_shader("return vec4<f32>(1.0);", "", Bounds2f(Point2f(2, 2), Point2f(2, 5)),
                                          ColorRepresentation::srgb(), {});
    EXPECT_TRUE(recipe.ok()) << (recipe.ok() ? "" : recipe.error().to_string());
    return Type::make_composition(*recipe);
}

// Waits for the node's asynchronous run and returns "ok" or the error text, so one string
// comparison covers both outcomes. Each call gets a random id and a new handle, keeping the runs
// apart.
std::string run_text(const GraphNode& node, std::vector<Type> inputs, const Context& context) {
    return error_text(block_on(node.run(random_persistent_id(), std::move(inputs), context, Handle())));
}

TEST(DistortionNodeRefusals, TextsReachTheNode) {
    const Context& context = testing::nodes_context();
    const Type comp = picture(context);
    const Type c = Type::make_vector2f(Vector2f(1, 1));
    auto fl = [](float v) { return Type::make_float(v); };
    // A neutral opaque colour of the given lightness: 0 is black and 1 is white.
    auto colour = [&](float l) {
        return Type::make_profiled_color(
                std::make_shared<const ProfiledColor>(ProfiledColor::new_oklaba(l, 0.0f, 0.0f, 1.0f)));
    };
    const std::string radius = "Invalid input: effect_radius must be finite and non-negative, got ";
    // There is no label as in other case tables; the expected text identifies a failing row.
    struct Case {
        GraphNode node;
        std::vector<Type> inputs;
        std::string text;
    };
    // Non-finite numbers are printed as inf, -inf or NaN, and a bad point is shown whole, as in
    // (inf, 1), even if one coordinate is fine. Types must match exactly: a Point2f is refused for
    // a Vector2f although both hold two floats. In the row of four floats the second is wrong too,
    // but the first port is the one reported.
    const std::vector<Case> cases = {
            // Each bad setting is named as its port is.
            {node::CompositionSwirl{},
             {comp, c, fl(kInf), fl(1)},
             "Invalid input: swirl radius must be finite, got inf"},
            {node::CompositionFisheye{},
             {comp, c, fl(kInf), fl(0.5f)},
             "Invalid input: fisheye radius must be finite, got inf"},
            {node::CompositionZoomBlur{}, {comp, c, fl(1), fl(1), fl(std::nanf(""))}, radius + "NaN"},
            {node::CompositionVignette{},
             {comp, Type::make_vector2f(Vector2f(kInf, 1)), fl(1), fl(1), fl(1), fl(1)},
             "Invalid input: vignette center must be finite, got (inf, 1)"},
            {node::CompositionLiquify{},
             {comp, fl(std::nanf("")), fl(1)},
             "Invalid input: liquify amplitude must be finite, got NaN"},
            {node::CompositionEmboss{},
             {comp, fl(0), fl(kInf), fl(1)},
             "Invalid input: emboss distance must be finite, got inf"},
            {node::CompositionKaleidoscope{},
             {flat(), fl(6), fl(0), fl(0), fl(0)},
             "Invalid input: crop rect must have a positive area"},
            {node::CompositionHalftone{},
             {flat(), Type::make_int(2), colour(0), colour(1)},
             "Invalid input: crop rect must have a positive area"},
            {node::CompositionSwirl{},
             {comp, Type::make_point2f(Point2f(1, 1)), fl(1), fl(1)},
             "Invalid input: expected type Vector2f"},
            {node::CompositionSwirl{}, {fl(1), fl(1), fl(1), fl(1)}, "Invalid input: expected type Composition"},
            {node::CompositionSpacialEffectShader{},
             {comp, Type::make_string("return sample(position);"), Type::make_string(""), fl(-kInf),
              Type::make_dictionary(Dictionary()),
              Type::make_color_representation(
                      std::make_shared<const ColorRepresentation>(ColorRepresentation::srgb()))},
             "Invalid input: max_displacement must be finite and non-negative, got -inf"},
    };
    // The rows are const, so each run gets its own copy of the inputs, and a mismatch does not
    // stop the rows after it.
    for (const Case& k : cases) EXPECT_EQ(run_text(k.node, k.inputs, context), k.text);
}

// Out-of-range settings the builders clamp are accepted by the node.
TEST(DistortionNodeRefusals, ClampedSettingsAreAccepted) {
    const Context& context = testing::nodes_context();
    const Type comp = picture(context);
    const Type c = Type::make_vector2f(Vector2f(1, 1));
    auto fl = [](float v) { return Type::make_float(v); };
    // "ok" means only that the run returned no error; the resulting composition is not examined.
    EXPECT_EQ(run_text(node::CompositionSwirl{}, {comp, c, fl(-3), fl(2)}, context), "ok");
    // The same port refuses infinity in the test above but accepts NaN, so the two must not be
    // folded into one finite check without changing this behaviour.
    EXPECT_EQ(run_text(node::CompositionSwirl{}, {comp, c, fl(std::nanf("")), fl(2)}, context), "ok");
    EXPECT_EQ(run_text(node::CompositionFisheye{}, {comp, c, fl(0), fl(-4)}, context), "ok");
    EXPECT_EQ(run_text(node::CompositionKaleidoscope{}, {comp, fl(-2), fl(0), fl(0), fl(0)}, context), "ok");
    EXPECT_EQ(run_text(node::CompositionPixelate{}, {comp, Type::make_int(-2)}, context), "ok");
}

}  // namespace
}  // namespace dl
