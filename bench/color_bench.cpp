// Colour pass benchmark: six colour steps over a 4096 x 4096 image, fused into one GPU pass
// against the same steps rendered one pass each (a merging budget of 0), read back.
//
//   build/tests/src/image/color_bench
//
// The six steps are what a conversion and an adjustment append: a decoding tone curve, a
// matrix, a signed cube root, a matrix, an offset and an invert. Each run renders a new
// recipe (the first gamma moves by a step too small to matter), so no run is served from
// the texture cache. Cold (first) and warm (median of the rest) figures are printed apart;
// on a software adapter only the ratio means anything, so the adapter line comes first.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "image/color_builders.h"
#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/ops/color_transformer_shader_op.h"
#include "image/render_context.h"
#include "gpu/context.h"
#include "gpu/gpu.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "color_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T check(dl::Result<T> r, const char* what) {
    if (!r.ok()) fail(std::string(what) + ": " + r.error().to_string());
    return std::move(r).value();
}

struct Timing {
    double cold = 0;
    double median = 0;
    std::size_t warm_runs = 0;
};

Timing measure(const std::function<void(int)>& body, int warm_runs) {
    Timing t;
    auto start = Clock::now();
    body(0);
    t.cold = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> warm;
    for (int i = 1; i <= warm_runs; ++i) {
        start = Clock::now();
        body(i);
        warm.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(warm.begin(), warm.end());
    t.median = warm[warm.size() / 2];
    t.warm_runs = warm.size();
    return t;
}

dl::SharedTexture filled_texture(const dl::Context& context, std::uint32_t size) {
    auto handle =
            check(context.get_texture_exact(size, size, 1, WGPUTextureFormat_RGBA8Unorm, dl::TextureKind::Render(1)),
                  "texture");
    std::vector<std::byte> bytes(std::size_t(size) * size * 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(static_cast<std::uint8_t>(i * 31 % 251));
    auto written = context.device().write_texture_layers(handle.texture(), bytes, 0, 1);
    if (!written.ok()) fail("upload: " + written.error().to_string());
    return dl::share_texture(std::move(handle));
}

dl::SquareMatrix<4> matrix(float a, float b) {
    dl::SquareMatrix<4> m = dl::SquareMatrix<4>::identity();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m(i, j) = i == j ? a : b;
    }
    return m;
}

// The six steps over `root`; `run` moves the first step's gamma by a step too small to
// matter, so that every run is a new recipe from its first step on (no intermediate of
// the unfused form is served from the texture cache either).
dl::ImageRecipeRef six_steps(const dl::ImageRecipeRef& root, int run) {
    using namespace dl;
    const float gamma = 2.2f + run * 1e-5f;
    ImageRecipeRef r = recipe::rgb_curve(
            root, {CurveType(Gamma{gamma}), CurveType(Gamma{gamma}), CurveType(Gamma{gamma}), CurveType()});
    r = recipe::linear_transform(r, matrix(0.8f, 0.1f));
    r = recipe::cube_root_signed(r);
    r = recipe::linear_transform(r, matrix(0.9f, 0.05f));
    r = recipe::color_transformer(r, {ColorTransformerPass(ColorTransformerPass::ColorAdd{{0.01f, 0.01f, 0.01f, 0}})});
    return recipe::color_invert(r);
}

std::size_t passes_after_fusion(const dl::Context& context, const dl::ImageRecipeRef& recipe) {
    auto render_context = check(dl::RenderContext::create(context, false), "render context");
    dl::ImageRecipeRef fused = check(recipe->run_fuse(*render_context), "fuse");
    std::size_t n = 0;
    while (const auto* op = fused->op().get_if<dl::ColorTransformerShaderOp>()) {
        ++n;
        fused = op->source;
    }
    return n;
}

}  // namespace

int main() {
    dl::Context::Options options;
    options.root_path = dl::context::current_dir_root_path();
    const dl::Context context = check(dl::Context::create(options), "context");
    std::printf("adapter: %s\n", dl::gpu::adapter_line(context.adapter().info()).c_str());
    constexpr std::uint32_t kSize = 4096;
    const auto root = dl::ImageRecipe::texture_root(filled_texture(context, kSize), dl::ColorRepresentation::srgb());

    const dl::Context unfused = context.with_max_uniform_buffers_per_shader_stage(3);  // budget 0
    struct Case {
        const char* name;
        const dl::Context* context;
    };
    double warm[2] = {};
    int index = 0;
    for (const Case& c : {Case{"fused", &context}, Case{"unfused (budget 0)", &unfused}}) {
        const std::size_t passes = passes_after_fusion(*c.context, six_steps(root, -1));
        const Timing t = measure(
                [&](int run) {
                    dl::RenderOutput output =
                            check(six_steps(root, run)->render_to_texture_blocking(*c.context), "render");
                    if (!output.texture) fail("the render gave no texture");
                    (void)check(c.context->device().read_texture(output.texture->texture(), 0, 1), "readback");
                },
                3);
        const double megapixels = double(kSize) * kSize / 1e6;
        std::printf(
                "six colour steps over 4096x4096, %s: %zu GPU pass%s, cold %.0f ms, warm %.0f ms "
                "(median of %zu), %.1f Mpx/s\n",
                c.name, passes, passes == 1 ? "" : "es", t.cold * 1e3, t.median * 1e3, t.warm_runs,
                megapixels / t.median);
        warm[index++] = t.median;
    }
    std::printf("fused / unfused time: %.3f (unfused takes %.2fx as long)\n", warm[0] / warm[1], warm[1] / warm[0]);
    return 0;
}
