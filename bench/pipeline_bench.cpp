// The daubline side of bench/pipeline_bench.py: libvips' "speed and memory use" pipeline
// through the engine's own entry points.
//
//   pipeline_bench INPUT.png OUTPUT.png RUNS [whole]
//
// Each run reads the PNG, crops 100 pixels from every edge, shrinks by 10 % (a transform
// scaling by 0.9 that moves the crop's corner to the origin, sampled bilinearly),
// sharpens with the 3 x 3 kernel of -1 around 16 divided by 8 (in linear RGB over all
// four channels, as the convolution node does), renders and writes a PNG
// (16-bit RGBA: the result is a float texture), through the entry point Python's
// ImageRecipe.to_image_bytes uses: render_to_png, which renders the result in bands of
// rows, each read back and compressed while the GPU renders the next; its strips go to
// the output file as they are compressed (to_image_bytes gathers them). Each run prints one
// line, "run <i> <seconds> <output bytes>", then "phases <i> load <s> render <s> write <s>":
// reading the file, decoding the input and handing its rows to the GPU (not waiting for
// the GPU to copy them into the texture: like every caller, the run goes on to record the
// passes, and the copies end on the GPU's queue before the passes that read them);
// recording the passes and waiting for the GPU to run them; reading back and encoding
// the output (render and write as the calling thread spends them: render until the
// first band's rows are in memory, and the recording of later bands; write the rest, in
// which the GPU's work on the later bands hides). With "whole" as a fourth argument the
// result is rendered into one texture first (render_to_image), then written to bytes
// and the bytes to the file, the phases timed apart (the file's writing in none of
// them). The first run of a process includes building the pipelines, the later ones
// find them built.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "draw/crop_mask.h"
#include "image/files/image_file.h"
#include "image/filter_builders.h"
#include "image/image_recipe.h"
#include "image/render_to_image.h"
#include "gpu/context.h"
#include "gpu/gpu.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Seconds spent in each phase of one run.
struct Phases {
    double load = 0;    // file read, PNG decode, expansion to RGBA, upload
    double render = 0;  // recording the passes and the GPU running them
    double write = 0;   // read-back, conversion to 16 bits, PNG encoding
};

// The whole file, read into memory that is not cleared first; empty when it cannot be read.
struct FileBytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
};

FileBytes read_file(const char* path) {
    FileBytes file;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) return file;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        file.data.reset(new std::uint8_t[static_cast<std::size_t>(st.st_size)]);
        while (file.size < static_cast<std::size_t>(st.st_size)) {
            const ssize_t n = ::read(fd, file.data.get() + file.size, static_cast<std::size_t>(st.st_size) - file.size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            file.size += static_cast<std::size_t>(n);
        }
        if (file.size != static_cast<std::size_t>(st.st_size)) file = {};
    }
    ::close(fd);
    return file;
}

// Writes every byte to `fd`; false on failure.
bool write_fully(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Runs the pipeline once, writing the PNG to `output`; its size in bytes.
dl::Result<std::uint64_t> run_pipeline(const dl::Context& context, const char* path, const char* output,
                                       bool whole_texture, Phases& phases) {
    auto t = Clock::now();
    const FileBytes input = read_file(path);
    DL_TRY_ASSIGN(dl::Image image, dl::Image::new_from_bytes(context, {input.data.get(), input.size}));
    phases.load = since(t);
    t = Clock::now();
    dl::ImageRecipeRef recipe = dl::image_recipe_root_from_image(std::move(image));
    const dl::Bounds2f whole = recipe->working_space_bounds();
    const dl::Bounds2f rect({whole.min.x + 100, whole.min.y + 100}, {whole.max.x - 100, whole.max.y - 100});
    DL_TRY_ASSIGN(auto mask, dl::crop_mask_painter(context, rect));
    DL_TRY_ASSIGN(dl::ImageRecipeRef cropped, recipe->cropped(rect, std::move(mask)));
    dl::Transform2 shrink;
    shrink.forward.m = {0.9f, 0, -0.9f * rect.min.x, 0, 0.9f, -0.9f * rect.min.y, 0, 0, 1};
    shrink.inverse.m = {1 / 0.9f, 0, rect.min.x, 0, 1 / 0.9f, rect.min.y, 0, 0, 1};
    DL_TRY_ASSIGN(dl::ImageRecipeRef shrunk, cropped->transform(shrink));
    const std::vector<float> kernel = {-1 / 8.0f, -1 / 8.0f, -1 / 8.0f, -1 / 8.0f, 16 / 8.0f,
                                       -1 / 8.0f, -1 / 8.0f, -1 / 8.0f, -1 / 8.0f};
    // As the convolution node does: in linear RGB, over all four channels.
    DL_TRY_ASSIGN(dl::ImageRecipeRef linear, shrunk->convert_to_rgb(context, dl::PixelEncoding::Linear));
    DL_TRY_ASSIGN(dl::ImageRecipeRef sharpened, dl::recipe::convolution(linear, kernel, 3, 3, true));
    const int fd = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return dl::Error::FileOpenFailed();
    std::uint64_t written = 0;
    bool wrote = true;
    if (!whole_texture) {
        dl::PngRenderTimes times;
        auto file = dl::render_to_png_blocking(sharpened, context, 0, &times, [&](std::span<const std::uint8_t> piece) {
            written += piece.size();
            return wrote = write_fully(fd, piece.data(), piece.size());
        });
        phases.render = times.render;
        phases.write = times.write;
        ::close(fd);
        if (!file.ok()) return file.error();
    } else {
        auto rendered = dl::render_to_image_blocking(sharpened, context);
        if (rendered.ok()) {
            auto polled = context.device().poll(true);  // the passes run to the end: timed here, not in the read-back
            if (!polled.ok()) rendered = polled.error();
        }
        phases.render = since(t);
        t = Clock::now();
        dl::Result<std::vector<std::uint8_t>> bytes =
                rendered.ok() ? rendered->write_to_bytes_blocking(context) : rendered.error();
        phases.write = since(t);
        if (bytes.ok()) {
            written = bytes->size();
            wrote = write_fully(fd, bytes->data(), bytes->size());
        }
        ::close(fd);
        if (!bytes.ok()) return bytes.error();
    }
    if (!wrote) return dl::Error::PngWriteFailure();
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    const bool whole = argc == 5 && std::string(argv[4]) == "whole";
    if (argc != 4 && !whole) {
        std::fprintf(stderr, "usage: pipeline_bench INPUT.png OUTPUT.png RUNS [whole]\n");
        return 2;
    }
    if (struct stat st{}; ::stat(argv[1], &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    auto context = dl::Context::create(dl::Context::Options{});
    if (!context.ok()) {
        std::fprintf(stderr, "no context: %s\n", context.error().to_string().c_str());
        return 1;
    }
    std::printf("adapter: %s\n", dl::gpu::adapter_line(context->adapter().info()).c_str());
    const int runs = std::atoi(argv[3]);
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        Phases phases;
        auto size = run_pipeline(*context, argv[1], argv[2], whole, phases);
        const double seconds = since(start);
        if (!size.ok()) {
            std::fprintf(stderr, "pipeline failed: %s\n", size.error().to_string().c_str());
            return 1;
        }
        std::printf("run %d %.6f %llu\n", i, seconds, static_cast<unsigned long long>(*size));
        std::printf("phases %d load %.6f render %.6f write %.6f\n", i, phases.load, phases.render, phases.write);
        std::fflush(stdout);
    }
    return 0;
}
