// The fixed WGSL of the built-in effects, embedded from src/image/shaders/snippets/effects/:
// function bodies run by the colour-transformer, point-effect and spatial-displacement
// operations exactly as user-written WGSL is, and the helper texts some of them need.
#pragma once

#include <string>
#include <string_view>

namespace dl::effects {

// The text of snippets/effects/<name>.wgsl; a missing name is a build fault and aborts.
std::string snippet(std::string_view name);

}  // namespace dl::effects
