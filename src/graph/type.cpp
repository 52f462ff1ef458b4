/*
 * Gives Type its variant names, checked accessors, list and stream builders and value hash. The
 * names, the catalogue ids and the switch in type_definition are generated from the
 * DL_TYPE_VARIANTS table and looked up by TypeIndex, so table order and enum numbers have to
 * agree. Type::list and Type::stream go the other way, from an element's definition through its
 * family to a variant. Hashing writes the variant index and then the payload, by a short path for
 * small scalars and a general one through the XXH3 state; both have to produce the same bytes.
 */
#include "graph/type.h"

#include <array>
#include <string_view>

#include "graph/computation_hash.h"
#include "graph/manifest.h"
#include "linalg/hash_bytes.h"

namespace dl {

namespace {

// Position equals TypeIndex only because the table lists its rows as 0, 1, 2 and so on. More rows
// than kTypeVariantCount do not compile; fewer would leave empty names at the end.
constexpr std::array<std::string_view, kTypeVariantCount> kVariantNames = {
#define DL_X(i, Name, snake, P) std::string_view(#Name),
        DL_TYPE_VARIANTS(DL_X)
#undef DL_X
};

// The catalogue id of each variant's type, in variant order.
constexpr std::array<std::uint64_t, kTypeVariantCount> kVariantIds = [] {
    // Runs at compile time, so catalogue_id has to stay usable in constant expressions.
    std::array<std::uint64_t, kTypeVariantCount> ids{};
    for (std::size_t i = 0; i < kTypeVariantCount; ++i) ids[i] = catalogue_id(kVariantNames[i]);
    return ids;
}();

// Names the variant that was wanted, not the one found: as_float on an Int value reports "expected
// type Float".
Error expected_type(TypeIndex index) {
    return Error::InvalidInput("expected type " + std::string(kVariantNames[static_cast<std::size_t>(index)]));
}

// The payload when `value` is of variant `index`, else "expected type {index}".
template <class P>
Result<P> payload_of(const Type& value, TypeIndex index) {
    // The index is compared because the payload's C++ type is not enough: LMSA and RGBAColor both
    // hold a Tuple4f, and std::get alone would accept one for the other.
    if (value.index() != index) return expected_type(index);
    // Copies the payload out. std::get would throw on another alternative, so this relies on index
    // and payload agreeing, as the table pairs them.
    return std::get<P>(value.payload());
}

// Kept by hand beside the table: a list variant missing here would be refused by as_generic_list
// although it holds a GenericList.
bool is_list_variant(TypeIndex index) {
    switch (index) {
        case TypeIndex::Bounds2fList:
        case TypeIndex::Bounds2iList:
        case TypeIndex::CharacterList:
        case TypeIndex::FloatList:
        case TypeIndex::IntList:
        case TypeIndex::Point2fList:
        case TypeIndex::Point2iList:
        case TypeIndex::ProfiledColorList:
        case TypeIndex::StringList:
        case TypeIndex::StyledCharacterList:
        case TypeIndex::Transform2List: return true;
        default: return false;
    }
}

void write_u64(XXH3_state_t* state, std::uint64_t v) { hash_bytes::write_u64(state, v); }
using hash_bytes::write_text;
using hash_bytes::write_u128;

}  // namespace

std::string_view type_variant_name(TypeIndex index) noexcept { return kVariantNames[static_cast<std::size_t>(index)]; }

TypeDefinition Type::type_definition() const {
    switch (index_) {
#define DL_X(i, Name, snake, P) \
    case TypeIndex::Name: return Manifest::type_definition_##snake();
        DL_TYPE_VARIANTS(DL_X)
#undef DL_X
    }
    // Reached only by an index outside the table, since each variant has a case that returns.
    return Manifest::type_definition_null();
}

// P has to be the payload type of the variant's table row. Another alternative of Payload would
// still compile, but std::get would throw on a value of the right variant.
#define DL_ACCESSOR(method, Name, P) \
    Result<P> Type::method() const { return payload_of<P>(*this, TypeIndex::Name); }
DL_ACCESSOR(as_bool, Bool, bool)
DL_ACCESSOR(as_bounds2f, Bounds2f, Bounds2fWrapped)
DL_ACCESSOR(as_bounds2i, Bounds2i, Bounds2iWrapped)
DL_ACCESSOR(as_bounds2i_list, Bounds2iList, GenericList)
DL_ACCESSOR(as_brush, Brush, std::shared_ptr<const Brush>)
DL_ACCESSOR(as_bytes, Bytes, Bytes)
DL_ACCESSOR(as_character, Character, Character)
DL_ACCESSOR(as_color_profile, ColorProfile, std::shared_ptr<const ColorProfile>)
DL_ACCESSOR(as_color_representation, ColorRepresentation, std::shared_ptr<const ColorRepresentation>)
DL_ACCESSOR(as_composition, Composition, std::shared_ptr<const ImageRecipe>)
DL_ACCESSOR(as_curve, Curve, std::shared_ptr<const CurveType>)
DL_ACCESSOR(as_dictionary, Dictionary, Dictionary)
DL_ACCESSOR(as_fill, Fill, std::shared_ptr<const Fill>)
DL_ACCESSOR(as_float, Float, float)
DL_ACCESSOR(as_float_list, FloatList, GenericList)
DL_ACCESSOR(as_font, Font, std::shared_ptr<const Font>)
DL_ACCESSOR(as_image, Image, std::shared_ptr<const ImageWrapped>)
DL_ACCESSOR(as_int, Int, std::int32_t)
DL_ACCESSOR(as_int_list, IntList, GenericList)
DL_ACCESSOR(as_l_m_s_a, LMSA, Tuple4f)
DL_ACCESSOR(as_ok_lab_a, OkLabA, Tuple4f)
DL_ACCESSOR(as_ok_lab_hist, OkLabHist, std::shared_ptr<const OkLabHist>)
DL_ACCESSOR(as_painter, Painter, std::shared_ptr<const Painter>)
DL_ACCESSOR(as_path, Path, std::shared_ptr<const Path>)
DL_ACCESSOR(as_pixel_encoding, PixelEncoding, PixelEncodingNumber)
DL_ACCESSOR(as_point2f, Point2f, Point2f)
DL_ACCESSOR(as_point2i, Point2i, Point2i)
DL_ACCESSOR(as_point2i_list, Point2iList, GenericList)
DL_ACCESSOR(as_profiled_color, ProfiledColor, std::shared_ptr<const ProfiledColor>)
DL_ACCESSOR(as_profiled_color_list, ProfiledColorList, GenericList)
DL_ACCESSOR(as_r_g_b_a_color, RGBAColor, Tuple4f)
DL_ACCESSOR(as_render_style, RenderStyle, std::shared_ptr<const RenderStyle>)
DL_ACCESSOR(as_sequence, Sequence, std::shared_ptr<const MovieRecipe>)
DL_ACCESSOR(as_string, String, std::string)
DL_ACCESSOR(as_styled_character_list, StyledCharacterList, GenericList)
DL_ACCESSOR(as_styled_string, StyledString, std::shared_ptr<const StyledString>)
DL_ACCESSOR(as_transform2, Transform2, Transform2)
DL_ACCESSOR(as_transform2_list, Transform2List, GenericList)
DL_ACCESSOR(as_vector2f, Vector2f, Vector2f)
DL_ACCESSOR(as_vector2i, Vector2i, Vector2i)
DL_ACCESSOR(as_vector3f, Vector3f, Vector3f)
DL_ACCESSOR(as_x_y_z, XYZ, Tuple3f)
DL_ACCESSOR(as_x_y_z_a, XYZA, Tuple4f)
#undef DL_ACCESSOR

Result<GenericList> Type::as_generic_list() const {
    // Tested by variant, so the error can name the type that was found. Each list variant stores a
    // GenericList, which is why the std::get below succeeds.
    if (!is_list_variant(index_)) return Error::InvalidInput("expected a list type, found " + type_definition().name);
    return std::get<GenericList>(payload_);
}

Result<GenericStream> Type::as_generic_stream() && {
    // The payload is moved to a local and the source reset to null before the test, so the
    // caller's value is gone even when this fails. Without the reset the defaulted move would
    // leave the old index on a moved-from payload.
    Type consumed = std::move(*this);
    *this = Type();
    // The payload type is enough here, as stream variants are the ones that hold a GenericStream.
    if (auto* stream = std::get_if<GenericStream>(&consumed.payload_)) return std::move(*stream);
    // Asks consumed for the name, because *this is already null.
    return Error::InvalidInput("expected a stream type, found " + consumed.type_definition().name);
}

namespace {
// The member type of `element`'s family ("list" or "stream"), then the variant of that name.
Result<TypeIndex> family_variant(const TypeDefinition& element, bool list) {
    // Takes two lookups, the family's member ids and then the chosen member's definition; either
    // can fail and its error is passed on.
    DL_TRY_ASSIGN(TypeFamilyIds ids, element.family_type_ids());
    DL_TRY_ASSIGN(TypeDefinition member,
                  element.family_type_definition(list ? ids.list : ids.stream, list ? "list" : "stream"));
    // Matches by id and not by name: a member whose type_id equals the id made from "IntList" is
    // found at position 35 and gives TypeIndex::IntList.
    for (std::size_t i = 0; i < kTypeVariantCount; ++i) {
        if (kVariantIds[i] == member.type_id) return static_cast<TypeIndex>(i);
    }
    // The family has such a member, but no variant of Type carries it.
    return Error::UnknownTypeDefinition(member.name);
}
}  // namespace

Result<Type> Type::list(TypeDefinition element, GenericList items) {
    // Only the element definition picks the variant; the items are not looked at, so the caller
    // has to pass items of that element type.
    DL_TRY_ASSIGN(TypeIndex index, family_variant(element, true));
    return Type(index, Payload(std::in_place_type<GenericList>, std::move(items)));
}

Result<Type> Type::stream(TypeDefinition element, GenericStream stream) {
    DL_TRY_ASSIGN(TypeIndex index, family_variant(element, false));
    return Type(index, Payload(std::in_place_type<GenericStream>, std::move(stream)));
}

// Null, Void, Bool, Int and Float take the short path while the hash holds no state yet. Other
// payloads, or a hash that already has a state, go on to the overload below. Each short branch has
// to match its branch in hash_payload byte for byte, or equal values would hash differently
// depending on what was written before them.
void Type::hash(ComputationHash& hash) const {
    // Small scalar payloads go through the hash's own writers, so that a short stream stays
    // in its inline bytes; the bytes are the same as through the state.
    if (!hash.holds_state()) {
        const auto index = static_cast<std::uint64_t>(index_);
        // Null and Void both hold std::monostate, so the index, 39 or 86, is all that separates
        // them.
        if (std::holds_alternative<std::monostate>(payload_)) {
            hash.write_u64(index);
            return;
        }
        if (const bool* b = std::get_if<bool>(&payload_)) {
            hash.write_u64(index);
            // A true Bool is thus eight bytes of index 0 followed by one byte 1.
            hash.write_u8(*b ? 1 : 0);
            return;
        }
        if (const std::int32_t* i = std::get_if<std::int32_t>(&payload_)) {
            hash.write_u64(index);
            hash.write_i32(*i);
            return;
        }
        if (const float* f = std::get_if<float>(&payload_)) {
            hash.write_u64(index);
            hash.write_f32(*f);
            return;
        }
    }
    this->hash(hash.state());
}

void Type::hash(XXH3_state_t* state) const {
    // The index keeps apart variants that share a payload type: an RGBAColor and an XYZA with the
    // same four numbers start with 63 and 88.
    write_u64(state, static_cast<std::uint64_t>(index_));
    hash_payload(state);
}

void Type::hash_payload(XXH3_state_t* state) const {
    // The branch is chosen by the payload's C++ type at compile time. Variants sharing a payload
    // type write it in the same way.
    std::visit(
            [&](const auto& p) {
                using P = std::decay_t<decltype(p)>;
                // Nothing to write; the index has said it all.
                if constexpr (std::is_same_v<P, std::monostate>) {
                } else if constexpr (std::is_same_v<P, bool>) {
                    hash_bytes::write_bool(state, p);
                } else if constexpr (std::is_same_v<P, std::int32_t>) {
                    hash_bytes::write_i32(state, p);
                } else if constexpr (std::is_same_v<P, float>) {
                    hash_bytes::write_f32(state, p);
                } else if constexpr (std::is_same_v<P, std::string>) {
                    write_text(state, p);
                } else if constexpr (std::is_same_v<P, Character>) {
                    write_text(state, p.as_str());
                } else if constexpr (std::is_same_v<P, Bytes>) {
                    // The length goes first and marks where the data ends: the two bytes 1 and 2
                    // are written as an eight-byte 2, then 1 and 2.
                    write_u64(state, p.size());
                    XXH3_64bits_update(state, p.data(), p.size());
                } else if constexpr (std::is_same_v<P, Bounds2fWrapped> || std::is_same_v<P, Bounds2iWrapped> ||
                                     std::is_same_v<P, Transform2>) {
                    hash_into(state, p);
                } else if constexpr (std::is_same_v<P, Point2f> || std::is_same_v<P, Point2i> ||
                                     std::is_same_v<P, Vector2f> || std::is_same_v<P, Vector2i> ||
                                     std::is_same_v<P, Vector3f> || std::is_same_v<P, Tuple3f> ||
                                     std::is_same_v<P, Tuple4f>) {
                    hash_into(state, p);
                } else if constexpr (std::is_same_v<P, PixelEncodingNumber>) {
                    // Widened from one byte to eight, as the variant index is.
                    write_u64(state, p.number);
                } else if constexpr (std::is_same_v<P, GenericList>) {
                    // Items write their own index as well as their payload, and no count goes
                    // before them, so an empty list adds nothing here.
                    for (const Type& item : p.iter()) item.hash(state);
                } else if constexpr (std::is_same_v<P, GenericStream>) {
                    // A stream counts by its id; its items are not read.
                    write_u64(state, p.id());
                } else if constexpr (std::is_same_v<P, Dictionary>) {
                    // Identity, not content: dictionaries with equal entries but different ids
                    // hash differently.
                    write_u128(state, p.unique_id()._internal);
                } else if constexpr (std::is_same_v<P, std::shared_ptr<const ImageRecipe>>) {
                    write_u64(state, payload::content_hash(*p));
                } else if constexpr (std::is_same_v<P, std::shared_ptr<const Font>> ||
                                     std::is_same_v<P, std::shared_ptr<const Path>> ||
                                     std::is_same_v<P, std::shared_ptr<const Painter>> ||
                                     std::is_same_v<P, std::shared_ptr<const ImageWrapped>> ||
                                     std::is_same_v<P, std::shared_ptr<const MovieRecipe>>) {
                    write_u128(state, payload::unique_id(*p)._internal);
                } else {
                    // What is left are shared pointers to records hashed by content; the pointer
                    // must not be null. A new payload type that is no pointer needs a branch of
                    // its own above, because *p would not compile for it.
                    payload::hash_into(state, *p);
                }
            },
            payload_);
}

}  // namespace dl
