// Image engine benchmark: what one render costs, how fast pixels come back, and what
// fusion and planning cost for a large recipe.
//
//   build/tests/src/image/image_bench            (or through bench/image_bench.py)
//
// Cases:
//   (a) the fixed cost of one render: a 1x1 texture root rendered and read back;
//   (b) render plus readback of 4096 x 4096 rgba8unorm and rgba16float texture roots, in
//       MB/s beside memcpy of the same bytes;
//   (c) a 2 000-node recipe: building it, fusing it, and fusing plus planning plus
//       recording it in a render.
// Cold (first) and warm (median of the rest) figures are printed apart. On a software
// adapter only the ratios mean anything, so the adapter line comes first.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "gpu/context.h"
#include "gpu/gpu.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Timing {
    double cold = 0;
    double median = 0;
    std::size_t runs = 0;
};

// The first run alone, then as many more as fit in `budget` seconds (at least 3).
Timing measure(const std::function<void()>& body, double budget = 1.0) {
    Timing t;
    auto start = Clock::now();
    body();
    t.cold = seconds_since(start);
    std::vector<double> warm;
    const auto deadline = Clock::now() + std::chrono::duration<double>(budget);
    while (warm.size() < 3 || (Clock::now() < deadline && warm.size() < 1000)) {
        start = Clock::now();
        body();
        warm.push_back(seconds_since(start));
    }
    std::sort(warm.begin(), warm.end());
    t.median = warm[warm.size() / 2];
    t.runs = warm.size() + 1;
    return t;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "image_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T check(dl::Result<T> r, const char* what) {
    if (!r.ok()) fail(std::string(what) + ": " + r.error().to_string());
    return std::move(r).value();
}

dl::SharedTexture filled_texture(const dl::Context& context, WGPUTextureFormat format, std::uint32_t size) {
    auto handle = check(context.get_texture_exact(size, size, 1, format, dl::TextureKind::Render(1)), "texture");
    std::vector<std::byte> bytes(std::size_t(size) * size * dl::gpu::bytes_per_pixel(format));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(static_cast<std::uint8_t>(i * 31 % 251 & 0x3f));
    auto written = context.device().write_texture_layers(handle.texture(), bytes, 0, 1);
    if (!written.ok()) fail("upload: " + written.error().to_string());
    return dl::share_texture(std::move(handle));
}

std::vector<std::byte> render_and_read(const dl::Context& context, const dl::ImageRecipeRef& recipe) {
    dl::RenderOutput output = check(recipe->render_to_texture_blocking(context), "render");
    if (!output.texture) fail("the render gave no texture");
    return check(context.device().read_texture(output.texture->texture(), 0, 1), "readback");
}

}  // namespace

int main() {
    dl::Context::Options options;
    options.root_path = dl::context::current_dir_root_path();
    const dl::Context context = check(dl::Context::create(options), "context");
    std::printf("adapter: %s\n", dl::gpu::adapter_line(context.adapter().info()).c_str());
    const dl::ColorRepresentation srgb = dl::ColorRepresentation::srgb();

    // (a) fixed cost
    {
        const auto recipe =
                dl::ImageRecipe::texture_root(filled_texture(context, WGPUTextureFormat_RGBA8Unorm, 1), srgb);
        const Timing t = measure([&] { (void)render_and_read(context, recipe); });
        std::printf("(a) one render of a 1x1 root, read back: cold %.3f ms, warm %.3f ms (median of %zu)\n",
                    t.cold * 1e3, t.median * 1e3, t.runs - 1);
    }

    // (b) throughput
    for (WGPUTextureFormat format : {WGPUTextureFormat_RGBA8Unorm, WGPUTextureFormat_RGBA16Float}) {
        constexpr std::uint32_t kSize = 4096;
        const auto recipe = dl::ImageRecipe::texture_root(filled_texture(context, format, kSize), srgb);
        const double megabytes = double(kSize) * kSize * dl::gpu::bytes_per_pixel(format) / 1e6;
        const Timing t = measure([&] { (void)render_and_read(context, recipe); }, 3.0);
        std::vector<std::byte> source(std::size_t(megabytes * 1e6)), copy(source.size());
        std::memset(source.data(), 1, source.size());
        const Timing c = measure([&] { std::memcpy(copy.data(), source.data(), source.size()); });
        std::printf(
                "(b) %s 4096x4096 render + readback: %.0f MB/s warm (cold %.0f MB/s); memcpy %.0f MB/s; "
                "ratio %.3f\n",
                std::string(dl::gpu::format_name(format)).c_str(), megabytes / t.median, megabytes / t.cold,
                megabytes / c.median, c.median / t.median);
    }

    // (c) a 2 000-node recipe
    {
        const auto root =
                dl::ImageRecipe::texture_root(filled_texture(context, WGPUTextureFormat_RGBA8Unorm, 64), srgb);
        auto build = [&] {
            dl::ImageRecipeRef r = root;
            for (int i = 0; i < 1999; ++i) r = (i % 2) ? r->passthrough() : r->mark_color_representation(srgb);
            return r;
        };
        dl::ImageRecipeRef recipe;
        const Timing b = measure([&] { recipe = build(); });
        std::printf("(c) build 2000 nodes: %.3f ms (%.0f ns per node)\n", b.median * 1e3, b.median / 2000 * 1e9);
        const Timing f = measure([&] {
            auto render_context = check(dl::RenderContext::create(context, false), "render context");
            (void)check(recipe->run_fuse(*render_context), "fuse");
        });
        std::printf("(c) fuse 2000 nodes: cold %.3f ms, warm %.3f ms (%.0f ns per node)\n", f.cold * 1e3,
                    f.median * 1e3, f.median / 2000 * 1e9);
        const Timing e = measure([&] {
            auto render_context = check(dl::RenderContext::create(context, false), "render context");
            (void)check(recipe->execute(*render_context), "execute");
        });
        std::printf("(c) fuse + plan + record 2000 nodes: %.3f ms (render context and submission included)\n",
                    e.median * 1e3);
    }
    return 0;
}
