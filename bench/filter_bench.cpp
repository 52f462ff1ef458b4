// Filter benchmark, the engine's side: a 3 x 3 convolution and a 91-tap separable
// convolution (91 x 1 then 1 x 91) of a float image, each rendered and read back into a
// CPUTexture (the engine's readback, as the PNG writer and the analyses use it).
//
//   build/tests/src/image/filter_bench [size [case]]   (or through bench/filter_bench.py)
//
// With a case name (conv3x3, sep91 or readback) only that case runs, for profiling.
// Prints the adapter line, then one line per case: "<case> cold <s> warm <s>" (the first
// run, with its pipeline build, and the median of the rest). The image is size x size
// rgba32float (1024 by default), the same bytes bench/filter_bench.py hands OpenCV.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "image/filter_builders.h"
#include "image/textures/cpu_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "gpu/context.h"
#include "gpu/gpu.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
    double cold = 0;
    double median = 0;
};

Timing measure(const std::function<bool()>& body, double budget = 2.0) {
    Timing t;
    auto start = Clock::now();
    if (!body()) std::exit(1);
    t.cold = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> warm;
    const auto deadline = Clock::now() + std::chrono::duration<double>(budget);
    while (warm.size() < 3 || (Clock::now() < deadline && warm.size() < 100)) {
        start = Clock::now();
        if (!body()) std::exit(1);
        warm.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(warm.begin(), warm.end());
    t.median = warm[warm.size() / 2];
    return t;
}

// The 91 weights of a normalised Gaussian of sigma 15.
std::vector<float> gaussian91() {
    std::vector<float> w(91);
    double sum = 0;
    for (int i = 0; i < 91; ++i) sum += w[i] = static_cast<float>(std::exp(-0.5 * std::pow((i - 45) / 15.0, 2)));
    for (float& v : w) v = static_cast<float>(v / sum);
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace dl;
    const std::uint32_t size = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 1024;
    const std::string only = argc > 2 ? argv[2] : "";
    auto runs = [&](const char* name) { return only.empty() || only == name; };
    auto created = Context::create(context::current_dir_root_path());
    if (!created.ok()) {
        std::fprintf(stderr, "%s\n", created.error().to_string().c_str());
        return 1;
    }
    const Context& context = *created;
    std::printf("adapter %s\n", gpu::adapter_line(context.adapter().info()).c_str());

    std::vector<float> texels(std::size_t(size) * size * 4);
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
    auto handle = context.get_texture_exact(size, size, 1, WGPUTextureFormat_RGBA32Float, TextureKind::Render(1));
    if (!handle.ok()) return 1;
    SharedTexture texture = share_texture(std::move(*handle));
    if (!context.device().write_texture_layers(texture->texture(), std::as_bytes(std::span(texels))).ok()) return 1;
    const ImageRecipeRef root = ImageRecipe::texture_root(texture, ColorRepresentation::srgb());

    auto render = [&](const ImageRecipeRef& recipe) {
        auto output = recipe->render_to_texture_blocking(context);
        if (!output.ok() || !output->texture) {
            std::fprintf(stderr, "%s\n", output.ok() ? "no output" : output.error().to_string().c_str());
            return false;
        }
        return CPUTexture::read_from_gpu(context, *output->texture).ok();
    };

    // Every run changes one weight by a tiny amount: a new recipe hash, so the texture
    // cache cannot answer, while the pipelines stay cached.
    int run = 0;
    auto nudge = [&](std::vector<float> k) {
        k[k.size() / 2] *= 1.0f + 1e-6f * static_cast<float>(++run);
        return k;
    };
    const std::vector<float> box3 = {0.0f, -1.0f, 0.0f, -1.0f, 5.0f, -1.0f, 0.0f, -1.0f, 0.0f};
    const std::vector<float> g = gaussian91();

    if (runs("conv3x3")) {
        const Timing a = measure([&] { return render(*recipe::convolution(root, nudge(box3), 3, 3, true)); });
        std::printf("conv3x3 cold %.6f warm %.6f\n", a.cold, a.median);
    }
    if (runs("sep91")) {
        const Timing b = measure([&] {
            return render(*recipe::convolution(*recipe::convolution(root, nudge(g), 91, 1, true), g, 1, 91, true));
        });
        std::printf("sep91 cold %.6f warm %.6f\n", b.cold, b.median);
    }
    if (runs("readback")) {
        const Timing c = measure([&] { return render(root); });
        std::printf("readback cold %.6f warm %.6f\n", c.cold, c.median);
    }
    return 0;
}
