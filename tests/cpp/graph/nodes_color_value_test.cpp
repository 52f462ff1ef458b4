// Colour profile, pixel encoding and representation sources, plain colour values and
// tone curves as node kinds.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "color/color_representation.h"
#include "color/icc_profile.h"
#include "curve/curve_type.h"
#include "image/profiled_color.h"
#include "nodes_test_support.h"

namespace dl {
namespace {

using testing::error_text;
using testing::ErrorCase;
using testing::expect_errors;
using testing::graph_of;
using testing::run_kind;

// Runs colour profile, encoding, representation, colour and curve nodes one at a time through
// run_kind and compares the returned value or error text with the expected one. Values travel
// between checks as Type: run_ok hands back the output of one node, which serves as input to the
// next or is opened through an accessor for comparison. The hash tests take another path: they
// wrap a node holding a constant with graph_of and compare computation hashes, first with one
// another and at the end with bytes laid out by hand.
Type F(float v) { return Type::make_float(v); }

// A failed run is recorded with its error text and gives a default Type, so the calling test
// carries on. EXPECT is used because the ASSERT macros of GoogleTest return without a value and do
// not compile in a function that has a result.
Type run_ok(const GraphNode& node, std::vector<Type> inputs = {}) {
    Result<Type> r = run_kind(node, std::move(inputs));
    EXPECT_TRUE(r.ok()) << error_text(r);
    return r.ok() ? *r : Type();
}

// The port takes the enum as a one-byte number, so the enumerator is narrowed to that form here.
Type encoding(PixelEncoding e) { return Type::make_pixel_encoding(PixelEncodingNumber{static_cast<std::uint8_t>(e)}); }

TEST(ColorValueNodes, RepresentationFromProfileAndEncoding) {
    // The profiles come from their source nodes rather than from ColorProfile directly, so the
    // table below also depends on those nodes giving the right profile.
    const Type oklab = run_ok(node::ColorProfileOkLabA{});
    const Type xyz = run_ok(node::ColorProfileXYZ{});
    const Type png = run_ok(node::ColorProfilePNGSRGB{});
    const Type srgb = run_ok(node::ColorProfileSRGB{});
    const Type acescg = run_ok(node::ColorProfileACEScg{});
    struct Case {
        const char* what;
        Type profile;
        PixelEncoding encoding;
        const char* error;  // nullptr: accepted
    };
    const char* refused = "Color Profile Does Not Support Encoding";
    // OkLabA and XYZ are opposites: OkLabA is refused as Linear and accepted as Encoded, XYZ the
    // other way round. Being an ICC profile does not settle the matter either, since ICC sRGB is
    // accepted as Encoded and ICC ACEScg is not.
    const std::vector<Case> cases = {
            {"OkLabA linear", oklab, PixelEncoding::Linear, refused},
            {"OkLabA encoded", oklab, PixelEncoding::Encoded, nullptr},
            {"XYZ encoded", xyz, PixelEncoding::Encoded, refused},
            {"XYZ linear", xyz, PixelEncoding::Linear, nullptr},
            {"XYZ premultiplied", xyz, PixelEncoding::PremultipliedAlpha, nullptr},
            {"PNG sRGB encoded", png, PixelEncoding::Encoded, nullptr},
            {"PNG sRGB linear", png, PixelEncoding::Linear, nullptr},
            {"PNG sRGB premultiplied", png, PixelEncoding::PremultipliedAlpha, nullptr},
            {"ICC sRGB linear", srgb, PixelEncoding::Linear, nullptr},
            {"ICC sRGB encoded", srgb, PixelEncoding::Encoded, nullptr},
            {"ICC ACEScg encoded", acescg, PixelEncoding::Encoded, refused},
    };
    for (const Case& c : cases) {
        const Result<Type> r = run_kind(node::ColorRepresentationFromColorProfileAndPixelEncoding{},
                                        {c.profile, encoding(c.encoding)});
        // The table holds only the bare message; the prefix of an internal error is added at the
        // comparison.
        if (c.error) {
            EXPECT_EQ(error_text(r), std::string("Internal error: ") + c.error) << c.what;
        } else {
            // Stops the test on a refusal, because the next lines dereference the result.
            ASSERT_TRUE(r.ok()) << c.what << ": " << error_text(r);
            const auto rep = r->as_color_representation();
            // The first star opens the accessor's result and the second the object behind it, so
            // profiles are compared by value and not by address.
            EXPECT_EQ((*rep)->color_profile, **c.profile.as_color_profile()) << c.what;
            EXPECT_EQ((*rep)->pixel_encoding, c.encoding) << c.what;
        }
    }
    // The fixed representations are the same values as the pairs.
    EXPECT_EQ(**run_ok(node::ColorRepresentationOkLabA{}).as_color_representation(), ColorRepresentation::oklaba());
    EXPECT_EQ(**run_ok(node::ColorRepresentationXYZA{}).as_color_representation(), ColorRepresentation::xyza());
    const auto aces_rep = run_ok(node::ColorRepresentationACEScg{}).as_color_representation();
    // Only the encoding is checked at this point; the profile half of this representation is
    // compared with the ACEScg source just below.
    EXPECT_EQ((*aces_rep)->pixel_encoding, PixelEncoding::Linear);

    // The representation's profile comes back as the profile source gives it, bytes included.
    EXPECT_EQ(**run_ok(node::ColorRepresentationProfile{}, {run_ok(node::ColorRepresentationACEScg{})})
                        .as_color_profile(),
              **acescg.as_color_profile());
    EXPECT_EQ(
            **run_ok(node::ColorRepresentationProfile{}, {run_ok(node::ColorRepresentationXYZA{})}).as_color_profile(),
            **xyz.as_color_profile());
}

TEST(ColorValueNodes, WrongInputsAreNamedInPortOrder) {
    // With both ports wrong the profile is the one named, and the encoding is named only once the
    // profile is right. The last two rows show that no conversion takes place: an Int alpha of 1
    // is not widened to Float, and the string "2" is not parsed.
    const std::vector<ErrorCase> cases = {
            {"both wrong",
             node::ColorRepresentationFromColorProfileAndPixelEncoding{},
             {F(1), F(1)},
             "Invalid input: expected type ColorProfile"},
            {"encoding wrong",
             node::ColorRepresentationFromColorProfileAndPixelEncoding{},
             {run_ok(node::ColorProfileXYZ{}), F(1)},
             "Invalid input: expected type PixelEncoding"},
            {"representation",
             node::ColorRepresentationProfile{},
             {F(1)},
             "Invalid input: expected type ColorRepresentation"},
            {"composition", node::CompositionColorRepresentation{}, {F(1)}, "Invalid input: expected type Composition"},
            {"int alpha",
             node::XYZAFromComponents{},
             {F(1), F(2), F(3), Type::make_int(1)},
             "Invalid input: expected type Float"},
            {"string slope",
             node::CurveSCurve{},
             {F(0.5f), Type::make_string("2"), F(0), F(0)},
             "Invalid input: expected type Float"},
    };
    expect_errors(cases);
}

TEST(ColorValueNodes, ComponentsPassUnchanged) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Components outside 0 to 1 must come through as they are: a red of 2.5, a green of -1 and an
    // alpha of 3 would all change under clamping.
    const Tuple4f rgba = *run_ok(node::RGBAColorFromComponents{}, {F(2.5f), F(-1), F(0.5f), F(3)}).as_r_g_b_a_color();
    EXPECT_EQ(rgba, Tuple4f(2.5f, -1, 0.5f, 3));
    const Tuple4f lab = *run_ok(node::OkLabAFromComponents{}, {F(1e30f), F(-0.0f), F(0), F(-7)}).as_ok_lab_a();
    EXPECT_EQ(lab, Tuple4f(1e30f, -0.0f, 0, -7));
    const Tuple4f xyza = *run_ok(node::XYZAFromComponents{}, {F(nan), F(1), F(2), F(3)}).as_x_y_z_a();
    // NaN is unequal to itself, so this component is tested alone instead of comparing whole
    // tuples.
    EXPECT_TRUE(std::isnan(xyza.x));
    EXPECT_EQ(*run_ok(node::LMSAConstant{Tuple4f(1, 2, 3, 4)}).as_l_m_s_a(), Tuple4f(1, 2, 3, 4));
}

TEST(ColorValueNodes, ConstantsHashTheirComponentBits) {
    // Each call builds a new graph, so the equality below shows that the hash follows the held
    // value and not the graph instance.
    auto hash = [](Tuple4f v) { return graph_of(node::XYZAConstant{v}).computation_hash().digest64(); };
    EXPECT_EQ(hash(Tuple4f(1, 2, 3, 4)), hash(Tuple4f(1, 2, 3, 4)));
    // The two zeros compare equal as floats but differ in the sign bit, so a hash taken over the
    // bits must tell them apart.
    EXPECT_NE(hash(Tuple4f(0.0f, 2, 3, 4)), hash(Tuple4f(-0.0f, 2, 3, 4)));
}

// ICC profiles are told apart by their profile ID field; profiles whose field is zero
// (every version 2 profile) by their bytes, so two different ones never share a hash.
TEST(ColorValueNodes, ProfileConstantHash) {
    // Makes a variant of a profile by filling its ID with one byte and altering its last byte. The
    // bytes are taken by value, so the caller's base stays unchanged between calls.
    auto with = [](std::vector<std::uint8_t> bytes, std::uint8_t id_byte, std::uint8_t other_byte) {
        // Offsets 84 to 99 are the 16-byte profile ID field of the ICC header.
        for (int i = 84; i < 100; ++i) bytes[i] = id_byte;
        // XOR with 0 leaves the last byte alone and XOR with 1 flips its lowest bit, which gives
        // two profiles that differ outside the ID.
        bytes[bytes.size() - 1] ^= other_byte;
        auto profile = ICCProfile::create(std::move(bytes));
        EXPECT_TRUE(profile.ok());
        return std::make_shared<const ColorProfile>(ColorProfile::icc(*profile));
    };
    auto hash = [](std::shared_ptr<const ColorProfile> p) {
        return graph_of(node::ColorProfileConstant{std::move(p)}).computation_hash().digest64();
    };
    const std::vector<std::uint8_t> base = ICCProfile::s_rgb().bytes();
    EXPECT_EQ(hash(with(base, 7, 0)), hash(with(base, 7, 1)));  // equal non-zero IDs collide
    EXPECT_NE(hash(with(base, 0, 0)), hash(with(base, 0, 1)));  // zero IDs: the bytes decide
    // Here the last byte is the same and only the ID differs, 7 against 8, so the ID alone must be
    // enough to change the hash.
    EXPECT_NE(hash(with(base, 7, 0)), hash(with(base, 8, 0)));
    // The run gives back the held profile.
    const auto held = with(base, 7, 1);
    EXPECT_EQ(**run_ok(node::ColorProfileConstant{held}).as_color_profile(), *held);
}

TEST(ColorValueNodes, CurvesAreStoredAsGiven) {
    const auto s = run_ok(node::CurveSCurve{}, {F(0.5f), F(2), F(0.1f), F(0.2f)}).as_curve();
    ASSERT_TRUE(s.ok());
    // get_if gives a pointer to the held alternative, so this line also relies on the node having
    // stored an SCurve.
    EXPECT_EQ(*(*s)->get_if<SCurve>(), (SCurve{0.5f, 2, 0.1f, 0.2f}));
    const auto gamma = run_ok(node::CurveGamma{}, {F(1)}).as_curve();
    ASSERT_NE((*gamma)->get_if<Gamma>(), nullptr);  // never replaced by the identity
    EXPECT_EQ((*gamma)->get_if<Gamma>()->gamma, 1.0f);
    // A negative exponent is stored too: the node does no range check on gamma.
    EXPECT_EQ((*run_ok(node::CurveGamma{}, {F(-2)}).as_curve())->get_if<Gamma>()->gamma, -2.0f);
    const auto sigmoid = run_ok(node::CurvePivotedSigmoid{}, {F(0.25f), F(-3)}).as_curve();
    EXPECT_EQ(*(*sigmoid)->get_if<PivotedSigmoid>(), (PivotedSigmoid{0.25f, -3}));
    EXPECT_NE((*run_ok(node::CurveIdentity{}).as_curve())->get_if<IdentityCurve>(), nullptr);
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

// An ICC profile like the built-in sRGB one but declaring another data colour space.
Type icc_with_space(const char space[4]) {
    std::vector<std::uint8_t> bytes = ICCProfile::s_rgb().bytes();
    // Offsets 16 to 19 of the ICC header hold the data colour space as four characters, padded
    // with blanks. Shorter names therefore need the padding, as in "Lab ".
    for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<std::uint8_t>(space[i]);
    auto profile = ICCProfile::create(std::move(bytes));
    // Creation must accept the altered profile, so that the refusals tested below come from the
    // conversion nodes.
    EXPECT_TRUE(profile.ok());
    return Type::make_color_profile(std::make_shared<const ColorProfile>(ColorProfile::icc(*profile)));
}

TEST(ColorValueNodes, ConversionsToRgbTestTheProfileTypeFirst) {
    auto rep = ColorRepresentation::create(ColorProfile::png_srgb(), PixelEncoding::Encoded);
    const Type colour = Type::make_profiled_color(
            std::make_shared<const ProfiledColor>(*ProfiledColor::new_rgba(0.2f, 0.4f, 0.6f, 1, *rep)));
    // A CMYK profile gets the node's own refusal, whereas the Lab profile below fails with a
    // different text that names its colour space without the padding blank.
    EXPECT_EQ(error_text(run_kind(node::ProfiledColorToRgbLinearWithColorProfile{}, {colour, icc_with_space("CMYK")})),
              "Internal error: ProfiledColorToRgbLinearWithColorProfile requires an RGB color profile");
    EXPECT_EQ(error_text(run_kind(node::ProfiledColorToRgbEncodedWithColorProfile{}, {colour, icc_with_space("Lab ")})),
              "Unsupported ICC color profile type for color space: Lab");
    EXPECT_EQ(error_text(run_kind(node::ProfiledColorToRgbEncodedWithColorProfile{},
                                  {colour, run_ok(node::ColorProfileXYZ{})})),
              "Internal error: ProfiledColorToRgbEncodedWithColorProfile requires an RGB color profile");
    // Both ports are wrong and the colour is named, so the input types are checked before the
    // profile is examined.
    EXPECT_EQ(error_text(run_kind(node::ProfiledColorToRgbLinearWithColorProfile{}, {F(1), F(1)})),
              "Invalid input: expected type ProfiledColor");
    // The encoded conversion into the colour's own representation gives its values back.
    const Type same =
            run_ok(node::ProfiledColorToRgbEncodedWithColorProfile{}, {colour, run_ok(node::ColorProfilePNGSRGB{})});
    // The comparison is exact, with no tolerance for the rounding that a trip through another
    // colour space could add.
    EXPECT_EQ(*same.as_r_g_b_a_color(), Tuple4f(0.2f, 0.4f, 0.6f, 1));
    // The XYZA node returns what the colour's own conversion gives.
    const auto xyza = (*colour.as_profiled_color())->to_xyza(testing::nodes_context());
    ASSERT_TRUE(xyza.ok());
    EXPECT_EQ(*run_ok(node::ProfiledColorToXyzA{}, {colour}).as_x_y_z_a(),
              Tuple4f((*xyza)[0], (*xyza)[1], (*xyza)[2], (*xyza)[3]));
}

}  // namespace
}  // namespace dl

namespace dl {
namespace {

// Bitwise CRC-32 in its reflected form, with all ones as the start value and a final complement.
// It turns a node's name into the type id that opens the hashed bytes.
std::uint32_t crc32_of(const std::string& s) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char byte : s) {
        c ^= byte;
        // Subtracting the low bit from zero gives a mask: a low bit of 1 becomes all ones and
        // applies the polynomial, a low bit of 0 becomes 0 and leaves only the shift.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// The held values enter the hash after the node type id, built here byte by byte.
TEST(ColorValueNodes, ConstantHashBytes) {
    using testing::Bytes8;
    const Tuple4f v(0.25f, -0.0f, 3.0f, 1.0f);
    // The 32-bit id is written as a 64-bit number, and the components follow in x, y, z, w order.
    // Leaving out the widening would shift the rest of the stream and change the digest.
    EXPECT_EQ(graph_of(node::XYZAConstant{v}).computation_hash().digest64(),
              Bytes8{}.u64(crc32_of("XYZAConstant")).f32(0.25f).f32(-0.0f).f32(3.0f).f32(1.0f).xxh64());
    EXPECT_EQ(graph_of(node::RGBColorConstant{Tuple3f(1, 2, 3)}).computation_hash().digest64(),
              Bytes8{}.u64(crc32_of("RGBColorConstant")).f32(1).f32(2).f32(3).xxh64());

    // An ICC profile with a non-zero ID: the variant index, the count 16, then the ID.
    std::vector<std::uint8_t> bytes = ICCProfile::s_rgb().bytes();
    // The ID bytes run from 84 to 99, all different, so reading the field in the wrong order or at
    // a shifted offset would show in the digest.
    for (int i = 84; i < 100; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    auto profile = ICCProfile::create(bytes);
    ASSERT_TRUE(profile.ok());
    Bytes8 expected;
    expected.u64(crc32_of("ColorProfileConstant")).u64(1).u64(16);
    for (int i = 84; i < 100; ++i) expected.raw({static_cast<unsigned char>(i)});
    // Nothing else of the profile is in the expected stream: with a usable ID the remaining ICC
    // bytes must stay out of the hash.
    EXPECT_EQ(graph_of(node::ColorProfileConstant{std::make_shared<const ColorProfile>(ColorProfile::icc(*profile))})
                      .computation_hash()
                      .digest64(),
              expected.xxh64());
    // The built-in PNG sRGB variant: its index alone.
    EXPECT_EQ(graph_of(node::ColorProfileConstant{std::make_shared<const ColorProfile>(ColorProfile::png_srgb())})
                      .computation_hash()
                      .digest64(),
              Bytes8{}.u64(crc32_of("ColorProfileConstant")).u64(2).xxh64());
}

}  // namespace
}  // namespace dl
