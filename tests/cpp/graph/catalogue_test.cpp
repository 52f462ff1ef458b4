// The node and type catalogue: invariants over every record, spot values, the
// family lookups and the output-type rule.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "graph/definition.h"
#include "graph/manifest.h"

namespace dl {
namespace {

// ADD_FAILURE marks the test failed but does not stop it, so a miss must still return a valid
// reference. The local static record outlives the call, and the caller's own expectations then run
// against an empty record.
const NodeDefinition& kind(std::string_view name) {
    for (const NodeDefinition& d : manifest().node_definitions) {
        if (d.name == name) return d;
    }
    ADD_FAILURE() << "no node kind " << name;
    static const NodeDefinition none;
    return none;
}

// Searches through kind(), so an unknown kind name is reported there before the missing port is
// reported here. On a hit the reference points into the shared manifest and not into a copy.
const NodeDefinitionInput& port(std::string_view kind_name, std::string_view port_name) {
    for (const NodeDefinitionInput& p : kind(kind_name).inputs) {
        if (p.name == port_name) return p;
    }
    ADD_FAILURE() << "no port " << port_name << " on " << kind_name;
    static const NodeDefinitionInput none;
    return none;
}

// Returns a copy, because the lookup yields an optional. A miss is a non-fatal failure and gives
// an empty definition, so the calling test runs on to its next check.
TypeDefinition type(std::string_view name) {
    auto t = manifest().type_definition_with_name(name);
    EXPECT_TRUE(t.has_value()) << name;
    return t.value_or(TypeDefinition{});
}

// ---------------------------------------------------------------- identity rules

TEST(Catalogue, Crc32MatchesZlib) {
    // Expected values from Python's zlib.crc32.
    EXPECT_EQ(crc32(""), 0u);
    // The customary check string for CRC-32. The result 0xcbf43926 tells this variant from others
    // that differ in initial value, bit order or final xor.
    EXPECT_EQ(crc32("123456789"), 0xcbf43926u);
    EXPECT_EQ(crc32("Int"), 0x2c1c9c51u);
    EXPECT_EQ(crc32("RGBAColorStream"), 0x4205ef35u);
    EXPECT_EQ(crc32("FileConvertVideoToMP4"), 0xf0091d16u);
    // The two octal escapes are the UTF-8 bytes of one accented letter, both above 0x7f. A hash
    // that mishandles signed chars could pass all the ASCII names and still fail here.
    EXPECT_EQ(crc32("B\303\251zier"), 0x41b61576u);
    // Needs crc32 to be usable in a constant expression. If that is lost, the build stops here
    // rather than a test failing.
    static_assert(crc32("Bool") == 0xf5b399acu);
    // The same number as crc32("Int") above: the id constants are the checksums of the names, so
    // renaming a type or a kind also changes its id.
    EXPECT_EQ(TypeId::Int, 0x2c1c9c51u);
    EXPECT_EQ(TypeId::XYZStream, 0xa4c8b35du);
    EXPECT_EQ(node_kind_type_id(NodeKind::Abs), 0x10de1746u);
    EXPECT_EQ(node_kind_type_id(NodeKind::Xor), 0xc180c162u);
    EXPECT_EQ(node_kind_type_id(NodeKind::CompositionOpaqueBounds), 0x44c68b21u);
}

// Each capital after the first letter opens a new word, even within a run of capitals, so URL
// becomes u_r_l. A digit stays with the letters before it: in Vector2Int the underscore falls
// before the I, giving vector2_int.
TEST(Catalogue, SnakeCaseGoesLetterByLetterThroughAcronyms) {
    EXPECT_EQ(snake_case("BytesFromURL"), "bytes_from_u_r_l");
    EXPECT_EQ(snake_case("Bounds2fList"), "bounds2f_list");
    EXPECT_EQ(snake_case("OkLabAA"), "ok_lab_a_a");
    EXPECT_EQ(snake_case("ColorProfileACEScg"), "color_profile_a_c_e_scg");
    EXPECT_EQ(snake_case("Vector2IntToVector2Float"), "vector2_int_to_vector2_float");
    EXPECT_EQ(snake_case("SequenceToMp4"), "sequence_to_mp4");
    EXPECT_EQ(snake_case("Pi"), "pi");
}

// ---------------------------------------------------------------- whole-catalogue invariants

// The number of lines of the catalogue data file that are exactly `header`.
std::size_t catalogue_entries(std::string_view header) {
    // DL_SOURCE_DIR is set outside this code, and the data file is read when the test runs, so the
    // source tree must still be there.
    std::ifstream in(std::string(DL_SOURCE_DIR) + "/catalogue/catalogue.toml");
    // A file that cannot be opened is a non-fatal failure and leaves the count at 0, which the
    // ASSERT_GT checks in the order test then stop on.
    EXPECT_TRUE(in) << "catalogue/catalogue.toml";
    std::size_t n = 0;
    // The comparison adds 0 or 1 per line. It covers the whole line, so a header with an indent, a
    // trailing space or a comment after it is not counted.
    for (std::string line; std::getline(in, line);) n += line == header;
    return n;
}

// The one place that states how many records the catalogue holds; every other test
// takes its counts from the catalogue. A new node kind changes the first number, a
// new constant kind also the third, a new value family the second and the fourth.
TEST(Catalogue, Counts) {
    const Manifest& m = manifest();
    std::size_t constants = 0;
    // A constant is recognised here by its missing node function. ConstantKindsAlone below ties
    // that flag to the name ending.
    for (const NodeDefinition& d : m.node_definitions) constants += !d.has_node_function;
    std::size_t families = 0;
    for (const TypeDefinition& t : m.type_definitions) {
        const auto ids = t.family_type_ids();
        // Counts a family once, at its base type, and only if it has a list. Null and Void have
        // none and drop out, which fits the totals: 39 families of 3 types plus those 2 make 119.
        families += ids.ok() && ids->object == t.type_id && ids->list.has_value();
    }
    EXPECT_EQ(m.node_definitions.size(), 311u);
    EXPECT_EQ(m.type_definitions.size(), 119u);
    EXPECT_EQ(constants, 26u);
    EXPECT_EQ(families, 39u);
}

// Compares three sources: the headers in the data file, the records in the manifest and the
// compiled counts. The sizes are asserted first because the loop below turns a record's index into
// a NodeKind.
TEST(Catalogue, HoldsEveryKindAndTypeInByteWiseSnakeOrder) {
    const Manifest& m = manifest();
    const std::size_t kinds = catalogue_entries("[[kind]]");
    const std::size_t types = catalogue_entries("[[type]]");
    ASSERT_GT(kinds, 0u);
    ASSERT_GT(types, 0u);
    ASSERT_EQ(m.node_definitions.size(), kinds);
    ASSERT_EQ(m.type_definitions.size(), types);
    ASSERT_EQ(kNodeKindCount, kinds);
    ASSERT_EQ(kTypeCount, types);

    std::string previous;
    for (std::size_t i = 0; i < m.node_definitions.size(); ++i) {
        const NodeDefinition& d = m.node_definitions[i];
        // Holds only while the enum numbers its kinds from 0 in record order. A kind inserted at a
        // different place in one of the two makes the name and id checks fail from that index on.
        const auto k = static_cast<NodeKind>(i);
        const std::string snake = snake_case(d.name);
        // Strictly less, so a duplicate name fails as well as a misplaced one. The order is that
        // of the snake names, where digits sort before the underscore and the underscore before
        // lower-case letters.
        EXPECT_LT(previous, snake) << "kind " << i;  // std::string compares bytes
        previous = snake;
        EXPECT_EQ(d.name, node_kind_name(k));
        EXPECT_EQ(snake, node_kind_snake_name(k));
        EXPECT_EQ(d.node_type_id, crc32(d.name)) << d.name;
        EXPECT_EQ(d.node_type_id, node_kind_type_id(k)) << d.name;
        // The reverse lookups must lead back to the same kind, from the id here and from the name
        // on the next line.
        EXPECT_EQ(node_kind_from_type_id(d.node_type_id), k);
        EXPECT_EQ(node_kind_from_name(d.name), k);
        // Compares the whole record, so the lookup by kind and the manifest's list cannot drift
        // apart in any field that equality covers.
        EXPECT_EQ(Manifest::node_definition(k), d) << d.name;
    }
    EXPECT_EQ(m.node_definitions.front().name, "Abs");
    EXPECT_EQ(m.node_definitions.back().name, "Xor");

    // Types are ordered on their own. Without the reset, the first one, bool, would be compared
    // with xor, the last kind, and fail.
    previous.clear();
    for (const TypeDefinition& t : m.type_definitions) {
        const std::string snake = snake_case(t.name);
        EXPECT_LT(previous, snake) << t.name;
        previous = snake;
        EXPECT_EQ(t.type_id, crc32(t.name)) << t.name;
    }
    EXPECT_EQ(m.type_definitions.front().name, "Bool");
    EXPECT_EQ(m.type_definitions.back().name, "XYZStream");
    EXPECT_EQ(m.type_definitions[51].name, "Null");  // between LMSAStream and OkLabA
    EXPECT_EQ(m.type_definitions[50].name, "LMSAStream");

    // Name lookup is case-sensitive and takes the catalogue name, so the snake form of Abs finds
    // nothing.
    EXPECT_FALSE(node_kind_from_name("abs").has_value());
    EXPECT_FALSE(node_kind_from_type_id(0).has_value());
}

// Types and kinds share one set of ids, so a clash between any two records makes the set smaller
// than the sum of both lists. Ids are 32-bit checksums of names, so a new name could clash, and a
// kind named like a type would do so for certain.
TEST(Catalogue, AllIdsAreDistinctAndNoKindIsNamedLikeAType) {
    std::set<std::uint64_t> ids;
    std::set<std::string> type_names;
    for (const TypeDefinition& t : manifest().type_definitions) {
        ids.insert(t.type_id);
        type_names.insert(t.name);
    }
    for (const NodeDefinition& d : manifest().node_definitions) {
        ids.insert(d.node_type_id);
        EXPECT_EQ(type_names.count(d.name), 0u) << d.name;
    }
    EXPECT_EQ(ids.size(), manifest().type_definitions.size() + manifest().node_definitions.size());
}

TEST(Catalogue, ConstantKindsAloneLackANodeFunction) {
    int with_function = 0;
    int constants = 0;
    for (const NodeDefinition& d : manifest().node_definitions) {
        // The suffix has 8 letters, so the length test leaves out a kind named just "Constant",
        // which would have no type name in front.
        const bool constant = d.name.size() > 8 && d.name.ends_with("Constant");
        if (constant) {
            ++constants;
            EXPECT_FALSE(d.has_node_function) << d.name;
            EXPECT_FALSE(d.method.has_value()) << d.name;
            EXPECT_TRUE(d.inputs.empty()) << d.name;
            // "Creates a constant of " + the output type's display name + "."
            ASSERT_TRUE(d.output.is_concrete()) << d.name;
            // The name is built from the output type: an output of type Int demands the name
            // IntConstant. The assertion above comes first because the type is only meaningful for
            // a concrete output.
            EXPECT_EQ(d.output.type.name + "Constant", d.name);
            EXPECT_EQ(d.description, "Creates a constant of " + d.output.type.display_name +
                                             ". The user will modify this at the UI layer.");
        } else {
            EXPECT_TRUE(d.has_node_function) << d.name;
            EXPECT_TRUE(d.method.has_value()) << d.name;
        }
        if (d.has_node_function) ++with_function;
    }
    // Constants are counted by name and the others by flag. A kind that matches both would be
    // counted twice and one that matches neither would be left out.
    EXPECT_EQ(with_function + constants, static_cast<int>(kNodeKindCount));
}

TEST(Catalogue, RecordsAreConsistent) {
    const Manifest& m = manifest();
    for (const NodeDefinition& d : m.node_definitions) {
        EXPECT_LE(d.node_class, 2) << d.name;
        // A kind either has a concrete output or has resolvers that work it out from the inputs,
        // not both. Input is the exception with neither, since its type is handed to the resolving
        // call.
        EXPECT_EQ(d.output.is_concrete(), d.output_resolvers.empty() && d.name != "Input") << d.name;
        for (const NodeDefinitionOutputResolver& r : d.output_resolvers) {
            // The index must name an existing port. As the comparison is strict, a kind without
            // inputs cannot have a resolver at all.
            EXPECT_LT(r.input_index, d.inputs.size()) << d.name;
            // Resolving through an Input pattern always ends in an error, as the last case of
            // OutputTypeRule shows, so no record may carry one.
            EXPECT_NE(r.kind.kind, NodeDefinitionType::Kind::Input) << d.name;
        }
        // Holds pointers into the manifest's records, which outlive the loop body, so the
        // comparison below reads the stored types themselves.
        std::vector<const TypeDefinition*> concrete;
        if (d.output.is_concrete()) concrete.push_back(&d.output.type);
        for (const NodeDefinitionInput& p : d.inputs) {
            // The rule runs one way: an inner function is always a graph port, but a graph port
            // need not be an inner function. The branches of If are such ports.
            if (p.inner_function) {
                EXPECT_TRUE(p.is_graph) << d.name << "." << p.name;
            }
            // A name that snake_case leaves unchanged is already in snake form, as entry_3_3 is.
            EXPECT_EQ(snake_case(p.name), p.name) << d.name;
            if (p.type.is_concrete()) concrete.push_back(&p.type.type);
            if (p.default_value) {
                // A default needs a concrete port type. The assertion also guards the read of the
                // type's name in the next check.
                ASSERT_TRUE(p.type.is_concrete());
                EXPECT_EQ(p.type.type.name, p.default_value->kind == DefaultValue::Kind::Float ? "Float" : "Int")
                        << d.name << "." << p.name;
            }
        }
        // Every concrete type is a full copy of the catalogue's record.
        for (const TypeDefinition* t : concrete) {
            // Compares an optional with a record, so an id the catalogue does not know counts as
            // unequal and fails here instead of being dereferenced.
            EXPECT_EQ(m.type_definition_with_id(t->type_id), *t) << d.name;
        }
    }
}

TEST(Catalogue, EveryListAndStreamTypeFollowsTheFamilyRule) {
    std::size_t members = 0;
    for (const TypeDefinition& t : manifest().type_definitions) {
        auto ids = t.family_type_ids();
        ASSERT_TRUE(ids.ok()) << t.name;
        auto base = t.object();
        ASSERT_TRUE(base.ok()) << t.name;
        EXPECT_EQ(base->type_id, ids->object);
        if (t.type_id != ids->object) continue;  // judge each family from its base type
        // List and stream come as a pair or not at all. The code below tests only the list and
        // relies on this for the stream.
        ASSERT_EQ(ids->list.has_value(), ids->stream.has_value());
        if (!ids->list) {
            EXPECT_TRUE(t.name == "Null" || t.name == "Void") << t.name;
            continue;
        }
        members += 3;
        auto list = t.list_type();
        auto stream = t.stream_type();
        ASSERT_TRUE(list.ok() && stream.ok()) << t.name;
        EXPECT_EQ(list->name, t.name + "List");
        EXPECT_EQ(list->display_name, t.display_name + " List");
        // The plural is the display name with an s added, whatever the word, and the fixed texts
        // at the end of this test depend on exactly that.
        EXPECT_EQ(list->description, "List of " + t.display_name + "s");
        EXPECT_EQ(stream->name, t.name + "Stream");
        EXPECT_EQ(stream->display_name, t.display_name + " Stream");
        EXPECT_EQ(stream->description, "Stream of " + t.display_name + "s");
        // Every member maps to the same family.
        EXPECT_EQ(list->family_type_ids().value(), *ids);
        EXPECT_EQ(stream->family_type_ids().value(), *ids);
    }
    // Members were counted from base types only, so reaching the full size shows that no list or
    // stream type stands outside a family.
    EXPECT_EQ(members + 2, manifest().type_definitions.size());  // and Null and Void
    EXPECT_EQ(type("BrushList").description, "List of Brushs");
    EXPECT_EQ(type("BytesStream").description, "Stream of Bytess");
    // Built from the display name and not from the type name: XYZA is shown as "XYZ Color with
    // Alpha", and " List" is added to that.
    EXPECT_EQ(type("XYZAList").display_name, "XYZ Color with Alpha List");
    EXPECT_EQ(type("Transform2List").description, "List of Transform 2Ds");
}

// ---------------------------------------------------------------- spot values

TEST(Catalogue, SpotTexts) {
    struct Row {
        std::string_view name, display_name, description;
    };
    // Texts must match byte for byte, spelling and punctuation included. Letters outside ASCII are
    // written as octal escapes of their UTF-8 bytes, so the encoding of this source does not
    // matter.
    const Row kinds[] = {
            {"Xor", "Exclusive Or", "Returns true if either the inputs are true. But false if both are true."},
            {"Pi", "Pi", "Returns \317\200 as a float"},
            {"PathQuadraticBezierToPoint", "Path Quadratic B\303\251zier to Point",
             "Moves the path from it's current point to another with a quadratic B\303\251zier curve bent toward a "
             "control point."},
            {"CompositionTalvoWomenWithParasol", "Talvo's Women with a Parasol",
             "Creates a composition from Talvo's \"Women with a Parasol\" painting. Used frequently as a test asset."},
            {"CompositionNegative", "Composition Negative",
             "Creates the effect of a negative image by subracting from each component of the image."},
            {"ColorRepresentationProfile", "Color Profile of a Color Representation",
             "Given a color representation. Extracts the color profile of that color representation"},
            {"CurveSCurve", "Curve S", ""},
            {"OkLabAA", "OkLab Color a", "Gets the a component of an OkLab color with alpha."},
    };
    for (const Row& r : kinds) {
        const NodeDefinition& d = kind(r.name);
        EXPECT_EQ(d.display_name, r.display_name);
        // An empty description in a row means that it is not checked, as for CurveSCurve. The type
        // rows further down have no such exception.
        if (!r.description.empty()) {
            EXPECT_EQ(d.description, r.description);
        }
    }
    // The size is in bytes: 8 for "Returns ", 2 for the Greek letter in UTF-8 and 11 for " as a
    // float" make 21, though only 20 characters are seen.
    EXPECT_EQ(kind("Pi").description.size(), 21u);

    const Row types[] = {
            {"Curve", "Curve",
             "A curve that represents a mathematical function in 2D that takes and input and maps to an output."},
            {"Fill", "Fill", "The fill for when drawing in a 2d object."},
            {"Font", "Font", "a font"},
            {"OkLabColor", "OkLab Color",
             "A color in the OkLab color space, which is designed to be perceptually uniform. L represents lightness. "
             "Negative \"a\" for green. Positive \"a\" for red. Negative \"b\" for blue. Positive \"b\" for yellow."},
            {"LMSAStream", "LMS Color with Alpha Stream", "Stream of LMS Color with Alphas"},
            {"Vector3fStream", "Vector 3 Float Stream", "Stream of Vector 3 Floats"},
    };
    for (const Row& r : types) {
        const TypeDefinition t = type(r.name);
        EXPECT_EQ(t.display_name, r.display_name);
        EXPECT_EQ(t.description, r.description);
    }
    EXPECT_EQ(port("ProfiledColorFromSrgbHex", "hex").description, "sRGB hex color string, e.g. \"#FF8800\"");
}

TEST(Catalogue, SpotFacts) {
    // Methods that differ from the name.
    EXPECT_EQ(kind("OkLabHistLightnessQuantile").method, "lightness_percentile");
    // The snake form of this name would be file_convert_video_to_m_p4, so the method cannot be
    // derived from the name and has to be stored in the record.
    EXPECT_EQ(kind("FileConvertVideoToMP4").method, "file_convert_video_to_mp4");
    EXPECT_EQ(kind("CompositionOpacityScale").method, "opacity_scales");
    EXPECT_EQ(kind("BytesFromURL").method, "from_url");
    // Node classes.
    EXPECT_EQ(kind("BytesFromURL").node_class, 1);
    EXPECT_EQ(kind("Input").node_class, 1);
    EXPECT_EQ(kind("SequenceDuration").node_class, 2);
    EXPECT_EQ(kind("SequenceConcatenate").node_class, 0);
    // Category and output differ.
    EXPECT_EQ(kind("IntRange").category, "Int");
    EXPECT_EQ(kind("IntRange").output, NodeDefinitionType::Concrete(type("IntList")));

    // A float default with a range held as single-precision floats.
    const NodeDefinitionInput& alpha = port("CompositionOpaqueBounds", "alpha_threshold");
    // Both optionals must hold a value before the lines below dereference them, hence an assertion
    // that ends the test.
    ASSERT_TRUE(alpha.default_value && alpha.hint);
    EXPECT_EQ(*alpha.default_value, DefaultValue::Float(0.0f));
    EXPECT_EQ(alpha.hint->kind, InputHint::Kind::Range);
    EXPECT_EQ(alpha.hint->min, 0.0f);
    EXPECT_EQ(alpha.hint->max, 1.0f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(alpha.hint->step), 0x3c23d70au);  // the float nearest 0.01
    EXPECT_EQ(std::bit_cast<std::uint32_t>(port("CompositionEmboss", "angle").hint->max), 0x40c90fdbu);
    EXPECT_EQ(port("CompositionEmboss", "angle").default_value->float_value, 3.927f);
    EXPECT_EQ(port("CompositionTargetWhiteKelvin", "kelvin").hint, InputHint::Range(1667.0f, 25000.0f, 1.0f));
    // An int default, with its range still as floats.
    EXPECT_EQ(port("CompositionBoxBlur", "dimension").default_value, DefaultValue::Int(3));
    EXPECT_EQ(port("CompositionBoxBlur", "dimension").hint, InputHint::Range(1.0f, 30.0f, 1.0f));
    EXPECT_FALSE(port("CompositionPixelate", "pixel_size").default_value.has_value());
    // Text and colour hints.
    EXPECT_EQ(port("BytesFromURL", "url").hint, InputHint::Text());
    // The same port name has a text hint on BytesFromURL and none here: a hint belongs to the
    // single port and does not follow from its name.
    EXPECT_FALSE(port("UploadBytes", "url").hint.has_value());
    EXPECT_EQ(port("CompositionDuotone", "color_1").hint, InputHint::Color());
    EXPECT_FALSE(port("CompositionPaletteReduction", "palette").hint.has_value());
    // Port counts and orders.
    EXPECT_EQ(kind("CompositionLinearTransform").inputs.size(), 17u);
    // Index 16 is the last of the 17 ports, so this fixes the port's position as well as the
    // count.
    EXPECT_EQ(kind("CompositionLinearTransform").inputs[16].name, "entry_3_3");
    EXPECT_EQ(kind("CompositionLinearTransform").inputs[16].default_value, DefaultValue::Float(1.0f));
    // Position matters because inputs are addressed by index. These two kinds differ in what
    // stands at index 1, so a reordering in either one shows up.
    EXPECT_EQ(kind("PathDrawingStart").inputs[1].name, "time");
    EXPECT_EQ(kind("PathDrawingMove").inputs[1].name, "point");
}

TEST(Catalogue, GenericKinds) {
    const NodeDefinition& fold = kind("StreamFold");
    EXPECT_EQ(fold.output, NodeDefinitionType::Object());
    ASSERT_EQ(fold.output_resolvers.size(), 1u);
    // The resolver pairs a pattern with an input index: the output is the object type of input 1.
    // The outer parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(fold.output_resolvers[0], (NodeDefinitionOutputResolver{NodeDefinitionType::Object(), 1}));
    ASSERT_EQ(fold.inputs.size(), 5u);
    EXPECT_EQ(fold.inputs[0].type, NodeDefinitionType::Stream());
    EXPECT_FALSE(fold.inputs[1].is_graph);
    EXPECT_TRUE(fold.inputs[4].is_graph && fold.inputs[4].inner_function);

    const NodeDefinition& branch = kind("If");
    ASSERT_EQ(branch.output_resolvers.size(), 2u);
    // This resolver takes input 2 as it is. The type rule compares the results of both resolvers
    // and refuses branches whose types differ.
    EXPECT_EQ(branch.output_resolvers[1], (NodeDefinitionOutputResolver{NodeDefinitionType::AnyGraph(), 2}));
    EXPECT_TRUE(branch.inputs[1].is_graph);
    EXPECT_FALSE(branch.inputs[1].inner_function);
    EXPECT_EQ(port("StreamFilter", "output").type, NodeDefinitionType::Concrete(type("Bool")));
    EXPECT_EQ(port("DictionaryAdd", "value").type, NodeDefinitionType::AnyGraph());
    // The pattern AnyGraph and the flag is_graph are separate facts: this port accepts any type
    // and is still not a graph port.
    EXPECT_FALSE(port("DictionaryAdd", "value").is_graph);
    EXPECT_TRUE(port("SequenceGraph", "frame").inner_function);
    EXPECT_FALSE(port("SequenceGraph", "duration").is_graph);
    EXPECT_TRUE(kind("Input").output_resolvers.empty());
}

TEST(Catalogue, BuildersReturnEqualButSeparateRecords) {
    NodeDefinition a = Manifest::node_definition_composition_opaque_bounds();
    const NodeDefinition b = Manifest::node_definition_composition_opaque_bounds();
    EXPECT_EQ(a, b);
    // Changes a field deep inside the first port, so a builder that shared nested data between its
    // results would be caught by the comparisons below.
    a.inputs[0].type.type.name = "changed";
    a.display_name.clear();
    EXPECT_NE(a, b);
    EXPECT_EQ(Manifest::node_definition_composition_opaque_bounds(), b);
    // The builder's name uses the snake form, in which RGBA is spelled letter by letter. The id is
    // the one expected for RGBAColorStream in the checksum test.
    EXPECT_EQ(Manifest::type_definition_r_g_b_a_color_stream().type_id, 0x4205ef35u);
}

// ---------------------------------------------------------------- lookups

TEST(Catalogue, LookupsByIdAndName) {
    const Manifest& m = manifest();
    EXPECT_EQ(m.type_definition_with_id(0x2c1c9c51)->name, "Int");
    EXPECT_FALSE(m.type_definition_with_id(0).has_value());
    EXPECT_EQ(m.type_definition_with_name("Int")->type_id, TypeId::Int);
    // Names must match exactly, with no trimming and no folding of case. NullList and VoidStream
    // are missing because those two base types have no list or stream.
    for (std::string_view miss : {"int", " Int", "INT", "Int ", "NullList", "VoidStream", ""}) {
        EXPECT_FALSE(m.type_definition_with_name(miss).has_value()) << miss;
    }
}

TEST(Catalogue, FamilyLookups) {
    const TypeFamilyIds bool_family{TypeId::Bool, TypeId::BoolList, TypeId::BoolStream};
    EXPECT_EQ(type("Bool").family_type_ids().value(), bool_family);
    // Asking a member gives the same three ids as asking the base type, so callers need not know
    // which of them they hold.
    EXPECT_EQ(type("BoolStream").family_type_ids().value(), bool_family);
    EXPECT_EQ(type("Null").family_type_ids().value(), (TypeFamilyIds{0x85f95371u, std::nullopt, std::nullopt}));
    EXPECT_EQ(type("Void").family_type_ids().value(), (TypeFamilyIds{0x724976d0u, std::nullopt, std::nullopt}));
    EXPECT_EQ(type("IntStream").object()->name, "Int");
    EXPECT_EQ(type("Void").object()->name, "Void");
    // Decided by type_id alone.
    EXPECT_EQ((TypeDefinition{"Whatever", "", "", TypeId::Int}).object()->name, "Int");
}

TEST(Catalogue, FamilyLookupErrorTexts) {
    auto void_list = type("Void").list_type();
    ASSERT_FALSE(void_list.ok());
    EXPECT_EQ(void_list.error().code(), ErrorCode::InvalidInput);
    EXPECT_EQ(void_list.error().to_string(), "Invalid input: type Void does not have a list definition");

    const TypeDefinition null_type = type("Null");
    // The stream id is empty for Null, which is the case under test. The second argument supplies
    // the word used in the error text.
    auto null_stream = null_type.family_type_definition(null_type.family_type_ids()->stream, "stream");
    ASSERT_FALSE(null_stream.ok());
    EXPECT_EQ(null_stream.error().to_string(), "Invalid input: type Null does not have a stream definition");

    // Carries a known name with an id the catalogue lacks. The lookup goes by id and fails, while
    // the message prints the name, so it reads "Int" even though Int exists.
    const TypeDefinition forged{"Int", "Int", "An integer", 12345};
    auto unknown = forged.family_type_ids();
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().code(), ErrorCode::UnknownTypeDefinition);
    EXPECT_EQ(unknown.error().to_string(), "Unknown type definition: Int");
    EXPECT_EQ(forged.object().error().to_string(), "Unknown type definition: Int");

    // Here an id is given but no record has it, which is reported as an internal error. An empty
    // id, as for Null above, counts as invalid input instead.
    auto missing = type("Int").family_type_definition(std::uint64_t{7}, "list");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code(), ErrorCode::InternalUnexpected);
    EXPECT_EQ(missing.error().to_string(), "Internal error: type family member 7 is missing from the active manifest");
}

// ---------------------------------------------------------------- output-type rule

Result<TypeDefinition> resolve(std::string_view kind_name, std::vector<TypeDefinition> inputs) {
    const NodeDefinition& d = kind(kind_name);
    // The rule receives the number of inputs and a callback that yields a type by index. The
    // callback does no bounds check of its own and relies on the rule to refuse an index beyond
    // the count, as the empty case below shows.
    return d.resolve_output_type(inputs.size(), [&](std::size_t i) -> Result<TypeDefinition> { return inputs[i]; });
}

TEST(Catalogue, OutputTypeRule) {
    // Fills the inputs whose type the tested rule does not look at.
    const TypeDefinition any = type("Bool");
    // A list of lists does not arise: the rule goes from IntList to its family and takes that
    // family's list, which is IntList again. The stream case below works alike.
    EXPECT_EQ(resolve("ObjectToList", {type("IntList")})->name, "IntList");
    EXPECT_EQ(resolve("ListFirst", {type("Point2iList")})->name, "Point2i");
    EXPECT_EQ(resolve("ObjectToStream", {type("IntStream")})->name, "IntStream");
    // The result follows the third input: Float gives FloatStream, and the IntStream in front has
    // no say.
    EXPECT_EQ(resolve("StreamMap", {type("IntStream"), any, type("Float")})->name, "FloatStream");
    EXPECT_EQ(resolve("StreamFold", {type("IntStream"), type("String"), any, any, any})->name, "String");
    EXPECT_EQ(resolve("If", {any, type("Int"), type("Int")})->name, "Int");
    EXPECT_EQ(resolve("ListLength", {type("IntList")})->name, "Int");

    // The two branches resolve to Int and Float. The message names both in resolver order.
    auto disagree = resolve("If", {any, type("Int"), type("Float")});
    ASSERT_FALSE(disagree.ok());
    EXPECT_EQ(disagree.error().to_string(), "Invalid input: If output resolvers disagree: Int and Float");

    auto no_list = resolve("ObjectToList", {type("Null")});
    ASSERT_FALSE(no_list.ok());
    EXPECT_EQ(no_list.error().to_string(), "Invalid input: type Null does not have a list definition");

    auto out_of_bounds = resolve("ObjectToList", {});
    ASSERT_FALSE(out_of_bounds.ok());
    EXPECT_EQ(out_of_bounds.error().to_string(),
              "Internal error: output resolver 0 is out of bounds for node ObjectToList");

    const NodeDefinition& input = kind("Input");
    const TypeDefinition carried = type("Float");
    // Fails with a text of its own, so the expectations below also show that the rule for Input
    // does not consult its inputs. The type comes from the third argument, and leaving that out is
    // an error.
    auto none = [](std::size_t) -> Result<TypeDefinition> { return Error::InternalUnexpected("not asked"); };
    EXPECT_EQ(input.resolve_output_type(0, none, &carried)->name, "Float");
    EXPECT_EQ(input.resolve_output_type(0, none).error().to_string(),
              "Internal error: generic node Input does not define an output resolver");

    // Works on a copy so that the shared record stays intact. The bad resolver is made by hand
    // because RecordsAreConsistent forbids it in the catalogue.
    NodeDefinition broken = kind("ListFirst");
    broken.output_resolvers[0].kind = NodeDefinitionType::Input();
    EXPECT_EQ(broken.resolve_output_type(1, [&](std::size_t) -> Result<TypeDefinition> { return any; })
                      .error()
                      .to_string(),
              "Internal error: node ListFirst has an invalid Input output resolver");
}

// ---------------------------------------------------------------- the shared catalogue

TEST(Catalogue, ManifestIsBuiltOnceAndShared) {
    const Manifest* seen[4] = {};
    std::vector<std::thread> threads;
    // Each thread writes its own array element, so no lock is needed. The captured reference names
    // the element and not the loop variable, and stays valid after the iteration ends.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &manifest(); });
    for (auto& t : threads) t.join();
    for (const Manifest* p : seen) EXPECT_EQ(p, &manifest());
}

}  // namespace
}  // namespace dl
