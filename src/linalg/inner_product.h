#pragma once

#include <span>

namespace dl {

// Dot product of the pairs (x0, y0), (x1, y1), ... held one after another in
// `values`: x0*y0 + (x1*y1 + (... + (x(m-1)*y(m-1) + 0))), summed from the last
// pair towards the first, every product and every sum rounded to single
// precision on its own (no fused multiply-add). An empty list gives 0. The list
// length must be even; a trailing unpaired value is ignored.
float inner_product(std::span<const float> values);

}  // namespace dl
