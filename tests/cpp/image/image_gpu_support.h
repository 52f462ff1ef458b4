#pragma once
// One Context for the image tests (opening a device on the software driver is slow),
// a render recording over a plain encoder, and pixel helpers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "image/textures/render_recording.h"
#include "image/textures/tiled_texture.h"
#include "gpu/context.h"

namespace dl::test {

inline const Context& image_context() {
    static Context* c = [] {
        Context::Options o;
        o.workers = 2;
        auto r = Context::create(o);
        if (!r.ok()) {
            ADD_FAILURE() << "no Context: " << r.error().to_string();
            std::abort();
        }
        return new Context(std::move(*r));
    }();
    return *c;
}

// Records into one encoder and keeps what it is given until `submit`.
class TestRecording final : public RenderRecording {
public:
    explicit TestRecording(const Context& context)
        : context_(context), encoder_(context.device().create_command_encoder("test recording")) {}

    const Context& context() const override { return context_; }
    Result<WGPUCommandEncoder> command_encoder() override {
        if (!encoder_) return Error::InternalUnexpected("render command encoder has not been submitted");
        return encoder_.get();
    }
    void keep_until_submitted(const TiledTexture& texture) override { kept_.push_back(texture); }

    // Submits, waits for the GPU and lets go of what was kept.
    Result<void> submit() {
        DL_TRY_ASSIGN(gpu::SubmissionIndex index, context_.submit_profiled_render(std::move(encoder_)));
        DL_TRY(context_.device().poll(true, index));
        kept_.clear();
        return {};
    }
    std::size_t kept_count() const { return kept_.size(); }

private:
    Context context_;
    gpu::CommandEncoder encoder_;
    std::vector<TiledTexture> kept_;
};

// A pooled texture holding `tight` texels (all layers, layer after layer).
inline SharedTexture texture_with(const Context& c, WGPUTextureFormat format, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t layers, std::span<const std::byte> tight) {
    auto handle = c.get_texture_exact(width, height, layers, format, TextureKind::Render(1));
    EXPECT_TRUE(handle.ok());
    SharedTexture t = share_texture(std::move(*handle));
    auto w = c.device().write_texture_layers(t->texture(), tight, 0, layers);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().to_string());
    return t;
}

inline std::vector<std::byte> read_layer(const Context& c, const TextureHandle& t, std::uint32_t layer = 0) {
    auto r = c.device().read_texture(t.texture(), layer, 1);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(*r) : std::vector<std::byte>{};
}

inline std::vector<std::byte> rgba8(std::initializer_list<std::uint8_t> values) {
    std::vector<std::byte> out;
    for (std::uint8_t v : values) out.push_back(std::byte{v});
    return out;
}

// The image of the integer rectangle [x0, x1) x [y0, y1) by the tile rule, computed on
// the CPU from the texture's texels (`texels[layer]`, tight rows of `bpp` bytes, the
// texture `width` wide): first tile containing a position wins, none is transparent.
inline std::vector<std::byte> tile_rule_image(const std::vector<Tile>& tiles,
                                              const std::vector<std::vector<std::byte>>& texels, std::uint32_t width,
                                              std::uint32_t bpp, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                                              std::int32_t y1) {
    std::vector<std::byte> out;
    for (std::int32_t y = y0; y < y1; ++y) {
        for (std::int32_t x = x0; x < x1; ++x) {
            const Tile* hit = nullptr;
            for (const Tile& t : tiles) {
                if (t.origin_x <= x && x < t.origin_x + t.width && t.origin_y <= y && y < t.origin_y + t.height) {
                    hit = &t;
                    break;
                }
            }
            if (!hit) {
                out.insert(out.end(), bpp, std::byte{0});
                continue;
            }
            const std::size_t tx = x - hit->origin_x + hit->texture_start_x;
            const std::size_t ty = y - hit->origin_y + hit->texture_start_y;
            const auto& layer = texels[hit->layer];
            const std::size_t at = (ty * width + tx) * bpp;
            out.insert(out.end(), layer.begin() + at, layer.begin() + at + bpp);
        }
    }
    return out;
}

}  // namespace dl::test
