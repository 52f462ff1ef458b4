// Remote segmentation and foreground nodes: the composition rendered and sent as PNG to
// the Context's remote executor, the reply's mask made a composition (white, its alpha
// the mask) or its detections made boxes. The point items and the executor are checked
// after the render.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/foreground.h"
#include "graph/generated/graph/nodes/composition.h"
#include "graph/nodes/composition_support.h"
#include "graph/nodes/node_support.h"
#include "graph/remote_execution.h"
#include "image/effects/refine_foreground.h"
#include "image/render_to_image.h"

namespace dl {

namespace {

Result<std::vector<Point2i>> point_items(const GenericList& list) {
    std::vector<Point2i> points;
    points.reserve(list.size());
    for (const Type& item : list.iter()) {
        DL_TRY_ASSIGN(Point2i point, item.as_point2i());
        points.push_back(point);
    }
    return points;
}

// The composition rendered and sent as PNG with the prompt (none when empty) and the
// points to the segmentation service; its reply.
Task<Result<SAM3ImageResult>> segment(Context context, ImageRecipeRef composition, std::string prompt,
                                      const GenericList& positive, const GenericList& negative) {
    std::vector<std::uint8_t> png;
    {
        DL_CO_TRY_ASSIGN(ByteBlocks file, co_await render_to_png(std::move(composition), context));
        png = std::move(file).take();
    }
    DL_CO_TRY_ASSIGN(std::vector<Point2i> positive_points, point_items(positive));
    DL_CO_TRY_ASSIGN(std::vector<Point2i> negative_points, point_items(negative));
    std::optional<std::string> text;
    if (!prompt.empty()) text = std::move(prompt);
    DL_CO_TRY_ASSIGN(RemoteExecution remote, RemoteExecution::from_context(context));
    co_return co_await remote.sam3_image(Bytes(std::move(png)), std::move(text), std::move(positive_points),
                                         std::move(negative_points));
}

}  // namespace

DL_NODE_RUN(CompositionSegment) {
    DL_CO_TRY_ASSIGN(SAM3ImageResult reply, co_await segment(context, std::move(in.composition), std::move(in.prompt),
                                                             in.positive_points, in.negative_points));
    co_return mask_composition_from_bytes(context, reply.mask);
}

// Boxes of the objects the service finds in the composition, in the pixels of the PNG
// sent to it.
DL_NODE_RUN(CompositionLocate) {
    DL_CO_TRY_ASSIGN(SAM3ImageResult reply, co_await segment(context, std::move(in.composition), std::move(in.prompt),
                                                             in.positive_points, in.negative_points));
    std::vector<Type> boxes;
    boxes.reserve(reply.detections.size());
    for (const SAM3ImageDetection& d : reply.detections) {
        const auto [x0, y0, x1, y1] = d.bbox;
        const float x = static_cast<float>(std::min(x0, x1));
        const float y = static_cast<float>(std::min(y0, y1));
        const float width = static_cast<float>(std::abs(x1 - x0));
        const float height = static_cast<float>(std::abs(y1 - y0));
        boxes.push_back(Type::make_bounds2f(Bounds2fWrapped::create(x, y, width, height)));
    }
    co_return Type::make_bounds2f_list(GenericList(std::move(boxes)));
}

DL_NODE_RUN(CompositionForegroundMask) { co_return co_await foreground_mask(context, std::move(in.composition)); }

DL_NODE_RUN(CompositionForegroundCutout) {
    DL_CO_TRY_ASSIGN(ImageRecipeRef matte, co_await foreground_mask(context, in.composition));
    co_return recipe::refine_foreground(std::move(in.composition), context, std::move(matte));
}

}  // namespace dl
