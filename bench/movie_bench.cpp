// Movie benchmark: frames per second of exporting 60 frames at 256x256 to MP4 from a
// still, from a frame graph and from a media file, with the time split into frame
// evaluation, render, read-back and the pipe to ffmpeg; and frames per second of reading
// a media sequence (one ffmpeg run and one PNG decode and upload per frame).
//
//     build/tests/src/movie/movie_bench     (bench/movie_bench.py adds the peer figures)
//
// One run per case after one warm-up export; each line is "name: key=value ...".
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "graph/handle.h"
#include "graph/manifest.h"
#include "image/image_recipe.h"
#include "gpu/context.h"
#include "movie/export.h"
#include "movie/movie_recipe.h"

using namespace dl;

namespace {

constexpr std::uint32_t kSize = 256;
constexpr std::int32_t kRate = 10;
constexpr float kDuration = 6.0f;  // 60 frames

ImageRecipeRef flat(const Context& context, std::array<std::uint8_t, 4> rgba) {
    auto texture = context.get_texture_exact(kSize, kSize, 1, WGPUTextureFormat_RGBA8Unorm, TextureKind::Render(1));
    if (!texture.ok()) {
        std::fprintf(stderr, "%s\n", texture.error().to_string().c_str());
        std::exit(1);
    }
    std::vector<std::uint8_t> pixels(std::size_t{kSize} * kSize * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) std::memcpy(&pixels[i], rgba.data(), 4);
    (void)context.device().write_texture_layers(texture->texture(), std::as_bytes(std::span(pixels)));
    return ImageRecipe::texture_root(std::make_shared<const TextureHandle>(std::move(texture).value()),
                                     ColorRepresentation::srgb());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Exports `movie` once and prints its line; the MP4's path.
std::string export_case(const char* name, const MovieRecipe& movie, const Context& context) {
    std::FILE* saved = stdout;
    ExportTimings timings;
    const auto start = std::chrono::steady_clock::now();
    // The progress lines go to /dev/null for the measurement.
    std::fflush(stdout);
    std::FILE* null = std::fopen("/dev/null", "w");
    stdout = null;
    Result<std::string> path = block_on(export_mp4_to_file(movie, context, kRate, nullptr, &timings));
    std::fflush(stdout);
    stdout = saved;
    std::fclose(null);
    const double total = seconds_since(start);
    if (!path.ok()) {
        std::fprintf(stderr, "%s: %s\n", name, path.error().to_string().c_str());
        std::exit(1);
    }
    const double frames = kDuration * kRate;
    std::printf("%s: frames=%.0f seconds=%.3f fps=%.1f evaluate=%.3f render=%.3f read_back=%.3f pipe=%.3f\n", name,
                frames, total, frames / total, timings.evaluate, timings.render, timings.read_back, timings.pipe);
    std::fflush(stdout);
    return *path;
}

}  // namespace

int main() {
    auto created = Context::create(Context::Options{});
    if (!created.ok()) {
        std::fprintf(stderr, "%s\n", created.error().to_string().c_str());
        return 1;
    }
    const Context context = std::move(created).value();

    const MovieRecipe still = MovieRecipe::image(flat(context, {200, 40, 40, 255}), kDuration);
    export_case("warm-up", still, context);
    const std::string clip = export_case("export still", still, context);

    // A frame graph: one of two compositions by the time, executed once per frame.
    Graph time = Graph::input(Manifest::type_definition_float());
    Graph frame = Graph::if_(Graph::float_less_than(time, Graph::float_constant(3.0f)),
                             Graph::composition_constant(flat(context, {0, 0, 255, 255})),
                             Graph::composition_constant(flat(context, {255, 255, 255, 255})));
    Result<Type> sequence =
            block_on(Graph::sequence_graph(Graph::float_constant(kDuration), time, frame).execute(context, Handle()));
    if (!sequence.ok()) {
        std::fprintf(stderr, "frame graph: %s\n", sequence.error().to_string().c_str());
        return 1;
    }
    export_case("export frame graph", **sequence->as_sequence(), context);

    Result<MovieRecipe> media = block_on(MovieRecipe::root(clip, context));
    if (!media.ok()) {
        std::fprintf(stderr, "media: %s\n", media.error().to_string().c_str());
        return 1;
    }
    export_case("export media file", *media, context);

    // Reading: every frame of the clip evaluated into a composition over its texture.
    const auto start = std::chrono::steady_clock::now();
    const int frames = static_cast<int>(kDuration * kRate);
    for (int i = 0; i < frames; ++i) {
        Result<Frame> f = block_on(media->image_recipe(static_cast<float>(i) / kRate, context));
        if (!f.ok() || !*f) {
            std::fprintf(stderr, "read frame %d failed\n", i);
            return 1;
        }
    }
    const double total = seconds_since(start);
    std::printf("read media: frames=%d seconds=%.3f fps=%.1f\n", frames, total, frames / total);
    std::printf("clip: %s\n", clip.c_str());
    return 0;
}
