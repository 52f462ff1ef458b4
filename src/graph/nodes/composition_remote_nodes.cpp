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

using nodes::composition_result;
using nodes::read_port;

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

Task<Result<Type>> run_node(const node::CompositionSegment&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  DL_CO_TRY_ASSIGN(std::string prompt, read_port(inputs, 1, &Type::as_string));
  DL_CO_TRY_ASSIGN(GenericList positive, read_port(inputs, 2, &Type::as_point2i_list));
  DL_CO_TRY_ASSIGN(GenericList negative, read_port(inputs, 3, &Type::as_point2i_list));
  inputs.clear();

  std::vector<std::uint8_t> png;
  {
    DL_CO_TRY_ASSIGN(Image image, co_await render_to_image(std::move(recipe), context));
    DL_CO_TRY_ASSIGN(std::vector<std::uint8_t> bytes, co_await image.write_to_bytes(context));
    png = std::move(bytes);
  }
  DL_CO_TRY_ASSIGN(std::vector<Point2i> positive_points, point_items(positive));
  DL_CO_TRY_ASSIGN(std::vector<Point2i> negative_points, point_items(negative));
  std::optional<std::string> text;
  if (!prompt.empty()) text = std::move(prompt);
  DL_CO_TRY_ASSIGN(RemoteExecution remote, RemoteExecution::from_context(context));
  DL_CO_TRY_ASSIGN(SAM3ImageResult reply, co_await remote.sam3_image(Bytes(std::move(png)), std::move(text),
                                                                    std::move(positive_points),
                                                                    std::move(negative_points)));
  DL_CO_TRY_ASSIGN(ImageRecipeRef mask, mask_composition_from_bytes(context, reply.mask));
  co_return composition_result(mask, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionForegroundMask&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef matte, co_await foreground_mask(context, std::move(recipe)));
  co_return composition_result(matte, persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionForegroundCutout&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
  DL_CO_TRY_ASSIGN(ImageRecipeRef recipe, read_port(inputs, 0, &Type::as_composition));
  inputs.clear();
  DL_CO_TRY_ASSIGN(ImageRecipeRef matte, co_await foreground_mask(context, recipe));
  DL_CO_TRY_ASSIGN(ImageRecipeRef result, recipe::refine_foreground(std::move(recipe), context, std::move(matte)));
  co_return composition_result(result, persistent_id);
}

}  // namespace dl
