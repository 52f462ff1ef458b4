// Fuzz target for the ICC reader and everything that reads profiles: tag parsing, the
// profile analyses, colour profiles and conversion planning with CPU evaluation.
//
// With libFuzzer (clang, -fsanitize=fuzzer) only LLVMFuzzerTestOneInput is compiled.
// Otherwise DL_FUZZ_STANDALONE adds a driver that mutates seed profiles at random for a
// bounded time:
//   icc_fuzz [--seconds N] [--seed S] [--max-len N]   fuzz for N seconds (default 10)
//   icc_fuzz FILE...                                 run the target once per file
// On a crash the input being run is written to icc_fuzz_crash.bin.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "color/conversion_planning.h"
#include "color/icc_profile.h"

namespace {

using namespace dl;

void exercise_profile(const ICCProfile& p) {
    static constexpr std::string_view kTags[] = {"desc", "rTRC", "gTRC", "bTRC", "rXYZ", "gXYZ",
                                                 "bXYZ", "wtpt", "A2B0", "cprt", "chad", "kTRC"};
    for (auto tag : kTags) {
        (void)p.has_tag(tag);
        auto data = p.data_for_tag(tag);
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
        auto rep = ColorRepresentation::create(profile, encoding);
        if (!rep.ok()) continue;
        for (const auto& target : targets) {
            auto out = color_convert_if_needed(RecordedColorRecipe::source(*rep), target);
            if (out.ok()) {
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    // The tag-level reader on the raw input.
    (void)dl::ICCDataType::create(bytes);
    auto profile = dl::ICCProfile::create(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    if (profile.ok()) exercise_profile(*profile);
    return 0;
}

#ifdef DL_FUZZ_STANDALONE

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>

#include "icc_fixtures.h"

namespace {

// The input being run, for the crash dump.
const uint8_t* g_current = nullptr;
size_t g_current_size = 0;

void dump_current_input() {
    if (!g_current) return;
    const int fd = ::open("icc_fuzz_crash.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < g_current_size) {
        const ssize_t n = ::write(fd, g_current + done, g_current_size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    static const char msg[] = "icc_fuzz: crashing input written to icc_fuzz_crash.bin\n";
    (void)!::write(2, msg, sizeof msg - 1);
}

void on_signal(int sig) {
    dump_current_input();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

std::vector<std::vector<uint8_t>> seed_profiles() {
    using namespace dl::test;
    std::vector<std::vector<uint8_t>> seeds = {
        dl::ICCProfile::s_rgb().write_to_bytes(),   dl::ICCProfile::display_p3().write_to_bytes(),
        dl::ICCProfile::bt_709().write_to_bytes(),  dl::ICCProfile::bt_2020().write_to_bytes(),
        dl::ICCProfile::aces_cg().write_to_bytes(),
    };
    // A CMYK lut16 profile.
    std::vector<uint16_t> in(4 * 16), clut(3 * 16), out(3 * 4);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint16_t>((i % 16) * 4369);
    for (size_t i = 0; i < clut.size(); ++i) clut[i] = static_cast<uint16_t>(i * 1000);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint16_t>((i % 4) * 21845);
    ProfileSpec cmyk;
    cmyk.color_space = "CMYK";
    cmyk.tags = {{"desc", desc_tag_raw({'c', 0})}, {"A2B0", lut16_tag(4, 3, 2, 16, 4, in, clut, out)}};
    seeds.push_back(build_profile(cmyk));
    // An RGB lutAtoB profile with every element.
    AToBParts parts;
    parts.a_curves = {para_tag(0, {2.2}), curv_tag({0, 30000, 65535}), para_tag(4, {2.4, 1, 0, 0.1, 0.04, 0, 0})};
    parts.m_curves = {para_tag(1, {1, 1, 0}), para_tag(2, {1, 1, 0, 0}), curv_tag({0x0180})};
    parts.b_curves = {curv_tag({}), para_tag(3, {2.4, 0.9, 0.1, 0.07, 0.04}), para_tag(0, {1})};
    parts.matrix = {65536, 0, 0, 0, 65536, 0, 0, 0, 65536, 0, 0, 0};
    parts.precision = 1;
    parts.grid[0] = parts.grid[1] = parts.grid[2] = 2;
    parts.clut_data = ByteVec(24, 100);
    ProfileSpec rgb;
    rgb.tags = {{"desc", mluc_tag({{"enUS", u"lut"}, {"deDE", u"Tabelle"}})},
                {"rXYZ", xyz_tag(0.4, 0.2, 0.01)},
                {"A2B0", lut_a_to_b_tag(parts)}};
    seeds.push_back(build_profile(rgb));
    return seeds;
}

uint32_t interesting_u32(std::mt19937_64& rng, size_t size) {
    const uint32_t values[] = {0,          1,          3,          4,          8,           12,
                               0x7F,       0x80,       0xFF,       0x100,      0x7FFF,      0x8000,
                               0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,  0xFFFFFFF8,
                               static_cast<uint32_t>(size), static_cast<uint32_t>(size - 1),
                               static_cast<uint32_t>(size + 1), static_cast<uint32_t>(size / 2)};
    return values[rng() % std::size(values)];
}

void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

void mutate(std::vector<uint8_t>& b, std::mt19937_64& rng, size_t max_len) {
    const int rounds = 1 + static_cast<int>(rng() % 6);
    for (int r = 0; r < rounds; ++r) {
        if (b.empty()) b.push_back(0);
        const size_t at = rng() % b.size();
        switch (rng() % 9) {
            case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: b[at] = static_cast<uint8_t>(rng()); break;
            case 2:
                if (at + 4 <= b.size()) put_be32(b, at & ~size_t{3}, interesting_u32(rng, b.size()));
                break;
            case 3: {
                // A tag table entry's offset or size.
                if (b.size() >= 144) {
                    const size_t entries = std::min<size_t>((b.size() - 132) / 12, 32);
                    const size_t e = 132 + 12 * (rng() % entries) + 4 + 4 * (rng() % 2);
                    put_be32(b, e, interesting_u32(rng, b.size()));
                }
                break;
            }
            case 4: b.resize(rng() % (b.size() + 1)); break;
            case 5: {
                const size_t n = 1 + rng() % 16;
                if (b.size() + n <= max_len) b.insert(b.begin() + static_cast<ptrdiff_t>(at), n, static_cast<uint8_t>(rng()));
                break;
            }
            case 6: {
                const size_t n = std::min<size_t>(1 + rng() % 16, b.size() - at);
                b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
                break;
            }
            case 7: {
                // Copy a block from elsewhere (tag data reused at another place).
                const size_t from = rng() % b.size();
                const size_t n = std::min({size_t{1} + rng() % 64, b.size() - from, b.size() - at});
                std::memmove(b.data() + at, b.data() + from, n);
                break;
            }
            default: {
                static const char* sigs[] = {"curv", "para", "mAB ", "mft1", "mft2", "mluc", "desc", "XYZ ", "sf32", "text"};
                if (at + 4 <= b.size()) std::memcpy(b.data() + at, sigs[rng() % std::size(sigs)], 4);
                break;
            }
        }
    }
    if (b.size() > max_len) b.resize(max_len);
}

int run_files(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream f(argv[i], std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        g_current = data.data();
        g_current_size = data.size();
        LLVMFuzzerTestOneInput(data.data(), data.size());
        std::printf("ran %s (%zu bytes)\n", argv[i], data.size());
    }
    return 0;
}

}  // namespace

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

int main(int argc, char** argv) {
    double seconds = 10.0;
    uint64_t seed = std::random_device{}();
    size_t max_len = 1 << 16;
    bool options = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
            options = true;
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
            options = true;
        } else if (a == "--max-len" && i + 1 < argc) {
            max_len = std::strtoull(argv[++i], nullptr, 10);
            options = true;
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: %s [--seconds N] [--seed S] [--max-len N] | FILE...\n", argv[0]);
            return 2;
        }
    }
    std::signal(SIGSEGV, on_signal);
    std::signal(SIGABRT, on_signal);
    std::signal(SIGBUS, on_signal);
    std::signal(SIGFPE, on_signal);
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(dump_current_input);
    if (!options && argc > 1) return run_files(argc, argv);

    std::printf("icc_fuzz: seed %llu, %.1f s\n", static_cast<unsigned long long>(seed), seconds);
    std::mt19937_64 rng(seed);
    const auto seeds = seed_profiles();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    std::vector<uint8_t> input;
    while (std::chrono::steady_clock::now() < deadline) {
        for (int k = 0; k < 64; ++k) {
            if (rng() % 16 == 0) {
                input.resize(rng() % 512);
                for (auto& byte : input) byte = static_cast<uint8_t>(rng());
                if (input.size() >= 40 && rng() % 2) std::memcpy(input.data() + 36, "acsp", 4);
            } else {
                input = seeds[rng() % seeds.size()];
                mutate(input, rng, max_len);
            }
            g_current = input.data();
            g_current_size = input.size();
            LLVMFuzzerTestOneInput(input.data(), input.size());
            ++runs;
        }
    }
    g_current = nullptr;
    std::printf("icc_fuzz: %llu inputs, no failure\n", static_cast<unsigned long long>(runs));
    return 0;
}

#endif  // DL_FUZZ_STANDALONE
