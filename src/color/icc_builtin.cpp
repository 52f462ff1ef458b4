// The five built-in ICC profiles: sRGB, Display P3, BT.709, BT.2020 and ACEScg.
// Each is a complete display-class RGB profile with an XYZ PCS and a D50 illuminant,
// assembled once per process from its colorimetry and carrying its MD5 profile ID.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "color/icc_profile.h"
#include "color/md5.h"

namespace dl {

namespace {

// D50 as s15Fixed16: 0.964203, 1.0, 0.824905.
constexpr uint32_t kD50Raw[3] = {0xF6D6, 0x10000, 0xD32D};

// Converts to s15Fixed16, rounding to the nearest step of 1/65536: 2.4 becomes 157286 and
// -0.001053 becomes -69.
int32_t s15(double v) { return static_cast<int32_t>(std::lround(v * 65536.0)); }

void put_u16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// Appends the high byte first, as ICC data is big-endian. The put_ helpers grow the buffer, while
// set_u32 overwrites four bytes that must already exist.
void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_s32(std::vector<uint8_t>& b, int32_t v) { put_u32(b, static_cast<uint32_t>(v)); }
// Appends the text as it is, with no padding, so a signature must be passed with its full four
// characters, as in "XYZ " with its space.
void put_sig(std::vector<uint8_t>& b, std::string_view sig) { b.insert(b.end(), sig.begin(), sig.end()); }
void set_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

// Every tag type begins with its signature and four reserved zero bytes, so the type's own fields
// start at byte 8.
std::vector<uint8_t> type_header(std::string_view sig) {
    std::vector<uint8_t> b;
    put_sig(b, sig);
    put_u32(b, 0);
    return b;
}

std::vector<uint8_t> xyz_tag(double x, double y, double z) {
    auto b = type_header("XYZ ");
    put_s32(b, s15(x));
    put_s32(b, s15(y));
    put_s32(b, s15(z));
    return b;
}

// The count decides how the entries are read: with several they are a table sampled evenly over 0
// to 1, and with exactly one the entry is a gamma in u8Fixed8.
std::vector<uint8_t> curv_tag(const std::vector<uint16_t>& samples) {
    auto b = type_header("curv");
    put_u32(b, static_cast<uint32_t>(samples.size()));
    for (uint16_t s : samples) put_u16(b, s);
    return b;
}

// The function type fixes how many parameters a reader expects: one for type 0 and five for type
// 3. They must come already scaled to s15Fixed16.
std::vector<uint8_t> para_tag(uint16_t type, const std::vector<int32_t>& params) {
    auto b = type_header("para");
    put_u16(b, type);
    put_u16(b, 0);
    for (int32_t p : params) put_s32(b, p);
    return b;
}

// Version 2 textDescriptionType: the ASCII part with its NUL counted, empty Unicode and
// ScriptCode parts.
std::vector<uint8_t> desc_tag(std::string_view ascii) {
    auto b = type_header("desc");
    put_u32(b, static_cast<uint32_t>(ascii.size() + 1));
    b.insert(b.end(), ascii.begin(), ascii.end());
    b.push_back(0);
    put_u32(b, 0);   // Unicode language code
    put_u32(b, 0);   // Unicode count
    put_u16(b, 0);   // ScriptCode code
    b.push_back(0);  // ScriptCode count
    // The ScriptCode text has a fixed field of 67 bytes even when its count is 0. For "sRGB2014"
    // the whole tag takes 8 + 4 + 9 + 4 + 4 + 2 + 1 + 67 = 99 bytes.
    b.insert(b.end(), 67, 0);
    return b;
}

std::vector<uint8_t> text_tag(std::string_view text) {
    auto b = type_header("text");
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    return b;
}

// multiLocalizedUnicodeType with one en/US record (ASCII text).
std::vector<uint8_t> mluc_tag(std::string_view text) {
    auto b = type_header("mluc");
    put_u32(b, 1);
    // Size in bytes of one record: language, country, text length and text offset.
    put_u32(b, 12);
    put_sig(b, "enUS");
    // The length counts bytes of UTF-16, not characters: "Display P3" has 10 characters and gives
    // 20.
    put_u32(b, static_cast<uint32_t>(2 * text.size()));
    // The offset is taken from the start of the tag: 8 for the type header, 8 for the record count
    // and size, and 12 for the one record.
    put_u32(b, 28);
    // Widening each byte to 16 bits gives valid UTF-16 only for ASCII. The cast to uint8_t keeps a
    // signed char from being sign-extended.
    for (char c : text) put_u16(b, static_cast<uint8_t>(c));
    return b;
}

std::vector<uint8_t> sig_tag(std::string_view sig) {
    auto b = type_header("sig ");
    put_sig(b, sig);
    return b;
}

std::vector<uint8_t> sf32_tag(const SquareMatrix<3>& m) {
    auto b = type_header("sf32");
    for (float v : m.m) put_s32(b, s15(v));
    return b;
}

// measurementType: CIE 1931 observer, no backing, unknown geometry, no flare, D65.
std::vector<uint8_t> meas_tag() {
    auto b = type_header("meas");
    put_u32(b, 1);
    // The backing is an XYZ triple, so it takes three numbers.
    for (int i = 0; i < 3; ++i) put_u32(b, 0);
    put_u32(b, 0);
    put_u32(b, 0);
    put_u32(b, 2);
    return b;
}

// chromaticityType with three phosphors given as u16Fixed16 xy.
std::vector<uint8_t> chrm_tag(const std::array<std::array<double, 2>, 3>& xy) {
    auto b = type_header("chrm");
    // The channel count comes first, then a colorant code where 0 means that no standard set is
    // named, so the xy pairs define the phosphors.
    put_u16(b, 3);
    put_u16(b, 0);
    for (const auto& p : xy) {
        put_u32(b, static_cast<uint32_t>(std::lround(p[0] * 65536.0)));
        put_u32(b, static_cast<uint32_t>(std::lround(p[1] * 65536.0)));
    }
    return b;
}

// Bradford adaptation from a white given by its chromaticity to D50.
SquareMatrix<3> chad_to_d50(double wx, double wy) {
    // Turns xy into XYZ with Y = 1: X = x / y and Z = (1 - x - y) / y. For 0.3127, 0.3290 this
    // gives about 0.9505 and 1.0891. wy must not be zero.
    const XYZ white{static_cast<float>(wx / wy), 1.0f, static_cast<float>((1.0 - wx - wy) / wy)};
    return XYZ::bradford(white, color_constants::D50).value();
}

// The signature is only a view, so its text must outlive the tag; the builders pass string
// literals.
struct Tag {
    std::string_view signature;
    std::vector<uint8_t> data;
};

// Lays out a profile as header, tag count, tag table and tag data. Offsets are known only once
// data is placed, so the table is reserved first and filled in as the tags go by; the total size
// and the ID come last because they depend on the rest.
std::vector<uint8_t> assemble(uint8_t version_major, uint8_t version_minor, uint32_t rendering_intent,
                              const std::vector<Tag>& tags) {
    std::vector<uint8_t> out(128, 0);
    // The second version byte holds the minor number in its high half, so 4 and 0x30 mean version
    // 4.3.
    out[8] = version_major;
    out[9] = version_minor;
    std::memcpy(out.data() + 12, "mntr", 4);
    std::memcpy(out.data() + 16, "RGB ", 4);
    std::memcpy(out.data() + 20, "XYZ ", 4);
    // Creation date: 2024-01-01 00:00:00.
    const uint16_t date[6] = {2024, 1, 1, 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        out[24 + 2 * static_cast<size_t>(i)] = static_cast<uint8_t>(date[i] >> 8);
        out[25 + 2 * static_cast<size_t>(i)] = static_cast<uint8_t>(date[i]);
    }
    std::memcpy(out.data() + 36, "acsp", 4);
    set_u32(out, 64, rendering_intent);
    // PCS illuminant D50 (0.964203, 1.0, 0.824905).
    set_u32(out, 68, kD50Raw[0]);
    set_u32(out, 72, kD50Raw[1]);
    set_u32(out, 76, kD50Raw[2]);

    put_u32(out, static_cast<uint32_t>(tags.size()));
    const size_t table_at = out.size();
    // Reserving the whole table fixes where the data starts. With the 16 tags of the sRGB profile
    // that is 132 + 16 * 12 = 324.
    out.resize(out.size() + 12 * tags.size(), 0);
    // Tags with identical data share it.
    std::vector<std::pair<size_t, size_t>> placed;  // offset, size per tag
    for (size_t i = 0; i < tags.size(); ++i) {
        size_t offset = 0;
        for (size_t j = 0; j < i; ++j) {
            // The data bytes are compared, not the signatures, so three equal tone curves are
            // stored once and their entries all point to the first copy.
            if (tags[j].data == tags[i].data) offset = placed[j].first;
        }
        // Zero can stand for "not placed yet", since the header takes up the start of the file and
        // no data can have offset 0.
        if (offset == 0) {
            while (out.size() % 4 != 0) out.push_back(0);
            offset = out.size();
            out.insert(out.end(), tags[i].data.begin(), tags[i].data.end());
        }
        placed.emplace_back(offset, tags[i].data.size());
        const size_t e = table_at + 12 * i;
        std::memcpy(out.data() + e, tags[i].signature.data(), 4);
        set_u32(out, e + 4, static_cast<uint32_t>(offset));
        // The size leaves out the padding: a 99-byte tag is recorded as 99, although the next one
        // starts 100 bytes after it.
        set_u32(out, e + 8, static_cast<uint32_t>(tags[i].data.size()));
    }
    while (out.size() % 4 != 0) out.push_back(0);
    // The size counts the final padding and must be in place before the ID is computed, because
    // the digest covers it.
    set_u32(out, 0, static_cast<uint32_t>(out.size()));
    const auto id = compute_icc_profile_id(out);
    // Any byte changed after this point, other than in the fields the digest skips, would make the
    // stored ID wrong.
    std::memcpy(out.data() + 84, id.data(), 16);
    return out;
}

// The D50 white point, as the header illuminant.
std::vector<uint8_t> d50_wtpt() {
    auto b = type_header("XYZ ");
    // The raw integers are written directly, so the tag equals the header illuminant bit for bit.
    for (uint32_t v : kD50Raw) put_u32(b, v);
    return b;
}

// A version 2 profile, so its texts use the desc and text types; the version 4 builders below use
// mluc.
std::vector<uint8_t> build_s_rgb() {
    std::vector<uint16_t> samples;
    for (int i = 0; i < 1024; ++i) {
        // Dividing by 1023, the last index, makes the samples run from exactly 0 to exactly 1, so
        // the table ends at 65535.
        const double x = i / 1023.0;
        // The sRGB decoding curve, with a straight part near black. Sample 41 (0.04008) is the
        // last on it and stores 203; sample 42 (0.04106) uses the power.
        const double y = x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        samples.push_back(static_cast<uint16_t>(std::lround(y * 65535.0)));
    }
    const auto trc = curv_tag(samples);
    return assemble(2, 0x00, 0,
                    {{"desc", desc_tag("sRGB2014")},
                     {"cprt", text_tag("No copyright, use freely")},
                     {"wtpt", d50_wtpt()},
                     {"rXYZ", xyz_tag(0.436066, 0.222488, 0.013916)},
                     {"gXYZ", xyz_tag(0.385147, 0.716873, 0.097076)},
                     {"bXYZ", xyz_tag(0.143066, 0.060608, 0.714096)},
                     {"rTRC", trc},
                     {"gTRC", trc},
                     {"bTRC", trc},
                     {"chad", sf32_tag(chad_to_d50(0.3127, 0.3290))},
                     {"dmdd", desc_tag("IEC 61966-2-1 Default RGB Colour Space - sRGB")},
                     {"vued", desc_tag("Reference Viewing Condition in IEC 61966-2-1")},
                     {"lumi", xyz_tag(76.036, 80.0, 87.125)},
                     {"bkpt", xyz_tag(0.0, 0.0, 0.0)},
                     {"meas", meas_tag()},
                     {"tech", sig_tag("CRT ")}});
}

std::vector<uint8_t> build_display_p3() {
    // The sRGB curve in closed form, with parameters g, a, b, c, d: (a * x + b)^g from d upwards
    // and c * x below it. Here a + b = 1, so white stays at 1.
    const auto trc = para_tag(3, {s15(2.4), s15(0.947861), s15(0.052139), s15(0.077393), s15(0.040451)});
    return assemble(4, 0x00, 0,
                    {{"desc", mluc_tag("Display P3")},
                     {"cprt", mluc_tag("No copyright, use freely")},
                     {"wtpt", d50_wtpt()},
                     {"rXYZ", xyz_tag(0.515121, 0.241196, -0.001053)},
                     {"gXYZ", xyz_tag(0.291977, 0.692245, 0.041885)},
                     {"bXYZ", xyz_tag(0.157104, 0.066574, 0.784073)},
                     {"rTRC", trc},
                     {"gTRC", trc},
                     {"bTRC", trc},
                     {"chad", sf32_tag(chad_to_d50(0.3127, 0.3290))}});
}

std::vector<uint8_t> build_bt_709() {
    // A single entry is a gamma: 0x0266 is 614 / 256, about 2.398. The colorants below are the
    // same as in the sRGB profile, so the two differ in tone curve, not in gamut.
    const auto trc = curv_tag({0x0266});
    return assemble(2, 0x00, 0,
                    {{"desc", desc_tag("ITU-R BT.709 Reference Display")},
                     {"cprt", text_tag("No copyright, use freely")},
                     {"wtpt", d50_wtpt()},
                     {"rXYZ", xyz_tag(0.436066, 0.222488, 0.013916)},
                     {"gXYZ", xyz_tag(0.385147, 0.716873, 0.097076)},
                     {"bXYZ", xyz_tag(0.143066, 0.060608, 0.714096)},
                     {"rTRC", trc},
                     {"gTRC", trc},
                     {"bTRC", trc},
                     {"chad", sf32_tag(chad_to_d50(0.3127, 0.3290))},
                     {"tech", sig_tag("CRT ")}});
}

std::vector<uint8_t> build_bt_2020() {
    // Gamma 2.4 already in s15Fixed16, the same integer that s15(2.4) gives.
    const auto trc = para_tag(0, {157286});
    // The last number is the rendering intent: 1 is media-relative colorimetric, while the other
    // built-in profiles use 0, perceptual.
    return assemble(4, 0x30, 1,
                    {{"desc", mluc_tag("ITU-R BT.2020 Reference Display")},
                     {"cprt", mluc_tag("No copyright, use freely")},
                     {"wtpt", d50_wtpt()},
                     {"rXYZ", xyz_tag(0.673447, 0.279022, -0.001938)},
                     {"gXYZ", xyz_tag(0.165649, 0.675354, 0.029984)},
                     {"bXYZ", xyz_tag(0.125046, 0.045609, 0.79689)},
                     {"rTRC", trc},
                     {"gTRC", trc},
                     {"bTRC", trc},
                     {"chad", sf32_tag(chad_to_d50(0.3127, 0.3290))},
                     {"bkpt", xyz_tag(0.0, 0.0, 0.0)},
                     {"lumi", xyz_tag(95.047, 100.0, 108.883)},
                     {"tech", sig_tag("vidm")}});
}

std::vector<uint8_t> build_aces_cg() {
    // A power function with exponent 1 returns its input, which makes the profile linear.
    const auto trc = para_tag(0, {s15(1.0)});
    return assemble(4, 0x30, 0,
                    {{"desc", mluc_tag("ACEScg (AP1, linear)")},
                     {"cprt", mluc_tag("No copyright, use freely")},
                     {"wtpt", d50_wtpt()},
                     {"rXYZ", xyz_tag(0.68988, 0.284515, -0.006042)},
                     {"gXYZ", xyz_tag(0.149765, 0.671692, 0.01001)},
                     {"bXYZ", xyz_tag(0.124557, 0.043793, 0.820938)},
                     {"rTRC", trc},
                     {"gTRC", trc},
                     {"bTRC", trc},
                     {"chad", sf32_tag(chad_to_d50(0.32168, 0.33767))},
                     {"chrm", chrm_tag({{{0.713, 0.293}, {0.165, 0.830}, {0.128, 0.044}}})},
                     {"dmnd", mluc_tag("Academy Color Encoding System")}});
}

}  // namespace

// MD5 over the profile with the flags (44 to 47), rendering intent (64 to 67) and ID (84 to 99)
// set to zero. Leaving out the ID field lets the digest be checked against a finished profile. The
// work is done on a copy, so the caller's bytes stay as they are.
std::array<uint8_t, 16> compute_icc_profile_id(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    // The second condition in each loop keeps input shorter than the header within bounds.
    for (size_t i = 44; i < 48 && i < copy.size(); ++i) copy[i] = 0;
    for (size_t i = 64; i < 68 && i < copy.size(); ++i) copy[i] = 0;
    for (size_t i = 84; i < 100 && i < copy.size(); ++i) copy[i] = 0;
    return md5_digest(copy);
}

// Calls the constructor, not ICCProfile::create, so no Result can report a malformed layout; the
// builders above have to get it right.
ICCProfile make_builtin_profile(std::vector<uint8_t> bytes) { return ICCProfile(std::move(bytes)); }

ICCProfile ICCProfile::s_rgb() {
    // A local static is built on the first call, and the language guarantees that this happens
    // once even when threads arrive together. The caller gets its own ICCProfile object by value.
    static const ICCProfile profile = make_builtin_profile(build_s_rgb());
    return profile;
}

ICCProfile ICCProfile::display_p3() {
    static const ICCProfile profile = make_builtin_profile(build_display_p3());
    return profile;
}

ICCProfile ICCProfile::bt_709() {
    static const ICCProfile profile = make_builtin_profile(build_bt_709());
    return profile;
}

ICCProfile ICCProfile::bt_2020() {
    static const ICCProfile profile = make_builtin_profile(build_bt_2020());
    return profile;
}

ICCProfile ICCProfile::aces_cg() {
    static const ICCProfile profile = make_builtin_profile(build_aces_cg());
    return profile;
}

}  // namespace dl
