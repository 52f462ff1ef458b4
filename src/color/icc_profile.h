// ICC colour profiles (versions 2 and 4), held as their bytes and read in place on
// every question: the header fields, the tag table, the parsed data of one tag, and the
// analyses built on them (linearity, colorant matrix, description, TRC and A2B0). The
// bytes never change and every copy of a profile shares them: a colour representation
// is copied into every recipe node and colour value that carries it.
//
// Every size and offset is computed in checked 64-bit arithmetic: data that does not fit
// in the bytes is ICCProfileCorrupted, never an over-read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "color/color_space.h"
#include "curve/curve_type.h"
#include "kit/iso.h"
#include "kit/result.h"
#include "linalg/matrix.h"

namespace dl {

// The kind of space of a colour profile.
enum class ColorProfileType : uint8_t { RGBA = 0, OkLabA = 1, XYZA = 2, LMSA = 3, CMYK = 4 };

// The colour type of decoded image pixel data.
enum class ColorType : uint8_t { Grayscale, RGB, Palette, GrayscaleAlpha, RGBAlpha, CMYK };
std::string_view color_type_name(ColorType type);

struct ICCTextDescription {
    std::string text;
    friend bool operator==(const ICCTextDescription&, const ICCTextDescription&) = default;
};

struct ICCLocalizedString {
    std::string text;
    LangCodeISO639 language;
    std::optional<CountryCodeISO3166_1> country;
    friend bool operator==(const ICCLocalizedString&, const ICCLocalizedString&) = default;
};

struct ICCMultiLocalizedUnicode {
    std::vector<ICCLocalizedString> entries;
    friend bool operator==(const ICCMultiLocalizedUnicode&, const ICCMultiLocalizedUnicode&) = default;
};

struct ICCText {
    std::string text;
    friend bool operator==(const ICCText&, const ICCText&) = default;
};

// One XYZ number, raw s15Fixed16.
struct ICCXYZNumber {
    int32_t x = 0, y = 0, z = 0;
    XYZ to_xyz() const { return {s15_fixed16_to_f32(x), s15_fixed16_to_f32(y), s15_fixed16_to_f32(z)}; }
    friend bool operator==(const ICCXYZNumber&, const ICCXYZNumber&) = default;
};

struct S15Fixed16Array {
    std::vector<int32_t> values;
    static S15Fixed16Array create(std::span<const uint8_t> body);
    friend bool operator==(const S15Fixed16Array&, const S15Fixed16Array&) = default;
};

struct ICCSignature {
    std::array<uint8_t, 4> bytes{};
    friend bool operator==(const ICCSignature&, const ICCSignature&) = default;
};

struct ICCCicp {
    // Colour primaries, transfer characteristics, matrix coefficients, full-range flag.
    std::array<uint8_t, 4> bytes{};
    friend bool operator==(const ICCCicp&, const ICCCicp&) = default;
};

// The ICC lut8Type and lut16Type.
template <class T>
struct LutTable {
    uint8_t input_channels = 0;
    uint8_t output_channels = 0;
    uint8_t grid_points = 0;
    std::array<int32_t, 9> matrix{};  // e00 to e22 by rows, raw s15Fixed16
    uint16_t input_entries = 0;       // entries per channel of the input tables
    uint16_t output_entries = 0;      // entries per channel of the output tables
    std::vector<T> input_tables;      // channel by channel
    std::vector<T> clut;              // output_channels x grid_points^input_channels, file order
    std::vector<T> output_tables;     // channel by channel
    friend bool operator==(const LutTable&, const LutTable&) = default;
};

struct Lut8 : LutTable<uint8_t> {
    static Result<Lut8> create(std::span<const uint8_t> body);
};

struct Lut16 : LutTable<uint16_t> {
    static Result<Lut16> create(std::span<const uint8_t> body);
    // The input (output) tables as one sampled curve per channel; empty with 0 entries.
    std::vector<CurveType> input_1d_curve_types() const;
    std::vector<CurveType> output_1d_curve_types() const;
};

// The CLUT of a lutAToBType: the same grid size on all three axes, 3 x grid^3 values.
struct LutAToBClut {
    uint8_t grid_points = 0;
    std::variant<std::vector<uint8_t>, std::vector<uint16_t>> values;
    friend bool operator==(const LutAToBClut&, const LutAToBClut&) = default;
};

// The ICC lutAToBType, three inputs and three outputs only.
struct LutAToB {
    std::vector<CurveType> b_curves;  // empty or three
    std::vector<CurveType> m_curves;
    std::vector<CurveType> a_curves;
    std::optional<std::array<int32_t, 12>> matrix;  // 3x3 by rows, then three offsets
    std::optional<LutAToBClut> clut;

    static Result<LutAToB> create(std::span<const uint8_t> body);
    std::optional<SquareMatrix<3>> transform_matrix() const;
    std::optional<std::array<float, 3>> transform_offset() const;
    friend bool operator==(const LutAToB&, const LutAToB&) = default;
};

// The A-to-B data of a profile, whatever its table type.
using LutAToBData = std::variant<LutAToB, Lut8, Lut16>;

// The parsed data of one tag.
class ICCDataType {
public:
    using Variant =
            std::variant<ICCTextDescription, ICCMultiLocalizedUnicode, ICCText, ICCXYZNumber, MonotoneSampledCurve,
                         ParametricCurve, S15Fixed16Array, ICCSignature, ICCCicp, Lut8, Lut16, LutAToB>;

    explicit ICCDataType(Variant v) : v_(std::move(v)) {}

    // Parses the bytes of one tag (type signature, 4 reserved bytes, body).
    static Result<ICCDataType> create(std::span<const uint8_t> tag);

    // A "curv" tag as a sampled curve, a "para" tag as a parametric curve.
    static Result<CurveType> curve_type(ICCDataType data);
    // An "mAB ", "mft1" or "mft2" tag as its table.
    static Result<LutAToBData> lut_a_to_b(ICCDataType data);

    size_t index() const { return v_.index(); }
    const Variant& variant() const { return v_; }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&v_);
    }

private:
    Variant v_;
};

class ICCProfile {
public:
    // Takes the bytes over; at least 128 bytes with "acsp" at offset 36.
    static Result<ICCProfile> create(std::vector<uint8_t> bytes);

    // The built-in profiles.
    static ICCProfile s_rgb();
    static ICCProfile display_p3();
    static ICCProfile bt_709();
    static ICCProfile bt_2020();
    static ICCProfile aces_cg();

    const std::vector<uint8_t>& bytes() const { return *bytes_; }
    std::vector<uint8_t> write_to_bytes() const { return *bytes_; }

    // Header fields.
    std::array<uint8_t, 16> profile_id() const;
    XYZ pcs_illuminant() const;
    Result<ColorProfileType> color_profile_type() const;
    Result<ColorSpace> profile_connection_color_space() const;

    // The parsed data of the first tag table entry with this signature; none when absent.
    Result<std::optional<ICCDataType>> data_for_tag(std::string_view signature) const;
    // Whether the tag table has an entry with this signature (false when the table runs
    // past the end of the bytes before one is found).
    bool has_tag(std::string_view signature) const;

    // Analyses.
    Result<bool> is_linear() const;
    Result<std::optional<SquareMatrix<3>>> make_xyz_from_rgb_matrix() const;
    Result<bool> are_colors_effectively_same_rgb(const RGBColorSpace& space) const;
    Result<std::optional<CurveType>> b_trc() const;
    Result<std::optional<LutAToBData>> a_to_b0() const;
    Result<std::string> display_description() const;

    // Equal bytes ignoring the header fields that the ICC profile ID excludes
    // (flags 44..47, rendering intent 64..67, profile ID 84..99).
    bool same_bytes_ignoring_id_fields(const ICCProfile& other) const;
    // Whether the profile ID field is all zero (every version 2 profile).
    bool has_zero_profile_id() const;

    // Copies share the bytes; a profile moved from keeps them too. Defined out of line,
    // where the compiler sees the whole of the shared count.
    ICCProfile(const ICCProfile& other) noexcept;
    ICCProfile(ICCProfile&& other) noexcept;
    ICCProfile& operator=(const ICCProfile& other) noexcept;
    ICCProfile& operator=(ICCProfile&& other) noexcept;
    ~ICCProfile();

    friend bool operator==(const ICCProfile& a, const ICCProfile& b) {
        return a.bytes_ == b.bytes_ || *a.bytes_ == *b.bytes_;
    }

private:
    explicit ICCProfile(std::vector<uint8_t> bytes)
        : bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
    friend ICCProfile make_builtin_profile(std::vector<uint8_t> bytes);
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// The MD5 profile ID of profile bytes, as ICC defines it (flags, rendering intent and
// profile ID fields taken as zero).
std::array<uint8_t, 16> compute_icc_profile_id(std::span<const uint8_t> bytes);

}  // namespace dl
