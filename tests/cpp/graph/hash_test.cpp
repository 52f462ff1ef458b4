// Hash layouts, checked against the XXH3 library over hand-built byte sequences.

#include <gtest/gtest.h>

#include "color/color_profile.h"
#include "color/color_representation.h"
#include "graph/definition.h"
#include "graph/graph_internal.h"
#include "graph/manifest.h"
#include "graph_test_support.h"

namespace dl {
namespace {

using testing::Bytes8;

// Pins the byte layouts behind node hashes and value hashes by writing the expected little-endian
// bytes by hand and digesting them with XXH3. A node's stream starts with its eight-byte catalogue
// id, followed by its payload or the 64-bit digests of its inputs; a value's stream starts with
// its eight-byte variant index. Ids of unbound Input nodes are also kept beside the stream until a
// binding node takes them out or resolve() writes them, with their bound values, into a 128-bit
// key. A layout change therefore alters the digests of the nodes built on top of it too.
constexpr std::uint64_t id_of(const char* name) { return catalogue_id(name); }

TEST(ComputationHash, ConstantLayouts) {
    // FloatConstant 1.0: f3 de 3c 38 00 00 00 00, then 00 00 80 3f.
    Bytes8 one;
    // The id is spelled out as raw bytes, low byte first (0x383cdef3), so this check also pins the
    // catalogue id. Cases that use id_of would simply follow a changed catalogue.
    one.raw({0xf3, 0xde, 0x3c, 0x38, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0x3f});
    EXPECT_EQ(Graph::float_constant(1.0f).computation_hash().digest64(), one.xxh64());

    // `what` is printed on failure, since the loop below reports the same source line for every
    // row.
    struct Case {
        const char* what;
        Graph graph;
        Bytes8 bytes;
    };
    std::vector<Case> cases;
    // Text ends with 0xff, a byte that cannot occur in valid UTF-8, so the end of a string is
    // unambiguous.
    cases.push_back({"string abc", Graph::string_constant("abc"),
                     Bytes8{}.raw({0x0c, 0x86, 0x66, 0xb3, 0, 0, 0, 0, 0x61, 0x62, 0x63, 0xff})});
    cases.push_back({"empty string", Graph::string_constant(""), Bytes8{}.u64(id_of("StringConstant")).raw({0xff})});
    // Raw bytes may contain 0xff, so they carry a 64-bit length in front instead of a terminator.
    // Empty bytes still write the zero length.
    cases.push_back({"empty bytes", Graph::bytes_constant(Bytes()), Bytes8{}.u64(id_of("BytesConstant")).u64(0)});
    cases.push_back({"bytes 1 2", Graph::bytes_constant(Bytes(std::vector<std::uint8_t>{1, 2})),
                     Bytes8{}.u64(id_of("BytesConstant")).u64(2).raw({1, 2})});
    // An int is written as four bytes of two's complement, so -2 becomes 0xfffffffe.
    cases.push_back({"int -2", Graph::int_constant(-2), Bytes8{}.u64(id_of("IntConstant")).u32(0xfffffffe)});
    cases.push_back({"bool true", Graph::bool_constant(true), Bytes8{}.u64(id_of("BoolConstant")).raw({1})});
    cases.push_back({"float -0", Graph::float_constant(-0.0f), Bytes8{}.u64(id_of("FloatConstant")).u32(0x80000000)});
    // A kind with neither payload nor inputs hashes its eight id bytes alone.
    cases.push_back({"pi", Graph::pi(), Bytes8{}.u64(id_of("Pi"))});
    // Longer than the inline buffer: the stream moves into an XXH3 state on the way.
    const std::string long_text(300, 'q');
    // The stream is 8 + 300 + 1 = 309 bytes. Crossing from the inline buffer to the state must not
    // lose or reorder any of them.
    cases.push_back(
            {"long string", Graph::string_constant(long_text), Bytes8{}.u64(id_of("StringConstant")).text(long_text)});
    for (const auto& c : cases) {
        EXPECT_EQ(c.graph.computation_hash().digest64(), c.bytes.xxh64()) << c.what;
        EXPECT_EQ(c.graph.computation_hash().digest128(), c.bytes.xxh128()) << c.what;
        EXPECT_TRUE(c.graph.computation_hash().free_input_ids().empty()) << c.what;
    }
    // The two zeros compare equal as floats but differ in the sign bit. Hashing the bits keeps
    // their cache keys apart.
    EXPECT_NE(Graph::float_constant(0.0f).computation_hash().digest64(),
              Graph::float_constant(-0.0f).computation_hash().digest64());
}

TEST(ComputationHash, OrdinaryNodesKeepNoStreamingState) {
    // A million-node graph must not hold a million 576-byte XXH3 states: a node's short
    // stream stays inline in its record.
    Graph x = Graph::float_constant(1.0f);
    // Each addition writes 8 + 8 + 8 = 24 bytes however deep its inputs are, because an input
    // contributes its digest and not its stream. The three Input ids gather in the free set,
    // outside the stream.
    for (int i = 0; i < 3; ++i) x = Graph::float_add(x, Graph::input(Manifest::type_definition_float()));
    EXPECT_FALSE(x.computation_hash().holds_state());
    EXPECT_TRUE(Graph::string_constant(std::string(300, 'q')).computation_hash().holds_state());
    // The limit is below the size of one XXH3 state, so embedding such a state in the record would
    // fail here.
    EXPECT_LT(sizeof(GraphInternal), 400u);
}

TEST(ComputationHash, CombiningWritesInputDigestsInPortOrder) {
    Graph a = Graph::float_constant(1.0f);
    Graph b = Graph::float_constant(2.0f);
    Graph ab = Graph::float_add(a, b);
    Graph ba = Graph::float_add(b, a);
    const auto da = a.computation_hash().digest64();
    const auto db = b.computation_hash().digest64();
    EXPECT_EQ(ab.computation_hash().digest64(),
              Bytes8{}.raw({0x3e, 0x0a, 0x7d, 0x45, 0, 0, 0, 0}).u64(da).u64(db).xxh64());
    // Port order counts even for an addition: a + b and b + a get different keys.
    EXPECT_NE(ab.computation_hash().digest64(), ba.computation_hash().digest64());
    // Equal structure, different ids: equal hashes.
    Graph again = Graph::float_add(Graph::float_constant(1.0f), Graph::float_constant(2.0f));
    EXPECT_NE(again.persistent_id(), ab.persistent_id());
    // Persistent ids of ordinary nodes stay out of the hash, which lets separately built but equal
    // graphs share cached results.
    EXPECT_EQ(again.computation_hash().digest128(), ab.computation_hash().digest128());
    // xy|z against x|yz.
    Graph s1 = Graph::if_(Graph::bool_constant(true), Graph::string_constant("xy"), Graph::string_constant("z"));
    Graph s2 = Graph::if_(Graph::bool_constant(true), Graph::string_constant("x"), Graph::string_constant("yz"));
    EXPECT_NE(s1.computation_hash().digest64(), s2.computation_hash().digest64());
}

TEST(ComputationHash, InputNodesCarryTheirOwnIdInStreamAndFreeSet) {
    Graph in = Graph::input(Manifest::type_definition_float());
    const u128 id = in.persistent_id();
    // The stream is 24 bytes: the kind's id, then the 16-byte persistent id with its low half
    // first. Without that id, two Inputs would be indistinguishable.
    EXPECT_EQ(in.computation_hash().digest64(), Bytes8{}.u64(id_of("Input")).u128(id).xxh64());
    ASSERT_EQ(in.computation_hash().free_input_ids().size(), 1u);
    EXPECT_EQ(in.computation_hash().free_input_ids()[0], id);

    // If(c, A, B) and If(c, B, A) over two Inputs of one type never share a key.
    Graph other = Graph::input(Manifest::type_definition_float());
    Graph c = Graph::bool_constant(true);
    Graph ab = Graph::if_(c, in, other);
    Graph ba = Graph::if_(c, other, in);
    EXPECT_NE(ab.computation_hash().digest64(), ba.computation_hash().digest64());
}

TEST(ComputationHash, BindingKindsTakeBoundIdsOutOfTheBody) {
    Graph stream = Graph::float_constant(3.0f);  // any graph will do for hashing
    Graph item = Graph::input(Manifest::type_definition_float());
    Graph free = Graph::input(Manifest::type_definition_float());
    Graph body = Graph::float_add(item, free);
    Graph map = Graph::stream_map(stream, item, body);

    // The expected body is its normal 24-byte stream followed by the 16-byte id of the bound item,
    // 40 bytes in total. The map then writes only the digests of the stream and of this extended
    // body; the item port adds no digest of its own.
    Bytes8 body_copy;
    body_copy.u64(id_of("FloatAdd"))
            .u64(item.computation_hash().digest64())
            .u64(free.computation_hash().digest64())
            .u128(item.persistent_id());
    EXPECT_EQ(
            map.computation_hash().digest64(),
            Bytes8{}.u64(id_of("StreamMap")).u64(stream.computation_hash().digest64()).u64(body_copy.xxh64()).xxh64());
    // `item` gets its value from the map, so it is no longer free. `free` still comes from outside
    // and must stay in the set, or results for different bindings would share a key.
    auto ids = map.computation_hash().free_input_ids();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], free.persistent_id());

    // A body that does not use `item`: nothing is removed and no id is written.
    Graph unused = Graph::stream_map(stream, item, free);
    EXPECT_EQ(unused.computation_hash().digest64(), Bytes8{}.u64(id_of("StreamMap"))
                                                            .u64(stream.computation_hash().digest64())
                                                            .u64(free.computation_hash().digest64())
                                                            .xxh64());

    // StreamFold binds accumulator, then item.
    Graph acc = Graph::input(Manifest::type_definition_float());
    Graph fold_body = Graph::float_add(acc, item);
    Graph fold = Graph::stream_fold(stream, Graph::float_constant(0.0f), acc, item, fold_body);
    Bytes8 fold_copy;
    // The bound ids follow the body in binding order, accumulator before item, whichever of them
    // is numerically smaller.
    fold_copy.u64(id_of("FloatAdd"))
            .u64(acc.computation_hash().digest64())
            .u64(item.computation_hash().digest64())
            .u128(acc.persistent_id())
            .u128(item.persistent_id());
    EXPECT_EQ(fold.computation_hash().digest64(),
              Bytes8{}.u64(id_of("StreamFold"))
                      .u64(stream.computation_hash().digest64())
                      .u64(Graph::float_constant(0.0f).computation_hash().digest64())
                      .u64(fold_copy.xxh64())
                      .xxh64());
    // Both Inputs of the body are bound by the fold, so nothing is left that could make its key
    // depend on the Context.
    EXPECT_TRUE(fold.computation_hash().free_input_ids().empty());
}

TEST(ComputationHash, ResolveWritesFreeIdsInAscendingOrder) {
    const Context& context = testing::context_with_workers(1);
    Graph a = Graph::input(Manifest::type_definition_float());
    Graph b = Graph::input(Manifest::type_definition_float());
    Graph sum = Graph::float_add(a, b);
    // The test must not rely on which Input received the smaller id, so the expected bytes are
    // built from the sorted pair.
    const u128 lo = std::min(a.persistent_id(), b.persistent_id());
    const u128 hi = std::max(a.persistent_id(), b.persistent_id());

    InputMap::Bindings bindings;
    // Only the lower id is bound, so a single key covers both the bound and the unbound layout.
    bindings[lo] = AnyShared::of(std::make_shared<Type>(Type::make_float(2.5f)));
    Context bound = context.with_input_map(bindings);

    Bytes8 expected;
    // The port digests stay in the order a, b; only the free ids that follow are sorted.
    expected.u64(id_of("FloatAdd")).u64(a.computation_hash().digest64()).u64(b.computation_hash().digest64());
    // A bound input adds 16 + 8 + 8 + 4 = 36 bytes here, an unbound one 16 + 8 = 24. The marker
    // separates the two forms.
    expected.u128(lo).u64(1).u64(27).f32(2.5f);  // bound: marker 1, then Float's variant index and bits
    expected.u128(hi).u64(0);                    // unbound: marker 0
    auto key = ComputationHash(sum.computation_hash()).resolve(bound);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(*key, expected.xxh128());
    // Resolving consumes a copy: again gives the same key.
    EXPECT_EQ(*ComputationHash(sum.computation_hash()).resolve(bound), *key);
    // Without inputs: the 128-bit digest of the stream, whatever the Context.
    Graph plain = Graph::float_constant(1.0f);
    // With no free ids nothing is appended, so a Context with or without bindings gives the same
    // key.
    EXPECT_EQ(*ComputationHash(plain.computation_hash()).resolve(context), plain.computation_hash().digest128());
}

TEST(ValueHash, Layouts) {
    struct Case {
        const char* what;
        Type value;
        Bytes8 bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"string a", Type::make_string("a"), Bytes8{}.u64(69).raw({0x61, 0xff})});
    // An empty list is its variant index alone, which still tells it apart from an empty list of
    // another item type.
    cases.push_back({"empty int list", Type::make_int_list(GenericList()), Bytes8{}.u64(35)});
    // The item repeats its own variant index before its payload: 8 for the list, 8 for the Int and
    // 4 for the number, 20 bytes.
    cases.push_back(
            {"int list [7]", Type::make_int_list(GenericList({Type::make_int(7)})), Bytes8{}.u64(35).u64(34).u32(7)});
    cases.push_back({"float -0", Type::make_float(-0.0f), Bytes8{}.u64(27).u32(0x80000000)});
    cases.push_back({"null", Type::make_null(), Bytes8{}.u64(39)});
    // Integer points and vectors write a 64-bit 2 before their coordinates, while the float vector
    // below does not. The layouts are not interchangeable.
    cases.push_back({"point2i", Type::make_point2i(Point2i(3, -1)), Bytes8{}.u64(55).u64(2).u32(3).u32(0xffffffff)});
    cases.push_back({"bytes", Type::make_bytes(Bytes(std::vector<std::uint8_t>{9})), Bytes8{}.u64(10).u64(1).raw({9})});
    cases.push_back({"bool", Type::make_bool(true), Bytes8{}.u64(0).raw({1})});
    // The character is two UTF-8 bytes, c3 a9, and ends with 0xff just as a string does.
    cases.push_back(
            {"character", Type::make_character(*Character::create("\xc3\xa9")), Bytes8{}.u64(12).text("\xc3\xa9")});
    cases.push_back(
            {"vector2f", Type::make_vector2f(Vector2f(1.0f, -0.0f)), Bytes8{}.u64(80).f32(1.0f).u32(0x80000000)});
    cases.push_back({"vector2i", Type::make_vector2i(Vector2i(-4, 5)), Bytes8{}.u64(82).u64(2).u32(0xfffffffc).u32(5)});
    // Each corner repeats the full integer point layout, 8 + 4 + 4 bytes, so the 2 appears twice.
    cases.push_back({"bounds2i", Type::make_bounds2i(Bounds2iWrapped{Bounds2i(Point2i(1, 2), Point2i(3, 4))}),
                     Bytes8{}.u64(5).u64(2).u32(1).u32(2).u64(2).u32(3).u32(4)});
    cases.push_back({"bounds2f", Type::make_bounds2f(Bounds2fWrapped{Bounds2f(Point2f(1, 2), Point2f(3, 4))}),
                     Bytes8{}.u64(2).f32(1).f32(2).f32(3).f32(4)});
    cases.push_back({"xyza", Type::make_x_y_z_a(Tuple4f(1, 2, 3, 4)), Bytes8{}.u64(88).f32(1).f32(2).f32(3).f32(4)});
    cases.push_back({"pixel encoding", Type::make_pixel_encoding(PixelEncodingNumber{2}), Bytes8{}.u64(50).u64(2)});
    cases.push_back({"void", Type::make_void(), Bytes8{}.u64(86)});
    // A transform writes its forward matrix only: a different stored inverse hashes the same.
    Transform2 odd;
    // Only the stored inverse is altered. The forward matrix keeps its default, the identity,
    // which is what the nine expected floats spell out.
    odd.inverse.m[0] = 5.0f;
    Bytes8 identity;
    identity.u64(77);
    for (float v : {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}) identity.f32(v);
    cases.push_back({"transform2", Type::make_transform2(odd), identity});
    // The profile sits behind a newly allocated pointer, yet the expected bytes are fixed, so the
    // address plays no part in the hash.
    cases.push_back({"color profile",
                     Type::make_color_profile(std::make_shared<const ColorProfile>(ColorProfile::oklaba())),
                     Bytes8{}.u64(15).u64(3)});
    cases.push_back(
            {"color representation",
             Type::make_color_representation(std::make_shared<const ColorRepresentation>(ColorRepresentation::srgb())),
             Bytes8{}.u64(17).u64(2).u64(0)});
    // A list hashes every item in full and writes no count.
    cases.push_back({"string list",
                     Type::make_string_list(GenericList({Type::make_string("a"), Type::make_string("")})),
                     Bytes8{}.u64(70).u64(69).text("a").u64(69).text("")});
    // The dictionary is kept in a variable because it is hashed by its unique id, not by its
    // entries. The value and the expected bytes have to refer to the same one.
    const Dictionary dictionary = Dictionary().add("k", Type::make_int(1));
    cases.push_back(
            {"dictionary", Type::make_dictionary(dictionary), Bytes8{}.u64(23).u128(dictionary.unique_id()._internal)});
    for (const auto& c : cases) {
        // Each case gets a fresh state, which has to be reset before its first use and freed by
        // hand. The check in between is an EXPECT, so a mismatch does not leave the loop body
        // before the state is freed.
        XXH3_state_t* s = XXH3_createState();
        XXH3_64bits_reset(s);
        c.value.hash(s);
        EXPECT_EQ(XXH3_64bits_digest(s), c.bytes.xxh64()) << c.what;
        XXH3_freeState(s);
    }
}

TEST(ValueHash, StreamsHashByIdentity) {
    auto hash_of = [](const Type& value) {
        XXH3_state_t* s = XXH3_createState();
        XXH3_64bits_reset(s);
        value.hash(s);
        const auto digest = XXH3_64bits_digest(s);
        XXH3_freeState(s);
        return digest;
    };
    auto one = []() -> TypeStream { co_yield Type::make_float(1.0f); };
    // Both streams would yield the same single float, so only their identity can tell them apart.
    GenericStream a = GenericStream::make(one());
    GenericStream b = GenericStream::make(one());
    const Type value = Type::make_float_stream(a);
    EXPECT_EQ(hash_of(value), Bytes8{}.u64(29).u64(a.id()).xxh64());
    // A clone refers to the same stream id and therefore has to hash alike.
    EXPECT_EQ(hash_of(value.clone()), hash_of(value));
    EXPECT_NE(hash_of(Type::make_float_stream(b)), hash_of(value));
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

// A value hashed into a short stream stays in the inline bytes for small scalars; the
// digest equals that of the same bytes fed through a streaming state, for every kind of
// payload and whether or not the stream had spilled before.
TEST(ComputationHash, ValuesHashAlikeInlineAndThroughTheState) {
    // The list covers values without payload, one-byte and four-byte scalars, terminated text and
    // a nested list.
    const std::vector<Type> values = {Type::make_null(),
                                      Type::make_void(),
                                      Type::make_bool(true),
                                      Type::make_bool(false),
                                      Type::make_int(-7),
                                      Type::make_float(-0.0f),
                                      Type::make_float(1.5f),
                                      Type::make_string("text"),
                                      Type::make_int_list(GenericList(std::vector<Type>{Type::make_int(3)}))};
    for (const Type& value : values) {
        ComputationHash inline_hash;
        // Four bytes go in first, so the value is appended to a stream already in use and not to
        // an empty one.
        inline_hash.write_u32(11);
        value.hash(inline_hash);
        ComputationHash state_hash;
        state_hash.write_u32(11);
        // state() must carry over the four bytes already written inline; if they were dropped, the
        // digests would differ.
        value.hash(state_hash.state());
        EXPECT_EQ(inline_hash.digest128(), state_hash.digest128()) << value.type_definition().name;
        EXPECT_EQ(inline_hash.digest64(), state_hash.digest64());
        // Spills while the stream is still short. The value written next has to go to the state,
        // since bytes put in the inline buffer from then on would be missing from the digest.
        ComputationHash spilled;
        spilled.write_u32(11);
        (void)spilled.state();
        value.hash(spilled);
        EXPECT_EQ(spilled.digest128(), state_hash.digest128());
    }
    ComputationHash small;
    Type::make_int(5).hash(small);
    // Eight bytes of index and four of payload make 12, well within the inline buffer.
    EXPECT_FALSE(small.holds_state());
}

}  // namespace
}  // namespace dl
