// ModifyOrientation: one of seven flips, rotations by multiples of 90 degrees and
// transpositions (the EXIF orientations 2 to 8 as codes 0 to 6), anchored at the origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "image/ops/single_input_op.h"

namespace dl {

struct ImageRecipeExecution;

// Whether the code swaps width and height (codes 3 to 6).
bool orientation_swaps_axes(std::uint8_t code);
// The map from a point of the output to the point of the source it shows, for a source
// of extent (w, h): code 4 (rotate 90 clockwise) is (x, y) -> (y, h - x).
Transform2 orientation_mapping(std::uint8_t code, float w, float h);

// The single code doing `first` then `then`; none for the identity.
std::optional<std::uint8_t> compose_orientations(std::uint8_t first, std::uint8_t then);

struct ModifyOrientationOp : SingleInputOp {
    std::uint8_t orientation = 0;  // 0 to 6

    DL_SINGLE_INPUT_OP_CONTRACT

    // Moves, filters or cuts its input's pixels: their colours stay where they were held.
    ColorOrigin color_origin() const { return ColorOrigin::carried(source); }

    std::vector<ImageRecipeDependency> dependencies() const;
    // The execution of its source over the part the screen bounds show: the source is
    // planned without the flip the pass applies (Execution would ask for the rows of the
    // screen bounds, not those shown there), so the bounds are mapped through it first.
    std::optional<ImageRecipeExecution> read_instead(std::size_t index, const Transform2& transform,
                                                     const Bounds2f& screen_bounds) const;
    Bounds2f working_space_bounds() const;
    HitTestStep hit_step(Point2f point, const Transform2& transform) const;
};

}  // namespace dl
