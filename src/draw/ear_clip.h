#pragma once
// Polygon triangulation by ear clipping, with holes.
//
// The input is a flat list of 2-D coordinates (x then y of each point): the outer loop,
// then each hole, `hole_starts` giving the point index at which each hole begins. The
// result is a flat list of point indices, three per triangle. Holes are joined to the
// outer loop by bridges, duplicate and collinear points are skipped, and the work is
// bounded: a polygon the clipper cannot finish within its budget is refused with an
// error instead of being looped on.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kit/result.h"

namespace dl {

Result<std::vector<std::uint32_t>> ear_clip(std::span<const double> coordinates,
                                            std::span<const std::uint32_t> hole_starts);

}  // namespace dl
