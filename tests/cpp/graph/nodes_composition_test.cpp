// The composition and image node kinds through the engine's dispatch: the first wrong
// port, the tag of the returned recipe, a render of every kind on a tiny picture, the
// hashes of the two constant kinds, removing an input, and the remote kinds against a
// scripted service on loopback.

#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/png.h"
#include "draw/crop_mask.h"
#include "draw/painter.h"
#include "graph/foreground.h"
#include "graph/test_picture.h"
#include "image/filter_builders.h"
#include "image/files/image_file.h"
#include "image/textures/cpu_texture.h"
#include "image/image_recipe.h"
#include "image/profiled_color.h"
#include "image/render_context.h"
#include "image/render_to_image.h"
#include "network/fake_http_server.h"
#include "network/fake_remote_service.h"
#include "nodes_test_support.h"
#include "render_test_support.h"

namespace dl {
namespace {

using testing::error_text;
using testing::png_of;
using testing::rendered_pixels;

// A node of every kind with ports, in catalogue order, its inputs empty.
template <std::size_t... I>
std::vector<GraphNode> every_kind_with_ports(std::index_sequence<I...>) {
    std::vector<GraphNode> out;
    // The tag argument lets the record type be deduced without creating a record first. The comma
    // fold below calls this from left to right, which is what keeps the catalogue order.
    auto add = [&]<class Record>(std::type_identity<Record>) {
        // For a kind without ports the branch is discarded at compile time, so its record need not
        // be default constructible here.
        if constexpr (Record::kInputCount > 0) out.push_back(Record{});
    };
    (add(std::type_identity<node::RecordOf<static_cast<NodeKind>(I)>>{}), ...);
    return out;
}

// Every kind with ports that gives a composition, then two kinds that give an image
// (their wrong ports only). The values of their ports are made from their types below.
std::vector<GraphNode> kinds_with_ports() {
    std::vector<GraphNode> out;
    // The sequence spans kNodeKindCount, so a kind newly added to the catalogue enters these tests
    // by itself once it has ports and gives a composition.
    for (GraphNode& node : every_kind_with_ports(std::make_index_sequence<kNodeKindCount>{})) {
        if (node.definition().output.type.name == "Composition") out.push_back(std::move(node));
    }
    // These two give an image, so the rendering test passes over them by their output type and
    // only the wrong-port test uses them.
    out.push_back(node::CompositionRenderToImage{});
    out.push_back(node::ImageFromBytes{});
    return out;
}

// A 4 x 3 picture of distinct colours.
std::vector<std::uint8_t> picture_png() {
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 12; ++i) {
        // With i up to 11 the channels stay within a byte: red ends at 220, green falls to 75 and
        // blue ends at 167. The last pixel is therefore (220, 75, 167).
        rgba.push_back(static_cast<std::uint8_t>(20 * i));
        rgba.push_back(static_cast<std::uint8_t>(240 - 15 * i));
        rgba.push_back(static_cast<std::uint8_t>(90 + 7 * i));
        rgba.push_back(255);
    }
    return png_of(4, 3, rgba);
}

// Each call decodes the picture again and so makes a new Image. Tests that need the same recipe
// twice must keep the one they got.
Type picture_composition(const Context& context) {
    auto image = Image::new_from_bytes(context, picture_png());
    EXPECT_TRUE(image.ok());
    return Type::make_composition(image_recipe_root_from_image(std::move(*image)));
}

// A number for a port from the catalogue: its default, else `fallback` brought into its
// range, so a kind whose port is constrained needs no case of its own here.
float number_sample(const NodeDefinitionInput& port, float fallback) {
    // A default is returned as it stands, without being clamped to the hint, and may be stored as
    // an int or as a float.
    if (port.default_value) {
        return port.default_value->kind == DefaultValue::Kind::Int ? static_cast<float>(port.default_value->int_value)
                                                                   : port.default_value->float_value;
    }
    // The fallback is moved to the nearest end of the range. For example, a port hinted from 1 to
    // 10 would turn a fallback of 0.5 into 1.
    if (port.hint && port.hint->kind == InputHint::Kind::Range)
        return std::clamp(fallback, port.hint->min, port.hint->max);
    return fallback;
}

// A value of the port's type that every kind accepts and renders.
Type sample(const NodeDefinitionInput& port, const Context& context) {
    // Ports are matched by the name of their type. A port of a type without a branch here ends at
    // the failure on the last lines, so a new port type needs a sample of its own.
    const std::string& type = port.type.type.name;
    if (type == "Composition") return picture_composition(context);
    if (type == "Float") return Type::make_float(number_sample(port, 0.5f));
    // The cast cuts off any fraction, so the fallback is a whole number to begin with.
    if (type == "Int") return Type::make_int(static_cast<std::int32_t>(number_sample(port, 1.0f)));
    if (type == "Transform2") return Type::make_transform2(Transform2::identity());
    // The rectangle needs a positive area, since the crop refuses an empty one, and 2 by 2 lies
    // inside the 4 by 3 picture.
    if (type == "Bounds2f") return Type::make_bounds2f(Bounds2fWrapped::create(0, 0, 2, 2));
    if (type == "Vector2f") return Type::make_vector2f(Vector2f(1, 1));
    if (type == "Point2f") return Type::make_point2f(Point2f(1, 1));
    if (type == "String") {
        // This port is spliced into a shader and needs WGSL that returns a colour, so it cannot
        // share the sample of the other String ports.
        if (port.name == "function_body") return Type::make_string("return vec4<f32>(0.25, 0.5, 0.75, 1.0);");
        return Type::make_string("");
    }
    if (type == "Curve") return Type::make_curve(std::make_shared<const CurveType>(PivotedSigmoid{0.5f, 2.0f}));
    if (type == "ProfiledColor")
        return Type::make_profiled_color(
                std::make_shared<const ProfiledColor>(ProfiledColor::new_oklaba(0.5f, 0.1f, 0, 1)));
    if (type == "ProfiledColorList") {
        std::vector<Type> items{Type::make_profiled_color(std::make_shared<const ProfiledColor>(
                                        ProfiledColor::new_oklaba(0.5f, 0.1f, 0, 1))),
                                Type::make_profiled_color(std::make_shared<const ProfiledColor>(
                                        ProfiledColor::new_oklaba(0.9f, 0, 0, 1)))};
        return Type::make_profiled_color_list(GenericList(std::move(items)));
    }
    if (type == "ColorProfile")
        return Type::make_color_profile(std::make_shared<const ColorProfile>(ColorProfile::png_srgb()));
    if (type == "ColorRepresentation")
        return Type::make_color_representation(
                std::make_shared<const ColorRepresentation>(ColorRepresentation::srgb()));
    if (type == "Dictionary") return Type::make_dictionary(Dictionary());
    // One item fills a 1 by 1 kernel, which is what a convolution gets when its Int ports take the
    // fallback of 1.
    if (type == "FloatList") return Type::make_float_list(testing::float_items({0.5f}));
    if (type == "Point2iList") return Type::make_point2i_list(GenericList());
    if (type == "Painter") return Type::make_painter(std::make_shared<const Painter>());
    if (type == "Image") {
        auto image = Image::new_from_bytes(context, picture_png());
        EXPECT_TRUE(image.ok());
        return Type::make_image(std::make_shared<const ImageWrapped>(std::move(*image)));
    }
    if (type == "Bytes") return Type::make_bytes(Bytes(picture_png()));
    // The failure is not fatal, so the null goes on to the node and its error is reported as well;
    // this message is the one that names the missing type.
    ADD_FAILURE() << "no sample for " << type;
    return Type::make_null();
}

// Calls the node directly instead of running a graph, so inputs are handed over ready made and the
// caller picks the persistent id. That id is what a returned composition is expected to carry as
// its tag.
Result<Type> run_with(const GraphNode& node, u128 persistent_id, std::vector<Type> inputs, const Context& context) {
    return block_on(node.run(persistent_id, std::move(inputs), context, Handle()));
}

TEST(CompositionKinds, FirstWrongPortIsReported) {
    const Context& context = testing::nodes_context();
    for (const GraphNode& node : kinds_with_ports()) {
        const NodeDefinition definition = node.definition();
        const std::size_t n = definition.inputs.size();
        ASSERT_GE(n, 1u) << definition.name;
        // Every port wrong (a Bool, a Float where a Bool is asked for): the first is named.
        std::vector<Type> wrong;
        // A Bool is wrong for every port except a Bool port, which gets a Float instead, so no
        // port in the list is right by accident.
        for (const NodeDefinitionInput& port : definition.inputs) {
            wrong.push_back(port.type.type.name == "Bool" ? Type::make_float(1) : Type::make_bool(true));
        }
        // The kinds that need a remote executor are in this loop too, and the context has none.
        // They must still name the port, so the type check has to come before the executor is
        // asked for.
        EXPECT_EQ(error_text(run_with(node, 1, wrong, context)),
                  "Invalid input: expected type " + definition.inputs[0].type.type.name)
                << definition.name;
        // The first right, the others wrong: the second is named.
        if (n >= 2 && definition.name != "SequenceCompositionAtTime") {
            // Only port 0 is corrected; the rest keep their wrong values.
            // SequenceCompositionAtTime is left out because its first port takes a sequence, for
            // which sample has no branch.
            wrong[0] = sample(definition.inputs[0], context);
            EXPECT_EQ(error_text(run_with(node, 1, wrong, context)),
                      "Invalid input: expected type " + definition.inputs[1].type.type.name)
                    << definition.name;
        }
    }
}

TEST(CompositionKinds, EveryKindRunsTagsAndRenders) {
    const Context& context = testing::nodes_context();
    std::size_t rendered = 0;
    for (const GraphNode& node : kinds_with_ports()) {
        const NodeDefinition definition = node.definition();
        if (definition.output.type.name != "Composition") continue;
        // The segment and foreground kinds need a remote executor, which this context lacks. For
        // the other two, sample offers neither a file to open nor a sequence. These kinds are left
        // out by name, so another kind with such needs must be added here.
        if (definition.name == "CompositionSegment" || definition.name == "CompositionForegroundMask" ||
            definition.name == "CompositionForegroundCutout" || definition.name == "CompositionFromPath" ||
            definition.name == "SequenceCompositionAtTime")
            continue;
        std::vector<Type> inputs;
        for (const NodeDefinitionInput& port : definition.inputs) inputs.push_back(sample(port, context));
        // A fresh id for each node means that the tag check below cannot be met by a tag left over
        // from an earlier run.
        const u128 id = random_persistent_id();
        // Printed before the run, so if a kind crashes or hangs, the last line written names it.
        if (std::getenv("DL_TRACE_KINDS")) std::fprintf(stderr, "kind %s\n", definition.name.c_str());
        auto result = run_with(node, id, inputs, context);
        ASSERT_TRUE(result.ok()) << definition.name << ": " << error_text(result);
        auto recipe = result->as_composition();
        ASSERT_TRUE(recipe.ok()) << definition.name;
        EXPECT_EQ((*recipe)->tag(), std::optional<u128>(id)) << definition.name;
        // A successful run only proves that the recipe was built. Some failures, such as a palette
        // that is too long, appear only on rendering, so each recipe is rendered as well.
        auto output = (*recipe)->render_to_texture_blocking(context);
        EXPECT_TRUE(output.ok()) << definition.name << ": " << (output.ok() ? "" : output.error().to_string());
        ++rendered;
    }
    // Guards against a pass with nothing tested: if the filters above dropped most kinds, the loop
    // would still succeed without this lower bound.
    EXPECT_GE(rendered, 60u);
}

TEST(CompositionKinds, ConstantsTagWithoutChangingTheHash) {
    const Context& context = testing::nodes_context();
    const ImageRecipeRef held = *picture_composition(context).as_composition();
    // The held recipe already has the tag 77, so the test shows that a run replaces an existing
    // tag and does not merely fill an empty one.
    const GraphNode node = node::CompositionConstant{held->with_tag(u128{77})};
    auto a = run_with(node, 5, {}, context);
    auto b = run_with(node, 6, {}, context);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ((*a->as_composition())->tag(), std::optional<u128>(5));
    EXPECT_EQ((*b->as_composition())->tag(), std::optional<u128>(6));
    // Both runs are compared with the recipe as it was before tagging, which shows that neither
    // 77, 5 nor 6 enters the content hash.
    EXPECT_EQ((*a->as_composition())->hash(), held->hash());
    EXPECT_EQ((*b->as_composition())->hash(), held->hash());
}

// The computation hash of the constants: node_type_id, then the recipe's content hash
// (or the image's id), little-endian.
TEST(CompositionKinds, ConstantHashBytes) {
    const Context& context = testing::nodes_context();
    const ImageRecipeRef recipe = *picture_composition(context).as_composition();
    // Appends a number as eight bytes, the lowest first. 0x7da7379f becomes 9f 37 a7 7d followed
    // by four zero bytes.
    auto le = [](std::vector<std::uint8_t>& out, std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    std::vector<std::uint8_t> bytes;
    // The type id is written as a literal and not read from the node, so a change of id makes this
    // test fail instead of passing unnoticed.
    le(bytes, 0x7da7379fu);
    le(bytes, recipe->hash());
    const Graph constant = Graph::composition_constant(recipe);
    EXPECT_EQ(constant.computation_hash().digest64(), XXH3_64bits(bytes.data(), bytes.size()));
    // A tag on the held recipe must not alter the computation hash, or equal constants would stop
    // sharing results.
    EXPECT_EQ(Graph::composition_constant(recipe->with_tag(u128{9})).computation_hash().digest64(),
              constant.computation_hash().digest64());

    auto image = Image::new_from_bytes(context, picture_png());
    ASSERT_TRUE(image.ok());
    auto shared = std::make_shared<const ImageWrapped>(std::move(*image));
    // The buffer is used again for the image constant, so the bytes of the recipe case have to be
    // dropped first.
    bytes.clear();
    le(bytes, 0x603a4adau);
    const u128 id = shared->id()._internal;
    // The 128-bit id goes in as two 64-bit halves, the low one first. Together with the type id
    // that makes 24 bytes.
    le(bytes, static_cast<std::uint64_t>(id));
    le(bytes, static_cast<std::uint64_t>(id >> 64));
    const Graph image_constant = testing::graph_of(node::ImageConstant{shared});
    EXPECT_EQ(image_constant.computation_hash().digest64(), XXH3_64bits(bytes.data(), bytes.size()));
    auto again = Image::new_from_bytes(context, picture_png());
    // The same PNG decoded a second time gives an image with another id, so the hashes differ
    // although the pixels are equal: an image constant is identified by its id and not by its
    // content.
    EXPECT_NE(testing::graph_of(node::ImageConstant{std::make_shared<const ImageWrapped>(std::move(*again))})
                      .computation_hash()
                      .digest64(),
              image_constant.computation_hash().digest64());
}

TEST(CompositionKinds, RemovingAnInputEndsWithNullInputAtItsIndex) {
    const Context& context = testing::nodes_context();
    // Kept in a variable of its own because its persistent id is needed later to say which input
    // to remove.
    const Graph dimension = Graph::int_constant(1);
    const Graph blur = Graph::composition_box_blur(
            Graph::composition_constant(*picture_composition(context).as_composition()), dimension);
    // Removal gives a new graph and leaves the port empty instead of closing the gap. The
    // composition stays at index 0, so the missing dimension is reported at index 1.
    auto removed = blur.removing(dimension.persistent_id());
    ASSERT_TRUE(removed.ok());
    auto result = testing::run(*removed, context);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), ErrorCode::NullInputFound);
    // The id in the message is that of the graph after the removal, the one that was run, and not
    // that of the original blur.
    EXPECT_EQ(result.error().to_string(), "Null input found at index 1 for node type " +
                                                  std::to_string(node::CompositionBoxBlur::kNodeTypeId) + " in graph " +
                                                  u128_to_string(removed->persistent_id()));
}

// A cached mode-0 result keeps the tag of the node whose run stored it.
TEST(CompositionKinds, CachedResultKeepsTheStoringNodesTag) {
    const Context& context = testing::nodes_context();
    // Both graphs start from the same bytes node and apply the same kinds, so they describe one
    // computation while having separate persistent ids.
    const Graph bytes = Graph::bytes_constant(Bytes(picture_png()));
    const Graph first = Graph::composition_from_image(Graph::image_from_bytes(bytes));
    const Graph second = Graph::composition_from_image(Graph::image_from_bytes(bytes));
    // Without different ids the last check would prove nothing, since either node's tag would
    // satisfy it.
    ASSERT_NE(first.persistent_id(), second.persistent_id());
    // The order matters: first must run before second, so that its result is the one stored and
    // then found by the other graph.
    auto a = testing::run(first, context);
    auto b = testing::run(second, context);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ((*a->as_composition())->tag(), std::optional<u128>(first.persistent_id()));
    EXPECT_EQ((*b->as_composition())->tag(), std::optional<u128>(first.persistent_id()));
}

TEST(CompositionKinds, SequenceFrameIsTaggedAndOutOfRangeNamesTheTime) {
    const Context& context = testing::nodes_context();
    // The sequence lasts 2 seconds, so a time of 1 falls inside it and 2.5 falls past its end.
    const Graph sequence = Graph::sequence_from_composition_and_duration(
            Graph::composition_constant(*picture_composition(context).as_composition()), Graph::float_constant(2.0f));
    const Graph frame = Graph::sequence_composition_at_time(sequence, Graph::float_constant(1.0f));
    auto inside = testing::run(frame, context);
    ASSERT_TRUE(inside.ok()) << error_text(inside);
    // The tag is that of the node that picks the frame, not that of the constant from which the
    // sequence was made.
    EXPECT_EQ((*inside->as_composition())->tag(), std::optional<u128>(frame.persistent_id()));
    auto outside = testing::run(Graph::sequence_composition_at_time(sequence, Graph::float_constant(2.5f)), context);
    EXPECT_EQ(error_text(outside), "MovieRecipe time out of range: 2.5");
}

TEST(CompositionKinds, ErrorTextsOfTheBuildersReachTheNode) {
    const Context& context = testing::nodes_context();
    const Type comp = picture_composition(context);
    struct Case {
        GraphNode node;
        std::vector<Type> inputs;
        std::string text;
    };
    // These errors come from the run itself, before anything is rendered. The two convolution rows
    // fix an order: the second has sizes of 0 by 0 as well as an Int item, and it is the item that
    // is reported, so the list is checked before the sizes. The last row asks for conversion to
    // the XYZ profile and gets the refusal known from pairing a profile with an encoding.
    const std::vector<Case> cases = {
            {node::CompositionBoxBlur{},
             {comp, Type::make_int(-1)},
             "Invalid input: box_blur dimension must be non-negative, got -1"},
            {node::CompositionGaussianBlur{},
             {comp, Type::make_float(-1.5f)},
             "Invalid input: gaussian_blur sigma must be non-negative, got -1.5"},
            {node::CompositionSharpen{},
             {comp, Type::make_float(-1), Type::make_float(1)},
             "Invalid input: sharpen radius must be non-negative, got -1"},
            {node::CompositionBloom{},
             {comp, Type::make_float(0.5f), Type::make_float(-2), Type::make_float(1)},
             "Invalid input: bloom sigma must be non-negative, got -2"},
            {node::CompositionMorphologicalMin{},
             {comp, Type::make_int(-1)},
             "Image recipe morphological dimension invalid"},
            {node::CompositionConvolution{},
             {comp, Type::make_float_list(testing::float_items({1})), Type::make_int(3), Type::make_int(0)},
             "Invalid input: convolution kernel width and height must be at least 1, got width 3 and height 0"},
            {node::CompositionConvolution{},
             {comp, Type::make_float_list(GenericList({Type::make_int(1)})), Type::make_int(0), Type::make_int(0)},
             "Invalid input: expected every item in GenericList to have type Float"},
            {node::CompositionCrop{},
             {comp, Type::make_bounds2f(Bounds2fWrapped::create(0, 0, 0, 2))},
             "Invalid input: crop rect must have a positive area"},
            {node::CompositionZoomBlur{},
             {comp, Type::make_vector2f(Vector2f(1, 1)), Type::make_float(1), Type::make_float(1),
              Type::make_float(-1)},
             "Invalid input: effect_radius must be finite and non-negative, got -1"},
            {node::CompositionLiquify{},
             {comp, Type::make_float(std::numeric_limits<float>::infinity()), Type::make_float(1)},
             "Invalid input: liquify amplitude must be finite, got inf"},
            {node::CompositionColorConvert{},
             {comp, Type::make_color_profile(
                            std::make_shared<const ColorProfile>(ColorRepresentation::xyza().color_profile))},
             "Internal error: Color Profile Does Not Support Encoding"},
    };
    // The persistent id of 1 is arbitrary, since it appears in none of the expected texts.
    for (const Case& c : cases) EXPECT_EQ(error_text(run_with(c.node, 1, c.inputs, context)), c.text);
}

TEST(CompositionKinds, CustomShaderChecksInOrder) {
    const Context& context = testing::nodes_context();
    const Type comp = picture_composition(context);
    const Type srgb =
            Type::make_color_representation(std::make_shared<const ColorRepresentation>(ColorRepresentation::srgb()));
    // Runs the point effect with the body, helpers, radius and dictionary that a check varies and
    // keeps the other ports fixed. It returns the error text, which reads "ok" when the run
    // succeeds.
    auto point = [&](std::string body, std::string helpers, float radius, Dictionary dictionary) {
        return error_text(run_with(node::CompositionPointEffectShader{}, 1,
                                   {comp, Type::make_string(std::move(body)), Type::make_string(std::move(helpers)),
                                    Type::make_point2f(Point2f(1, 1)), Type::make_float(radius),
                                    Type::make_dictionary(std::move(dictionary)), srgb},
                                   context));
    };
    const std::string both = "let a = textureDimensions(t); return textureLoad(t, vec2<i32>(0), 0);";
    // textureDimensions stands earlier in the body, yet textureLoad is the function named, so the
    // message does not simply quote the first texture call in the text.
    EXPECT_EQ(point(both, "", 1, Dictionary()), "Custom shader uses forbidden function: textureLoad(");
    // The helpers are searched as well as the body, and as plain text: the name counts even inside
    // a WGSL comment.
    EXPECT_EQ(point("return input;", "// textureLoad(", 1, Dictionary()),
              "Custom shader uses forbidden function: textureLoad(");
    // The body is as bad as before, but the radius is reported, so the radius is checked ahead of
    // the shader text.
    EXPECT_EQ(point(both, "", -1, Dictionary()),
              "Invalid input: effect_radius must be finite and non-negative, got -1");
    // NaN needs its own case because it is not less than zero, so a simple test for a negative
    // radius would let it through.
    EXPECT_EQ(point(both, "", std::nanf(""), Dictionary()),
              "Invalid input: effect_radius must be finite and non-negative, got NaN");
    // Body, radius and dictionary are all wrong here and the dictionary wins. With the checks
    // above, the order is dictionary, radius, then shader text.
    EXPECT_EQ(point(both, "", -1, Dictionary().add("s", Type::make_string("x"))), "Dictionary unexpected type: String");
    // A call with blankspace before its parenthesis is a call; a longer name is not.
    EXPECT_EQ(point("return textureLoad (t, vec2<i32>(0), 0);", "", -0.0f, Dictionary()),
              "Custom shader uses forbidden function: textureLoad(");
    // The run succeeds although my_textureLoad is defined nowhere, so the shader is not compiled
    // at this stage. The radius of -0.0 passes as well, because it is not below zero.
    EXPECT_EQ(point("return my_textureLoad (t, vec2<i32>(0), 0);", "", -0.0f, Dictionary()), "ok");
}

// The remote kinds against the scripted service.

std::string sam3_reply(const std::vector<std::uint8_t>& mask) {
    // Builds a reply in three parts: the length of the JSON as four bytes with the lowest first,
    // the JSON itself, then the bytes of the mask image.
    const std::string json = "[]";
    const auto n = static_cast<std::uint32_t>(json.size());
    // Each cast keeps the low byte of the shifted length. For the two characters of "[]" the
    // prefix is 02 00 00 00.
    std::string out = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
    return out + json + std::string(mask.begin(), mask.end());
}

// A 2 x 1 opaque black-and-white mask: white, black.
std::vector<std::uint8_t> bw_mask() { return png_of(2, 1, {255, 255, 255, 255, 0, 0, 0, 255}); }

// The list accepts items of any type, which lets a test below put a Float among the points and
// check that the node refuses it.
Type points(std::vector<Type> items) { return Type::make_point2i_list(GenericList(std::move(items))); }

TEST(CompositionRemote, SegmentSendsPointsAndMakesTheMask) {
    test::FakeService service;
    // The reply has to be in place before the node runs, because the request is made and answered
    // within the run.
    service.result = sam3_reply(bw_mask());
    // The executor is added to a derived context, so the common test context stays without one for
    // the tests that rely on its absence.
    const Context context = testing::nodes_context().with_remote_executor(service.executor());
    auto result = run_with(node::CompositionSegment{}, 3,
                           {picture_composition(context), Type::make_string(""),
                            points({Type::make_point2i(Point2i(10, 20)), Type::make_point2i(Point2i(30, -4))}),
                            points({Type::make_point2i(Point2i(5, 6))})},
                           context);
    ASSERT_TRUE(result.ok()) << error_text(result);
    const auto seen = service.server->requests();
    // Ends the test if nothing was sent, since the next check reads the first request.
    ASSERT_FALSE(seen.empty());
    // The points are flattened into x, y, label triples, the wanted list first with label 1 and
    // the unwanted one after it with label 0. So (10, 20), (30, -4) and the unwanted (5, 6) become
    // 10,20,1, then 30,-4,1, then 5,6,0.
    EXPECT_NE(seen[0].body.find(R"("arguments":["10,20,1,30,-4,1,5,6,0","","<0>"])"), std::string::npos)
            << seen[0].body;
    const ImageRecipeRef mask = *result->as_composition();
    // The bounds are those of the 2 by 1 mask in the reply, not those of the 4 by 3 picture that
    // was sent.
    EXPECT_EQ(mask->working_space_bounds(), Bounds2f(Point2f(0, 0), Point2f(2, 1)));
    const auto px = rendered_pixels(context, mask);
    ASSERT_EQ(px.size(), 2u);
    // The mask's brightness becomes alpha while the colour stays white: the white pixel is opaque,
    // and the black one turns into white with an alpha of 0.
    EXPECT_EQ(px[0], (std::array<float, 4>{1, 1, 1, 1}));
    EXPECT_EQ(px[1], (std::array<float, 4>{1, 1, 1, 0}));
}

TEST(CompositionRemote, SegmentPromptAndNegativeCoordinates) {
    test::FakeService service;
    service.result = sam3_reply(bw_mask());
    const Context context = testing::nodes_context().with_remote_executor(service.executor());
    auto result = run_with(node::CompositionSegment{}, 3,
                           {picture_composition(context), Type::make_string("cat"),
                            points({Type::make_point2i(Point2i(-3, 7))}), points({})},
                           context);
    ASSERT_TRUE(result.ok()) << error_text(result);
    const auto seen = service.server->requests();
    ASSERT_FALSE(seen.empty());
    // An empty second list adds nothing, not even a trailing comma, and the negative x is sent as
    // it is instead of being clamped to the picture.
    EXPECT_NE(seen[0].body.find(R"("arguments":["-3,7,1","cat","<0>"])"), std::string::npos) << seen[0].body;
}

TEST(CompositionRemote, MalformedReplyIsAUserInputError) {
    test::FakeService service;
    // Two bytes are too few even for the four-byte length at the front, so parsing must fail
    // without reading past the end of the reply.
    service.result = "xy";
    const Context context = testing::nodes_context().with_remote_executor(service.executor());
    auto result = run_with(node::CompositionSegment{}, 3,
                           {picture_composition(context), Type::make_string(""), points({}), points({})}, context);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), ErrorCode::UserInputError);
}

TEST(CompositionRemote, WithoutExecutorAfterTheRender) {
    const Context& context = testing::nodes_context();
    const Type comp = picture_composition(context);
    for (const GraphNode& node :
         std::vector<GraphNode>{node::CompositionForegroundMask{}, node::CompositionForegroundCutout{}}) {
        // The input is a valid composition, so the missing executor is the only thing left to
        // report.
        EXPECT_EQ(error_text(run_with(node, 1, {comp}, context)), "Remote execution required");
    }
    EXPECT_EQ(error_text(run_with(node::CompositionSegment{}, 1, {comp, Type::make_string(""), points({}), points({})},
                                  context)),
              "Remote execution required");
    // Here the executor is missing and the second list holds a Float. The item is what gets
    // reported, so both lists are read before the executor is needed.
    EXPECT_EQ(error_text(run_with(node::CompositionSegment{}, 1,
                                  {comp, Type::make_string(""), points({}), points({Type::make_float(1)})}, context)),
              "Invalid input: expected type Point2i");
}

TEST(CompositionRemote, ForegroundMaskCoversTheMovedComposition) {
    test::FakeService service;
    // 48 bytes are 4 by 3 pixels of four channels, all at 255: an opaque white matte that marks
    // the whole picture as foreground.
    const std::vector<std::uint8_t> white = png_of(4, 3, std::vector<std::uint8_t>(48, 255));
    service.result = std::string(white.begin(), white.end());
    const Context context = testing::nodes_context().with_remote_executor(service.executor());
    // The transform stores its forward and inverse matrices separately, so both have to be set and
    // must agree: the shift of (100, 50) needs (-100, -50) in the inverse.
    Transform2 move;
    move.forward(0, 2) = 100;
    move.forward(1, 2) = 50;
    move.inverse(0, 2) = -100;
    move.inverse(1, 2) = -50;
    // A picture placed at (100, 50) on its own: the transform's canvas starts at the origin,
    // so crop it back to the picture.
    const ImageRecipeRef placed = *(*picture_composition(context).as_composition())->transform(move);
    // The crop makes the composition start at (100, 50), so the service's 4 by 3 matte matches it
    // in size but not in position. The node has to move the matte there.
    const Graph moved =
            Graph::composition_crop(Graph::composition_constant(placed),
                                    testing::graph_of(node::Bounds2fConstant{Bounds2fWrapped::create(100, 50, 4, 3)}));
    const Graph mask = Graph::composition_foreground_mask(moved);
    auto first = testing::run(mask, context);
    ASSERT_TRUE(first.ok()) << error_text(first);
    // Moved onto the composition: a placement's canvas also holds the origin.
    EXPECT_EQ((*first->as_composition())->working_space_bounds(), Bounds2f(Point2f(0, 0), Point2f(104, 53)));
    const auto px = rendered_pixels(context, *first->as_composition());
    ASSERT_EQ(px.size(), 104u * 53u);
    // Pixels lie row by row, so the index is y * 104 + x. The checks take the first and last pixel
    // of the matte, (100, 50) and (103, 52), then (99, 49), which is diagonally outside and must
    // be transparent.
    EXPECT_EQ(px[50 * 104 + 100], (std::array<float, 4>{1, 1, 1, 1}));
    EXPECT_EQ(px[52 * 104 + 103], (std::array<float, 4>{1, 1, 1, 1}));
    EXPECT_EQ(px[49 * 104 + 99][3], 0.0f);
    // The count is taken after the first run and compared again after the second. Its exact value
    // is left open, since one remote call may need several requests.
    const std::size_t requests = service.server->requests().size();
    EXPECT_GT(requests, 0u);
    // Served from the cache: nothing more is sent.
    auto second = testing::run(mask, context);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(service.server->requests().size(), requests);
}

TEST(CompositionRemote, CutoutTakesTheMatteAsAlpha) {
    test::FakeService service;
    // Left half of the 4 x 3 picture is foreground.
    std::vector<std::uint8_t> matte;
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            // Columns 0 and 1 are white, 2 and 3 black, and all are opaque. The cutout must
            // therefore get its alpha from the matte's brightness, as the matte's own alpha is 255
            // throughout.
            const std::uint8_t v = x < 2 ? 255 : 0;
            matte.insert(matte.end(), {v, v, v, 255});
        }
    const std::vector<std::uint8_t> reply = png_of(4, 3, matte);
    service.result = std::string(reply.begin(), reply.end());
    const Context context = testing::nodes_context().with_remote_executor(service.executor());
    auto result = run_with(node::CompositionForegroundCutout{}, 8, {picture_composition(context)}, context);
    ASSERT_TRUE(result.ok()) << error_text(result);
    const ImageRecipeRef cutout = *result->as_composition();
    EXPECT_EQ(cutout->tag(), std::optional<u128>(8));
    // The cutout keeps the size of the picture, so the indexes below can use a row width of 4.
    EXPECT_EQ(cutout->working_space_bounds(), Bounds2f(Point2f(0, 0), Point2f(4, 3)));
    const auto px = rendered_pixels(context, cutout);
    ASSERT_EQ(px.size(), 12u);
    // Only the outer columns are checked, away from the edge between columns 1 and 2, and with a
    // small tolerance, so slight smoothing at the edge would not fail the test.
    for (int y = 0; y < 3; ++y) {
        EXPECT_NEAR(px[y * 4 + 0][3], 1.0f, 1e-3f);
        EXPECT_NEAR(px[y * 4 + 3][3], 0.0f, 1e-3f);
    }
}

// The test picture is fetched through a nested graph, once while it is cached.
TEST(CompositionSources, TestPictureFetchedOnceThroughTheSeam) {
    const std::vector<std::uint8_t> png = picture_png();
    // The handler refers to png without copying it. Since png is declared before the server, it is
    // destroyed after it and stays valid for as long as requests can come in.
    test::FakeHttpServer server([&png](const test::RecordedRequest&) {
        test::Reply reply;
        reply.body = std::string(png.begin(), png.end());
        return reply;
    });
    // The override is global state, so it must be set before the first run and removed again
    // before the test ends.
    set_test_picture_address_for_testing(server.url("/picture.png"));
    const Context& context = testing::nodes_context();
    const Graph graph = testing::graph_of(node::CompositionTalvoWomenWithParasol{});
    auto first = testing::run(graph, context);
    auto second = testing::run(graph, context);
    // Reset before the assertions: a failing ASSERT leaves the test at once, and later tests would
    // then fetch from a server that is gone.
    set_test_picture_address_for_testing(std::nullopt);
    ASSERT_TRUE(first.ok()) << error_text(first);
    ASSERT_TRUE(second.ok()) << error_text(second);
    EXPECT_EQ((*first->as_composition())->tag(), std::optional<u128>(graph.persistent_id()));
    EXPECT_EQ((*first->as_composition())->working_space_bounds(), Bounds2f(Point2f(0, 0), Point2f(4, 3)));
    // Two runs, one request: the second run takes the picture from the cache.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

// A one-pixel composition of an OkLabA colour, drawn by a freeform shader.
Type oklab_pixel(float l, float a, float b) {
    // std::to_string always writes six decimals, so even 0 becomes 0.000000 and is read as a float
    // literal in the WGSL source.
    auto drawn = recipe::freeform_shader(
            "return vec4<f32>(" + std::to_string(l) + ", " + std::to_string(a) + ", " + std::to_string(b) + ", 1.0);",
            "", Bounds2f(Point2f(0, 0), Point2f(1, 1)), ColorRepresentation::oklaba(), {});
    EXPECT_TRUE(drawn.ok());
    return Type::make_composition(*drawn);
}

// Wraps the colours in the given order, which matters because the palette test below depends on
// which entry comes first.
Type colour_list(std::vector<ProfiledColor> colours) {
    std::vector<Type> items;
    for (auto& c : colours) items.push_back(Type::make_profiled_color(std::make_shared<const ProfiledColor>(c)));
    return Type::make_profiled_color_list(GenericList(std::move(items)));
}

TEST(CompositionPalette, TiesTakeTheEarlierColourAndMoreThan64FailAtRender) {
    const Context& context = testing::nodes_context();
    const Type pixel = oklab_pixel(0.5f, 0, 0);
    // The pixel has a = 0 and the entries have a = 0.25 and a = -0.25 with the same lightness and
    // b, so both are exactly 0.25 away.
    auto tie = run_with(node::CompositionPaletteReduction{}, 1,
                        {pixel, colour_list({ProfiledColor::new_oklaba(0.5f, 0.25f, 0, 1),
                                             ProfiledColor::new_oklaba(0.5f, -0.25f, 0, 1)})},
                        context);
    ASSERT_TRUE(tie.ok()) << error_text(tie);
    const auto px = rendered_pixels(context, *tie->as_composition());
    ASSERT_EQ(px.size(), 1u);
    // Equally near: the earlier colour, as a palette of that colour alone gives it.
    auto first = run_with(node::CompositionPaletteReduction{}, 1,
                          {pixel, colour_list({ProfiledColor::new_oklaba(0.5f, 0.25f, 0, 1)})}, context);
    ASSERT_TRUE(first.ok());
    // Comparing with a palette of one colour avoids writing converted pixel values into the test,
    // where rounding could make them wrong.
    EXPECT_EQ(px, rendered_pixels(context, *first->as_composition()));
    EXPECT_GT(px[0][0], px[0][1]);  // a = +0.25 is the red side
    // 65 is one more than the limit of 64. Building the recipe still succeeds, and the error
    // appears only when it is rendered.
    auto many = run_with(node::CompositionPaletteReduction{}, 1,
                         {pixel, colour_list(std::vector<ProfiledColor>(65, ProfiledColor::new_oklaba(0.5f, 0, 0, 1)))},
                         context);
    ASSERT_TRUE(many.ok()) << error_text(many);
    auto rendered = (*many->as_composition())->render_to_texture_blocking(context);
    ASSERT_FALSE(rendered.ok());
    EXPECT_EQ(rendered.error().to_string(),
              "Internal error: Vector4fArray input has 65 values, but the maximum supported is 64");
}

TEST(CompositionShaders, PointEffectReachesThePixelAtTheRadius) {
    const Context& context = testing::nodes_context();
    // Five black pixels in a row; the code paints white within 3 of the first's centre.
    const std::vector<std::uint8_t> row = {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    auto image = Image::new_from_bytes(context, png_of(5, 1, row));
    ASSERT_TRUE(image.ok());
    const Type comp = Type::make_composition(image_recipe_root_from_image(std::move(*image)));
    // The centre (0.5, 0.5) is the middle of the first pixel, so the distance to the middle of
    // pixel x is exactly x and the radius of 3 falls on pixel 3.
    auto result = run_with(
            node::CompositionPointEffectShader{}, 1,
            {comp, Type::make_string("return vec4<f32>(1.0, 1.0, 1.0, 1.0);"), Type::make_string(""),
             Type::make_point2f(Point2f(0.5f, 0.5f)), Type::make_float(3.0f), Type::make_dictionary(Dictionary()),
             Type::make_color_representation(std::make_shared<const ColorRepresentation>(ColorRepresentation::srgb()))},
            context);
    ASSERT_TRUE(result.ok()) << error_text(result);
    const ImageRecipeRef recipe = *result->as_composition();
    const Bounds2f bounds = recipe->working_space_bounds();
    const auto px = rendered_pixels(context, recipe);
    // The effect may enlarge the canvas beyond the picture, so the row width comes from the
    // bounds, rounded outwards to whole pixels.
    const auto width = static_cast<std::size_t>(std::ceil(bounds.max.x) - std::floor(bounds.min.x));
    // The column at which x = 0 lies in the rendered buffer. Bounds starting at -2.5 would give
    // floor -3 and an offset of 3. The conversion to an unsigned type needs bounds that start at
    // or below zero.
    const auto ox = static_cast<std::size_t>(-std::floor(bounds.min.x));
    const auto oy = static_cast<std::size_t>(-std::floor(bounds.min.y));
    // Reads a pixel of the picture's only row, shifted by both offsets.
    auto at = [&](std::size_t x) { return px[oy * width + ox + x]; };
    EXPECT_EQ(at(3)[0], 1.0f);  // centre 3.5: exactly at the radius
    EXPECT_EQ(at(4)[0], 0.0f);  // 4 away: the input's colour
    // The pixel at the centre itself, at distance 0, must be painted as well.
    EXPECT_EQ(at(0)[0], 1.0f);
}

}  // namespace
}  // namespace dl
