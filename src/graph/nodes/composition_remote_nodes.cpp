// Remote segmentation and foreground nodes: the composition rendered and sent as PNG to
// the Context's remote executor, the reply's mask made a composition (white, its alpha
// the mask). The point items and the executor are checked after the render.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/foreground.h"
#include "graph/generated/graph/node_runs.h"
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

}  // namespace

DL_NODE_RUN(CompositionSegment) {
    std::vector<std::uint8_t> png;
    {
        DL_CO_TRY_ASSIGN(Image image, co_await render_to_image(std::move(in.composition), context));
        DL_CO_TRY_ASSIGN(std::vector<std::uint8_t> bytes, co_await image.write_to_bytes(context));
        png = std::move(bytes);
    }
    DL_CO_TRY_ASSIGN(std::vector<Point2i> positive_points, point_items(in.positive_points));
    DL_CO_TRY_ASSIGN(std::vector<Point2i> negative_points, point_items(in.negative_points));
    std::optional<std::string> text;
    if (!in.prompt.empty()) text = std::move(in.prompt);
    DL_CO_TRY_ASSIGN(RemoteExecution remote, RemoteExecution::from_context(context));
    DL_CO_TRY_ASSIGN(SAM3ImageResult reply,
                     co_await remote.sam3_image(Bytes(std::move(png)), std::move(text), std::move(positive_points),
                                                std::move(negative_points)));
    co_return mask_composition_from_bytes(context, reply.mask);
}

DL_NODE_RUN(CompositionForegroundMask) { co_return co_await foreground_mask(context, std::move(in.composition)); }

DL_NODE_RUN(CompositionForegroundCutout) {
    DL_CO_TRY_ASSIGN(ImageRecipeRef matte, co_await foreground_mask(context, in.composition));
    co_return recipe::refine_foreground(std::move(in.composition), context, std::move(matte));
}

}  // namespace dl
