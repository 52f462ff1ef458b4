/*
 * Tests how ICC profile bytes are parsed: the header, the tag table, and the tag types for
 * numbers, text, curves and lookup tables. Most tests build a tag body with the fixtures, wrap it
 * in a one-tag profile through read_tag, and inspect the typed value or the error that comes back.
 * The malformed cases usually start from a valid tag and change a single byte, length or field, so
 * that one check alone explains the failure. A lookup has three outcomes that the tests keep
 * apart: an error, success without a value for a tag that is not in the table, and success with a
 * value.
 */
#include <gtest/gtest.h>

#include "color/icc_profile.h"
#include "icc_fixtures.h"
#include "kit/error.h"

namespace dl {
namespace {

using namespace dl::test;

// The smallest input that create accepts: 128 bytes with the signature at offset 36. It ends
// before the tag count, so it has no tag table at all.
ByteVec minimal_header() {
    ByteVec b(128, 0);
    std::memcpy(b.data() + 36, "acsp", 4);
    return b;
}

// Sends a tag body through a complete profile, so the table lookup is exercised as well as the
// type parser. The profile is a temporary that is gone when the result is read, so the result must
// own what it holds.
Result<std::optional<ICCDataType>> read_tag(const ByteVec& tag, std::string_view sig = "test") {
    ProfileSpec spec;
    spec.tags = {{std::string(sig), tag}};
    return ICCProfile::create(build_profile(spec)).value().data_for_tag(sig);
}

// For tags that must fail: it reads the error without first checking that there is one.
ErrorCode tag_error(const ByteVec& tag) { return read_tag(tag).error().code(); }

TEST(ICCProfileReader, HeaderChecks) {
    // One byte short of the 128-byte header.
    EXPECT_EQ(ICCProfile::create(ByteVec(127, 0)).error().to_string(), "ICC Profile corrupted");
    auto misplaced = minimal_header();
    std::memset(misplaced.data() + 36, 0, 4);
    // The right signature four bytes too late must not count, so the check is tied to offset 36
    // and is not a search.
    std::memcpy(misplaced.data() + 40, "acsp", 4);
    EXPECT_EQ(ICCProfile::create(misplaced).error().code(), ErrorCode::ICCProfileCorrupted);
    auto ok = ICCProfile::create(minimal_header());
    ASSERT_TRUE(ok.ok());
    // Creation does not look at the tag table, so the missing count shows up at the first lookup.
    // data_for_tag reports it as corruption, while has_tag just answers false.
    EXPECT_EQ(ok->data_for_tag("rTRC").error().code(), ErrorCode::ICCProfileCorrupted);
    EXPECT_FALSE(ok->has_tag("rTRC"));
}

// Copies (and a profile moved from) share one set of bytes; equality stays by content.
TEST(ICCProfileReader, CopiesShareTheBytes) {
    const ICCProfile built_in = ICCProfile::aces_cg();
    EXPECT_EQ(&ICCProfile::aces_cg().bytes(), &built_in.bytes());
    ICCProfile copy = built_in;
    EXPECT_EQ(&copy.bytes(), &built_in.bytes());
    ICCProfile moved = std::move(copy);
    EXPECT_EQ(&moved.bytes(), &built_in.bytes());
    EXPECT_EQ(copy.bytes(), built_in.bytes());  // NOLINT(bugprone-use-after-move): still readable
    auto a = ICCProfile::create(minimal_header());
    auto b = ICCProfile::create(minimal_header());
    ASSERT_TRUE(a.ok() && b.ok());
    // Profiles created separately have their own storage even when the bytes match, so equality
    // cannot rest on the address.
    EXPECT_NE(&a->bytes(), &b->bytes());
    EXPECT_EQ(*a, *b);
    EXPECT_FALSE(*a == built_in);
}

TEST(ICCProfileReader, TagTableBounds) {
    ProfileSpec spec;
    // The same signature twice: the first entry wins, hence 0x0200 below.
    spec.tags = {{"rTRC", curv_tag({0x0200})}, {"rTRC", curv_tag({0x0300})}};
    const auto p = profile_of(spec);
    const auto first = p.data_for_tag("rTRC");
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ((*first)->get_if<MonotoneSampledCurve>()->samples[0], 0x0200);
    // A tag absent from an intact table is no error, just an empty optional.
    EXPECT_FALSE(p.data_for_tag("gTRC")->has_value());

    // A tag ending exactly at the last byte reads; one byte further is corrupted.
    ProfileSpec last;
    last.tags = {{"wtpt", xyz_tag(1, 1, 1)}};
    auto bytes = build_profile(last);
    // Header, count, one table entry and one XYZ tag make 164 bytes. The tag starts at 144, so
    // neither it nor the end of the profile needs padding.
    ASSERT_EQ(bytes.size(), 128 + 4 + 12 + 20u);
    EXPECT_TRUE(ICCProfile::create(bytes)->data_for_tag("wtpt")->has_value());
    // The table entry starts at 132 with signature, offset and size, four bytes each, so the low
    // byte of the size is at 143. Now 144 + 21 = 165 exceeds the 164 bytes present.
    bytes[128 + 4 + 11] = 21;  // size field, low byte
    EXPECT_EQ(ICCProfile::create(bytes)->data_for_tag("wtpt").error().code(), ErrorCode::ICCProfileCorrupted);

    // Offsets and sizes near 2^32 must not wrap.
    bytes[128 + 4 + 4] = 0xFF;
    bytes[128 + 4 + 5] = 0xFF;
    bytes[128 + 4 + 6] = 0xFF;
    // The offset is now 0xFFFFFFF0. Added to the size of 21 in 32 bits it would wrap to 5 and look
    // as if it lay within the profile.
    bytes[128 + 4 + 7] = 0xF0;
    EXPECT_EQ(ICCProfile::create(bytes)->data_for_tag("wtpt").error().code(), ErrorCode::ICCProfileCorrupted);

    // A table claiming more entries than the bytes hold.
    auto huge = build_profile(last);
    // Sets the top byte of the count, which then claims 0x10000001 entries. The real first entry
    // can still be found; a search that has to go beyond it reports corruption.
    huge[128] = 0x10;
    EXPECT_EQ(ICCProfile::create(huge)->data_for_tag("rXYZ").error().code(), ErrorCode::ICCProfileCorrupted);
    EXPECT_TRUE(ICCProfile::create(huge)->has_tag("wtpt"));
    EXPECT_FALSE(ICCProfile::create(huge)->has_tag("rXYZ"));
}

TEST(ICCProfileReader, FixedSizeTypes) {
    auto xyz = xyz_tag(0.5, 1, 0.25);
    auto r = read_tag(xyz);
    ASSERT_TRUE(r.ok());
    // These three values are exact in s15Fixed16 and in float, so the test can compare for
    // equality.
    EXPECT_EQ((*r)->get_if<ICCXYZNumber>()->to_xyz(), (XYZ{0.5f, 1.0f, 0.25f}));
    auto two_numbers = xyz;
    for (int i = 0; i < 12; ++i) two_numbers.push_back(0);
    // A second number makes the tag 32 bytes long. The reader wants exactly one number here, so
    // extra data is refused and not ignored.
    EXPECT_EQ(tag_error(ByteVec(two_numbers.begin(), two_numbers.begin() + 32)), ErrorCode::ICCProfileCorrupted);

    auto sig = tag_header("sig ");
    put_sig(sig, "CRT ");
    EXPECT_EQ((*read_tag(sig))->get_if<ICCSignature>()->bytes[0], 'C');
    // As with XYZ, the length must match exactly: 12 bytes are read, 13 are refused.
    sig.push_back(0);
    EXPECT_EQ(tag_error(sig), ErrorCode::ICCProfileCorrupted);

    auto cicp = tag_header("cicp");
    EXPECT_EQ(tag_error(cicp), ErrorCode::ICCProfileCorrupted);
    cicp.insert(cicp.end(), {9, 16, 0, 1});
    EXPECT_EQ((*read_tag(cicp))->get_if<ICCCicp>()->bytes[1], 16);

    // Seven bytes cannot hold the eight-byte type header.
    EXPECT_EQ(tag_error(ByteVec{'X', 'Y', 'Z', ' ', 0, 0, 0}), ErrorCode::ICCProfileCorrupted);
    EXPECT_EQ(read_tag(tag_header("abcd")).error().to_string(), "ICC profile unexpected data type: abcd");

    auto sf32 = tag_header("sf32");
    put_s32(sf32, s15(1.5));
    put_s32(sf32, s15(-2));
    // Two whole numbers are followed by three bytes that cannot form a third; the array type drops
    // them where the fixed-size types would fail.
    sf32.insert(sf32.end(), {1, 2, 3});  // trailing bytes ignored
    const auto values = (*read_tag(sf32))->get_if<S15Fixed16Array>()->values;
    EXPECT_EQ(values, (std::vector<int32_t>{s15(1.5), s15(-2)}));
}

TEST(ICCProfileReader, TextTypes) {
    const ByteVec ascii = {'s', 'R', 'G', 'B', '2', '0', '1', '4', 0};
    auto desc = read_tag(desc_tag_raw(ascii));
    // The closing zero stays part of the text: eight characters plus the zero make nine. The
    // explicit length is needed because a plain literal would stop at the zero.
    EXPECT_EQ((*desc)->get_if<ICCTextDescription>()->text, std::string("sRGB2014\0", 9));
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. In a desc tag this is an
    // error, unlike in the text tag below.
    EXPECT_EQ(read_tag(desc_tag_raw({0xC3, 0x28})).error().to_string(), "ICC profile failed to parse ascii");
    auto short_desc = tag_header("desc");
    // Claims 50 bytes of text with none following.
    put_u32(short_desc, 50);
    EXPECT_EQ(tag_error(short_desc), ErrorCode::ICCProfileCorrupted);

    auto text = tag_header("text");
    text.insert(text.end(), {'h', 'i', 0xFF, 0});
    // The invalid byte 0xFF becomes U+FFFD, three bytes in UTF-8, so the result has 2 + 3 + 1 = 6
    // bytes with the closing zero.
    EXPECT_EQ((*read_tag(text))->get_if<ICCText>()->text, std::string("hi\xEF\xBF\xBD\0", 6));
}

TEST(ICCProfileReader, MultiLocalizedUnicode) {
    auto two = read_tag(mluc_tag({{"deDE", u"Farbe"}, {"enUS", u"Colour \U0001F308"}}));
    ASSERT_TRUE(two.ok());
    const auto& entries = (*two)->get_if<ICCMultiLocalizedUnicode>()->entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "Farbe");
    EXPECT_EQ(entries[0].language, LangCodeISO639::De);
    EXPECT_EQ(entries[0].country, CountryCodeISO3166_1::DE);
    // The surrogate pair in the UTF-16 source comes out as a single four-byte UTF-8 sequence.
    EXPECT_EQ(entries[1].text, "Colour \xF0\x9F\x8C\x88");
    EXPECT_EQ(entries[1].country, CountryCodeISO3166_1::US);

    // An unknown language fails the whole tag, while an unknown country, as on the next line,
    // merely leaves that field empty.
    EXPECT_EQ(read_tag(mluc_tag({{"zzUS", u"x"}})).error().code(), ErrorCode::UnknownLanguageCode);
    EXPECT_FALSE((*read_tag(mluc_tag({{"enZZ", u"x"}})))->get_if<ICCMultiLocalizedUnicode>()->entries[0].country);
    // A high surrogate followed by an ordinary letter is not valid UTF-16.
    EXPECT_EQ(read_tag(mluc_tag({{"enUS", u"\xD800x"}})).error().to_string(), "ICC profile failed to parse unicode");

    auto odd = mluc_tag({{"enUS", u"ab"}});
    // The first record starts at 16 with the language and country, then length and offset. Byte 23
    // is the low byte of the length, and an odd length cannot hold whole UTF-16 units.
    odd[16 + 7] = 3;  // string length 3
    EXPECT_EQ(tag_error(odd), ErrorCode::ICCProfileCorrupted);
    auto below8 = mluc_tag({{"enUS", u"ab"}});
    below8[16 + 11] = 4;  // string offset 4 wraps below the body
    EXPECT_EQ(tag_error(below8), ErrorCode::ICCProfileCorrupted);
    auto record_size = mluc_tag({{"enUS", u"ab"}});
    // Byte 15 is the low byte of the record size; a size other than the expected 12 is refused
    // here.
    record_size[15] = 16;
    EXPECT_EQ(tag_error(record_size), ErrorCode::ICCProfileCorrupted);
    auto many = mluc_tag({{"enUS", u"ab"}});
    // Byte 8 is the top byte of the record count. Multiplied by the record size of 12, the count
    // exceeds 32 bits, so a narrow product could wrap to something that seems to fit.
    many[8] = 0x7F;  // 2^30 records
    EXPECT_EQ(tag_error(many), ErrorCode::ICCProfileCorrupted);
}

TEST(ICCProfileReader, Lut16Sizes) {
    // 3 in, 3 out, grid 2, 256 entries each: 44 + 2 * (768 + 24 + 768) bytes of body.
    const auto tag = lut16_tag(3, 3, 2, 256, 256, std::vector<uint16_t>(768, 1), std::vector<uint16_t>(24, 2),
                               std::vector<uint16_t>(768, 3));
    // Three channels of 256 entries give 768 values per table set, and a 2x2x2 grid with three
    // outputs gives 24. The 44 bytes are four for the channel counts, 36 for the matrix and four
    // for the entry counts.
    ASSERT_EQ(tag.size(), 8 + 44 + 2 * (768 + 24 + 768u));
    auto lut = read_tag(tag);
    ASSERT_TRUE(lut.ok());
    const auto* l16 = (*lut)->get_if<Lut16>();
    EXPECT_EQ(l16->clut.size(), 24u);
    EXPECT_EQ(l16->input_1d_curve_types().size(), 3u);
    EXPECT_EQ(tag_error(ByteVec(tag.begin(), tag.end() - 1)), ErrorCode::ICCProfileCorrupted);

    // With zero entries per table there are no input curves, and the tag still reads.
    const auto empty = lut16_tag(3, 3, 2, 0, 0, {}, std::vector<uint16_t>(24, 2), {});
    EXPECT_TRUE((*read_tag(empty))->get_if<Lut16>()->input_1d_curve_types().empty());

    // Header counts whose products overflow are data that does not fit.
    auto overflow = lut16_tag(255, 255, 255, 65535, 65535, {}, {}, {});
    EXPECT_EQ(tag_error(overflow), ErrorCode::ICCProfileCorrupted);

    auto lut8 = tag_header("mft1");
    lut8.insert(lut8.end(), {1, 1, 2, 0});
    // The 8-bit type has no entry counts, so 40 bytes follow the type header. One channel needs
    // 256 input and 256 output entries, and a grid of two with one output needs two values.
    // Dropping the last byte below must make it fail.
    lut8.resize(8 + 40 + 256 + 2 + 256, 7);
    EXPECT_TRUE(read_tag(lut8).ok());
    lut8.pop_back();
    EXPECT_EQ(tag_error(lut8), ErrorCode::ICCProfileCorrupted);
}

TEST(ICCProfileReader, LutAToB) {
    const auto para0 = para_tag(0, {1.0});  // 16 bytes, no padding needed
    AToBParts b_only;
    b_only.b_curves = {para0, para0, para0};
    auto r = read_tag(lut_a_to_b_tag(b_only));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const auto* l = (*r)->get_if<LutAToB>();
    EXPECT_EQ(l->b_curves.size(), 3u);
    // Offsets of zero must turn into empty elements, not into reads from the start of the tag.
    EXPECT_TRUE(l->a_curves.empty() && l->m_curves.empty() && !l->matrix && !l->clut);

    AToBParts padded;
    // The first curve takes 18 bytes and is padded to 20. A reader that skipped just the 18 would
    // look for the second curve in the padding.
    padded.a_curves = {curv_tag({0, 40000, 65535}), para0, curv_tag({0x0180})};  // 18 bytes: padded
    padded.precision = 2;
    padded.grid[0] = padded.grid[1] = padded.grid[2] = 2;
    // A 2x2x2 grid with three outputs needs 24 values. Each is distinct, so checking that the last
    // is 23000 also shows that order and byte order were kept.
    for (int i = 0; i < 24; ++i) put_u16(padded.clut_data, static_cast<uint16_t>(i * 1000));
    padded.matrix = {65536, 0, 0, 0, 65536, 0, 0, 0, 65536, 0, 0, 0};
    auto pr = read_tag(lut_a_to_b_tag(padded));
    ASSERT_TRUE(pr.ok()) << pr.error().to_string();
    const auto* pl = (*pr)->get_if<LutAToB>();
    ASSERT_EQ(pl->a_curves.size(), 3u);
    EXPECT_EQ(pl->a_curves[0].get_if<MonotoneSampledCurve>()->samples.size(), 3u);
    EXPECT_TRUE(pl->a_curves[1].get_if<ParametricCurve>());
    EXPECT_EQ(pl->a_curves[2].get_if<MonotoneSampledCurve>()->samples[0], 0x0180);
    EXPECT_EQ(std::get<std::vector<uint16_t>>(pl->clut->values)[23], 23000);
    EXPECT_EQ(pl->transform_matrix(), SquareMatrix<3>::identity());
    EXPECT_EQ(pl->transform_offset(), (std::array<float, 3>{0, 0, 0}));

    AToBParts uneven = padded;
    // The data is also far too short for a 17x17x9 grid, yet the expected error is the unsupported
    // shape, so that check must come before the size check.
    uneven.grid[2] = 9;
    uneven.grid[0] = uneven.grid[1] = 17;
    EXPECT_EQ(read_tag(lut_a_to_b_tag(uneven)).error().to_string(), "ICC Profile not supported: Only3x3ClutSupported");
    AToBParts four = b_only;
    four.inputs = 4;
    EXPECT_EQ(read_tag(lut_a_to_b_tag(four)).error().to_string(),
              "ICC Profile not supported: Only3Input3OutputAToBSupported");
    AToBParts precision = padded;
    precision.precision = 3;
    EXPECT_EQ(tag_error(lut_a_to_b_tag(precision)), ErrorCode::ICCProfileCorrupted);
    AToBParts bad_curve = b_only;
    // An XYZ tag is valid in itself but is no curve, so it must be refused in a curve set.
    bad_curve.b_curves[1] = xyz_tag(0, 0, 0);
    EXPECT_EQ(read_tag(lut_a_to_b_tag(bad_curve)).error().to_string(), "ICC Profile Unexpected Type");
    AToBParts bad_para = b_only;
    bad_para.b_curves[2] = para_tag(7, {1, 1, 1, 1, 1, 1, 1});
    EXPECT_EQ(read_tag(lut_a_to_b_tag(bad_para)).error().to_string(), "ICC Parametric Curve Type: 7");

    // A curve set whose last element is cut off, and a CLUT past the end.
    auto cut = lut_a_to_b_tag(b_only);
    // The head takes 32 bytes and the three curves 16 each, 80 in all. Cutting six leaves the
    // third curve ten bytes, less than its own 12-byte head.
    cut.resize(cut.size() - 6);
    EXPECT_EQ(tag_error(cut), ErrorCode::ICCProfileCorrupted);
    AToBParts clut_only;
    clut_only.precision = 2;
    clut_only.grid[0] = clut_only.grid[1] = clut_only.grid[2] = 2;
    // Eight grid points with three outputs of two bytes need 48.
    clut_only.clut_data = ByteVec(40, 0);  // needs 48
    EXPECT_EQ(tag_error(lut_a_to_b_tag(clut_only)), ErrorCode::ICCProfileCorrupted);
}

// The conversions refuse a value of another type with an error: a curve is not a lookup table, and
// an XYZ number is not a curve.
TEST(ICCProfileReader, DataTypeConversions) {
    auto curve = ICCDataType::create(curv_tag({1, 2}));
    EXPECT_TRUE(ICCDataType::curve_type(*curve).ok());
    EXPECT_EQ(ICCDataType::lut_a_to_b(*curve).error().code(), ErrorCode::ICCProfileCorrupted);
    auto xyz = ICCDataType::create(xyz_tag(1, 1, 1));
    EXPECT_EQ(ICCDataType::curve_type(*xyz).error().code(), ErrorCode::ICCProfileCorrupted);
}

TEST(ICCProfileReader, ColorSpaceFields) {
    ProfileSpec spec;
    spec.color_space = "Lab ";
    // Lab is a known colour space that is not supported as a profile type, and its name is printed
    // without padding. The unknown "rgb " below is quoted as its four raw bytes, so the trailing
    // space stays, and matching is case-sensitive.
    EXPECT_EQ(profile_of(spec).color_profile_type().error().to_string(),
              "Unsupported ICC color profile type for color space: Lab");
    spec.color_space = "CMYK";
    EXPECT_EQ(*profile_of(spec).color_profile_type(), ColorProfileType::CMYK);
    spec.color_space = "GRAY";
    // Gray profiles are reported under the RGBA type, not under one of their own.
    EXPECT_EQ(*profile_of(spec).color_profile_type(), ColorProfileType::RGBA);
    spec.color_space = "rgb ";
    EXPECT_EQ(profile_of(spec).color_profile_type().error().to_string(), "Unknown color space: rgb ");
    spec.pcs = "Lab ";
    // The colour space is still the unknown "rgb " here, so reading the connection space must not
    // depend on it.
    EXPECT_EQ(*profile_of(spec).profile_connection_color_space(), ColorSpace::Lab);
}

}  // namespace
}  // namespace dl
