// The node kinds as the engine sees them: how many input ports each record has and
// whether the engine stores its result in the cache, for every kind of the catalogue;
// the constants' held values in the hash.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/character.h"
#include "nodes_test_support.h"

namespace dl {
namespace {

// The cache mode of every kind as catalogue/catalogue.toml writes it, by kind name (the
// kinds' own modes are checked against their families' tables in tests/py).
std::map<std::string, int> catalogue_cache_modes() {
    std::ifstream in(std::string(DL_SOURCE_DIR) + "/catalogue/catalogue.toml");
    EXPECT_TRUE(in) << "catalogue/catalogue.toml";
    std::map<std::string, int> modes;
    std::string name;
    bool in_kind = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("[[")) {
            in_kind = line == "[[kind]]";
            name.clear();
        } else if (in_kind && name.empty() && line.starts_with("name = \"")) {
            name = line.substr(8, line.size() - 9);
        } else if (in_kind && line.starts_with("cache_mode = ")) {
            modes[name] = std::stoi(line.substr(13));
        }
    }
    return modes;
}

// Calls `f` with a node of every kind whose record has a default value (every kind but
// the constants that hold a value without one), and the record's input count.
template <class F, std::size_t... I>
void for_every_kind(F&& f, std::index_sequence<I...>) {
    auto one = [&]<class Record>(std::type_identity<Record>) {
        if constexpr (std::is_default_constructible_v<Record>) f(GraphNode(Record{}), Record::kInputCount);
    };
    (one(std::type_identity<node::RecordOf<static_cast<NodeKind>(I)>>{}), ...);
}

TEST(NodeKinds, RecordsAndCacheModesFollowTheCatalogue) {
    const std::map<std::string, int> modes = catalogue_cache_modes();
    ASSERT_EQ(modes.size(), kNodeKindCount);
    std::set<std::string> seen;
    for_every_kind(
            [&](const GraphNode& node, std::size_t input_count) {
                const NodeDefinition d = node.definition();
                seen.insert(d.name);
                EXPECT_EQ(d.inputs.size(), input_count) << d.name;
                EXPECT_EQ(node.input_count(), input_count) << d.name;
                ASSERT_EQ(modes.count(d.name), 1u) << d.name;
                EXPECT_EQ(node.cache_mode(), modes.at(d.name)) << d.name;
            },
            std::make_index_sequence<kNodeKindCount>{});
    // Only constants that hold a value are left out.
    for (const auto& [name, mode] : modes) {
        if (!seen.contains(name)) {
            EXPECT_TRUE(name.ends_with("Constant")) << name;
        }
    }
    // A constant holding a character, built with its value.
    const GraphNode character = node::CharacterConstant{*Character::create("a")};
    EXPECT_EQ(character.cache_mode(), modes.at("CharacterConstant"));
    EXPECT_EQ(character.definition().inputs.size(), 0u);
}

// The held value of each constant kind enters its hash after the node type id; the
// byte sequences are written out literally.
TEST(NodeKinds, HeldValuesInTheHash) {
    using testing::Bytes8;
    using testing::graph_of;
    using testing::int_items;
    const auto character = Character::create("\xC3\xA9");
    ASSERT_TRUE(character.ok());
    struct Case {
        const char* what;
        Graph graph;
        Bytes8 bytes;
    };
    const std::vector<Case> cases = {
            {"float 1.0", Graph::float_constant(1.0f),
             Bytes8{}.raw({0xf3, 0xde, 0x3c, 0x38, 0, 0, 0, 0, 0, 0, 0x80, 0x3f})},
            {"int 1", Graph::int_constant(1), Bytes8{}.raw({0x7b, 0x58, 0xdd, 0xf3, 0, 0, 0, 0, 1, 0, 0, 0})},
            {"int -1", Graph::int_constant(-1),
             Bytes8{}.raw({0x7b, 0x58, 0xdd, 0xf3, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})},
            {"bool true", Graph::bool_constant(true), Bytes8{}.raw({0x54, 0xc8, 0x24, 0xa9, 0, 0, 0, 0, 1})},
            {"string abc", Graph::string_constant("abc"),
             Bytes8{}.raw({0x0c, 0x86, 0x66, 0xb3, 0, 0, 0, 0, 0x61, 0x62, 0x63, 0xff})},
            {"character", graph_of(node::CharacterConstant{*character}),
             Bytes8{}.raw({0x34, 0xe4, 0x52, 0x01, 0, 0, 0, 0, 0xc3, 0xa9, 0xff})},
            {"int list [1, 2]", testing::int_list({1, 2}),
             Bytes8{}.raw({0x27, 0x35, 0xae, 0xaf, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0})},
            {"float list [1.0]", testing::float_list({1.0f}),
             Bytes8{}.raw({0x54, 0x15, 0x28, 0x29, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3f})},
            {"float list [-0.0]", testing::float_list({-0.0f}),
             Bytes8{}.raw({0x54, 0x15, 0x28, 0x29, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80})},
            {"empty int list constant", graph_of(node::IntListConstant{int_items({})}),
             Bytes8{}.raw({0x27, 0x35, 0xae, 0xaf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
            {"int list empty", Graph::int_list_empty(), Bytes8{}.raw({0xed, 0xf8, 0x0a, 0xfe, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.graph.computation_hash().digest64(), c.bytes.xxh64()) << c.what;
    }
}

}  // namespace
}  // namespace dl
