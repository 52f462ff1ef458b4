// The ICC reader: header fields, tag table and tag data. Every position and size is
// computed in 64 bits with overflow checks and tested against the bytes before it is read.
#include <cstring>

#include "color/icc_profile.h"
#include "color/text_util.h"
#include "kit/error.h"

namespace dl {

namespace {

using Bytes = std::span<const uint8_t>;

// a + b and a * b in 64 bits; none on overflow.
std::optional<uint64_t> checked_add(uint64_t a, uint64_t b) {
    uint64_t r;
    // The builtin returns true when the exact result does not fit in 64 bits, and the wrapped
    // value left in r is then dropped.
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}
std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}
std::optional<uint64_t> checked_pow(uint64_t base, uint64_t exp) {
    // An exponent of 0 gives 1, the empty product, so a table without input channels still counts
    // one grid node. With base 2, exponent 63 fits, while the 64th multiplication overflows and
    // returns none.
    uint64_t r = 1;
    for (uint64_t i = 0; i < exp; ++i) {
        auto n = checked_mul(r, base);
        if (!n) return std::nullopt;
        r = *n;
    }
    return r;
}

// Whether [offset, offset + length) lies within the bytes.
bool fits(Bytes b, uint64_t offset, uint64_t length) {
    // The end is exclusive, so it may equal the size: a range of length 0 at the very end fits,
    // one byte more does not.
    auto end = checked_add(offset, length);
    return end && *end <= b.size();
}
bool fits(Bytes b, std::optional<uint64_t> offset, std::optional<uint64_t> length) {
    // Lets read_lut pass on the outcome of a chain of checked operations: an overflow anywhere in
    // the chain arrives here as none and counts as not fitting.
    return offset && length && fits(b, *offset, *length);
}

// Big-endian read without a bounds test of its own, like u32_at and s32_at. The caller must have
// shown that the bytes are there, through fits or a size test.
uint16_t u16_at(Bytes b, uint64_t at) { return static_cast<uint16_t>((uint16_t{b[at]} << 8) | uint16_t{b[at + 1]}); }
uint32_t u32_at(Bytes b, uint64_t at) {
    // Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit. The bytes 00 01 00 00 give 65536, which is 1.0 when
    // read as s15Fixed16.
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | uint32_t{b[at + 3]};
}
int32_t s32_at(Bytes b, uint64_t at) { return static_cast<int32_t>(u32_at(b, at)); }

// The range must already have passed fits, because subspan has undefined behaviour past the end.
// The result is a view that owns nothing and lives no longer than the profile bytes.
Bytes slice(Bytes b, uint64_t offset, uint64_t length) {
    return b.subspan(static_cast<size_t>(offset), static_cast<size_t>(length));
}

// Compares exactly four bytes, so sig must hold at least four characters; shorter type names are
// padded with a space, as in "XYZ " or "sig ". The size test comes first and keeps memcmp inside
// the bytes.
bool sig_is(Bytes b, std::string_view sig) { return b.size() >= 4 && std::memcmp(b.data(), sig.data(), 4) == 0; }

// --- text types ------------------------------------------------------------

Result<ICCTextDescription> read_text_description(Bytes body) {
    if (body.size() < 4) return Error::ICCProfileCorrupted();
    // The count is in bytes and the text starts right after it. A terminating zero that the count
    // includes stays in the string, and whatever follows the counted bytes is ignored.
    const uint64_t n = u32_at(body, 0);
    if (!fits(body, 4, n)) return Error::ICCProfileCorrupted();
    const Bytes ascii = slice(body, 4, n);
    if (!color_text::is_valid_utf8(ascii)) return Error::ICCProfileFailedToParseAscii();
    return ICCTextDescription{std::string(reinterpret_cast<const char*>(ascii.data()), ascii.size())};
}

Result<ICCMultiLocalizedUnicode> read_mluc(Bytes body) {
    if (body.size() < 8) return Error::ICCProfileCorrupted();
    const uint64_t count = u32_at(body, 0);
    if (u32_at(body, 4) != 12) return Error::ICCProfileCorrupted();
    // The records start at 8 and take 12 bytes each, so 2 records need 32 bytes of body. Testing
    // them all here lets the loop below read without further checks and stops a huge count before
    // any record is stored.
    if (!fits(body, 8, checked_mul(count, 12).value_or(UINT64_MAX))) return Error::ICCProfileCorrupted();
    struct Record {
        LangCodeISO639 language;
        std::optional<CountryCodeISO3166_1> country;
        uint32_t length;
        uint32_t offset;
    };
    std::vector<Record> records;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = 8 + 12 * i;
        const std::string_view lang(reinterpret_cast<const char*>(body.data() + at), 2);
        const std::string_view country(reinterpret_cast<const char*>(body.data() + at + 2), 2);
        // A language code that does not parse fails the whole tag, while a country code that does
        // not parse just leaves the entry without a country.
        DL_TRY_ASSIGN(auto language, parse_lang_code_iso639(lang));
        auto c = parse_country_code_iso3166_1(country);
        records.push_back(
                {language, c.ok() ? std::optional(*c) : std::nullopt, u32_at(body, at + 4), u32_at(body, at + 8)});
    }
    ICCMultiLocalizedUnicode out;
    for (const auto& r : records) {
        // The offset counts from the start of the tag; modulo 2^32, so an offset under 8
        // lands far out of range.
        const uint64_t start = static_cast<uint32_t>(r.offset - 8u);
        // With one record the text can start at tag offset 28, which is body position 20: 8 bytes
        // of counts plus one 12-byte record. The length is in bytes and UTF-16 units take two, so
        // an odd length is an error.
        if (!fits(body, start, r.length) || r.length % 2 != 0) return Error::ICCProfileCorrupted();
        auto text = color_text::utf16be_to_utf8(slice(body, start, r.length));
        if (!text) return Error::ICCProfileFailedToParseUnicode();
        out.entries.push_back({std::move(*text), r.language, r.country});
    }
    return out;
}

// --- lut8 / lut16 ----------------------------------------------------------

template <class Lut, class T>
Result<Lut> read_lut(Bytes body, uint64_t header_size, bool has_entry_counts) {
    // This one test covers all the fixed fields read below, so header_size must reach past them:
    // 40 is 4 bytes plus nine 4-byte matrix numbers, and 44 adds the two entry counts at 40 and
    // 42.
    if (body.size() < header_size) return Error::ICCProfileCorrupted();
    Lut lut;
    lut.input_channels = body[0];
    lut.output_channels = body[1];
    lut.grid_points = body[2];
    for (size_t i = 0; i < 9; ++i) lut.matrix[i] = s32_at(body, 4 + 4 * i);
    if (has_entry_counts) {
        lut.input_entries = u16_at(body, 40);
        lut.output_entries = u16_at(body, 42);
    } else {
        // Without stored counts each table has 256 entries, one for each value of an 8-bit input.
        lut.input_entries = 256;
        lut.output_entries = 256;
    }
    const uint64_t i = lut.input_channels, o = lut.output_channels;
    const auto input_count = checked_mul(i, lut.input_entries);
    // The colour table has one node per combination of grid positions. With 3 inputs, 17 grid
    // points and 3 outputs that is 17^3 = 4913 nodes and 14739 values; as lut8, with 768 bytes of
    // tables on either side, 16275 bytes in all.
    const auto grid = checked_pow(lut.grid_points, i);
    const auto clut_count = grid ? checked_mul(o, *grid) : std::nullopt;
    const auto output_count = checked_mul(o, lut.output_entries);
    if (!input_count || !clut_count || !output_count) return Error::ICCProfileCorrupted();
    auto total = checked_add(*input_count, *clut_count);
    total = total ? checked_add(*total, *output_count) : std::nullopt;
    const auto total_bytes = total ? checked_mul(*total, sizeof(T)) : std::nullopt;
    // Must come before read_values: it bounds the three resizes by the bytes really present, so a
    // corrupt header cannot ask for a huge allocation, and it covers all the reads that follow.
    if (!fits(body, header_size, total_bytes)) return Error::ICCProfileCorrupted();
    uint64_t at = header_size;
    auto read_values = [&](std::vector<T>& out, uint64_t n) {
        out.resize(static_cast<size_t>(n));
        for (uint64_t k = 0; k < n; ++k, at += sizeof(T)) {
            if constexpr (sizeof(T) == 1) {
                out[k] = body[at];
            } else {
                out[k] = u16_at(body, at);
            }
        }
    };
    // The three calls share the cursor `at`, so their order is the file order: input tables,
    // colour table, output tables. Swapping two of them would fill the vectors from the wrong
    // bytes.
    read_values(lut.input_tables, *input_count);
    read_values(lut.clut, *clut_count);
    read_values(lut.output_tables, *output_count);
    return lut;
}

// --- lutAToB ---------------------------------------------------------------

// Reads three curve elements from `pos`; each is followed by its zero padding.
Result<std::vector<CurveType>> read_curve_set(Bytes body, uint64_t pos) {
    std::vector<CurveType> curves;
    for (int k = 0; k < 3; ++k) {
        // 12 bytes cover the signature, the reserved bytes and the field that decides the
        // element's length: the function type of a "para" or the entry count of a "curv".
        if (!fits(body, pos, 12)) return Error::ICCProfileCorrupted();
        const Bytes head = slice(body, pos, 12);
        uint64_t size;
        if (sig_is(head, "para")) {
            const uint16_t type = u16_at(body, pos + 8);
            // Tested before the parameter count is looked up, since the length of the element
            // depends on the type.
            if (type > 4) return Error::ICCUnexpectedParametricCurveType(type);
            size = 12 + 4 * ParametricCurve::parameter_count(type);
        } else if (sig_is(head, "curv")) {
            // The count is widened to 64 bits before doubling, so even the largest 32-bit count
            // cannot wrap. A curve of 5 entries takes 12 + 10 = 22 bytes.
            size = 12 + 2 * uint64_t{u32_at(body, pos + 8)};
        } else {
            return Error::ICCProfileUnexpectedType();
        }
        if (!fits(body, pos, size)) return Error::ICCProfileCorrupted();
        // Drops the signature and reserved bytes, so the curve parsers get the same kind of body
        // here as from ICCDataType::create.
        const Bytes element_body = slice(body, pos + 8, size - 8);
        if (sig_is(head, "para")) {
            DL_TRY_ASSIGN(auto curve, ParametricCurve::create(element_body));
            curves.emplace_back(curve);
        } else {
            DL_TRY_ASSIGN(auto curve, MonotoneSampledCurve::create(element_body));
            curves.emplace_back(std::move(curve));
        }
        // The length of the padding is not computed: zero bytes are skipped until the next
        // element, whose signature starts with a nonzero letter. After the 22-byte curve above,
        // two zeros lead to offset 24.
        pos += size;
        while (pos < body.size() && body[pos] == 0) ++pos;
    }
    return curves;
}

}  // namespace

S15Fixed16Array S15Fixed16Array::create(std::span<const uint8_t> body) {
    S15Fixed16Array out;
    // Reads whole numbers only; one to three bytes left at the end are ignored, so 10 bytes give
    // two values.
    for (size_t at = 0; at + 4 <= body.size(); at += 4) out.values.push_back(s32_at(body, at));
    return out;
}

Result<Lut8> Lut8::create(std::span<const uint8_t> body) { return read_lut<Lut8, uint8_t>(body, 40, false); }

Result<Lut16> Lut16::create(std::span<const uint8_t> body) { return read_lut<Lut16, uint16_t>(body, 44, true); }

namespace {
std::vector<CurveType> slice_curves(const std::vector<uint16_t>& table, uint64_t entries, uint64_t channels) {
    std::vector<CurveType> out;
    if (entries == 0) return out;
    for (uint64_t k = 0; k < channels; ++k) {
        // Channels lie one after the other: with 256 entries, channel 2 covers 512 up to 768. A
        // channel that the table does not fully hold is skipped, so a table filled by hand may
        // give fewer curves than channels; read_lut sizes its tables to match exactly.
        const uint64_t start = entries * k;
        if (start + entries > table.size()) continue;
        MonotoneSampledCurve c;
        c.samples.assign(table.begin() + static_cast<ptrdiff_t>(start),
                         table.begin() + static_cast<ptrdiff_t>(start + entries));
        out.emplace_back(std::move(c));
    }
    return out;
}
}  // namespace

std::vector<CurveType> Lut16::input_1d_curve_types() const {
    return slice_curves(input_tables, input_entries, input_channels);
}

std::vector<CurveType> Lut16::output_1d_curve_types() const {
    return slice_curves(output_tables, output_entries, output_channels);
}

Result<LutAToB> LutAToB::create(std::span<const uint8_t> body) {
    if (body.size() < 2) return Error::ICCProfileCorrupted();
    // Tested before the full header size, so a table with other channel counts is reported as not
    // supported even when its body is short.
    if (body[0] != 3 || body[1] != 3) {
        return Error::ICCProfileNotSupported(ICCProfileNotSupportedReason::Only3Input3OutputAToBSupported);
    }
    // The five offsets occupy bytes 4 to 23, after the two channel counts and two bytes that are
    // not read.
    if (body.size() < 24) return Error::ICCProfileCorrupted();
    const uint32_t b_offset = u32_at(body, 4);
    const uint32_t matrix_offset = u32_at(body, 8);
    const uint32_t m_offset = u32_at(body, 12);
    const uint32_t clut_offset = u32_at(body, 16);
    const uint32_t a_offset = u32_at(body, 20);

    LutAToB lut;
    // Offset 0 means the set is absent and leaves the vector empty. Other offsets count from the
    // start of the tag, 8 bytes before the body, so offset 32 is body position 24, right after the
    // header; values 1 to 7 would go below zero and are refused.
    auto read_set = [&](uint32_t offset, std::vector<CurveType>& out) -> Result<void> {
        if (offset == 0) return {};
        if (offset < 8) return Error::ICCProfileCorrupted();
        DL_TRY_ASSIGN(out, read_curve_set(body, uint64_t{offset} - 8));
        return {};
    };
    DL_TRY(read_set(b_offset, lut.b_curves));
    DL_TRY(read_set(a_offset, lut.a_curves));
    DL_TRY(read_set(m_offset, lut.m_curves));

    if (matrix_offset != 0) {
        // The 48 bytes are twelve 4-byte numbers. Because the slice is exactly that long,
        // S15Fixed16Array::create returns twelve values and the copy below stays in range.
        if (matrix_offset < 8 || !fits(body, uint64_t{matrix_offset} - 8, 48)) return Error::ICCProfileCorrupted();
        const auto values = S15Fixed16Array::create(slice(body, uint64_t{matrix_offset} - 8, 48)).values;
        std::array<int32_t, 12> m{};
        for (size_t i = 0; i < 12; ++i) m[i] = values[i];
        lut.matrix = m;
    }

    if (clut_offset != 0) {
        if (clut_offset < 8) return Error::ICCProfileCorrupted();
        const uint64_t c = uint64_t{clut_offset} - 8;
        // The 20-byte header holds the grid sizes from byte 0 and the precision at byte 16; the
        // values start at byte 20. Of the grid sizes, just the first three are looked at, one per
        // input.
        if (!fits(body, c, 20)) return Error::ICCProfileCorrupted();
        const uint8_t g = body[c];
        if (body[c + 1] != g || body[c + 2] != g) {
            return Error::ICCProfileNotSupported(ICCProfileNotSupportedReason::Only3x3ClutSupported);
        }
        const uint8_t precision = body[c + 16];
        if (precision != 1 && precision != 2) return Error::ICCProfileCorrupted();
        // At most 3 x 255^3 = 49744125, so the product cannot overflow. The precision is also the
        // number of bytes per value: a grid of 17 needs 14739 bytes at precision 1 and 29478 at
        // precision 2.
        const uint64_t count = 3 * uint64_t{g} * g * g;
        if (!fits(body, c + 20, count * precision)) return Error::ICCProfileCorrupted();
        LutAToBClut clut;
        clut.grid_points = g;
        if (precision == 1) {
            const Bytes data = slice(body, c + 20, count);
            clut.values = std::vector<uint8_t>(data.begin(), data.end());
        } else {
            std::vector<uint16_t> values(static_cast<size_t>(count));
            for (uint64_t k = 0; k < count; ++k) values[k] = u16_at(body, c + 20 + 2 * k);
            clut.values = std::move(values);
        }
        lut.clut = std::move(clut);
    }
    return lut;
}

std::optional<SquareMatrix<3>> LutAToB::transform_matrix() const {
    if (!matrix) return std::nullopt;
    SquareMatrix<3> m;
    // Takes the first nine of the twelve stored numbers in file order; the last three belong to
    // transform_offset. Both return none when the table has no matrix, leaving the caller to
    // choose what that means.
    for (size_t i = 0; i < 9; ++i) m.m[i] = s15_fixed16_to_f32((*matrix)[i]);
    return m;
}

std::optional<std::array<float, 3>> LutAToB::transform_offset() const {
    if (!matrix) return std::nullopt;
    return std::array<float, 3>{s15_fixed16_to_f32((*matrix)[9]), s15_fixed16_to_f32((*matrix)[10]),
                                s15_fixed16_to_f32((*matrix)[11])};
}

// ---------------------------------------------------------------------------
// ICCDataType

Result<ICCDataType> ICCDataType::create(std::span<const uint8_t> tag) {
    // The type signature and the reserved bytes take 8 bytes. Past this test the body may still be
    // empty, so each branch, or the parser it calls, has to check the length it needs.
    if (tag.size() < 8) return Error::ICCProfileCorrupted();
    const Bytes body = tag.subspan(8);
    if (sig_is(tag, "XYZ ")) {
        // 8 bytes plus three 4-byte numbers: exactly one XYZ value is accepted, and a tag holding
        // a longer list is an error.
        if (tag.size() != 20) return Error::ICCProfileCorrupted();
        return ICCDataType(ICCXYZNumber{s32_at(body, 0), s32_at(body, 4), s32_at(body, 8)});
    }
    if (sig_is(tag, "cicp")) {
        if (tag.size() < 12) return Error::ICCProfileCorrupted();
        return ICCDataType(ICCCicp{{body[0], body[1], body[2], body[3]}});
    }
    if (sig_is(tag, "sig ")) {
        if (tag.size() != 12) return Error::ICCProfileCorrupted();
        return ICCDataType(ICCSignature{{body[0], body[1], body[2], body[3]}});
    }
    if (sig_is(tag, "text")) return ICCDataType(ICCText{color_text::utf8_lossy(body)});
    // Takes a body of any length, including an empty one, which gives no values.
    if (sig_is(tag, "sf32")) return ICCDataType(S15Fixed16Array::create(body));
    if (sig_is(tag, "curv")) {
        DL_TRY_ASSIGN(auto c, MonotoneSampledCurve::create(body));
        return ICCDataType(std::move(c));
    }
    if (sig_is(tag, "para")) {
        DL_TRY_ASSIGN(auto c, ParametricCurve::create(body));
        return ICCDataType(c);
    }
    if (sig_is(tag, "desc")) {
        DL_TRY_ASSIGN(auto d, read_text_description(body));
        return ICCDataType(std::move(d));
    }
    if (sig_is(tag, "mluc")) {
        DL_TRY_ASSIGN(auto m, read_mluc(body));
        return ICCDataType(std::move(m));
    }
    if (sig_is(tag, "mft1")) {
        DL_TRY_ASSIGN(auto l, Lut8::create(body));
        return ICCDataType(std::move(l));
    }
    if (sig_is(tag, "mft2")) {
        DL_TRY_ASSIGN(auto l, Lut16::create(body));
        return ICCDataType(std::move(l));
    }
    if (sig_is(tag, "mAB ")) {
        DL_TRY_ASSIGN(auto l, LutAToB::create(body));
        return ICCDataType(std::move(l));
    }
    // The error carries the four signature bytes. They come from the file and need not be text,
    // hence the lossy conversion.
    return Error::ICCProfileUnexpectedDataType(color_text::utf8_lossy(tag.first(4)));
}

Result<CurveType> ICCDataType::curve_type(ICCDataType data) {
    // The data is taken by value, so the samples can be moved out instead of copied. A tag that
    // parsed well but is not a curve ends in the same error as damaged data.
    if (auto* c = std::get_if<MonotoneSampledCurve>(&data.v_)) return CurveType(std::move(*c));
    if (auto* c = std::get_if<ParametricCurve>(&data.v_)) return CurveType(*c);
    return Error::ICCProfileCorrupted();
}

Result<LutAToBData> ICCDataType::lut_a_to_b(ICCDataType data) {
    if (auto* l = std::get_if<LutAToB>(&data.v_)) return LutAToBData(std::move(*l));
    if (auto* l = std::get_if<Lut8>(&data.v_)) return LutAToBData(std::move(*l));
    if (auto* l = std::get_if<Lut16>(&data.v_)) return LutAToBData(std::move(*l));
    return Error::ICCProfileCorrupted();
}

// ---------------------------------------------------------------------------
// ICCProfile: header and tag table

Result<ICCProfile> ICCProfile::create(std::vector<uint8_t> bytes) {
    // The size test must come first to keep the comparison at 36 in range. The 128 bytes
    // guaranteed here are what lets the header getters read at fixed offsets without checks; the
    // tag count at 128 lies beyond them, so the tag functions test for it themselves.
    if (bytes.size() < 128 || std::memcmp(bytes.data() + 36, "acsp", 4) != 0) {
        return Error::ICCProfileCorrupted();
    }
    return ICCProfile(std::move(bytes));
}

ICCProfile::ICCProfile(const ICCProfile& other) noexcept : bytes_(other.bytes_) {}
// Copies the pointer instead of moving it: bytes() dereferences bytes_ without a null test, so a
// profile left with an empty pointer would crash on its next use.
ICCProfile::ICCProfile(ICCProfile&& other) noexcept : bytes_(other.bytes_) {}
ICCProfile& ICCProfile::operator=(const ICCProfile& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
}
ICCProfile& ICCProfile::operator=(ICCProfile&& other) noexcept {
    bytes_ = other.bytes_;
    return *this;
}
ICCProfile::~ICCProfile() = default;

std::array<uint8_t, 16> ICCProfile::profile_id() const {
    std::array<uint8_t, 16> id;
    std::memcpy(id.data(), bytes().data() + 84, 16);
    return id;
}

bool ICCProfile::has_zero_profile_id() const {
    for (uint8_t b : profile_id()) {
        if (b != 0) return false;
    }
    return true;
}

bool ICCProfile::same_bytes_ignoring_id_fields(const ICCProfile& other) const {
    // Equal sizes are needed before the loop, which uses one index for both profiles.
    if (bytes().size() != other.bytes().size()) return false;
    for (size_t i = 0; i < bytes().size(); ++i) {
        if ((i >= 44 && i < 48) || (i >= 64 && i < 68) || (i >= 84 && i < 100)) continue;
        if (bytes()[i] != other.bytes()[i]) return false;
    }
    return true;
}

XYZ ICCProfile::pcs_illuminant() const {
    const Bytes b(bytes());
    // The three numbers lie at 68, 72 and 76. A raw value of 63190 becomes 63190 / 65536, about
    // 0.9642.
    return ICCXYZNumber{s32_at(b, 68), s32_at(b, 72), s32_at(b, 76)}.to_xyz();
}

Result<ColorProfileType> ICCProfile::color_profile_type() const {
    // The signature of the data colour space is at 16 to 19. Gray is reported as RGBA, so a caller
    // that must tell grey from RGB cannot use this result. OkLabA and LMSA are never returned.
    DL_TRY_ASSIGN(auto space, color_space_from_signature(Bytes(bytes()).subspan(16, 4)));
    switch (space) {
        case ColorSpace::Rgb:
        case ColorSpace::Gray: return ColorProfileType::RGBA;
        case ColorSpace::Cmyk:
        case ColorSpace::Cmy: return ColorProfileType::CMYK;
        case ColorSpace::XYZ: return ColorProfileType::XYZA;
        default: return Error::UnsupportedICCColorProfileType(std::string(color_space_name(space)));
    }
}

Result<ColorSpace> ICCProfile::profile_connection_color_space() const {
    return color_space_from_signature(Bytes(bytes()).subspan(20, 4));
}

Result<std::optional<ICCDataType>> ICCProfile::data_for_tag(std::string_view signature) const {
    const Bytes b(bytes());
    if (!fits(b, 128, 4)) return Error::ICCProfileCorrupted();
    // The count comes from the file and is not checked up front. The test inside the loop stops at
    // the first entry that runs past the bytes, so a huge count costs no more steps than the
    // profile has room for entries.
    const uint64_t count = u32_at(b, 128);
    for (uint64_t i = 0; i < count; ++i) {
        // Entries of 12 bytes follow the count: signature, offset, size. Entry 2 is at 132 + 24 =
        // 156.
        const uint64_t at = 132 + 12 * i;
        if (!fits(b, at, 12)) return Error::ICCProfileCorrupted();
        // A signature that is not four characters long matches nothing, but the table is still
        // walked, so a truncated table is reported as an error and not as an absent tag.
        if (signature.size() != 4 || std::memcmp(b.data() + at, signature.data(), 4) != 0) continue;
        const uint64_t offset = u32_at(b, at + 4);
        const uint64_t size = u32_at(b, at + 8);
        // Unlike the offsets inside a tag, this one counts from the start of the profile. The
        // first match decides: if its range or its data is bad, the error is returned and later
        // entries are not tried.
        if (!fits(b, offset, size)) return Error::ICCProfileCorrupted();
        DL_TRY_ASSIGN(auto data, ICCDataType::create(slice(b, offset, size)));
        return std::optional<ICCDataType>(std::move(data));
    }
    return std::optional<ICCDataType>();
}

bool ICCProfile::has_tag(std::string_view signature) const {
    const Bytes b(bytes());
    if (!fits(b, 128, 4) || signature.size() != 4) return false;
    const uint64_t count = u32_at(b, 128);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = 132 + 12 * i;
        // Looks at signatures alone, so true does not promise that data_for_tag succeeds: the
        // entry's offset, size and data are not examined.
        if (!fits(b, at, 12)) return false;
        if (std::memcmp(b.data() + at, signature.data(), 4) == 0) return true;
    }
    return false;
}

std::string_view color_type_name(ColorType type) {
    switch (type) {
        case ColorType::Grayscale: return "Grayscale";
        case ColorType::RGB: return "RGB";
        case ColorType::Palette: return "Palette";
        case ColorType::GrayscaleAlpha: return "Grayscale Alpha";
        case ColorType::RGBAlpha: return "RGB Alpha";
        case ColorType::CMYK: return "CMYK";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "";
}

}  // namespace dl
