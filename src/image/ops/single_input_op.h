// What every operation over one input shares: the input itself, its dependency at the
// identity, and the answers that only look through it. A kind derives from it, declares
// DL_SINGLE_INPUT_OP_CONTRACT, and declares again only what it answers otherwise (the
// recipe dispatches on the kind's own record, so the kind's declaration is the one used).
#pragma once

#include "image/recipe_types.h"

namespace dl {

struct SingleInputOp {
    ImageRecipeRef source;

    // The input, placed at the identity.
    std::vector<ImageRecipeDependency> dependencies() const;
    // The input's representation and bounds (its stored answers).
    Result<ColorRepresentation> color_representation() const;
    Bounds2f working_space_bounds() const;
    // The input at the same point; the kind covers nothing of its own.
    HitTestStep hit_step(Point2f point, const Transform2& transform) const;
    // The input, under the same transform, with this node as its ancestor.
    TreeStep tree_step(const Transform2& transform) const;
    // Rendered for one placement.
    OutputSpace output_space() const { return OutputSpace::Screen; }
    // OpDoesNotSupportCPUEvaluation: a kind that carries its input's colour gives
    // `cpu_apply` instead.
    Result<ProfiledColor> cpu_evaluate() const;

    void take_inputs(std::vector<ImageRecipeRef>& out) { out.push_back(std::move(source)); }
};

}  // namespace dl
