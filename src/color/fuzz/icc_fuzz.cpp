// Fuzz target for the ICC reader and everything that reads profiles: tag parsing, the
// profile analyses, colour profiles and conversion planning with CPU evaluation.
//
// With libFuzzer (clang, -fsanitize=fuzzer) it is a libFuzzer target; otherwise the
// standalone driver of kit/fuzz/fuzz_driver.h runs it, from the seed profiles of
// tests/cpp/color/fuzz_seeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "color/conversion_planning.h"
#include "color/icc_profile.h"
#include "kit/fuzz/fuzz_driver.h"

namespace {

using namespace dl;

// Runs the whole read side of one parsed profile and drops the results. An error is a normal
// outcome for random input, so nothing here checks for one; a run fails only by crashing, hanging
// or tripping a sanitizer. The order goes from single tags to the analyses built on them and then
// to conversion planning.
void exercise_profile(const ICCProfile& p) {
    static constexpr std::string_view kTags[] = {"desc", "rTRC", "gTRC", "bTRC", "rXYZ", "gXYZ",
                                                 "bXYZ", "wtpt", "A2B0", "cprt", "chad", "kTRC"};
    for (auto tag : kTags) {
        (void)p.has_tag(tag);
        auto data = p.data_for_tag(tag);
        // An absent tag reads as ok with an empty optional, so both levels are tested. The data
        // goes to the curve and the table parser whatever the tag's name, so each also meets types
        // it does not handle.
        if (data.ok() && data->has_value()) {
            (void)ICCDataType::curve_type(**data);
            auto lut = ICCDataType::lut_a_to_b(**data);
            if (lut.ok()) {
                if (const auto* l16 = std::get_if<Lut16>(&*lut)) {
                    (void)l16->input_1d_curve_types();
                    (void)l16->output_1d_curve_types();
                }
                if (const auto* ab = std::get_if<LutAToB>(&*lut)) {
                    (void)ab->transform_matrix();
                    (void)ab->transform_offset();
                }
            }
        }
    }
    (void)p.profile_id();
    (void)p.pcs_illuminant();
    (void)p.color_profile_type();
    (void)p.profile_connection_color_space();
    (void)p.is_linear();
    (void)p.make_xyz_from_rgb_matrix();
    (void)p.are_colors_effectively_same_rgb(png_srgb_color_space());
    (void)p.b_trc();
    (void)p.a_to_b0();
    (void)p.display_description();

    const ColorProfile profile = ColorProfile::icc(p);
    // An XXH3 state must be reset before it takes input and released with XXH3_freeState. No
    // digest is taken, since only the walk of hash over the profile matters here.
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    profile.hash(state);
    XXH3_freeState(state);
    (void)profile.linearize_curves();
    (void)profile.make_rgb_from_xyz_matrix();
    (void)ColorProfile::are_colors_effectively_same(profile, ColorProfile::icc(ICCProfile::s_rgb()));

    const ColorRepresentation targets[] = {ColorRepresentation::xyza(), ColorRepresentation::oklaba(),
                                           ColorRepresentation::srgb()};
    for (PixelEncoding encoding : {PixelEncoding::Encoded, PixelEncoding::Linear, PixelEncoding::PremultipliedAlpha}) {
        // A profile and encoding pair that create refuses is skipped in both directions, as source
        // and as target.
        auto rep = ColorRepresentation::create(profile, encoding);
        if (!rep.ok()) continue;
        for (const auto& target : targets) {
            auto out = color_convert_if_needed(RecordedColorRecipe::source(*rep), target);
            if (out.ok()) {
                // The cast gets back the recorded type, whose cpu_evaluate replays the plan on a
                // pixel. The first pixel lies within 0 to 1; the second has a negative channel and
                // one above 1, so curves and tables meet out-of-range input.
                auto recorded = std::dynamic_pointer_cast<const RecordedColorRecipe>(*out);
                (void)recorded->cpu_evaluate({0.25f, 0.5f, 0.75f, 1.0f});
                (void)recorded->cpu_evaluate({-1.0f, 2.0f, 0.0f, 0.5f});
            }
        }
        // And into the profile, when it can be a target.
        (void)color_convert_if_needed(RecordedColorRecipe::source(ColorRepresentation::xyza()), *rep);
    }
}

}  // namespace

// Uses the input twice: as the data of a single tag, which reaches the tag parsers without a valid
// header and tag table around it, and then as a whole profile.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    // The tag-level reader on the raw input.
    (void)dl::ICCDataType::create(bytes);
    auto profile = dl::ICCProfile::create(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    if (profile.ok()) exercise_profile(*profile);
    return 0;
}

namespace {

// Picks a number at an edge of length and offset arithmetic: zero, small counts, signed and
// unsigned limits, and values around the buffer's size. For a size of 200 the last four are 200,
// 199, 201 and 100.
uint32_t interesting_u32(std::mt19937_64& rng, size_t size) {
    const uint32_t values[] = {0,
                               1,
                               3,
                               4,
                               8,
                               12,
                               0x7F,
                               0x80,
                               0xFF,
                               0x100,
                               0x7FFF,
                               0x8000,
                               0xFFFF,
                               0x10000,
                               0x7FFFFFFF,
                               0x80000000,
                               0xFFFFFFFF,
                               0xFFFFFFF8,
                               static_cast<uint32_t>(size),
                               static_cast<uint32_t>(size - 1),
                               static_cast<uint32_t>(size + 1),
                               static_cast<uint32_t>(size / 2)};
    return values[rng() % std::size(values)];
}

// ICC numbers are big-endian, so the reader sees exactly the value chosen. The caller must make
// sure that at + 4 stays within the buffer.
void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

void mutate(std::vector<uint8_t>& b, std::mt19937_64& rng, size_t max_len) {
    // An earlier change may have emptied the buffer, and the modulo by b.size() below needs at
    // least one byte.
    if (b.empty()) b.push_back(0);
    const size_t at = rng() % b.size();
    switch (rng() % 7) {
        case 0:
            // Rounding down to a multiple of 4 aligns the write with the 32-bit fields: at = 70
            // writes at 68. The lower position fits whenever at + 4 does.
            if (at + 4 <= b.size()) put_be32(b, at & ~size_t{3}, interesting_u32(rng, b.size()));
            break;
        case 1: {
            // A tag table entry's offset or size.
            if (b.size() >= 144) {
                const size_t entries = std::min<size_t>((b.size() - 132) / 12, 32);
                // Entries of 12 bytes (signature, offset, size) start at 132, after the 128-byte
                // header and the 4-byte count. The added 4 skips the signature and the last term
                // chooses offset or size: entry 2 with 1 gives 132 + 24 + 4 + 4 = 164.
                const size_t e = 132 + 12 * (rng() % entries) + 4 + 4 * (rng() % 2);
                put_be32(b, e, interesting_u32(rng, b.size()));
            }
            break;
        }
        case 2: b.resize(rng() % (b.size() + 1)); break;
        case 3: {
            const size_t n = 1 + rng() % 16;
            if (b.size() + n <= max_len)
                b.insert(b.begin() + static_cast<ptrdiff_t>(at), n, static_cast<uint8_t>(rng()));
            break;
        }
        case 4: {
            const size_t n = std::min<size_t>(1 + rng() % 16, b.size() - at);
            b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
            break;
        }
        case 5: {
            // Copy a block from elsewhere (tag data reused at another place).
            const size_t from = rng() % b.size();
            // Both the source and the destination need n bytes before the end. The two ranges may
            // overlap, hence memmove.
            const size_t n = std::min({size_t{1} + rng() % 64, b.size() - from, b.size() - at});
            std::memmove(b.data() + at, b.data() + from, n);
            break;
        }
        default: {
            static const char* sigs[] = {"curv", "para", "mAB ", "mft1", "mft2",
                                         "mluc", "desc", "XYZ ", "sf32", "text"};
            // A known type signature sends the data that follows to another parser, which random
            // bytes would seldom do.
            if (at + 4 <= b.size()) std::memcpy(b.data() + at, sigs[rng() % std::size(sigs)], 4);
            break;
        }
    }
    if (b.size() > max_len) b.resize(max_len);
}

}  // namespace

// Byte 36 is where an ICC header holds its acsp signature.
dl::fuzz::Target dl::fuzz::standalone_target() {
    // Random inputs now and then, half of them with the profile signature in place.
    return {.name = "icc_fuzz",
            .mutate = mutate,
            .max_changes = 6,
            .random_len = 512,
            .magics = {"acsp"},
            .magic_at = 36,
            .max_len = 1 << 16};
}
