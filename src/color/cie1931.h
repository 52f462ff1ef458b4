#pragma once

#include <array>

namespace dl {

// x̄, ȳ, z̄ of the CIE 1931 2-degree standard observer; row i is 360 + i nm (471 rows).
extern const std::array<std::array<double, 3>, 471> CIE1931_2DEG_CMF;

}  // namespace dl
