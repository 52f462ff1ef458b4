// The scalar, list and stream node kinds as the engine sees them: how many input ports
// each record has and whether the engine stores its result in the cache.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/character.h"
#include "nodes_test_support.h"

namespace dl {
namespace {

struct KindCase {
    GraphNode node;
    std::size_t ports;
    std::uint8_t cache_mode;  // 0: the result is stored in the cache
};

template <class Kind>
KindCase kind(std::uint8_t cache_mode, Kind record = Kind{}) {
    return {GraphNode(std::move(record)), Kind::kInputCount, cache_mode};
}

TEST(NodeKinds, PortsAndCacheModes) {
    const std::vector<KindCase> cases = {
            // No ports.
            kind<node::BoolConstant>(1),
            kind<node::CharacterConstant>(1, {*Character::create("a")}),
            kind<node::DictionaryCreate>(1),
            kind<node::FloatConstant>(1),
            kind<node::FloatListConstant>(1),
            kind<node::FloatListEmpty>(1),
            kind<node::Input>(1),
            kind<node::IntConstant>(1),
            kind<node::IntListConstant>(1),
            kind<node::IntListEmpty>(1),
            kind<node::NullValue>(1),
            kind<node::Pi>(1),
            kind<node::StringConstant>(1),
            kind<node::StringListEmpty>(1),
            // One port.
            kind<node::Abs>(1),
            kind<node::Bounds2fHeight>(0),
            kind<node::Bounds2fMinX>(0),
            kind<node::Bounds2fMinY>(0),
            kind<node::Bounds2fWidth>(0),
            kind<node::FloatCos>(1),
            kind<node::FloatRoundToInt>(1),
            kind<node::FloatSin>(1),
            kind<node::FloatSquareRoot>(1),
            kind<node::FloatSquared>(1),
            kind<node::IntAbs>(1),
            kind<node::IntToFloat>(1),
            kind<node::LMSAAlpha>(1),
            kind<node::LMSAL>(1),
            kind<node::LMSAM>(1),
            kind<node::LMSAS>(1),
            kind<node::ListFirst>(0),
            kind<node::ListLength>(0),
            kind<node::ListToStream>(1),
            kind<node::Not>(1),
            kind<node::ObjectToList>(1),
            kind<node::ObjectToStream>(1),
            kind<node::OkLabAA>(1),
            kind<node::OkLabAAlpha>(1),
            kind<node::OkLabAB>(1),
            kind<node::OkLabAL>(1),
            kind<node::SequenceDuration>(0),
            kind<node::StreamCollect>(0),
            kind<node::StreamFirst>(0),
            kind<node::StringToCharacter>(0),
            kind<node::StringToCharacterList>(0),
            kind<node::Vector2fX>(1),
            kind<node::Vector2fY>(1),
            kind<node::Vector2iX>(1),
            kind<node::Vector2iY>(1),
            kind<node::Vector3fX>(1),
            kind<node::Vector3fY>(1),
            kind<node::Vector3fZ>(1),
            kind<node::XYZAAlpha>(1),
            kind<node::XYZAX>(1),
            kind<node::XYZAY>(1),
            kind<node::XYZAZ>(1),
            // Two ports.
            kind<node::And>(1),
            kind<node::CurveEvaluate>(1),
            kind<node::FloatAdd>(1),
            kind<node::FloatDivide>(1),
            kind<node::FloatEquals>(1),
            kind<node::FloatGreaterThan>(1),
            kind<node::FloatGreaterThanOrEqual>(1),
            kind<node::FloatLessThan>(1),
            kind<node::FloatLessThanOrEqual>(1),
            kind<node::FloatMax>(1),
            kind<node::FloatMin>(1),
            kind<node::FloatMultiply>(1),
            kind<node::FloatPow>(1),
            kind<node::FloatSubtract>(1),
            kind<node::IntAdd>(1),
            kind<node::IntEquals>(1),
            kind<node::IntGreaterThan>(1),
            kind<node::IntGreaterThanOrEqual>(1),
            kind<node::IntLessThan>(1),
            kind<node::IntLessThanOrEqual>(1),
            kind<node::IntMax>(1),
            kind<node::IntMin>(1),
            kind<node::IntMultiply>(1),
            kind<node::IntRange>(1),
            kind<node::IntSubtract>(1),
            kind<node::ListAppend>(0),
            kind<node::ListGet>(0),
            kind<node::OkLabHistLightnessQuantile>(0),
            kind<node::Or>(1),
            kind<node::Point2fDistance>(1),
            kind<node::Point2iDistance>(1),
            kind<node::Xor>(1),
            // Three and five ports.
            kind<node::DictionaryAdd>(1),
            kind<node::FloatLerp>(1),
            kind<node::If>(0),
            kind<node::StreamFilter>(1),
            kind<node::StreamMap>(1),
            kind<node::StreamFold>(0),
    };
    ASSERT_EQ(cases.size(), 94u);
    std::size_t cached = 0;
    for (const KindCase& c : cases) {
        const std::string name = c.node.definition().name;
        EXPECT_EQ(c.node.cache_mode(), c.cache_mode) << name;
        EXPECT_EQ(c.node.definition().inputs.size(), c.ports) << name;
        cached += c.cache_mode == 0;
    }
    EXPECT_EQ(cached, 16u);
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
