/*
 * Pairs a variant tag, TypeIndex, with a std::variant payload, and generates the enum and the
 * factories from one macro table. The tag is needed because several variants store the same C++
 * type, so the payload alone does not say what a value is. Values are made by the make_ functions,
 * or by list and stream when only the element's definition is known. They are read by the as_
 * accessors, which check the tag and report a mismatch as an error. Adding a variant means a new
 * table row, a new kTypeVariantCount and, for a list, an entry in is_list_variant in type.cpp.
 */
#pragma once
// Type: the value that flows between nodes. One variant per run-time value type (91),
// in alphabetical order of the type names compared without regard to case; the
// 0-based position is the variant index that value hashing writes first.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "foundation/bytes.h"
#include "foundation/character.h"
#include "graph/definition.h"
#include "graph/dictionary.h"
#include "graph/generic_list.h"
#include "graph/generic_stream.h"
#include "graph/payloads.h"
#include "kit/result.h"
#include "linalg/bounds.h"
#include "linalg/transform.h"
#include "linalg/tuple.h"

namespace dl {

// Used only by reference here, so the name is enough; type.cpp includes the full definition.
class ComputationHash;

using Vector2i = Vector<2, std::int32_t>;

// DL_TYPE_VARIANTS(X): X(index, Name, snake_name, payload type) for each of the 91 variants.
// DL_TYPE_VARIANTS_WITH_PAYLOAD(X): the same without the two unit variants Null and Void.
#define DL_TYPE_VARIANTS(X) DL_TYPE_VARIANTS_UNIT(X, X)
// Hands DL_TYPE_SKIP to the table as U, so the rows of Null and Void vanish. The factories need
// this: those two take no value, and their make_ functions are written out by hand.
#define DL_TYPE_VARIANTS_WITH_PAYLOAD(X) DL_TYPE_VARIANTS_UNIT(X, DL_TYPE_SKIP)
// Takes the same four arguments as a row macro and expands to nothing.
#define DL_TYPE_SKIP(i, Name, snake, P)
// U(...) for the unit variants, X(...) for the others.
#define DL_TYPE_VARIANTS_UNIT(X, U)                                                              \
    X(0, Bool, bool, bool)                                                                       \
    X(1, BoolStream, bool_stream, GenericStream)                                                 \
    X(2, Bounds2f, bounds2f, Bounds2fWrapped)                                                    \
    X(3, Bounds2fList, bounds2f_list, GenericList)                                               \
    X(4, Bounds2fStream, bounds2f_stream, GenericStream)                                         \
    X(5, Bounds2i, bounds2i, Bounds2iWrapped)                                                    \
    X(6, Bounds2iList, bounds2i_list, GenericList)                                               \
    X(7, Bounds2iStream, bounds2i_stream, GenericStream)                                         \
    X(8, Brush, brush, std::shared_ptr<const Brush>)                                             \
    X(9, BrushStream, brush_stream, GenericStream)                                               \
    X(10, Bytes, bytes, Bytes)                                                                   \
    X(11, BytesStream, bytes_stream, GenericStream)                                              \
    X(12, Character, character, Character)                                                       \
    X(13, CharacterList, character_list, GenericList)                                            \
    X(14, CharacterStream, character_stream, GenericStream)                                      \
    X(15, ColorProfile, color_profile, std::shared_ptr<const ColorProfile>)                      \
    X(16, ColorProfileStream, color_profile_stream, GenericStream)                               \
    X(17, ColorRepresentation, color_representation, std::shared_ptr<const ColorRepresentation>) \
    X(18, ColorRepresentationStream, color_representation_stream, GenericStream)                 \
    X(19, Composition, composition, std::shared_ptr<const ImageRecipe>)                          \
    X(20, CompositionStream, composition_stream, GenericStream)                                  \
    X(21, Curve, curve, std::shared_ptr<const CurveType>)                                        \
    X(22, CurveStream, curve_stream, GenericStream)                                              \
    X(23, Dictionary, dictionary, Dictionary)                                                    \
    X(24, DictionaryStream, dictionary_stream, GenericStream)                                    \
    X(25, Fill, fill, std::shared_ptr<const Fill>)                                               \
    X(26, FillStream, fill_stream, GenericStream)                                                \
    X(27, Float, float, float)                                                                   \
    X(28, FloatList, float_list, GenericList)                                                    \
    X(29, FloatStream, float_stream, GenericStream)                                              \
    X(30, Font, font, std::shared_ptr<const Font>)                                               \
    X(31, FontStream, font_stream, GenericStream)                                                \
    X(32, Image, image, std::shared_ptr<const ImageWrapped>)                                     \
    X(33, ImageStream, image_stream, GenericStream)                                              \
    X(34, Int, int, std::int32_t)                                                                \
    X(35, IntList, int_list, GenericList)                                                        \
    X(36, IntStream, int_stream, GenericStream)                                                  \
    X(37, LMSA, l_m_s_a, Tuple4f)                                                                \
    X(38, LMSAStream, l_m_s_a_stream, GenericStream)                                             \
    U(39, Null, null, std::monostate)                                                            \
    X(40, OkLabA, ok_lab_a, Tuple4f)                                                             \
    X(41, OkLabAStream, ok_lab_a_stream, GenericStream)                                          \
    X(42, OkLabColor, ok_lab_color, Tuple3f)                                                     \
    X(43, OkLabColorStream, ok_lab_color_stream, GenericStream)                                  \
    X(44, OkLabHist, ok_lab_hist, std::shared_ptr<const OkLabHist>)                              \
    X(45, OkLabHistStream, ok_lab_hist_stream, GenericStream)                                    \
    X(46, Painter, painter, std::shared_ptr<const Painter>)                                      \
    X(47, PainterStream, painter_stream, GenericStream)                                          \
    X(48, Path, path, std::shared_ptr<const Path>)                                               \
    X(49, PathStream, path_stream, GenericStream)                                                \
    X(50, PixelEncoding, pixel_encoding, PixelEncodingNumber)                                    \
    X(51, PixelEncodingStream, pixel_encoding_stream, GenericStream)                             \
    X(52, Point2f, point2f, Point2f)                                                             \
    X(53, Point2fList, point2f_list, GenericList)                                                \
    X(54, Point2fStream, point2f_stream, GenericStream)                                          \
    X(55, Point2i, point2i, Point2i)                                                             \
    X(56, Point2iList, point2i_list, GenericList)                                                \
    X(57, Point2iStream, point2i_stream, GenericStream)                                          \
    X(58, ProfiledColor, profiled_color, std::shared_ptr<const ProfiledColor>)                   \
    X(59, ProfiledColorList, profiled_color_list, GenericList)                                   \
    X(60, ProfiledColorStream, profiled_color_stream, GenericStream)                             \
    X(61, RenderStyle, render_style, std::shared_ptr<const RenderStyle>)                         \
    X(62, RenderStyleStream, render_style_stream, GenericStream)                                 \
    X(63, RGBAColor, r_g_b_a_color, Tuple4f)                                                     \
    X(64, RGBAColorStream, r_g_b_a_color_stream, GenericStream)                                  \
    X(65, RGBColor, r_g_b_color, Tuple3f)                                                        \
    X(66, RGBColorStream, r_g_b_color_stream, GenericStream)                                     \
    X(67, Sequence, sequence, std::shared_ptr<const MovieRecipe>)                                \
    X(68, SequenceStream, sequence_stream, GenericStream)                                        \
    X(69, String, string, std::string)                                                           \
    X(70, StringList, string_list, GenericList)                                                  \
    X(71, StringStream, string_stream, GenericStream)                                            \
    X(72, StyledCharacter, styled_character, std::shared_ptr<const StyledCharacter>)             \
    X(73, StyledCharacterList, styled_character_list, GenericList)                               \
    X(74, StyledCharacterStream, styled_character_stream, GenericStream)                         \
    X(75, StyledString, styled_string, std::shared_ptr<const StyledString>)                      \
    X(76, StyledStringStream, styled_string_stream, GenericStream)                               \
    X(77, Transform2, transform2, Transform2)                                                    \
    X(78, Transform2List, transform2_list, GenericList)                                          \
    X(79, Transform2Stream, transform2_stream, GenericStream)                                    \
    X(80, Vector2f, vector2f, Vector2f)                                                          \
    X(81, Vector2fStream, vector2f_stream, GenericStream)                                        \
    X(82, Vector2i, vector2i, Vector2i)                                                          \
    X(83, Vector2iStream, vector2i_stream, GenericStream)                                        \
    X(84, Vector3f, vector3f, Vector3f)                                                          \
    X(85, Vector3fStream, vector3f_stream, GenericStream)                                        \
    U(86, Void, void, std::monostate)                                                            \
    X(87, XYZ, x_y_z, Tuple3f)                                                                   \
    X(88, XYZA, x_y_z_a, Tuple4f)                                                                \
    X(89, XYZAStream, x_y_z_a_stream, GenericStream)                                             \
    X(90, XYZStream, x_y_z_stream, GenericStream)

// The numbers come from the table and go into value hashes, so inserting a row in alphabetical
// order renumbers the rows after it and changes the hashes of their values. One byte is enough for
// the 91 variants; hashing widens the number to eight.
enum class TypeIndex : std::uint8_t {
// The row X(27, Float, float, float) becomes "Float = 27,".
#define DL_X(i, Name, snake, P) Name = i,
    DL_TYPE_VARIANTS(DL_X)
#undef DL_X
};

// Has to equal the number of table rows, the last index plus one (90 + 1). type.cpp sizes its name
// and id arrays by it and searches that many entries in family_variant.
inline constexpr std::size_t kTypeVariantCount = 91;

// The rule of the class is that payload_ holds the alternative which the table gives for index_.
// The private constructor and the absence of setters keep it so, and the accessors depend on it
// when they call std::get after comparing only the index. Shared records are pointers to const, so
// copies of a value can refer to the same record without one changing what the other sees.
class Type {
public:
    using Payload = std::variant<
            std::monostate, bool, std::int32_t, float, std::string, Bounds2fWrapped, Bounds2iWrapped, Point2f, Point2i,
            Vector2f, Vector2i, Vector3f, Tuple3f, Tuple4f, Transform2, PixelEncodingNumber, GenericList, GenericStream,
            Dictionary, Bytes, Character, std::shared_ptr<const Brush>, std::shared_ptr<const ColorProfile>,
            std::shared_ptr<const ColorRepresentation>, std::shared_ptr<const ImageRecipe>,
            std::shared_ptr<const CurveType>, std::shared_ptr<const Fill>, std::shared_ptr<const Font>,
            std::shared_ptr<const ImageWrapped>, std::shared_ptr<const OkLabHist>, std::shared_ptr<const Painter>,
            std::shared_ptr<const Path>, std::shared_ptr<const ProfiledColor>, std::shared_ptr<const RenderStyle>,
            std::shared_ptr<const MovieRecipe>, std::shared_ptr<const StyledCharacter>,
            std::shared_ptr<const StyledString>>;

    // The null value.
    Type() = default;

    // One constructor per variant, named make_ and the variant's snake-case name:
    // Type::make_float(1.0f), Type::make_int_list(list), Type::make_null().
#define DL_X(i, Name, snake, P)                                                         \
    static Type make_##snake(P value) {                                                 \
        return Type(TypeIndex::Name, Payload(std::in_place_type<P>, std::move(value))); \
    }
    // The row for Float yields make_float(float value), which builds the payload with
    // std::in_place_type<float>. Naming the alternative outright means no conversion picks another
    // one. Factories with the same parameter type differ only in the tag: make_r_g_b_a_color and
    // make_x_y_z_a both take a Tuple4f. A shared pointer is stored without a test for null, yet
    // hashing dereferences it, so callers have to pass a record.
    DL_TYPE_VARIANTS_WITH_PAYLOAD(DL_X)
#undef DL_X
    static Type make_null() { return Type(); }
    // Payload() holds its first alternative, std::monostate, which Null holds too; the tag alone
    // makes this value Void. Moving std::monostate from the front of Payload would break both.
    static Type make_void() { return Type(TypeIndex::Void, Payload()); }

    TypeIndex index() const noexcept { return index_; }
    // False for Void, although both carry an empty payload.
    bool is_null() const noexcept { return index_ == TypeIndex::Null; }
    // A reference into this value, good until the value is assigned to or destroyed. Look at
    // index() before drawing conclusions from the alternative: a Tuple3f may be an OkLabColor, an
    // RGBColor or an XYZ.
    const Payload& payload() const noexcept { return payload_; }

    // A copy: plain payloads copied, shared payloads and persistent containers shared.
    Type clone() const { return *this; }

    // A fresh TypeDefinition of the value's own type.
    TypeDefinition type_definition() const;

    // Accessors: the payload when the value is of the variant, else InvalidInput
    // "expected type {Variant}".
    Result<bool> as_bool() const;
    // Not every variant has an accessor of its own. Streams are taken with as_generic_stream;
    // lists such as StringList and CharacterList are read with as_generic_list; StyledCharacter,
    // RGBColor and OkLabColor can be read through payload() once index() has been checked.
    Result<Bounds2fWrapped> as_bounds2f() const;
    Result<Bounds2iWrapped> as_bounds2i() const;
    // For this and the other list accessors the tag speaks for the list only. The items inside are
    // Type values with tags of their own, which are not checked here.
    Result<GenericList> as_bounds2i_list() const;
    // The returned pointer shares ownership, so the record stays alive even after this value is
    // gone. The same goes for the other accessors that return a shared pointer.
    Result<std::shared_ptr<const Brush>> as_brush() const;
    Result<Bytes> as_bytes() const;
    Result<Character> as_character() const;
    Result<std::shared_ptr<const ColorProfile>> as_color_profile() const;
    Result<std::shared_ptr<const ColorRepresentation>> as_color_representation() const;
    // Variant and record go by different names here: the value is a Composition and the record an
    // ImageRecipe. The error uses the variant's name, "expected type Composition". Curve with
    // CurveType and Sequence with MovieRecipe are alike in this.
    Result<std::shared_ptr<const ImageRecipe>> as_composition() const;
    Result<std::shared_ptr<const CurveType>> as_curve() const;
    Result<Dictionary> as_dictionary() const;
    Result<std::shared_ptr<const Fill>> as_fill() const;
    // No numeric conversion takes place: an Int value holding 3 gives an error here, not 3.0.
    Result<float> as_float() const;
    Result<GenericList> as_float_list() const;
    Result<std::shared_ptr<const Font>> as_font() const;
    Result<std::shared_ptr<const ImageWrapped>> as_image() const;
    Result<std::int32_t> as_int() const;
    Result<GenericList> as_int_list() const;
    // LMSA, OkLabA, RGBAColor and XYZA all store a Tuple4f. Each accessor accepts its own variant
    // only and returns the four numbers as stored, so a colour is never converted or read as
    // another kind by accident.
    Result<Tuple4f> as_l_m_s_a() const;
    Result<Tuple4f> as_ok_lab_a() const;
    Result<std::shared_ptr<const OkLabHist>> as_ok_lab_hist() const;
    Result<std::shared_ptr<const Painter>> as_painter() const;
    Result<std::shared_ptr<const Path>> as_path() const;
    // The number sits in a struct of its own, which makes it a separate alternative of Payload and
    // keeps it from being taken for an Int.
    Result<PixelEncodingNumber> as_pixel_encoding() const;
    // Points and vectors are distinct C++ types, so a Point2f value is refused by as_vector2f even
    // though both are pairs of floats.
    Result<Point2f> as_point2f() const;
    Result<Point2i> as_point2i() const;
    Result<GenericList> as_point2i_list() const;
    Result<std::shared_ptr<const ProfiledColor>> as_profiled_color() const;
    Result<GenericList> as_profiled_color_list() const;
    Result<Tuple4f> as_r_g_b_a_color() const;
    Result<std::shared_ptr<const RenderStyle>> as_render_style() const;
    Result<std::shared_ptr<const MovieRecipe>> as_sequence() const;
    // Copies the text on each call, as the payload is a plain std::string; keep the result instead
    // of asking again in a loop.
    Result<std::string> as_string() const;
    // Gives the generic list. A caller that needs the StyledCharacter records goes on to
    // GenericList::as_styled_character_list, which can fail in its turn.
    Result<GenericList> as_styled_character_list() const;
    Result<std::shared_ptr<const StyledString>> as_styled_string() const;
    Result<Transform2> as_transform2() const;
    Result<GenericList> as_transform2_list() const;
    Result<Vector2f> as_vector2f() const;
    Result<Vector2i> as_vector2i() const;
    Result<Vector3f> as_vector3f() const;
    // XYZ shares its Tuple3f payload with OkLabColor and RGBColor; those two are refused here.
    Result<Tuple3f> as_x_y_z() const;
    Result<Tuple4f> as_x_y_z_a() const;

    // The list of any list variant, else InvalidInput "expected a list type, found {name}".
    Result<GenericList> as_generic_list() const;
    // The stream of any stream variant (no further holder), else InvalidInput
    // "expected a stream type, found {name}". Consumes the value.
    Result<GenericStream> as_generic_stream() &&;

    // The list (stream) value of the family of `element` holding `items` (`stream`).
    static Result<Type> list(TypeDefinition element, GenericList items);
    // Finds the variant as list does, but through the family's stream member, and fails when the
    // family lookup fails or no variant has that member's id. The stream is moved in;
    // as_generic_stream takes it out again.
    static Result<Type> stream(TypeDefinition element, GenericStream stream);

    // Value hashing: the variant index (8 bytes), then the payload's bytes.
    void hash(ComputationHash& hash) const;
    // Feeds a state the caller already has. List items are hashed through this overload, and the
    // one above ends here when its short path does not apply.
    void hash(XXH3_state_t* state) const;
    // The payload's bytes alone (as a list constant writes its items).
    void hash_payload(XXH3_state_t* state) const;

private:
    // Does not check that the two belong together; that is up to the callers inside the class. The
    // make_ functions take both from one table row, while list and stream get the index from the
    // family lookup and always pass the matching container.
    Type(TypeIndex index, Payload payload) : index_(index), payload_(std::move(payload)) {}

    // Matches the default of payload_, std::monostate, so a default-constructed Type is a proper
    // Null. as_generic_stream relies on this when it resets the value it has consumed.
    TypeIndex index_ = TypeIndex::Null;
    Payload payload_;
};

// The name of a variant ("Float", "IntList").
std::string_view type_variant_name(TypeIndex index) noexcept;

}  // namespace dl
