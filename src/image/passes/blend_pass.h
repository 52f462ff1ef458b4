// The blend pass: a foreground and a background, each read through its own tiles and
// screen-to-texture transform, combined under a blend mode into a new rgba16float image
// covering the screen bounds.
#pragma once

#include <optional>

#include "image/textures/tiled_texture.h"
#include "image/passes/stored_alpha.h"
#include "image/shaders/shader_params.h"
#include "kit/result.h"
#include "linalg/bounds.h"

namespace dl {

class RenderContext;

// With `stored_alpha`, the foreground's alpha is tested (is it above zero?) as a half-float
// texture written by the device would hold it: for a foreground that would otherwise be
// rendered into one first.
Result<TiledTexture> blend(RenderContext& render_context, const TiledTexture& foreground,
                           const TiledTexture& background, const Bounds2f& screen_bounds, BlendMode mode,
                           std::optional<StoredAlphaFloor> stored_alpha = std::nullopt);

// The same drawn only over the texels of `drawn`: the output still covers the screen
// bounds, transparent black beyond that box. For a foreground that shows nothing beyond it
// over a background transparent everywhere: the texels the blend over the whole bounds
// would write.
Result<TiledTexture> blend_within(RenderContext& render_context, const TiledTexture& foreground,
                                  const TiledTexture& background, const Bounds2f& screen_bounds, const Bounds2i& drawn,
                                  BlendMode mode, std::optional<StoredAlphaFloor> stored_alpha = std::nullopt);

// The same with a foreground that is opaque white everywhere, which is neither bound nor
// read (a stencil by it keeps the background as it is sampled).
Result<TiledTexture> blend_under_opaque(RenderContext& render_context, const TiledTexture& background,
                                        const Bounds2f& screen_bounds, BlendMode mode);

}  // namespace dl
