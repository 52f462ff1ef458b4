/*
 * Finds by experiment how the device rounds alphas too small for a half float. The Context's cache
 * is asked first; on a miss, a row of four float texels is drawn through a stencil blend, the
 * result is read back, and the smallest alpha still above zero picks the answer. A failed probe
 * caches nothing, so the next call measures again.
 */
#include "image/passes/stored_alpha.h"

#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "codec/half.h"
#include "image/passes/blend_pass.h"
#include "image/render_context.h"

namespace dl {

namespace {

// The key of the measured floor in the Context's cache (never evicted).
constexpr u128 kStoredAlphaFloorKey = (u128(0x73746f7265646170ull) << 64) | 0x6c706861ull;  // "storedap" "lpha"

Result<StoredAlphaFloor> measure(const Context& context) {
    const float smallest = std::ldexp(1.0f, -24);
    // Alphas rise from left to right: 2^-26, 2^-25, 1.5 * 2^-25 and 2^-24, all exact in a 32-bit
    // float, so any loss happens on the way into the half.
    const std::array<float, 16> texels = {1, 1, 1, 0.25f * smallest, 1, 1, 1, 0.5f * smallest,
                                          1, 1, 1, 0.75f * smallest, 1, 1, 1, smallest};
    DL_TRY_ASSIGN(TextureHandle handle,
                  context.get_texture_exact(4, 1, 1, WGPUTextureFormat_RGBA32Float, TextureKind::Render(1)));
    const SharedTexture source = share_texture(std::move(handle));
    DL_TRY(context.device().write_texture_layers(source->texture(), std::as_bytes(std::span(texels)), 0, 1));
    // Declared outside the block because the read-back needs them after the render context is
    // gone.
    SharedTexture stored;
    std::vector<Tile> tiles;
    {
        DL_TRY_ASSIGN(std::unique_ptr<RenderContext> render, RenderContext::create(context, false));
        DL_TRY_ASSIGN(TiledTexture input, render->new_tiled_texture_for_raster_image(source, Transform2::identity()));
        DL_TRY_ASSIGN(TiledTexture output,
                      blend_under_opaque(*render, input,
                                         Bounds2f(Point2f(Tuple<2, float>(0, 0)), Point2f(Tuple<2, float>(4, 1))),
                                         BlendMode::Stencil));
        render->set_encoder_used();
        stored = output.texture();
        tiles = output.tiles();
    }  // dropped: the pass has run
    if (tiles.size() != 1) return Error::InternalUnexpected("the stored alpha probe rendered no single tile");
    DL_TRY_ASSIGN(std::vector<std::byte> bytes, context.device().read_texture(stored->texture()));
    const Tile& tile = tiles.front();
    auto kept = [&](std::uint32_t x) {
        // A texel is four halves, 8 bytes, with alpha at byte 6; the tile's start is added because
        // it need not be the texture's corner.
        const std::size_t at = (std::size_t{tile.texture_start_y} * stored->width() + tile.texture_start_x + x) * 8 + 6;
        std::uint16_t alpha = 0;
        std::memcpy(&alpha, bytes.data() + at, 2);
        return codec::half_to_float(alpha) > 0.0f;
    };
    // The size test must come first, as `kept` reads unchecked. Texel 3 is the control: a half
    // holds 2^-24 exactly, so no rounding can lose it.
    if (bytes.size() < std::size_t{stored->width()} * stored->height() * 8 || !kept(3)) {
        return Error::InternalUnexpected("the stored alpha probe lost the smallest half");
    }
    // Smallest alpha first: with ties to even, 2^-25 becomes 0 but 1.5 * 2^-25 rounds up to 2^-24,
    // giving AboveHalfOfSmallest.
    if (kept(0)) return StoredAlphaFloor::AboveZero;
    if (kept(1)) return StoredAlphaFloor::FromHalfOfSmallest;
    if (kept(2)) return StoredAlphaFloor::AboveHalfOfSmallest;
    return StoredAlphaFloor::FromSmallest;
}

}  // namespace

Result<StoredAlphaFloor> stored_alpha_floor(const Context& context) {
    DL_TRY_ASSIGN(std::shared_ptr<StoredAlphaFloor> known, context.cache().get<StoredAlphaFloor>(kStoredAlphaFloorKey));
    if (known) return *known;
    // Two first renders at once may both measure: they find the same.
    DL_TRY_ASSIGN(StoredAlphaFloor floor, measure(context));
    DL_TRY(context.cache().insert(kStoredAlphaFloorKey, std::make_shared<StoredAlphaFloor>(floor),
                                  CacheLifetime::Permanent));
    return floor;
}

}  // namespace dl
