// The middle of n values by a comparator network, for the median's window: Batcher's
// odd-even merge sort of n values (as if padded to a power of two with values above all
// the others), with every comparator the middle output does not depend on removed, and
// of the rest only the half (minimum or maximum) that is read later. The code is straight
// and branch-free, every value in a register of its own: a software adapter runs it on
// all its lanes at once, where sorting takes a data-dependent branch and an indexed array
// access for every move (81 values: 1 324 minimum and maximum operations).
#pragma once

#include <string>
#include <vector>

namespace dl::effects {

// One comparator: afterwards value `low` holds the smaller of the two, `high` the larger;
// only the halves marked kept are computed (the other is never read again).
struct Comparator {
    int low = 0;
    int high = 0;
    bool keeps_min = true;
    bool keeps_max = true;
};

// The network leaving the middle of n values (the element at n / 2 in ascending order) at
// index n / 2. Empty for n <= 1.
std::vector<Comparator> middle_selection_network(int n);

// The WGSL helper median_of_window for a window `width` pixels wide (1 to 9, odd): the
// per-channel middle of the width^2 values, either window[0], ..., window[width^2 - 1]
// or, with from_tile, the texels of the input's layer `layer` at corner + (dx, dy) for
// dx, dy in [0, width), each clamped into [first, last]:
//   fn median_of_window(window: array<vec3<f32>, 81>, from_tile: bool, corner: vec2<i32>,
//                       first: vec2<i32>, last: vec2<i32>, layer: u32) -> vec3<f32>
// The texels are read by the spatial template's loadInput, each in a line of its own.
std::string median_selection_wgsl(int width);

}  // namespace dl::effects
