#pragma once
// What the GPU resource layer needs of a render in progress: the Context, the one
// command encoder every pass records into, and a place that holds textures until
// the render's submission has completed. The render context implements it; tests
// may implement it with a plain encoder.

#include <cstdint>

#include "kit/context.h"
#include "kit/result.h"

namespace dl {

class TiledTexture;

class RenderRecording {
public:
    virtual ~RenderRecording() = default;

    virtual const Context& context() const = 0;
    // The render's command encoder while it has not been submitted; afterwards
    // InternalUnexpected with "render command encoder has not been submitted".
    virtual Result<WGPUCommandEncoder> command_encoder() = 0;
    // Keeps one more holder of the texture until the submission has completed, so
    // that the pool cannot hand it to anyone while recorded commands still use it.
    virtual void keep_until_submitted(const TiledTexture& texture) = 0;
};

}  // namespace dl
