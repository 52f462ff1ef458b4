// Runs of the node kinds that bring image files into the graph and take images out of
// it: decoding bytes, loading a path or URL, wrapping a decoded image as a composition,
// rendering a composition into an image, and writing an image as PNG bytes.
#include <memory>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/location.h"
#include "graph/nodes/node_support.h"
#include "image/files/image_file.h"
#include "image/image_recipe.h"
#include "image/render_to_image.h"

namespace dl {

namespace {

Result<std::shared_ptr<const ImageWrapped>> decode_image(const Context& context, const Bytes& bytes) {
    DL_TRY_ASSIGN(Image image, Image::new_from_bytes(context, bytes.span()));
    return std::make_shared<const ImageWrapped>(std::move(image));
}

}  // namespace

DL_NODE_RUN(ImageFromBytes) {
    DL_CO_TRY_ASSIGN(std::shared_ptr<const ImageWrapped> image, decode_image(context, in.bytes));
    co_return Type::make_image(std::move(image));
}

DL_NODE_RUN(ImageToBytes) {
    DL_CO_TRY_ASSIGN(std::vector<std::uint8_t> png, co_await in.image->image().write_to_bytes(context));
    co_return Type::make_bytes(Bytes(std::move(png)));
}

DL_NODE_RUN(CompositionFromImage) { co_return image_recipe_root(std::move(in.image)); }

DL_NODE_RUN(CompositionFromPath) {
    DL_CO_TRY_ASSIGN(Bytes bytes, co_await read_location(context, std::move(in.path)));
    DL_CO_TRY_ASSIGN(std::shared_ptr<const ImageWrapped> image, decode_image(context, bytes));
    co_return image_recipe_root(std::move(image));
}

DL_NODE_RUN(CompositionRenderToImage) {
    DL_CO_TRY_ASSIGN(Image image, co_await render_to_image(std::move(in.composition), context));
    co_return Type::make_image(std::make_shared<const ImageWrapped>(std::move(image)));
}

}  // namespace dl
