// Labels: tsan
// Values: accessors, lists, streams, dictionaries and their identities.

#include <gtest/gtest.h>

#include "graph/manifest.h"
#include "graph_test_support.h"

namespace dl {
namespace {

// Pins the contract of the graph's values: fixed variant numbers and names, accessors that refuse
// instead of converting, typed views over generic lists, streams with a single consumer, and
// dictionaries that carry an identity. Many failures are compared as whole message texts through
// error_of, so rewording a message breaks these tests. Lists and dictionaries grow by making new
// values, which is why the originals are looked at again after a push_back or an add.
std::string error_of(const Error& e) { return e.to_string(); }

TEST(Type, VariantOrderAndNames) {
    // The numbers themselves are pinned, so inserting or moving a variant ahead of these fails
    // here.
    EXPECT_EQ(static_cast<int>(TypeIndex::RenderStyle), 61);
    EXPECT_EQ(static_cast<int>(TypeIndex::RGBAColor), 63);
    EXPECT_EQ(static_cast<int>(TypeIndex::XYZStream), 90);
    EXPECT_EQ(type_variant_name(TypeIndex::XYZAStream), "XYZAStream");
    // Every variant's name is a catalogue type.
    for (std::size_t i = 0; i < kTypeVariantCount; ++i) {
        auto name = type_variant_name(static_cast<TypeIndex>(i));
        EXPECT_TRUE(manifest().type_definition_with_name(name).has_value()) << name;
    }
    EXPECT_EQ(Type::make_void().type_definition().name, "Void");
    EXPECT_EQ(Type::make_null().type_definition().name, "Null");
    // An empty list still has a precise type, because the name comes from the variant and not from
    // the items.
    EXPECT_EQ(Type::make_int_list(GenericList()).type_definition().name, "IntList");
}

TEST(Type, AccessorsNeverConvert) {
    EXPECT_EQ(*Type::make_int(3).as_int(), 3);
    // 1.0 is a whole number and is refused all the same.
    EXPECT_EQ(error_of(Type::make_float(1.0f).as_int().error()), "Invalid input: expected type Int");
    EXPECT_EQ(error_of(Type::make_null().as_bool().error()), "Invalid input: expected type Bool");
    EXPECT_EQ(error_of(Type::make_int(1).as_r_g_b_a_color().error()), "Invalid input: expected type RGBAColor");
    EXPECT_EQ(error_of(Type::make_int(1).as_profiled_color_list().error()),
              "Invalid input: expected type ProfiledColorList");
}

TEST(Type, GenericListAndTypedViews) {
    EXPECT_EQ(error_of(Type::make_int(1).as_generic_list().error()), "Invalid input: expected a list type, found Int");
    // One Int among Floats fails the whole view, and the message names the wanted type rather than
    // the offending item.
    GenericList items({Type::make_float(1.0f), Type::make_int(2), Type::make_float(2.0f)});
    EXPECT_EQ(error_of(items.as_float_list().error()),
              "Invalid input: expected every item in GenericList to have type Float");
    GenericList ints({Type::make_int(4), Type::make_int(5)});
    // The enclosing variant does not matter to a typed view.
    Type labelled = Type::make_float_list(ints);
    auto view = labelled.as_generic_list()->as_int_list();
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->to_vec(), (std::vector<std::int32_t>{4, 5}));
    // The items are Ints, so the Float view fails although the list was wrapped as a float list.
    EXPECT_FALSE(labelled.as_generic_list()->as_float_list().ok());
    // With no items there is nothing to contradict the requested type, so the view succeeds and is
    // empty.
    EXPECT_TRUE(GenericList().as_int_list()->to_vec().empty());
    // Appending shares and leaves the original unchanged.
    GenericList longer = ints.push_back(Type::make_int(6));
    EXPECT_EQ(ints.size(), 2u);
    EXPECT_EQ(longer.size(), 3u);
}

TEST(Type, ListAndStreamOfAFamily) {
    // The list variant is found from the stream definition too, not just from the plain Int one.
    auto l = Type::list(Manifest::type_definition_int_stream(), GenericList());
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->index(), TypeIndex::IntList);
    // Brush has a stream definition but no list one, so the same element type fails here and
    // succeeds below.
    auto brush_list = Type::list(Manifest::type_definition_brush(), GenericList());
    EXPECT_EQ(error_of(brush_list.error()), "Unknown type definition: BrushList");
    // The coroutine outlives the temporary lambda that started it. A lambda with captures would
    // leave it with dangling references, so these capture nothing.
    auto stream = GenericStream::make([]() -> TypeStream { co_return; }());
    auto brush_stream = Type::stream(Manifest::type_definition_brush(), stream);
    ASSERT_TRUE(brush_stream.ok());
    EXPECT_EQ(brush_stream->index(), TypeIndex::BrushStream);
    EXPECT_EQ(error_of(Type::list(Manifest::type_definition_void(), GenericList()).error()),
              "Invalid input: type Void does not have a list definition");
    EXPECT_EQ(error_of(Type::stream(Manifest::type_definition_null(), stream).error()),
              "Invalid input: type Null does not have a stream definition");
}

TEST(Type, StreamsHaveOneConsumer) {
    Type value = Type::make_int_stream(GenericStream::make([]() -> TypeStream { co_yield Type::make_int(1); }()));
    Type copy = value;
    // Identity is shared by copies and unique per stream.
    auto other = GenericStream::make([]() -> TypeStream { co_return; }());
    EXPECT_NE(std::get<GenericStream>(value.payload()).id(), other.id());
    auto held = std::move(value).as_generic_stream();
    ASSERT_TRUE(held.ok());
    // The copy still shares the stream, so this take fails. It also has to give up its own share,
    // since held stays in scope and the take through the copy must then succeed.
    EXPECT_EQ(error_of(std::move(*held).take().error()), "Stream had multiple dependencies");
    auto sole = std::move(copy).as_generic_stream();
    ASSERT_TRUE(std::move(*sole).take().ok());
    Type text = Type::make_string("x");
    // Moving a value into the accessor uses it up even when the type is wrong, so a caller cannot
    // retry with the same value.
    EXPECT_EQ(error_of(std::move(text).as_generic_stream().error()),
              "Invalid input: expected a stream type, found String");
    EXPECT_TRUE(text.is_null());  // consumed
}

TEST(Dictionary, AddSharesAndDrawsFreshIdentities) {
    Dictionary empty;
    Dictionary one = empty.add("k", Type::make_int(1));
    // Adding a key that exists replaces its value in the new dictionary, so the size stays 1,
    // while the source keeps its Int.
    Dictionary two = one.add("k", Type::make_float(2.0f));
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(two.size(), 1u);
    EXPECT_EQ(*one.find("k")->as_int(), 1);
    EXPECT_EQ(*two.find("k")->as_float(), 2.0f);
    EXPECT_NE(one.unique_id(), two.unique_id());
    // Equal contents built from the same base still get a new identity; a plain copy keeps the old
    // one.
    Dictionary again = empty.add("k", Type::make_int(1));
    EXPECT_NE(again.unique_id(), one.unique_id());
    Dictionary copy = one;
    EXPECT_EQ(copy.unique_id(), one.unique_id());
    EXPECT_EQ(copy.hashing_keys().k0, empty.hashing_keys().k0);
}

TEST(Dictionary, ShaderEntriesAreSortedByKeyBytes) {
    Dictionary d =
            Dictionary().add("b", Type::make_float(1.0f)).add("a", Type::make_int(2)).add("ab", Type::make_int(3));
    auto entries = d.shader_param_entries();
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 3u);
    // The keys were added as b, a, ab. In byte order a prefix comes before the longer key, so a
    // precedes ab, and both precede b.
    EXPECT_EQ((*entries)[0].first, "a");
    EXPECT_EQ((*entries)[1].first, "ab");
    EXPECT_EQ((*entries)[2].first, "b");
    EXPECT_TRUE(Dictionary().shader_param_entries()->empty());
    // A single String entry fails the whole conversion, while the Int and Float entries beside it
    // are accepted.
    auto bad = d.add("s", Type::make_string("x")).shader_param_entries();
    EXPECT_EQ(error_of(bad.error()), "Dictionary unexpected type: String");
}

}  // namespace
}  // namespace dl
