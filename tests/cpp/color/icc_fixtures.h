// Builders of small ICC profiles and tag bodies for the colour tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "color/icc_profile.h"

namespace dl::test {

using ByteVec = std::vector<uint8_t>;

// Rounds to the nearest s15Fixed16 step: 0.9642 becomes 63190, or 0xF6D6, where plain truncation
// would give 63189.
inline int32_t s15(double v) { return static_cast<int32_t>(std::lround(v * 65536.0)); }

inline void put_u8(ByteVec& b, uint8_t v) { b.push_back(v); }
inline void put_u16(ByteVec& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
// Writes the highest byte first, because ICC data is big-endian.
inline void put_u32(ByteVec& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The cast keeps the two's complement bits, so s15(-2) is written as FF FE 00 00.
inline void put_s32(ByteVec& b, int32_t v) { put_u32(b, static_cast<uint32_t>(v)); }
inline void put_sig(ByteVec& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
// Pads by the length of the buffer itself. Inside a tag this gives aligned positions in the
// profile because build_profile starts tags at multiples of four.
inline void pad4(ByteVec& b) {
    while (b.size() % 4) b.push_back(0);
}

inline ByteVec tag_header(std::string_view sig) {
    ByteVec b;
    put_sig(b, sig);
    put_u32(b, 0);
    return b;
}

inline ByteVec xyz_tag(double x, double y, double z) {
    auto b = tag_header("XYZ ");
    put_s32(b, s15(x));
    put_s32(b, s15(y));
    put_s32(b, s15(z));
    return b;
}

// The count is in samples, not bytes, and no padding follows: three samples make 12 + 6 = 18
// bytes. A single sample is an exponent in u8Fixed8, so {0x0200} means gamma 2.
inline ByteVec curv_tag(const std::vector<uint16_t>& samples) {
    auto b = tag_header("curv");
    put_u32(b, static_cast<uint32_t>(samples.size()));
    for (uint16_t s : samples) put_u16(b, s);
    return b;
}

// The number of parameters is not checked against the type, which lets a test build a curve of a
// type the reader refuses.
inline ByteVec para_tag(uint16_t type, const std::vector<double>& params) {
    auto b = tag_header("para");
    put_u16(b, type);
    put_u16(b, 0);
    for (double p : params) put_s32(b, s15(p));
    return b;
}

// The count covers the bytes as given and no terminating zero is added, so a caller who wants one
// must pass it. The empty Unicode and ScriptCode parts still take up their fixed fields.
inline ByteVec desc_tag_raw(const ByteVec& ascii) {
    auto b = tag_header("desc");
    put_u32(b, static_cast<uint32_t>(ascii.size()));
    b.insert(b.end(), ascii.begin(), ascii.end());
    put_u32(b, 0);
    put_u32(b, 0);
    put_u16(b, 0);
    put_u8(b, 0);
    b.insert(b.end(), 67, 0);
    return b;
}

struct MlucRecord {
    std::string lang_country;  // four ASCII bytes, e.g. "enUS"
    std::u16string text;
};

inline ByteVec mluc_tag(const std::vector<MlucRecord>& records) {
    auto b = tag_header("mluc");
    put_u32(b, static_cast<uint32_t>(records.size()));
    put_u32(b, 12);
    // String offsets count from the start of the tag. With two records the first string lies at 16
    // + 24 = 40, and a ten-byte "Farbe" puts the second at 50.
    uint32_t offset = static_cast<uint32_t>(16 + 12 * records.size());
    for (const auto& r : records) {
        put_sig(b, r.lang_country);
        // The length is in bytes, two per UTF-16 unit, so a surrogate pair counts as four.
        put_u32(b, static_cast<uint32_t>(2 * r.text.size()));
        put_u32(b, offset);
        offset += static_cast<uint32_t>(2 * r.text.size());
    }
    // The strings must follow in record order and without gaps, since the offsets above were added
    // up that way.
    for (const auto& r : records) {
        for (char16_t c : r.text) put_u16(b, static_cast<uint16_t>(c));
    }
    return b;
}

// A lut16Type tag; `clut` holds output_channels values per grid point.
inline ByteVec lut16_tag(uint8_t in, uint8_t out, uint8_t grid, uint16_t in_entries, uint16_t out_entries,
                         const std::vector<uint16_t>& input_tables, const std::vector<uint16_t>& clut,
                         const std::vector<uint16_t>& output_tables) {
    auto b = tag_header("mft2");
    put_u8(b, in);
    put_u8(b, out);
    put_u8(b, grid);
    put_u8(b, 0);
    // Indices 0, 4 and 8 are the diagonal, so this writes a 3x3 identity matrix.
    for (int i = 0; i < 9; ++i) put_s32(b, (i % 4 == 0) ? 65536 : 0);
    put_u16(b, in_entries);
    put_u16(b, out_entries);
    // The table lengths are not compared with the counts written above, so a test can claim more
    // data than it supplies.
    for (uint16_t v : input_tables) put_u16(b, v);
    for (uint16_t v : clut) put_u16(b, v);
    for (uint16_t v : output_tables) put_u16(b, v);
    return b;
}

// A lutAToBType tag from its elements (each already padded); zero offsets for absent ones.
struct AToBParts {
    std::vector<ByteVec> b_curves, m_curves, a_curves;
    std::vector<int32_t> matrix;  // 12 values or empty
    uint8_t grid[3] = {0, 0, 0};
    uint8_t precision = 0;  // 0: no CLUT
    ByteVec clut_data;      // raw big-endian values
    uint8_t inputs = 3, outputs = 3;
};

inline ByteVec lut_a_to_b_tag(const AToBParts& p) {
    auto b = tag_header("mAB ");
    put_u8(b, p.inputs);
    put_u8(b, p.outputs);
    put_u16(b, 0);
    // The five offsets start as zeros and are patched by set once an element's place is known. The
    // head is 32 bytes long, so the first element lands at offset 32. Patching goes by index, not
    // by pointer, because b may reallocate as it grows.
    const size_t offsets_at = b.size();
    for (int i = 0; i < 5; ++i) put_u32(b, 0);
    auto set = [&](int slot, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[offsets_at + 4 * slot + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
    };
    auto write_curves = [&](int slot, const std::vector<ByteVec>& curves) {
        // Returning early leaves the offset at zero, which marks the element as absent.
        if (curves.empty()) return;
        pad4(b);
        set(slot, static_cast<uint32_t>(b.size()));
        for (const auto& c : curves) {
            b.insert(b.end(), c.begin(), c.end());
            pad4(b);
        }
    };
    write_curves(0, p.b_curves);
    if (!p.matrix.empty()) {
        pad4(b);
        set(1, static_cast<uint32_t>(b.size()));
        for (int32_t v : p.matrix) put_s32(b, v);
    }
    write_curves(2, p.m_curves);
    if (p.precision != 0) {
        pad4(b);
        set(3, static_cast<uint32_t>(b.size()));
        // The grid field is 16 bytes wide whatever the number of inputs; the unused places stay
        // zero.
        ByteVec grid(16, 0);
        grid[0] = p.grid[0];
        grid[1] = p.grid[1];
        grid[2] = p.grid[2];
        b.insert(b.end(), grid.begin(), grid.end());
        put_u8(b, p.precision);
        put_u8(b, 0);
        put_u16(b, 0);
        b.insert(b.end(), p.clut_data.begin(), p.clut_data.end());
    }
    write_curves(4, p.a_curves);
    pad4(b);
    return b;
}

struct TagSpec {
    std::string signature;
    ByteVec data;
};

// The signature strings here and in TagSpec must hold at least four bytes: build_profile copies
// exactly four from them without looking at their length.
struct ProfileSpec {
    std::string device_class = "mntr";
    std::string color_space = "RGB ";
    std::string pcs = "XYZ ";
    uint8_t version = 4;
    uint32_t rendering_intent = 0;
    // The D50 white point in s15Fixed16: 0.9642, 1.0 and 0.8249.
    int32_t illuminant[3] = {0xF6D6, 0x10000, 0xD32D};
    bool with_id = false;
    std::vector<TagSpec> tags;
};

// A complete profile: header, tag table and tag data, each tag 4-byte aligned.
inline ByteVec build_profile(const ProfileSpec& spec) {
    ByteVec out(128, 0);
    out[8] = spec.version;
    std::memcpy(out.data() + 12, spec.device_class.data(), 4);
    std::memcpy(out.data() + 16, spec.color_space.data(), 4);
    std::memcpy(out.data() + 20, spec.pcs.data(), 4);
    std::memcpy(out.data() + 36, "acsp", 4);
    auto set = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
    };
    set(64, spec.rendering_intent);
    for (int i = 0; i < 3; ++i) set(68 + 4 * i, static_cast<uint32_t>(spec.illuminant[i]));
    put_u32(out, static_cast<uint32_t>(spec.tags.size()));
    const size_t table = out.size();
    // Makes room for the whole table before any tag data is appended. The table starts at 132, so
    // with one tag the data begins at 132 + 12 = 144.
    out.resize(table + 12 * spec.tags.size());
    for (size_t i = 0; i < spec.tags.size(); ++i) {
        pad4(out);
        const size_t offset = out.size();
        out.insert(out.end(), spec.tags[i].data.begin(), spec.tags[i].data.end());
        // out.data() is fetched again here because the insert above may have moved the buffer.
        std::memcpy(out.data() + table + 12 * i, spec.tags[i].signature.data(), 4);
        set(table + 12 * i + 4, static_cast<uint32_t>(offset));
        set(table + 12 * i + 8, static_cast<uint32_t>(spec.tags[i].data.size()));
    }
    // The closing padding counts towards the profile size in the header but not towards the size
    // of the last tag.
    pad4(out);
    set(0, static_cast<uint32_t>(out.size()));
    if (spec.with_id) {
        // The ID has to come last, so that it is computed over the finished bytes, with table and
        // total size filled in.
        const auto id = compute_icc_profile_id(out);
        std::memcpy(out.data() + 84, id.data(), 16);
    }
    return out;
}

// A matrix-shaper RGB profile with the sRGB colorants and the given TRC for all channels.
inline ProfileSpec matrix_shaper_spec(const ByteVec& trc) {
    // Returns the spec, not the bytes, so a test can alter fields or tags before building. The
    // colorants add up to about the white point: in X, 0.436066 + 0.385147 + 0.143066 = 0.964279.
    // The curve passed in must be a complete tag, type header included.
    ProfileSpec s;
    s.tags = {{"desc", mluc_tag({{"enUS", u"test matrix shaper"}})},
              {"wtpt", xyz_tag(0.9642, 1.0, 0.8249)},
              {"rXYZ", xyz_tag(0.436066, 0.222488, 0.013916)},
              {"gXYZ", xyz_tag(0.385147, 0.716873, 0.097076)},
              {"bXYZ", xyz_tag(0.143066, 0.060608, 0.714096)},
              {"rTRC", trc},
              {"gTRC", trc},
              {"bTRC", trc}};
    return s;
}

// Unwraps without a check, so the spec must be one that ICCProfile::create accepts.
inline ICCProfile profile_of(const ProfileSpec& spec) { return ICCProfile::create(build_profile(spec)).value(); }

}  // namespace dl::test
