// The recipe tree without a GPU: hash bytes against one-shot XXH3 of hand-built
// sequences, execution hashes, integer top bounds, tree queries, CPU evaluation, the
// colour builders' decisions and the release of very deep trees.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xxhash.h>

#include "compiler_messages.h"
#include "engine_test_support.h"
#include "image/execution.h"
#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "kit/error.h"

namespace dl {
namespace {

// Builds by hand the byte sequence a recipe is expected to hash. The writers return the object, so
// a sequence reads from left to right in hashing order, and any change of field order, width or
// number in the recipes shows up as a different hash.
struct Bytes {
    std::vector<unsigned char> b;
    Bytes& u64(std::uint64_t v) {
        // Least significant byte first, whatever the host's order: u64(16) appends 10 00 00 00 00
        // 00 00 00 in hex.
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    Bytes& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
        return *this;
    }
    // Hashes the bit pattern, not the numeric value, so 0.0f and -0.0f differ. 1.0f is 0x3f800000
    // and appends 00 00 80 3f.
    Bytes& f32(float v) {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        return u32(u);
    }
    std::uint64_t xxh3() const { return XXH3_64bits(b.data(), b.size()); }
};

ColorRepresentation srgb() { return ColorRepresentation::srgb(); }

Point2f P(float x, float y) { return Point2f(Tuple<2, float>(x, y)); }
Bounds2f B(float x0, float y0, float x1, float y1) { return Bounds2f(P(x0, y0), P(x1, y1)); }
Bounds2i BI(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    return Bounds2i(Point2i(Tuple<2, std::int32_t>(x0, y0)), Point2i(Tuple<2, std::int32_t>(x1, y1)));
}

// A texture handle with a size and an id but an empty GPU texture behind it. That is enough for
// hashing, bounds and tree queries; nothing here may render it or read its texels. Each call
// yields a new id, even for equal sizes.
SharedTexture fake_texture(std::uint32_t w, std::uint32_t h) {
    TextureKey key;
    key.width = w;
    key.height = h;
    return std::make_shared<const TextureHandle>(TextureHandle::unpooled(key, gpu::Texture()));
}

TEST(RecipeHash, TransparentIsTheHashOfSixteen) {
    // A leaf without data hashes just its leading number. The nodes below start with a number of
    // their own too, which keeps different kinds with equal contents apart.
    EXPECT_EQ(ImageRecipe::transparent()->hash(), Bytes().u64(16).xxh3());
    EXPECT_EQ(ImageRecipe::transparent()->kind(), ImageRecipeKind::Transparent);
}

TEST(RecipeHash, MarkersOverTransparent) {
    const auto t = ImageRecipe::transparent();
    const auto pass = t->passthrough();
    // A node takes in the finished hash of its input, not the input's contents, so its sequence
    // stays 16 bytes long however deep the tree below it is.
    EXPECT_EQ(pass->hash(), Bytes().u64(7).u64(t->hash()).xxh3());
    EXPECT_NE(pass->hash(), t->hash());

    // OkLabA is profile variant 3 without data; Encoded is encoding 0.
    const auto oklab = t->mark_color_representation(ColorRepresentation::oklaba());
    // The order is node number, input hash, profile variant, encoding. Renumbering a variant would
    // change the hash of each tree that uses it.
    EXPECT_EQ(oklab->hash(), Bytes().u64(10).u64(t->hash()).u64(3).u64(0).xxh3());
    // XYZ is variant 4, Linear encoding 1.
    const auto xyz = pass->mark_color_representation(ColorRepresentation::xyza());
    EXPECT_EQ(xyz->hash(), Bytes().u64(10).u64(pass->hash()).u64(4).u64(1).xxh3());
}

TEST(RecipeHash, TextureRootHashesTheTextureId) {
    const SharedTexture texture = fake_texture(8, 4);
    const auto root = ImageRecipe::texture_root(texture, srgb());
    // The id is 128 bits wide and is hashed as two 64-bit halves, the low one first.
    const auto id = texture->id()._internal;
    EXPECT_EQ(root->hash(),
              Bytes().u64(1).u64(static_cast<std::uint64_t>(id)).u64(static_cast<std::uint64_t>(id >> 64)).xxh3());
    // Another texture, another image; the representation is not hashed.
    EXPECT_NE(ImageRecipe::texture_root(fake_texture(8, 4), srgb())->hash(), root->hash());
    EXPECT_EQ(ImageRecipe::texture_root(texture, ColorRepresentation::oklaba())->hash(), root->hash());
    // A texture root starts at the origin and covers its pixel size, here 8 x 4.
    EXPECT_EQ(root->working_space_bounds(), B(0, 0, 8, 4));
    EXPECT_EQ(root->output_space(), OutputSpace::Source);
}

TEST(RecipeHash, ProfiledColorRootHashesValuesThenRepresentation) {
    const auto root = ImageRecipe::profiled_color_root(ProfiledColor::new_xyza(0.25f, -1.0f, 2.5f, 1.0f));
    // Four 32-bit floats, then variant and encoding as 64-bit numbers: 8 + 16 + 16 = 40 bytes. The
    // representation counts here, unlike for a texture root.
    EXPECT_EQ(root->hash(), Bytes().u64(13).f32(0.25f).f32(-1.0f).f32(2.5f).f32(1.0f).u64(4).u64(1).xxh3());
}

TEST(RecipeHash, TagAndEqualRebuildsKeepTheHash) {
    const auto t = ImageRecipe::transparent();
    // with_tag leaves the original untouched and gives a recipe of equal hash, so a tag can be
    // found by a tree query but cannot be told from the hash.
    const auto tagged = t->with_tag(42);
    EXPECT_EQ(tagged->hash(), t->hash());
    EXPECT_EQ(tagged->tag(), std::optional<u128>(42));
    // Two trees built separately from the same steps hash alike, so the hash does not depend on
    // the addresses of the nodes.
    EXPECT_EQ(t->passthrough()->hash(), ImageRecipe::transparent()->passthrough()->hash());
}

TEST(ExecutionHash, IgnoresTheInverseButNotTheBounds) {
    const auto r = ImageRecipe::transparent();
    Transform2 t;
    t.forward.m[2] = 3.0f;
    t.inverse.m[2] = -3.0f;
    const Bounds2f b(P(0, 0), P(4, 2));
    const auto e = ImageRecipeExecution::create(r, t, b);
    Bytes expected;
    expected.u64(r->hash());
    for (float v : t.forward.m) expected.f32(v);
    // The 1 says that bounds follow, as x0, y0, x1, y1. Without bounds a 0 takes its place and
    // ends the sequence, as in the last check of this test.
    expected.u64(1).f32(0).f32(0).f32(4).f32(2);
    EXPECT_EQ(e.hash, expected.xxh3());

    Transform2 other_inverse = t;
    // This inverse no longer matches its forward matrix, yet the hash stays the same. It rests on
    // the forward matrix alone, so the two must be kept consistent by whoever fills in a
    // transform.
    other_inverse.inverse.m[5] = 9.0f;
    EXPECT_EQ(ImageRecipeExecution::create(r, other_inverse, b).hash, e.hash);
    EXPECT_NE(ImageRecipeExecution::create(r, t, B(0, 0, 4, 3)).hash, e.hash);

    Bytes absent;
    absent.u64(r->hash());
    for (float v : t.forward.m) absent.f32(v);
    absent.u64(0);
    EXPECT_EQ(ImageRecipeExecution::create(r, t, std::nullopt).hash, absent.xxh3());
}

TEST(TopBounds, RoundOutwardSaturateAndOrder) {
    struct Case {
        Bounds2f in;
        Bounds2i out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::int32_t max = std::numeric_limits<std::int32_t>::max();
    const std::int32_t min = std::numeric_limits<std::int32_t>::min();
    // In the second case y runs from 7 to 3.5: the first corner is rounded down to 7 and the
    // second up to 4, and only then are they put in order, giving 4 to 7. Ordering first would
    // give 3 to 7. In the third case NaN becomes 0 and values out of range stop at the limits of
    // int32.
    const Case cases[] = {
            {B(0.5f, 0.5f, 10.2f, 3.0f), BI(0, 0, 11, 3)},
            {B(-0.5f, 7.0f, 2.0f, 3.5f), BI(-1, 4, 2, 7)},
            {B(nan, -1e20f, 1e20f, nan), BI(0, min, max, 0)},
    };
    for (const Case& c : cases) EXPECT_EQ(integer_top_bounds(c.in), c.out);
    // The plain conversion truncates toward zero, so rounding outward has to happen before it.
    EXPECT_EQ(saturating_f32_to_i32(-0.9f), 0);
    // 2147483520 is 2^31 - 128, the largest float below 2^31, and must pass through unchanged
    // instead of being saturated.
    EXPECT_EQ(saturating_f32_to_i32(2147483520.0f), 2147483520);
}

TEST(InputExecution, PlacesAndClipsTheInput) {
    // A 10 x 10 texture drawn at (100, 50): its execution transform moves screen space
    // back by (100, 50); the parent asks for (95, 45)-(105, 55).
    const auto root = ImageRecipe::texture_root(fake_texture(10, 10), srgb());
    // Elements 2 and 5 of the matrix are the x and y translation. Both directions are filled in by
    // hand because setting one does not update the other.
    Transform2 place;
    place.forward.m[2] = 100.0f;
    place.forward.m[5] = 50.0f;
    place.inverse.m[2] = -100.0f;
    place.inverse.m[5] = -50.0f;
    const auto parent =
            ImageRecipeExecution::create(ImageRecipe::transparent(), Transform2::identity(), B(95, 45, 105, 55));
    // The input's forward transform is the inverse of its placement, hence the -100 and -50. Its
    // bounds stay in the parent's space: the texture covers (100, 50)-(110, 60), and cutting that
    // with the request leaves (100, 50)-(105, 55).
    const auto input = input_execution(parent, ImageRecipeDependency{root, place});
    EXPECT_EQ(input.transform.forward.m[2], -100.0f);
    EXPECT_EQ(input.transform.forward.m[5], -50.0f);
    ASSERT_TRUE(input.bounds.has_value());
    EXPECT_EQ(*input.bounds, B(100, 50, 105, 55));

    // Placed where the parent needs nothing: no bounds.
    place.forward.m[2] = 500.0f;
    // The texture now covers x from 500 to 510, clear of the request, which ends at 105. The
    // result is an empty optional, not an empty rectangle.
    place.inverse.m[2] = -500.0f;
    EXPECT_FALSE(input_execution(parent, ImageRecipeDependency{root, place}).bounds.has_value());
}

TEST(TreeQueries, TransparentMissesEvenWhenTagged) {
    std::vector<ImageRecipeHitTest> hits;
    // hit_test returns true on a miss and false on a hit, and appends what it hit to the vector.
    EXPECT_TRUE(ImageRecipe::transparent()->with_tag(1)->hit_test(P(0, 0), Transform2(), hits));
    EXPECT_TRUE(hits.empty());
}

TEST(TreeQueries, HitsBelowComeFirstAndAncestorsAreRestored) {
    const auto root = ImageRecipe::texture_root(fake_texture(10, 10), srgb())->with_tag(7);
    // Root and wrapper carry the same tag, so both are reported and the order of the results can
    // be checked.
    const auto top = root->passthrough()->with_tag(7);
    std::vector<ImageRecipeHitTest> hits;
    EXPECT_FALSE(top->hit_test(P(10, 10), Transform2(), hits));  // edges inside
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].recipe.get(), root.get());
    EXPECT_EQ(hits[1].recipe.get(), top.get());
    // Cleared by hand before the next query, because results are appended to what the vector
    // already holds.
    hits.clear();
    EXPECT_TRUE(top->hit_test(P(10.5f, 1), Transform2(), hits));
    EXPECT_TRUE(hits.empty());

    std::vector<ImageRecipeTreeMatch> matches;
    top->find_in_tree(7, Transform2(), matches);
    ASSERT_EQ(matches.size(), 2u);
    // find_in_tree reports from the top down, the reverse of the order that hit_test uses.
    EXPECT_EQ(matches[0].recipe.get(), top.get());
    EXPECT_EQ(matches[1].bounds, B(0, 0, 10, 10));

    std::vector<ImageRecipeRef> ancestors;
    const auto any = [](const ImageRecipeInternal&) { return true; };
    // The node the search starts from carries the tag itself and has nothing above it, so there is
    // no ancestor to offer, although the predicate accepts any node. The vector is the search's
    // working space and must come back empty whether or not something is found.
    EXPECT_FALSE(top->search_ancestor_in_tree(7, any, ancestors).has_value());
    EXPECT_TRUE(ancestors.empty());
    const auto marked = root->mark_color_representation(ColorRepresentation::oklaba());
    // The passthrough on top is an ancestor as well, but the predicate turns it down, so the
    // search has to give the mark below it.
    const auto found = marked->passthrough()->search_ancestor_in_tree(
            7, [](const ImageRecipeInternal& op) { return op.kind() == ImageRecipeKind::MarkColorRepresentation; },
            ancestors);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->get(), marked.get());
    EXPECT_TRUE(ancestors.empty());
}

TEST(CpuEvaluate, MarkRelabelsAndLeavesFail) {
    const auto color = ProfiledColor::new_xyza(0.1f, 0.2f, 0.3f, 0.4f);
    // A mark changes the label and converts nothing: the four values given as XYZ come out the
    // same and now count as sRGB.
    const auto marked = ImageRecipe::profiled_color_root(color)->passthrough()->mark_color_representation(srgb());
    auto evaluated = marked->cpu_evaluate();
    ASSERT_TRUE(evaluated.ok());
    EXPECT_EQ(evaluated->values(), color.values());
    EXPECT_EQ(evaluated->color_representation(), srgb());
    EXPECT_EQ(ImageRecipe::transparent()->cpu_evaluate().error().code(), ErrorCode::OpDoesNotSupportCPUEvaluation);
    EXPECT_EQ(ImageRecipe::texture_root(fake_texture(1, 1), srgb())->cpu_evaluate().error().to_string(),
              "Operation does not support CPU evaluation");
}

TEST(OutputSpace, MarkersTakeTheirInputs) {
    const auto root = ImageRecipe::texture_root(fake_texture(2, 2), srgb());
    EXPECT_EQ(root->passthrough()->output_space(), OutputSpace::Source);
    EXPECT_EQ(root->mark_color_representation(srgb())->output_space(), OutputSpace::Source);
    // A blend answers Screen even though both of its inputs are Source, whereas the markers above
    // pass on the answer of their input.
    EXPECT_EQ(root->blend(root, Transform2::identity(), BlendMode::Alpha)->output_space(), OutputSpace::Screen);
}

// Every line of image/image_ops.def, read as text: the kind of that name has the line's
// number, in order from 0, is named by the line's record and has the line's reach and
// properties.
TEST(RecipeKinds, EveryKindIsNamedByItsRecordAtItsNumber) {
    struct Line {
        std::string kind, record;
        std::size_t number;
        bool neighbourhood;
        std::string properties;
    };
    std::vector<Line> lines;
    // Read from the source tree when the test runs, so DL_SOURCE_DIR must still point to an
    // existing checkout.
    std::ifstream in(std::string(DL_SOURCE_DIR) + "/src/image/image_ops.def");
    ASSERT_TRUE(in) << "src/image/image_ops.def";
    // The captures are kind, number, record, reach and properties, the last joined by " | ". An
    // entry spread over two lines or spaced differently does not match and is skipped, which the
    // count below then reports.
    const std::regex entry(R"(^DL_IMAGE_OP\((\w+), (\d+), (\w+), (Pixel|Neighbourhood), (\w+(?: \| \w+)*)\)$)");
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, entry)) {
            lines.push_back({m[1], m[3], std::stoul(m[2]), m[4] == "Neighbourhood", m[5]});
        }
    }
    // None is not listed: a line with None must simply have none of these properties. A new
    // property needs an entry here, or its agreement with the table goes unchecked.
    const std::vector<std::pair<std::string_view, ImageOpProperties>> property_names = {
            {"ColorOrigin", ImageOpProperties::ColorOrigin},
            {"CpuApply", ImageOpProperties::CpuApply},
            {"ReadsInput", ImageOpProperties::ReadsInput},
            {"ReadInstead", ImageOpProperties::ReadInstead},
            {"FuseOnlyRebuilds", ImageOpProperties::FuseOnlyRebuilds},
    };
    // The kinds by name, as the table expands into the enum.
    const std::vector<std::pair<std::string_view, ImageRecipeKind>> enumerators = {
#define DL_IMAGE_OP(Kind, number, Record, reach, properties) {#Kind, ImageRecipeKind::Kind},
#include "image/image_ops.def"
#undef DL_IMAGE_OP
    };
    // Both sizes are asserted before the loop, which indexes the two vectors with the same i.
    ASSERT_EQ(lines.size(), kImageRecipeKindCount);
    ASSERT_EQ(enumerators.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Equality with the position means that the numbers start at 0 and have neither gaps nor
        // duplicates.
        EXPECT_EQ(lines[i].number, i) << lines[i].kind;
        EXPECT_EQ(enumerators[i].first, lines[i].kind);
        EXPECT_EQ(static_cast<std::size_t>(enumerators[i].second), lines[i].number) << lines[i].kind;
        EXPECT_EQ(image_recipe_kind_name(static_cast<ImageRecipeKind>(lines[i].number)), lines[i].record);
        EXPECT_EQ(image_recipe_kind_reach(static_cast<ImageRecipeKind>(lines[i].number)) == ImageOpReach::Neighbourhood,
                  lines[i].neighbourhood)
                << lines[i].kind;
        const ImageOpProperties properties =
                image_recipe_kind_properties(static_cast<ImageRecipeKind>(lines[i].number));
        for (const auto& [name, property] : property_names) {
            // The spaces added at both ends make this a search for whole words: " CpuApply " is
            // found in " ColorOrigin | CpuApply ", but a name that is merely part of a longer one
            // is not.
            const bool listed =
                    (" " + lines[i].properties + " ").find(" " + std::string(name) + " ") != std::string::npos;
            // Compares in both directions: a listed property must be set, and one that is not
            // listed must be clear.
            EXPECT_EQ(has_property(properties, property), listed) << lines[i].kind << " " << name;
        }
    }
}

// A line of image/image_ops.def that says of its kind what its record does not (where it
// reads, what it does beyond the contract) fails to compile, the message naming the kind
// and what the line and the record say.
TEST(RecipeKinds, ALineThatDisagreesWithItsRecordFailsToCompileSayingWhy) {
    // The start of each small program that gets compiled. Its records declare just the members
    // that the checks look for, and it leaves namespace dl open; the closing brace is added after
    // the line under check.
    const std::string records = R"(
#include "image/image_op_traits.h"
struct Bounds2f {};
struct PlainOp {};
struct WideningOp { Bounds2f expand_bounds(const Bounds2f& requested) const { return requested; } };
struct CarryingOp { int color_origin() const { return 0; } };
struct MisspeltOp { int read_insted(int) const { return 0; } };
namespace dl {
)";
    struct Case {
        const char* name;
        const char* line;
        const char* message;  // empty: it compiles
    };
    const std::vector<Case> cases = {
            {"agreeing", "DL_CHECK_IMAGE_OP_LINE(Carrying, CarryingOp, Pixel, ColorOrigin)", ""},
            {"agreeing, none", "DL_CHECK_IMAGE_OP_LINE(Plain, PlainOp, Pixel, None)", ""},
            {"agreeing, around", "DL_CHECK_IMAGE_OP_LINE(Widening, WideningOp, Neighbourhood, None)", ""},
            {"declared at its pixel, reads around", "DL_CHECK_IMAGE_OP_LINE(Widening, WideningOp, Pixel, None)",
             "Widening is declared Pixel in src/image/image_ops.def, reading its input at the pixel it renders alone, "
             "but WideningOp declares expand_bounds, by which it reads around that pixel: declare it Neighbourhood"},
            {"declared around, says not how far", "DL_CHECK_IMAGE_OP_LINE(Plain, PlainOp, Neighbourhood, None)",
             "Plain is declared Neighbourhood in src/image/image_ops.def, reading its input around the pixel it "
             "renders, but PlainOp declares no expand_bounds saying how far"},
            {"member not listed", "DL_CHECK_IMAGE_OP_LINE(Carrying, CarryingOp, Pixel, None)",
             "CarryingOp declares color_origin, but the line of Carrying in src/image/image_ops.def does not list "
             "ColorOrigin"},
            {"listed member misspelt", "DL_CHECK_IMAGE_OP_LINE(Misspelt, MisspeltOp, Pixel, ReadInstead)",
             "the line of Misspelt in src/image/image_ops.def lists ReadInstead, but MisspeltOp declares no "
             "read_instead"},
    };
    for (const Case& c : cases) {
        const std::string messages = test::compiler_messages(records + c.line + "\n}\n");
        if (std::string_view(c.message).empty()) {
            // An agreeing line must produce no output at all, so a mere warning fails the case
            // too.
            EXPECT_EQ(messages, "") << c.name;
        } else {
            // The prefix ties the match to the static assertion itself, so the same words
            // elsewhere in the output, for example in a quoted source line, do not count.
            EXPECT_NE(messages.find(std::string("static assertion failed: ") + c.message), std::string::npos)
                    << c.name << ":\n"
                    << messages;
        }
    }
}

TEST(ColorOrigin, KindsNameTheInputWhoseColoursTheyCarry) {
    const auto root = ImageRecipe::texture_root(fake_texture(2, 2), srgb());
    const auto background = ImageRecipe::texture_root(fake_texture(3, 3), srgb());
    struct Row {
        const char* name;
        ImageRecipeRef recipe;
        // A plain pointer that owns nothing, compared for identity. The recipes it may point to
        // are the locals above, which outlive the rows.
        const ImageRecipe* input;
        bool own_representation;
    };
    // For a blend the receiver is the foreground and the argument the background, and the colours
    // are those of the background. A mark names an input and still has a representation of its
    // own, because it relabels what it carries.
    const std::vector<Row> rows = {
            {"leaf", root, nullptr, true},
            {"transparent", ImageRecipe::transparent(), nullptr, true},
            {"passthrough", root->passthrough(), root.get(), false},
            {"orientation", root->modify_orientation(2), root.get(), false},
            {"mark", root->mark_color_representation(ColorRepresentation::xyza()), root.get(), true},
            {"blend", root->blend(background, Transform2::identity(), BlendMode::Alpha), background.get(), false},
    };
    for (const Row& row : rows) {
        const ColorOrigin origin = row.recipe->color_origin();
        EXPECT_EQ(origin.input, row.input) << row.name;
        EXPECT_EQ(origin.own_representation, row.own_representation) << row.name;
    }
}

TEST(Recipe, FreeformShaderAnswersForItself) {
    const auto freeform = ImageRecipe::create(
            FreeformShaderOp{"return vec4<f32>(1.0);", "", {}, srgb(), Bounds2f(Point2f{0, 0}, Point2f{1, 1})});
    ASSERT_TRUE(freeform->color_representation().ok());
    EXPECT_TRUE(freeform->dependencies().empty());
    EXPECT_EQ(freeform->cpu_evaluate().error().code(), ErrorCode::OpDoesNotSupportCPUEvaluation);
}

TEST(ProfiledColors, ConstructorsAndTheRgbCheck) {
    EXPECT_EQ(ProfiledColor::new_oklaba(1, 0, 0, 1).color_representation(), ColorRepresentation::oklaba());
    EXPECT_EQ(ProfiledColor::new_lmsa(1, 2, 3, 1).color_representation(), ColorRepresentation::lmsa());
    auto rgb = ProfiledColor::new_rgba(1, 0.5f, 0, 1, srgb());
    ASSERT_TRUE(rgb.ok());
    EXPECT_EQ(rgb->values()[1], 0.5f);
    // new_rgba returns a Result because the representation comes from the caller and may not be an
    // RGB one. The constructors above fix their representation and cannot fail this way.
    auto refused = ProfiledColor::new_rgba(1, 0, 0, 1, ColorRepresentation::oklaba());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "Internal error: ProfiledColor RGBA input requires an RGB color representation");
}

TEST(ConvertToRgb, PassThroughWhenNothingChanges) {
    const auto root = ImageRecipe::texture_root(fake_texture(2, 2), srgb());
    auto converted = root->convert_to_rgb(test::engine_context(), PixelEncoding::Encoded);
    ASSERT_TRUE(converted.ok()) << converted.error().to_string();
    // With nothing to convert the result is still a new node around the root, so a caller must not
    // expect to get the same recipe back.
    EXPECT_EQ((*converted)->kind(), ImageRecipeKind::Passthrough);
    EXPECT_EQ((*converted)->color_representation().value(), srgb());
}

TEST(ConvertToRgb, ConversionsNeedingPassesBuildColourNodes) {
    const auto oklab = ImageRecipe::texture_root(fake_texture(2, 2), ColorRepresentation::oklaba());
    auto converted = oklab->convert_to_rgb(test::engine_context(), PixelEncoding::Encoded);
    ASSERT_TRUE(converted.ok()) << converted.error().to_string();
    EXPECT_EQ((*converted)->color_representation().value().pixel_encoding, PixelEncoding::Encoded);
    std::size_t colour_nodes = 0;
    // Follows the first input of each node down to the leaf, the one node without dependencies,
    // and counts the shader nodes on the way; the comparison adds 0 or 1.
    for (ImageRecipeRef r = *converted; !r->dependencies().empty(); r = r->dependencies()[0].recipe) {
        colour_nodes += r->kind() == ImageRecipeKind::ColorTransformerShader;
    }
    EXPECT_GT(colour_nodes, 0u);
}

TEST(Release, DeepChainsDoNotRecurse) {
    ImageRecipeRef r = ImageRecipe::transparent();
    // Each new node holds the previous one, so r ends up as the sole owner of the whole chain. The
    // last step, i = 199999, is odd and adds a passthrough.
    for (int i = 0; i < 200000; ++i) r = (i % 2) ? r->passthrough() : r->mark_color_representation(srgb());
    EXPECT_EQ(r->kind(), ImageRecipeKind::Passthrough);
    r.reset();  // would overflow the stack if the release recursed
}

TEST(TreeQueries, DeepChainsOfEveryShapeAreWalkedWithoutRecursion) {
    // A tagged texture under 100 000 nodes of five kinds: every query reaches it.
    const auto root = ImageRecipe::texture_root(fake_texture(10, 10), srgb())->with_tag(7);
    const auto identity = Transform2::identity();
    ImageRecipeRef r = root;
    for (int i = 0; i < 100000; ++i) {
        switch (i % 5) {
            case 0: r = r->passthrough(); break;
            case 1: r = r->mark_color_representation(srgb()); break;
            // The chain continues through the foreground. The transparent background adds a side
            // branch to each blend, which the queries below have to visit without reporting
            // anything from it.
            case 2: r = r->blend(ImageRecipe::transparent(), identity, BlendMode::Alpha); break;
            case 3: r = r->modify_orientation(1)->modify_orientation(1); break;  // a half turn, twice
            // Built with 0, the morphological node leaves the bounds alone: after the loop they
            // are still the texture's 10 x 10.
            default: r = ImageRecipe::create(MorphologicalOp{{r}, 0, true}); break;
        }
    }
    EXPECT_EQ(r->working_space_bounds(), B(0, 0, 10, 10));
    // A blend keeps its background's representation (the transparent one here).
    EXPECT_EQ(r->color_representation().value(), ImageRecipe::transparent()->color_representation().value());
    std::vector<ImageRecipeHitTest> hits;
    EXPECT_FALSE(r->hit_test(P(2, 3), identity, hits));
    // One hit for the whole chain: the untagged nodes add none, and the transparent backgrounds
    // are misses.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].recipe.get(), root.get());
    hits.clear();
    // x = 11 lies beyond the texture's right edge at 10, so the query walks the full depth and
    // reports a miss.
    EXPECT_TRUE(r->hit_test(P(11, 3), identity, hits));
    std::vector<ImageRecipeTreeMatch> matches;
    r->find_in_tree(7, identity, matches);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].recipe.get(), root.get());
    std::vector<ImageRecipeRef> ancestors;
    const auto found = r->search_ancestor_in_tree(
            7, [](const ImageRecipeInternal& op) { return op.kind() == ImageRecipeKind::Blend; }, ancestors);
    ASSERT_TRUE(found.has_value());
    // The chain holds 20000 blends that meet the predicate, so just the kind is checked and not
    // which of them was chosen.
    EXPECT_EQ((*found)->kind(), ImageRecipeKind::Blend);
    EXPECT_TRUE(ancestors.empty());

    const auto color = ProfiledColor::new_xyza(0.1f, 0.2f, 0.3f, 0.4f);
    ImageRecipeRef c = ImageRecipe::profiled_color_root(color);
    // Ends with a passthrough above a mark, so the label that reaches the top is the sRGB of that
    // mark, while the values are still those of the leaf.
    for (int i = 0; i < 100000; ++i) c = (i % 2) ? c->passthrough() : c->mark_color_representation(srgb());
    auto evaluated = c->cpu_evaluate();
    ASSERT_TRUE(evaluated.ok());
    EXPECT_EQ(evaluated->values(), color.values());
    EXPECT_EQ(evaluated->color_representation(), srgb());
}

TEST(TreeQueries, ABlendIsNoAncestorOfItsBackground) {
    const auto tagged = ImageRecipe::texture_root(fake_texture(4, 4), srgb())->with_tag(3);
    // Here the tagged texture is the argument and thus the background, so the blend does not count
    // as its ancestor.
    const auto blend = ImageRecipe::transparent()->blend(tagged, Transform2::identity(), BlendMode::Alpha);
    const auto marked = blend->mark_color_representation(srgb());
    const auto any = [](const ImageRecipeInternal&) { return true; };
    std::vector<ImageRecipeRef> ancestors;
    const auto found = marked->search_ancestor_in_tree(3, any, ancestors);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->get(), marked.get());  // the blend above the background is passed over
    // The same tagged texture as the foreground: now the blend counts, and the predicate accepts
    // it.
    const auto over = tagged->blend(ImageRecipe::transparent(), Transform2::identity(), BlendMode::Alpha);
    EXPECT_EQ(over->search_ancestor_in_tree(3, any, ancestors)->get(), over.get());  // the foreground's
    EXPECT_TRUE(ancestors.empty());
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

TEST(ProfiledColorConversion, OwnRepresentationWhiteAndRoundTrip) {
    const Context& context = test::engine_context();
    const auto white = ProfiledColor::new_rgba(1, 1, 1, 1, ColorRepresentation::srgb()).value();
    auto same = white.convert_to_color_representation(context, ColorRepresentation::srgb());
    ASSERT_TRUE(same.ok());
    // Converting to the representation a colour already has must return the very same values, so
    // this comparison allows no tolerance.
    EXPECT_EQ(same->values(), white.values());

    auto oklab = white.to_oklaba(context);
    ASSERT_TRUE(oklab.ok()) << oklab.error().to_string();
    // White has lightness 1 in Oklab, and its two colour axes are 0. The tolerance covers rounding
    // in the matrices, while alpha is not converted and must match exactly.
    EXPECT_NEAR((*oklab)[0], 1.0f, 1e-3f);
    EXPECT_NEAR((*oklab)[1], 0.0f, 1e-3f);
    EXPECT_NEAR((*oklab)[2], 0.0f, 1e-3f);
    EXPECT_EQ((*oklab)[3], 1.0f);
    auto xyz = white.to_xyza(context);
    ASSERT_TRUE(xyz.ok());
    // Index 1 is Y, the luminance, scaled so that white is 1.
    EXPECT_NEAR((*xyz)[1], 1.0f, 1e-3f);

    // Three different channels show up a swap, and an alpha of 0.5 shows up a premultiplication
    // that is applied in one direction only.
    const auto colour = ProfiledColor::new_rgba(0.2f, 0.5f, 0.8f, 0.5f, ColorRepresentation::srgb()).value();
    auto there = colour.convert_to_xyz_a(context);
    ASSERT_TRUE(there.ok());
    EXPECT_EQ(there->color_representation(), ColorRepresentation::xyza());
    auto back = there->to_rgb(context, ColorRepresentation::srgb());
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    for (int i = 0; i < 4; ++i) EXPECT_NEAR((*back)[i], colour.values()[i], 1e-4f) << i;
}

TEST(ProfiledColorConversion, ToRgbRefusesOtherTypesAndPalettesAreOpaque) {
    const Context& context = test::engine_context();
    // The target decides: the XYZ source is fine, but Oklab is no RGB representation, so the call
    // fails before any values come out.
    auto refused = ProfiledColor::new_xyza(0.5f, 0.5f, 0.5f, 1).to_rgb(context, ColorRepresentation::oklaba());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              "Internal error: ProfiledColor::to_rgb requires an RGB color representation");
    EXPECT_TRUE(ProfiledColor::make_palette({}).empty());
    // Palette entries are Oklab triples without alpha; make_palette fills in 1, and an empty list
    // gives an empty palette.
    const auto palette = ProfiledColor::make_palette({Tuple<3, float>(0.5f, 0.1f, -0.1f)});
    ASSERT_EQ(palette.size(), 1u);
    EXPECT_EQ(palette[0].values()[3], 1.0f);
    EXPECT_EQ(palette[0].color_representation(), ColorRepresentation::oklaba());
}

}  // namespace
}  // namespace dl
