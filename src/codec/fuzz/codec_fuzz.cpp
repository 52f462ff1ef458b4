// Fuzz target for the image-file readers: PNG and JPEG decoding (bounded by small limits
// so that every run is quick), EXIF parsing, the pixel expansion for the texture upload
// with and without a shrink, and PNG writing of what decodes.
//
// With libFuzzer (clang, -fsanitize=fuzzer) only LLVMFuzzerTestOneInput is compiled.
// Otherwise DL_FUZZ_STANDALONE adds a driver that mutates seed files at random for a
// bounded time:
//   codec_fuzz [--seconds N] [--seed S]   fuzz for N seconds (default 10)
//   codec_fuzz FILE...                    run the target once per file
// On a crash the input being run is written to codec_fuzz_crash.bin; add such files to
// tests/cpp/codec/crashers once mended.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/exif.h"
#include "codec/jpeg.h"
#include "codec/pixel_expand.h"
#include "codec/png.h"

namespace {

using namespace dl::codec;

void exercise_png(std::span<const uint8_t> bytes) {
    PngLimits limits;
    limits.max_image_bytes = 1 << 22;
    limits.max_chunk_bytes = 1 << 20;
    PngDecoder decoder(bytes, limits);
    auto decoded = decoder.decode();
    (void)decoder.decode();  // stays failed, or refuses a second decode
    if (!decoded.ok()) return;
    const PngInfo& info = decoded->info;
    (void)info.color.color_profile();
    std::optional<std::span<const uint8_t>> palette, trns;
    if (info.palette) palette = *info.palette;
    if (info.transparency) trns = *info.transparency;
    if (uint64_t{info.width} * info.height > (1u << 20)) return;
    auto up = expand_png_pixels(decoded->pixels, info.width, info.height, info.color_type, info.bit_depth, palette,
                                trns, std::nullopt);
    (void)expand_png_pixels(decoded->pixels, info.width, info.height, info.color_type, info.bit_depth, palette,
                            trns, 7u);
    if (!up.ok()) return;
    // Write the expanded pixels back (8-bit RGBA, or halves as 16-bit).
    PngWriteInfo w;
    w.width = up->width;
    w.height = up->height;
    w.color = info.color;
    std::vector<uint8_t> rows;
    if (up->format == UploadFormat::RGBA8Unorm) {
        for (uint32_t y = 0; y < up->height; ++y)
            rows.insert(rows.end(), up->bytes.begin() + uint64_t{y} * up->bytes_per_row,
                        up->bytes.begin() + uint64_t{y} * up->bytes_per_row + uint64_t{up->width} * 4);
    } else {
        w.bit_depth = 16;
        rows = rgba16_rows_from_halves(up->bytes, up->width, up->height, up->bytes_per_row);
    }
    auto encoded = encode_png(w, rows);
    if (encoded.ok()) (void)decode_png(*encoded, limits);
}

void exercise_jpeg(std::span<const uint8_t> bytes) {
    JpegLimits limits;
    limits.max_image_bytes = 1 << 22;
    JpegDecoder decoder(bytes, limits);
    auto decoded = decoder.decode();
    (void)decoder.decode();
    if (!decoded.ok()) return;
    (void)jpeg_orientation(decoded->info);
    if (decoded->info.icc_profile) (void)dl::ICCProfile::create(*decoded->info.icc_profile);
    (void)expand_rgba8(decoded->pixels, decoded->info.width, decoded->info.height,
                       jpeg_color_type(decoded->info.pixel_format), std::nullopt, 5u);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    (void)parse_exif_orientation(bytes);
    if (has_png_signature(bytes))
        exercise_png(bytes);
    else
        exercise_jpeg(bytes);
    return 0;
}

#ifdef DL_FUZZ_STANDALONE

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

#include "codec_fixtures.h"

namespace {

const uint8_t* g_current = nullptr;
size_t g_current_size = 0;

void dump_current_input() {
    if (!g_current) return;
    const int fd = ::open("codec_fuzz_crash.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < g_current_size) {
        const ssize_t n = ::write(fd, g_current + done, g_current_size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    static const char msg[] = "codec_fuzz: crashing input written to codec_fuzz_crash.bin\n";
    (void)!::write(2, msg, sizeof msg - 1);
}

void on_signal(int sig) {
    dump_current_input();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void run(const std::vector<uint8_t>& input) {
    g_current = input.data();
    g_current_size = input.size();
    LLVMFuzzerTestOneInput(input.data(), input.size());
    g_current = nullptr;
}

// Overwrites a chunk length, a header field or a marker length with a value near a limit.
void mutate(std::vector<uint8_t>& b, std::mt19937_64& rng) {
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        if (b.empty()) b.push_back(0);
        const size_t at = rng() % b.size();
        switch (rng() % 7) {
            case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: b[at] = static_cast<uint8_t>(rng()); break;
            case 2: {
                static const uint32_t values[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF};
                const uint32_t v = values[rng() % std::size(values)];
                for (int i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
                break;
            }
            case 3: b.resize(at); break;  // cut short
            case 4: b.insert(b.begin() + at, static_cast<uint8_t>(rng())); break;
            case 5:
                if (b.size() > 1) b.erase(b.begin() + at);
                break;
            case 6: {
                const size_t from = rng() % b.size(), len = std::min<size_t>(rng() % 64, b.size() - from);
                std::vector<uint8_t> part(b.begin() + from, b.begin() + from + len);
                b.insert(b.begin() + at, part.begin(), part.end());
                break;
            }
        }
    }
    // Keep PNG inputs mostly recognisable, with their CRCs mended so that chunks get read.
    dl::test::fix_png_crcs(b);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGSEGV, on_signal);
    std::signal(SIGABRT, on_signal);
    std::signal(SIGBUS, on_signal);
    std::signal(SIGFPE, on_signal);
    std::signal(SIGILL, on_signal);
    double seconds = 10;
    uint64_t seed = 1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            seconds = std::stod(argv[++i]);
        } else if (a == "--seed" && i + 1 < argc) {
            seed = std::stoull(argv[++i]);
        } else {
            files.push_back(a);
        }
    }
    if (!files.empty()) {
        for (const auto& f : files) {
            FILE* fp = std::fopen(f.c_str(), "rb");
            if (!fp) {
                std::fprintf(stderr, "codec_fuzz: cannot open %s\n", f.c_str());
                return 1;
            }
            std::vector<uint8_t> input;
            int c;
            while ((c = std::fgetc(fp)) != EOF) input.push_back(static_cast<uint8_t>(c));
            std::fclose(fp);
            run(input);
        }
        return 0;
    }
    const auto seeds = dl::test::fuzz_seed_files();
    std::mt19937_64 rng(seed);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    for (const auto& s : seeds) run(s);
    while (std::chrono::steady_clock::now() < end) {
        std::vector<uint8_t> input = seeds[rng() % seeds.size()];
        mutate(input, rng);
        run(input);
        ++runs;
    }
    std::printf("codec_fuzz: %llu runs over %zu seeds, no crash\n", static_cast<unsigned long long>(runs), seeds.size());
    return 0;
}

#endif
