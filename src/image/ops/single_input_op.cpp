/*
 * Answers for a one-input operation by asking its source, which must be set. Since take_inputs
 * moves the source out, none of the methods that read it may be called afterwards.
 */
#include "image/ops/single_input_op.h"

#include "image/image_recipe.h"
#include "kit/error.h"

namespace dl {

std::vector<ImageRecipeDependency> SingleInputOp::dependencies() const {
    return {ImageRecipeDependency{source, Transform2::identity()}};
}

Result<ColorRepresentation> SingleInputOp::color_representation() const { return source->color_representation(); }

Bounds2f SingleInputOp::working_space_bounds() const { return source->working_space_bounds(); }

// The step's own cover is left at its default; only the source is added, with point and transform
// unchanged because the input sits at the identity.
HitTestStep SingleInputOp::hit_step(Point2f point, const Transform2& transform) const {
    HitTestStep step;
    step.add(source.get(), point, transform);
    return step;
}

TreeStep SingleInputOp::tree_step(const Transform2& transform) const {
    TreeStep step;
    step.add(source.get(), transform);
    return step;
}

Result<ProfiledColor> SingleInputOp::cpu_evaluate() const { return Error::OpDoesNotSupportCPUEvaluation(); }

}  // namespace dl
