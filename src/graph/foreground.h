#pragma once
// The foreground matte of a composition: rendered and encoded as PNG, sent to the remote
// service ("foreground_matte"), and the reply turned into a white composition whose
// coverage is the matte, placed where the source composition was.

#include <array>
#include <memory>
#include <span>
#include <cstdint>

#include "foundation/bytes.h"
#include "kit/async.h"
#include "gpu/context.h"
#include "kit/result.h"

namespace dl {

class ImageRecipe;

// The colour matrix (rows) that turns the matte image into coverage: red, green and blue
// take the matte's alpha, alpha takes its red channel.
inline constexpr std::array<std::array<float, 4>, 4> kForegroundMatteMatrix = {{
        {0.0f, 0.0f, 0.0f, 1.0f},
        {0.0f, 0.0f, 0.0f, 1.0f},
        {0.0f, 0.0f, 0.0f, 1.0f},
        {1.0f, 0.0f, 0.0f, 0.0f},
}};

// The remote step: the PNG bytes of the rendered composition to the matte's PNG bytes.
// RemoteExecutionRequired when the Context has no remote executor.
Task<Result<Bytes>> foreground_matte_remote(const Context& context, Bytes png);

// The composition of a mask image the remote service sent (PNG or JPEG bytes): a leaf
// at the origin, relabelled Unmanaged / Linear without touching a value, then the matte
// matrix above.
Result<std::shared_ptr<const ImageRecipe>> mask_composition_from_bytes(const Context& context,
                                                                       std::span<const std::uint8_t> bytes);

// The whole pipeline: the composition converted to PNG sRGB, rendered, encoded as PNG,
// sent; the reply made a mask composition and moved to the composition's minimum corner
// when that is not the origin.
Task<Result<std::shared_ptr<const ImageRecipe>>> foreground_mask(const Context& context,
                                                                 std::shared_ptr<const ImageRecipe> composition);

}  // namespace dl
