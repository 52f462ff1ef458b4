/*
 * Pins down the exact operations that colour conversion planning records between two colour
 * representations, and the exact text of its errors. A plan starts as a recorded source recipe,
 * passes through the conversion functions, and comes back as a list of operations that is rendered
 * into short strings, so a whole plan compares as one vector. The strings leave out matrix values,
 * so the tests that care about them look the matrix up by its position in the list. Profiles are
 * either built in or put together tag by tag from the fixtures, which lets a test remove or damage
 * the one tag it is about.
 */
#include <gtest/gtest.h>

#include "color/conversion_planning.h"
#include "icc_fixtures.h"
#include "kit/error.h"

namespace dl {
namespace {

using namespace dl::test;
using PE = PixelEncoding;
using Op = ColorOperation;

// Unwraps the checked factory, so it only suits pairs that create accepts. Several tests below
// brace-initialise ColorRepresentation instead and so bypass create.
ColorRepresentation rep(ColorProfile p, PE e) { return ColorRepresentation::create(std::move(p), e).value(); }
ColorRepresentation srgb_icc(PE e) { return rep(ColorProfile::icc(ICCProfile::s_rgb()), e); }
ColorRepresentation p3_icc(PE e) { return rep(ColorProfile::icc(ICCProfile::display_p3()), e); }

std::string profile_name(const ColorProfile& p) {
    switch (p.kind()) {
        case ColorProfile::Kind::RGBColorSpace: return "RGBSpace";
        case ColorProfile::Kind::ICC: {
            // A version 2 description can carry its terminating NUL, as the built-in sRGB one
            // does. It is stripped so that labels read "mark sRGB2014 Linear" with no hidden
            // character.
            std::string d = p.as_icc()->display_description().value();
            while (!d.empty() && d.back() == '\0') d.pop_back();
            return d;
        }
        case ColorProfile::Kind::PNGSRGB: return "PNGSRGB";
        case ColorProfile::Kind::OkLabA: return "OkLabA";
        case ColorProfile::Kind::XYZ: return "XYZ";
        case ColorProfile::Kind::LMS: return "LMS";
        case ColorProfile::Kind::Unmanaged: return "Unmanaged";
    }
    return "?";
}

// Gives an operation the label used in expected plans. The final return is a catch-all: a new
// alternative must be tested above it, or plans containing it will report "clut4".
std::string describe(const ColorOperation& o) {
    if (std::holds_alternative<Op::LinearTransform>(o.op)) return "matrix";
    if (const auto* c = std::get_if<Op::RgbCurve>(&o.op)) return c->forward ? "curves" : "inverse curves";
    if (std::holds_alternative<Op::PassThrough>(o.op)) return "pass";
    if (std::holds_alternative<Op::CubeRootSigned>(o.op)) return "cbrt";
    if (std::holds_alternative<Op::Cubed>(o.op)) return "cube";
    if (std::holds_alternative<Op::PremultiplyAlpha>(o.op)) return "premultiply";
    if (std::holds_alternative<Op::UnpremultiplyAlpha>(o.op)) return "unpremultiply";
    if (const auto* m = std::get_if<Op::Mark>(&o.op)) {
        // Indexed by the integer value of the encoding, so the order here must follow the
        // declaration order of PixelEncoding.
        static const char* enc[] = {"Encoded", "Linear", "Premultiplied"};
        return "mark " + profile_name(m->representation.color_profile) + " " +
               enc[static_cast<int>(m->representation.pixel_encoding)];
    }
    if (std::holds_alternative<Op::PcsLabToXyz>(o.op)) return "lab to xyz";
    if (std::holds_alternative<Op::ClutLookup>(o.op)) return "clut";
    return "clut4";
}

// The entry steps[i] describes ops[i], so a position counted in an expected list can be passed
// straight to matrix_at. The recipe is kept for checks on the final representation.
struct Plan {
    std::shared_ptr<const RecordedColorRecipe> recipe;
    std::vector<std::string> steps;
    std::vector<ColorOperation> ops;
};

// Planning errors are returned to the caller rather than unwrapped, which lets the tests compare
// their text.
Result<Plan> plan(const ColorRepresentation& from, const ColorRepresentation& to) {
    DL_TRY_ASSIGN(auto out, color_convert_if_needed(RecordedColorRecipe::source(from), to));
    Plan p;
    // The cast gives null for another recipe type and the next line dereferences it, so this
    // relies on a recorded source producing a recorded result.
    p.recipe = std::dynamic_pointer_cast<const RecordedColorRecipe>(out);
    p.ops = p.recipe->operations();
    for (const auto& o : p.ops) p.steps.push_back(describe(o));
    return p;
}

using Steps = std::vector<std::string>;

// The index counts all steps, marks included. A position past the end or one that holds another
// operation throws, which fails the test.
SquareMatrix<4> matrix_at(const Plan& p, size_t i) { return std::get<Op::LinearTransform>(p.ops.at(i).op).matrix; }

TEST(ConversionPlanning, TypicalPlans) {
    const auto srgb_m = ICCProfile::s_rgb().make_xyz_from_rgb_matrix()->value();
    const auto p3_m = ICCProfile::display_p3().make_xyz_from_rgb_matrix()->value();

    // Encoded RGB must be linearised before the first matrix, since the colorants describe linear
    // light. The path then runs through XYZ and LMS, and the cube root sits between the two
    // LMS-side matrices.
    auto a = plan(srgb_icc(PE::Encoded), ColorRepresentation::oklaba()).value();
    EXPECT_EQ(a.steps, (Steps{"curves", "mark sRGB2014 Linear", "matrix", "mark XYZ Linear", "matrix",
                              "mark LMS Linear", "cbrt", "matrix", "mark OkLabA Encoded"}));
    EXPECT_EQ(matrix_at(a, 2), embed_color_matrix(srgb_m));
    EXPECT_EQ(matrix_at(a, 4), embed_color_matrix(LMS::xyz_to_lms_matrix().value()));
    EXPECT_EQ(matrix_at(a, 7), embed_color_matrix(color_constants::OKLAB_M2));

    // The way out of OkLab runs through linear sRGB even when the target is Display P3. That is
    // why there are matrices at 2, 4 and 6: LMS to sRGB, sRGB to XYZ, and XYZ to P3.
    auto b = plan(ColorRepresentation::oklaba(), p3_icc(PE::Encoded)).value();
    EXPECT_EQ(b.steps, (Steps{"matrix", "cube", "matrix", "mark sRGB2014 Linear", "matrix", "mark XYZ Linear", "matrix",
                              "mark Display P3 Linear", "inverse curves", "mark Display P3 Encoded"}));
    EXPECT_EQ(matrix_at(b, 0), embed_color_matrix(color_constants::OKLAB_M2_INV));
    EXPECT_EQ(matrix_at(b, 2),
              embed_color_matrix(LMS::lms_to_rgb_matrix(ColorProfile::icc(ICCProfile::s_rgb())).value()));
    EXPECT_EQ(matrix_at(b, 4), embed_color_matrix(srgb_m));
    EXPECT_EQ(matrix_at(b, 6), embed_color_matrix(p3_m.inverse().value()));

    // The repeated mark is expected. The matrix and its mark reach linear sRGB, and the last three
    // steps are the same ones that plan d records from a source that is already linear sRGB.
    auto c = plan(ColorRepresentation::xyza(), srgb_icc(PE::Encoded)).value();
    EXPECT_EQ(c.steps, (Steps{"matrix", "mark sRGB2014 Linear", "mark sRGB2014 Linear", "inverse curves",
                              "mark sRGB2014 Encoded"}));
    EXPECT_EQ(matrix_at(c, 0), embed_color_matrix(srgb_m.inverse().value()));

    auto d = plan(srgb_icc(PE::Linear), srgb_icc(PE::Encoded)).value();
    EXPECT_EQ(d.steps, (Steps{"mark sRGB2014 Linear", "inverse curves", "mark sRGB2014 Encoded"}));
}

TEST(ConversionPlanning, SameRepresentation) {
    // An RGB profile converted to itself still records one mark, while the hub representations
    // below record nothing at all.
    EXPECT_EQ(plan(srgb_icc(PE::Encoded), srgb_icc(PE::Encoded))->steps, Steps{"mark sRGB2014 Encoded"});
    for (const auto& hub : {ColorRepresentation::xyza(), ColorRepresentation::lmsa(), ColorRepresentation::oklaba()}) {
        EXPECT_TRUE(plan(hub, hub)->steps.empty());
    }
}

TEST(ConversionPlanning, EdgePlans) {
    // Unmanaged values are taken as they are and simply relabelled as linear values of the
    // target's profile, with no matrix. Going to XYZ needs actual primaries, so that request
    // fails.
    const auto transparent = rep(ColorProfile::unmanaged(), PE::Linear);
    EXPECT_EQ(plan(transparent, srgb_icc(PE::Encoded))->steps,
              (Steps{"mark sRGB2014 Linear", "inverse curves", "mark sRGB2014 Encoded"}));
    EXPECT_EQ(plan(transparent, ColorRepresentation::xyza()).error().to_string(),
              "Internal error: Tried to make xyz from rgb from a non-rgb color profile");

    // LMS joins the route partway, so this is just the last three steps of the sRGB to OkLab plan.
    EXPECT_EQ(plan(ColorRepresentation::lmsa(), ColorRepresentation::oklaba())->steps,
              (Steps{"cbrt", "matrix", "mark OkLabA Encoded"}));

    // The profile is converted first and alpha is multiplied in last, once the values are linear
    // XYZ.
    EXPECT_EQ(plan(srgb_icc(PE::Encoded), rep(ColorProfile::xyz(), PE::PremultipliedAlpha))->steps,
              (Steps{"curves", "mark sRGB2014 Linear", "matrix", "mark XYZ Linear", "premultiply",
                     "mark XYZ Premultiplied"}));

    // Alpha has to be divided out before the inverse curves. The curves are not linear, so
    // applying them to values scaled by alpha would give a different colour.
    EXPECT_EQ(plan(p3_icc(PE::PremultipliedAlpha), p3_icc(PE::Encoded))->steps,
              (Steps{"mark Display P3 Premultiplied", "unpremultiply", "mark Display P3 Linear", "inverse curves",
                     "mark Display P3 Encoded"}));

    // PNG sRGB and the built-in sRGB ICC profile are not the same: the XYZ route.
    EXPECT_EQ(plan(ColorRepresentation::srgb(), srgb_icc(PE::Encoded))->steps,
              (Steps{"curves", "mark PNGSRGB Linear", "matrix", "mark XYZ Linear", "matrix", "mark sRGB2014 Linear",
                     "inverse curves", "mark sRGB2014 Encoded"}));

    // Two ICC profiles with the same non-zero profile ID: relabelling only.
    auto copy = ICCProfile::create(ICCProfile::display_p3().write_to_bytes()).value();
    EXPECT_EQ(plan(p3_icc(PE::Linear), rep(ColorProfile::icc(copy), PE::Linear))->steps,
              Steps{"mark Display P3 Linear"});

    // A target of another profile of a hub type keeps the hub's own profile.
    ProfileSpec xyz_spec;
    // Colour space signatures are four characters long, hence the trailing space.
    xyz_spec.color_space = "XYZ ";
    const ColorRepresentation xyz_icc{ColorProfile::icc(profile_of(xyz_spec)), PE::Linear};
    const auto to_xyz = plan(srgb_icc(PE::Linear), xyz_icc).value();
    EXPECT_EQ(to_xyz.recipe->color_representation()->color_profile.kind(), ColorProfile::Kind::XYZ);
}

TEST(ConversionPlanning, ErrorTexts) {
    ProfileSpec cmyk;
    cmyk.color_space = "CMYK";
    const auto cmyk_rep = ColorRepresentation{ColorProfile::icc(profile_of(cmyk)), PE::Encoded};
    // Checked from an RGB and from an OkLab source, because the two take different routes towards
    // the target.
    EXPECT_EQ(plan(srgb_icc(PE::Encoded), cmyk_rep).error().to_string(), "Internal error: Cannot convert to CMYK");
    EXPECT_EQ(plan(ColorRepresentation::oklaba(), cmyk_rep).error().to_string(),
              "Internal error: Cannot convert to CMYK");

    // Without a lookup table a profile without colorants cannot reach XYZ.
    const auto bare = rep(ColorProfile::icc(profile_of(matrix_shaper_spec(curv_tag({0x0233})))), PE::Encoded);
    auto no_colorants_spec = matrix_shaper_spec(curv_tag({0x0233}));
    // The spec lists desc, wtpt, rXYZ, gXYZ, bXYZ and then the curves. The half-open range from 2
    // to 5 removes exactly the three colorants and leaves the curves in place.
    no_colorants_spec.tags.erase(no_colorants_spec.tags.begin() + 2, no_colorants_spec.tags.begin() + 5);
    const auto no_colorants = rep(ColorProfile::icc(profile_of(no_colorants_spec)), PE::Encoded);
    EXPECT_EQ(plan(no_colorants, ColorRepresentation::xyza()).error().to_string(),
              "Internal error: Expected the image recipe to be non-linear when converting to XYZA in the non-linear "
              "path");
    // Calling this step directly gets past the check that stops the whole plan above, and reaches
    // the one for the missing table.
    EXPECT_EQ(convert_cmyk_or_rgb_to_xyz(RecordedColorRecipe::source(no_colorants)).error().to_string(),
              "Internal error: Expected lut a to b if we cannot convert linearly");
    // The same profile also fails as a target, because without colorants there is no matrix into
    // its RGB.
    EXPECT_EQ(plan(srgb_icc(PE::Encoded), rep(ColorProfile::icc(profile_of(no_colorants_spec)), PE::Linear))
                      .error()
                      .to_string(),
              "Internal error: output color profile must be linear transformable to rgb");
    // The control case: the same spec with its colorants does convert, so the failures above come
    // from the erased tags.
    EXPECT_TRUE(plan(bare, ColorRepresentation::xyza()).ok());

    // The RGB-to-RGB step refuses other types; the encoding step refuses profiles
    // without curves.
    EXPECT_EQ(color_convert_rgb_to_rgb(RecordedColorRecipe::source(ColorRepresentation::xyza()), srgb_icc(PE::Linear))
                      .error()
                      .to_string(),
              "Internal error: Expected to have RGB in the RGB to RGB color convert");

    ProfileSpec lut8;
    lut8.color_space = "CMYK";
    auto mft1 = tag_header("mft1");
    // Four input channels, three output channels, two grid points and a padding byte.
    mft1.insert(mft1.end(), {4, 3, 2, 0});
    // The size has to add up for the tag to parse: 8 bytes of tag header, 40 of channel counts and
    // matrix, four 256-byte input tables, 2^4 * 3 = 48 table bytes and three 256-byte output
    // tables, 1888 in all.
    mft1.resize(8 + 40 + 4 * 256 + 3 * 16 + 3 * 256, 0);
    lut8.tags = {{"A2B0", mft1}};
    EXPECT_EQ(plan(ColorRepresentation{ColorProfile::icc(profile_of(lut8)), PE::Encoded}, ColorRepresentation::xyza())
                      .error()
                      .to_string(),
              "Internal error: Not yet handling lut 8 conversions");
}

TEST(ConversionPlanning, LoopingProfileFailsInsteadOfRecursing) {
    // Colorants and a lookup table but no tone curves: linearising falls back on the
    // whole plan, which comes back to the same profile.
    auto spec = matrix_shaper_spec(curv_tag({}));
    spec.tags.resize(5);  // desc, wtpt, rXYZ, gXYZ, bXYZ
    AToBParts parts;
    // Parametric type 0 is a plain power, so an exponent of 1 makes each of the three curves an
    // identity.
    parts.b_curves = {para_tag(0, {1}), para_tag(0, {1}), para_tag(0, {1})};
    spec.tags.push_back({"A2B0", lut_a_to_b_tag(parts)});
    const auto looping = rep(ColorProfile::icc(profile_of(spec)), PE::Encoded);
    // The XYZ, RGB and OkLab targets all run into the loop, and planning has to report it as an
    // error instead of exhausting the stack.
    for (const auto& target : {ColorRepresentation::xyza(), srgb_icc(PE::Encoded), ColorRepresentation::oklaba()}) {
        auto r = plan(looping, target);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(),
                  "Internal error: Color conversion plan does not terminate: the color profile cannot be converted");
    }
}

// Unlike the looping profile above, this one has no colorants, so the fallback can finish. It ends
// in linear sRGB, not in the source's own profile, so code that linearises must read the profile
// from the result.
TEST(ConversionPlanning, LutOnlyProfileLinearisesThroughTheFallback) {
    AToBParts parts;
    parts.b_curves = {para_tag(0, {1}), para_tag(0, {1}), para_tag(0, {1})};
    ProfileSpec spec;
    spec.tags = {{"A2B0", lut_a_to_b_tag(parts)}};
    const auto lut = rep(ColorProfile::icc(profile_of(spec)), PE::Encoded);
    auto linear = convert_to_linear_if_needed(RecordedColorRecipe::source(lut)).value();
    EXPECT_EQ(profile_name(linear->color_representation()->color_profile), "sRGB2014");
    EXPECT_EQ(linear->color_representation()->pixel_encoding, PE::Linear);
}

TEST(ConversionPlanning, Lut16Errors) {
    auto cmyk_profile = [](ByteVec a2b0, std::string pcs = "XYZ ") {
        ProfileSpec s;
        s.color_space = "CMYK";
        s.pcs = pcs;
        // The quote and the NUL in the name are there to show that the error text below escapes
        // both.
        s.tags = {{"desc", desc_tag_raw({'p', 'r', '"', 'n', 't', 0})}, {"A2B0", std::move(a2b0)}};
        return ColorRepresentation{ColorProfile::icc(profile_of(s)), PE::Encoded};
    };
    // Two entries from 0 to the maximum make a straight line, which is an identity curve.
    const std::vector<uint16_t> ramp = {0, 65535};
    // The counts are input channels, output channels, grid points, then entries per input and
    // output curve. Two entries for three channels give 6 curve values, and 2^3 * 3 gives the 24
    // table values quoted in the message.
    auto three_in = cmyk_profile(lut16_tag(3, 3, 2, 2, 2, std::vector<uint16_t>(6, 0), std::vector<uint16_t>(24, 0),
                                           std::vector<uint16_t>(6, 0)));
    EXPECT_EQ(
            plan(three_in, ColorRepresentation::xyza()).error().to_string(),
            "Internal error: Only 4 input / 3 output Lut16 conversions are supported (profile: \"pr\\\"nt\\0\", got 3 "
            "input / 3 output channels, 2 clut grid points, 24 clut values)");

    // 9 grid points need 9^4 entries; 19682 values leave 6560.
    std::vector<uint16_t> inputs;
    // Curve tables are stored one channel after another, so the ramp is repeated once per channel:
    // four times for input, three for output.
    for (int i = 0; i < 4; ++i) inputs.insert(inputs.end(), ramp.begin(), ramp.end());
    std::vector<uint16_t> outputs;
    for (int i = 0; i < 3; ++i) outputs.insert(outputs.end(), ramp.begin(), ramp.end());
    auto full = lut16_tag(4, 3, 9, 2, 2, inputs, std::vector<uint16_t>(19683, 0), outputs);
    // The span skips the 8-byte tag header, that is the type signature and the reserved bytes.
    Lut16 table = Lut16::create(std::span(full).subspan(8)).value();
    // A full table has 9^4 * 3 = 19683 values. Dropping one after parsing leaves 19682, and 19682
    // / 3 rounds down to 6560. The table is handed straight to the conversion, so it is the
    // conversion's own check that answers.
    table.clut.resize(19682);
    const auto source = RecordedColorRecipe::source(cmyk_profile(full));
    EXPECT_EQ(lut_16_conversion(source, table, *source->color_representation()->color_profile.as_icc())
                      .error()
                      .to_string(),
              "Internal error: Expected 6561 entries for 4-channel CLUT, got 6560");

    // The channel counts are right and the table has its 2^4 * 3 = 48 values, so only the empty
    // input curves can be refused.
    auto no_inputs = cmyk_profile(lut16_tag(4, 3, 2, 0, 2, {}, std::vector<uint16_t>(48, 0), outputs));
    EXPECT_EQ(plan(no_inputs, ColorRepresentation::xyza()).error().to_string(),
              "Internal error: Expected four Lut16 input curves");
    // A Lab connection space is accepted here and adds one step that turns the looked-up values
    // into XYZ.
    auto lab = cmyk_profile(lut16_tag(4, 3, 2, 2, 2, inputs, std::vector<uint16_t>(48, 0), outputs), "Lab ");
    EXPECT_EQ(plan(lab, ColorRepresentation::xyza())->steps,
              (Steps{"pass", "clut4", "pass", "lab to xyz", "mark XYZ Linear"}));  // identity ramps
    // The table is the same as in the Lab case, so the refusal comes from the connection space
    // alone.
    auto luv = cmyk_profile(lut16_tag(4, 3, 2, 2, 2, inputs, std::vector<uint16_t>(48, 0), outputs), "Luv ");
    EXPECT_EQ(plan(luv, ColorRepresentation::xyza()).error().to_string(), "ICC Profile not supported: ExpectedXYZPCS");
    auto no_outputs = cmyk_profile(lut16_tag(4, 3, 2, 2, 0, inputs, std::vector<uint16_t>(48, 0), {}));
    EXPECT_EQ(plan(no_outputs, ColorRepresentation::xyza()).error().to_string(),
              "Internal error: Expected three Lut16 output curves");
}

TEST(ConversionPlanning, LutAToBPlans) {
    // The default illuminant is D50 in s15Fixed16: 0xF6D6 / 65536 is about 0.9642, 0x10000 is 1
    // and 0xD32D / 65536 is about 0.8249.
    auto rgb_lut = [](const AToBParts& parts, std::string pcs = "XYZ ",
                      std::array<int32_t, 3> illuminant = {0xF6D6, 0x10000, 0xD32D}) {
        ProfileSpec s;
        s.pcs = pcs;
        for (int i = 0; i < 3; ++i) s.illuminant[i] = illuminant[i];
        s.tags = {{"A2B0", lut_a_to_b_tag(parts)}};
        return ColorRepresentation{ColorProfile::icc(profile_of(s)), PE::Encoded};
    };
    AToBParts clut_only;
    // One byte per table value, so two grid points on three axes with three outputs take 2^3 * 3 =
    // 24 bytes.
    clut_only.precision = 1;
    clut_only.grid[0] = clut_only.grid[1] = clut_only.grid[2] = 2;
    clut_only.clut_data = ByteVec(24, 128);
    const auto to_xyz = [](const ColorRepresentation& r) {
        return convert_to_xyz_if_needed(RecordedColorRecipe::source(r));
    };
    // Runs only the step into XYZ, not a whole plan, so the list holds just what that step
    // records. It unwraps the result and is therefore for profiles that convert; to_xyz above
    // keeps the error.
    auto steps_of = [&](const ColorRepresentation& r) {
        auto out = std::dynamic_pointer_cast<const RecordedColorRecipe>(
                convert_cmyk_or_rgb_to_xyz(RecordedColorRecipe::source(r)).value());
        Steps s;
        for (const auto& o : out->operations()) s.push_back(describe(o));
        return s;
    };
    // The lookup pass, the u1Fixed15 XYZ scale, and the mark.
    EXPECT_EQ(steps_of(rgb_lut(clut_only)), (Steps{"clut", "matrix", "mark XYZ Linear"}));
    // A white other than D50 adds a second matrix. D50 written to four decimals and an all-zero
    // illuminant, both tested below, do not.
    EXPECT_EQ(steps_of(rgb_lut(clut_only, "XYZ ", {s15(0.9505), s15(1.0), s15(1.089)})),
              (Steps{"clut", "matrix", "matrix", "mark XYZ Linear"}));
    EXPECT_EQ(steps_of(rgb_lut(clut_only, "XYZ ", {s15(0.9642), s15(1.0), s15(0.8249)})),
              (Steps{"clut", "matrix", "mark XYZ Linear"}));
    EXPECT_EQ(steps_of(rgb_lut(clut_only, "XYZ ", {0, 0, 0})), (Steps{"clut", "matrix", "mark XYZ Linear"}));
    // Lab works for the Lut16 tables above but is refused for this kind of table.
    EXPECT_EQ(to_xyz(rgb_lut(clut_only, "Lab ")).error().to_string(), "ICC Profile not supported: ExpectedXYZPCS");

    AToBParts with_matrix = clut_only;
    // Nine matrix elements followed by three offsets, in s15Fixed16 where 65536 is 1. Even an
    // identity matrix is recorded as a step of its own.
    with_matrix.matrix = {65536, 0, 0, 0, 65536, 0, 0, 0, 65536, 0, 0, 0};
    EXPECT_EQ(steps_of(rgb_lut(with_matrix)), (Steps{"clut", "matrix", "matrix", "mark XYZ Linear"}));
    // Element 10 is the second offset. As little as 0.001 is refused rather than dropped.
    with_matrix.matrix[10] = s15(0.001);
    EXPECT_EQ(to_xyz(rgb_lut(with_matrix)).error().to_string(),
              "ICC Profile not supported: LutAToBTransformOffsetNotHandled");

    // Curves of the wrong count cannot come from the reader; the conversion still refuses them.
    LutAToB one_curve;
    one_curve.a_curves = {CurveType(Gamma{2.0f})};
    const auto src = rgb_lut(clut_only);
    EXPECT_EQ(lut_a_to_b_conversion(RecordedColorRecipe::source(src), one_curve, *src.color_profile.as_icc())
                      .error()
                      .to_string(),
              "ICC Profile not supported: Only3Input3OutputAToBSupported");
}

}  // namespace
}  // namespace dl
