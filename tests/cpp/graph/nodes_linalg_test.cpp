// Geometry value nodes: points, vectors, bounds and 2-D transforms, run on given values
// the way a node task runs them, and the hash bytes of their constant kinds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nodes_test_support.h"

namespace dl {
namespace {

using testing::bits;
using testing::Bytes8;
using testing::error_text;
using testing::graph_of;
using testing::run_kind;

// Feeds the geometry nodes fixed values through run_kind and checks their results, port errors and
// hash bytes. In the float table, floats_of flattens each result and same() compares it, so
// points, vectors and bounds fit one table that can expect NaN, infinity and -0.0. Transforms,
// integer wrap-around and constants have tests of their own. The hash test builds the expected
// bytes by hand, with crc32 supplying the node type id, and compares their xxh64 with the graph's
// digest.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

Type F(float v) { return Type::make_float(v); }
Type I(std::int32_t v) { return Type::make_int(v); }
Type V2f(float x, float y) { return Type::make_vector2f(Vector2f(x, y)); }
Type V2i(std::int32_t x, std::int32_t y) { return Type::make_vector2i(Vector2i(x, y)); }
Type V3f(float x, float y, float z) { return Type::make_vector3f(Vector3f(x, y, z)); }
Type T2(const Transform2& t) { return Type::make_transform2(t); }

// CRC-32 (zlib polynomial) of a kind's name: its node type id.
std::uint32_t crc32(const std::string& s) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char byte : s) {
        c ^= byte;
        // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in without a branch: c = 1 becomes 0xEDB88320, c = 2 becomes 1.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Floats compare bit for bit; any NaN matches any NaN.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

// Tries the getters in turn and uses the one that accepts the value. Expected values must follow
// the order given here: bounds are min x, min y, max x, max y, and a transform is nine forward
// entries, then nine inverse ones.
std::vector<float> floats_of(const Type& t) {
    if (auto v = t.as_vector2f(); v.ok()) return {v->x, v->y};
    if (auto v = t.as_vector3f(); v.ok()) return {v->x, v->y, v->z};
    if (auto p = t.as_point2f(); p.ok()) return {p->x, p->y};
    if (auto b = t.as_bounds2f(); b.ok()) return {b->bounds.min.x, b->bounds.min.y, b->bounds.max.x, b->bounds.max.y};
    if (auto tr = t.as_transform2(); tr.ok()) {
        std::vector<float> out(tr->forward.m.begin(), tr->forward.m.end());
        out.insert(out.end(), tr->inverse.m.begin(), tr->inverse.m.end());
        return out;
    }
    // FAIL() would not compile in a function that returns a value, so the failure is recorded and
    // the empty result goes back to the caller.
    ADD_FAILURE() << "not a float geometry value";
    return {};
}

struct FloatCase {
    const char* what;
    GraphNode node;
    std::vector<Type> inputs;
    std::vector<float> expected;
};

TEST(LinalgNodes, FloatResults) {
    const float third = 1.0f / 3.0f;
    // Width -4 from x = 10 gives the edges 10 and 6, sorted into min 6 and max 10. A NaN width
    // makes the sum NaN, and both edges fall back to x = 1. Normalizing a zero vector gives NaN
    // components, not an error. 16777217 is 2^24 + 1, which a float cannot hold, so it rounds to
    // 16777216.
    const std::vector<FloatCase> cases = {
            {"point from components", node::Point2fFromComponents{}, {F(-0.0f), F(kNaN)}, {-0.0f, kNaN}},
            {"vector3 from components", node::Vector3fFromComponents{}, {F(1), F(2), F(3)}, {1, 2, 3}},
            {"bounds negative width", node::Bounds2fFromXYWidthHeight{}, {F(10), F(5), F(-4), F(2)}, {6, 5, 10, 7}},
            {"bounds NaN sum falls back",
             node::Bounds2fFromXYWidthHeight{},
             {F(1), F(2), F(kNaN), F(kInf)},
             {1, 2, 1, kInf}},
            {"vector2 add", node::Vector2fAdd{}, {V2f(0.1f, 1e30f), V2f(0.2f, 1e30f)}, {0.1f + 0.2f, 2e30f}},
            {"vector3 add", node::Vector3fAdd{}, {V3f(1, 2, 3), V3f(-1, kInf, 0.5f)}, {0, kInf, 3.5f}},
            {"scalar multiply", node::Vector2fScalarMultiply{}, {V2f(3, third), F(3)}, {9, third * 3.0f}},
            {"normalize 3 4", node::Vector2fNormalize{}, {V2f(3, 4)}, {0.6f, 0.8f}},
            {"normalize zero", node::Vector2fNormalize{}, {V2f(0, 0)}, {kNaN, kNaN}},
            {"normalize3 zero", node::Vector3fNormalize{}, {V3f(0, 0, 0)}, {kNaN, kNaN, kNaN}},
            {"normalize3 order of sums",
             node::Vector3fNormalize{},
             {V3f(1e-20f, 1, 1e-20f)},
             {1e-20f / std::sqrt((1e-40f + 1.0f) + 1e-40f), 1.0f, 1e-20f}},
            {"int vector to float", node::Vector2iToVector2f{}, {V2i(16777217, -3)}, {16777216.0f, -3}},
            {"int vector to float (second kind)",
             node::Vector2IntToVector2Float{},
             {V2i(16777217, -3)},
             {16777216.0f, -3}},
    };
    for (const FloatCase& c : cases) {
        const Result<Type> r = run_kind(c.node, c.inputs);
        ASSERT_TRUE(r.ok()) << c.what << ": " << error_text(r);
        const std::vector<float> got = floats_of(*r);
        // Stops the test before the loop can index past the end of expected.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(same(got[i], c.expected[i]))
                    << c.what << " [" << i << "] " << got[i] << " vs " << c.expected[i];
        }
    }
}

TEST(LinalgNodes, IntegerResultsWrap) {
    // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit
    // in an int.
    auto v = run_kind(node::Vector2iAdd{}, {V2i(2147483647, -2147483647 - 1), V2i(1, -1)});
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->as_vector2i()->x, -2147483647 - 1);
    EXPECT_EQ(v->as_vector2i()->y, 2147483647);

    struct BoundsCase {
        std::int32_t x, y, w, h;
        Bounds2i expected;
    };
    // The far edge wraps before the edges are sorted: 2147483647 + 1 becomes -2147483648, which is
    // then the min, so a width of 1 yields a box over the whole int range. A height of 0 keeps y
    // at 5 on both sides.
    const std::vector<BoundsCase> cases = {
            {10, 5, -4, 0, Bounds2i(Point2i(6, 5), Point2i(10, 5))},
            {2147483647, 0, 1, 3, Bounds2i(Point2i(-2147483647 - 1, 0), Point2i(2147483647, 3))},
            {-2, -2, 4, 4, Bounds2i(Point2i(-2, -2), Point2i(2, 2))},
    };
    for (const BoundsCase& c : cases) {
        auto b = run_kind(node::Bounds2iFromXYWidthHeight{}, {I(c.x), I(c.y), I(c.w), I(c.h)});
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(b->as_bounds2i()->bounds, c.expected) << c.x << " " << c.w;
    }
}

TEST(LinalgNodes, TransformsPutTheNewStepOnTheLeft) {
    auto scaled = run_kind(node::Transform2Scale{}, {T2(Transform2::identity()), V2f(2, 2)});
    ASSERT_TRUE(scaled.ok());
    auto moved = run_kind(node::Transform2Translation{}, {*scaled, V2f(10, 0)});
    ASSERT_TRUE(moved.ok());
    const Transform2 t = *moved->as_transform2();
    const std::vector<float> forward(t.forward.m.begin(), t.forward.m.end());
    const std::vector<float> inverse(t.inverse.m.begin(), t.inverse.m.end());
    // Entries run row by row, with the translation in entries 2 and 5. Scaling and then moving
    // maps x to 2x + 10, and the inverse maps it back as 0.5x - 5. The opposite order would send x
    // = 1 to 2 * (1 + 10) = 22, not 12.
    EXPECT_EQ(forward, (std::vector<float>{2, 0, 10, 0, 2, 0, 0, 0, 1}));
    EXPECT_EQ(inverse, (std::vector<float>{0.5f, 0, -5, 0, 0.5f, 0, 0, 0, 1}));
    const Point2f p = t.map_point(Point2f(1, 1));
    EXPECT_EQ(p.x, 12.0f);
    EXPECT_EQ(p.y, 2.0f);

    // The inverse of a zero scale keeps its infinity: it is never recomputed.
    auto zero = run_kind(node::Transform2Scale{}, {T2(Transform2::identity()), V2f(0, 1)});
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(zero->as_transform2()->inverse.m[0], kInf);

    auto rotated = run_kind(node::Transform2Rotate{}, {T2(Transform2::identity()), F(1.5707964f)});
    ASSERT_TRUE(rotated.ok());
    const Point2f q = rotated->as_transform2()->map_point(Point2f(1, 0));
    // The angle is a quarter turn rounded to float, so its cosine is a tiny nonzero number and x
    // needs a tolerance; the sine rounds to exactly 1.
    EXPECT_NEAR(q.x, 0.0f, 1e-7f);
    EXPECT_EQ(q.y, 1.0f);
    EXPECT_EQ(*rotated->as_transform2(), Transform2::rotation(1.5707964f) * Transform2::identity());
}

TEST(LinalgNodes, PortsAreCheckedInOrder) {
    struct Case {
        const char* what;
        GraphNode node;
        std::vector<Type> inputs;
        const char* text;
    };
    // In the row with two floats both ports of Transform2Scale are wrong, and the text names
    // Transform2: the first port is checked first. The next row passes a valid transform to reach
    // the second port.
    const std::vector<Case> cases = {
            {"vector add", node::Vector2fAdd{}, {V2i(1, 2), F(1)}, "expected type Vector2f"},
            {"int add", node::Vector2iAdd{}, {V2i(1, 2), V2f(1, 2)}, "expected type Vector2i"},
            {"scale transform first", node::Transform2Scale{}, {F(1), F(1)}, "expected type Transform2"},
            {"scale parameter", node::Transform2Scale{}, {T2(Transform2::identity()), F(1)}, "expected type Vector2f"},
            {"bounds", node::Bounds2iFromXYWidthHeight{}, {I(1), I(1), F(1), F(1)}, "expected type Int"},
            {"normalize3", node::Vector3fNormalize{}, {V2f(1, 1)}, "expected type Vector3f"},
    };
    for (const Case& c : cases) {
        const Result<Type> r = run_kind(c.node, c.inputs);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_NE(error_text(r).find(c.text), std::string::npos) << c.what << ": " << error_text(r);
    }
}

TEST(LinalgNodes, ConstantsReturnTheirValueAsHeld) {
    // Min lies above max on purpose. Unlike the nodes that build bounds from a width and height,
    // the constant does not sort its corners.
    const Bounds2fWrapped unordered{Bounds2f(Point2f(5, 5), Point2f(1, 1))};
    auto b = run_kind(node::Bounds2fConstant{unordered}, {});
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b->as_bounds2f(), unordered);

    Transform2 odd;  // an inverse that does not match: kept as it is
    odd.forward.m[2] = 3;
    auto t = run_kind(node::Transform2Constant{odd}, {});
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t->as_transform2(), odd);

    for (const GraphNode& empty : {GraphNode(node::Point2fListEmpty{}), GraphNode(node::Point2iListEmpty{})}) {
        auto l = run_kind(empty, {});
        ASSERT_TRUE(l.ok());
        EXPECT_TRUE(l->as_generic_list()->empty());
    }
    auto list = run_kind(node::Point2fListEmpty{}, {});
    // With no items to judge by, the list type has to come from the node kind.
    EXPECT_EQ(list->index(), TypeIndex::Point2fList);
    auto identity = run_kind(node::Transform2Identity{}, {});
    EXPECT_EQ(*identity->as_transform2(), Transform2::identity());
}

// The held value enters the hash after the node type id; the byte sequences are
// built here independently of the hashing code.
TEST(LinalgNodes, ConstantHashBytes) {
    Transform2 t = Transform2::rotation(0.5f);
    // Changes the forward matrix but not the inverse. The expected bytes hold the nine forward
    // entries alone, so an inverse that got into the hash would change the digest.
    t.forward.m[2] = 7.0f;
    const std::vector<Type> points = {Type::make_point2i(Point2i(1, -2)), Type::make_point2i(Point2i(3, 4))};
    const std::vector<Type> transforms = {Type::make_transform2(t)};
    auto id = [](const char* name) { return Bytes8{}.u64(crc32(name)); };
    auto matrix = [](Bytes8 b, const Transform2& tr) {
        for (float v : tr.forward.m) b.f32(v);
        return b;
    };
    struct Case {
        const char* what;
        Graph graph;
        Bytes8 bytes;
    };
    // Integer points and vectors carry a count in front of their components: Vector2i(-1, 2) is 2
    // as u64, then 0xFFFFFFFF and 2. The float ones have no such count. A list starts with its
    // number of items, so the point2i list begins 2, 2, 1, -2: two items, the first with two
    // components. The empty list and the identity add nothing after the id.
    const std::vector<Case> cases = {
            {"point2f", graph_of(node::Point2fConstant{Point2f(1.5f, -0.0f)}),
             id("Point2fConstant").f32(1.5f).f32(-0.0f)},
            {"vector2f", graph_of(node::Vector2fConstant{Vector2f(2, 3)}), id("Vector2fConstant").f32(2).f32(3)},
            {"bounds2f", graph_of(node::Bounds2fConstant{Bounds2fWrapped{Bounds2f(Point2f(1, 2), Point2f(3, 4))}}),
             id("Bounds2fConstant").f32(1).f32(2).f32(3).f32(4)},
            {"vector2i", graph_of(node::Vector2iConstant{Vector2i(-1, 2)}),
             id("Vector2iConstant").u64(2).u32(-1).u32(2)},
            {"bounds2i", graph_of(node::Bounds2iConstant{Bounds2iWrapped{Bounds2i(Point2i(1, 2), Point2i(3, 4))}}),
             id("Bounds2iConstant").u64(2).u32(1).u32(2).u64(2).u32(3).u32(4)},
            {"transform2", graph_of(node::Transform2Constant{t}), matrix(id("Transform2Constant"), t)},
            {"point2i list", graph_of(node::Point2iListConstant{GenericList(points)}),
             id("Point2iListConstant").u64(2).u64(2).u32(1).u32(-2).u64(2).u32(3).u32(4)},
            {"transform2 list", graph_of(node::Transform2ListConstant{GenericList(transforms)}),
             matrix(id("Transform2ListConstant").u64(1), t)},
            {"point2f list empty", Graph::point2f_list_empty(), id("Point2fListEmpty")},
            {"identity", Graph::transform2_identity(), id("Transform2Identity")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.graph.computation_hash().digest64(), c.bytes.xxh64()) << c.what;
    }
}

}  // namespace
}  // namespace dl
