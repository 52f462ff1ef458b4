// Geometry and orientation nodes: a crop, a placement under a transform and five fixed
// orientation changes. None converts colours.
#include <memory>

#include "graph/generated/graph/nodes/composition.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"

namespace dl {

DL_NODE_RUN(CompositionCrop) {
    DL_CO_TRY_ASSIGN(std::shared_ptr<const ImagePainter> mask, crop_mask_painter(context, in.rect.bounds));
    co_return in.composition->cropped(in.rect.bounds, std::move(mask));
}

DL_NODE_RUN(CompositionTransform) { co_return in.composition->transform(in.transform); }

#define DL_ORIENTATION_NODE(Kind, Code) \
    DL_NODE_RUN(Kind) { co_return in.composition->modify_orientation(Code); }

DL_ORIENTATION_NODE(CompositionFlipHorizontal, 0)
DL_ORIENTATION_NODE(CompositionRotate180, 1)
DL_ORIENTATION_NODE(CompositionFlipVertical, 2)
DL_ORIENTATION_NODE(CompositionRotate90Clockwise, 4)
DL_ORIENTATION_NODE(CompositionRotate90CounterClockwise, 6)

#undef DL_ORIENTATION_NODE

}  // namespace dl
