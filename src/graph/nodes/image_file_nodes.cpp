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

// The composition a node returns carries the node's persistent id as its tag.
Type tagged_composition(const ImageRecipeRef& recipe, u128 persistent_id) {
    return Type::make_composition(recipe->with_tag(persistent_id));
}

Result<std::shared_ptr<const ImageWrapped>> decode_image(const Context& context, const Bytes& bytes) {
    DL_TRY_ASSIGN(Image image, Image::new_from_bytes(context, bytes.span()));
    return std::make_shared<const ImageWrapped>(std::move(image));
}

}  // namespace

Task<Result<Type>> run_node(const node::ImageFromBytes&, u128, std::vector<Type> inputs, const Context& context,
                            const Handle&) {
    DL_CO_TRY_ASSIGN(Bytes bytes, nodes::read_port(inputs, 0, &Type::as_bytes));
    inputs.clear();
    DL_CO_TRY_ASSIGN(std::shared_ptr<const ImageWrapped> image, decode_image(context, bytes));
    co_return Type::make_image(std::move(image));
}

Task<Result<Type>> run_node(const node::ImageToBytes&, u128, std::vector<Type> inputs, const Context& context,
                            const Handle&) {
    DL_CO_TRY_ASSIGN(std::shared_ptr<const ImageWrapped> image, nodes::read_port(inputs, 0, &Type::as_image));
    inputs.clear();
    DL_CO_TRY_ASSIGN(std::vector<std::uint8_t> png, co_await image->image().write_to_bytes(context));
    co_return Type::make_bytes(Bytes(std::move(png)));
}

Task<Result<Type>> run_node(const node::CompositionFromImage&, u128 persistent_id, std::vector<Type> inputs,
                            const Context&, const Handle&) {
    DL_CO_TRY_ASSIGN(std::shared_ptr<const ImageWrapped> image, nodes::read_port(inputs, 0, &Type::as_image));
    inputs.clear();
    co_return tagged_composition(image_recipe_root(std::move(image)), persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionFromPath&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
    DL_CO_TRY_ASSIGN(std::string path, nodes::read_port(inputs, 0, &Type::as_string));
    inputs.clear();
    DL_CO_TRY_ASSIGN(Bytes bytes, co_await read_location(context, std::move(path)));
    DL_CO_TRY_ASSIGN(std::shared_ptr<const ImageWrapped> image, decode_image(context, bytes));
    co_return tagged_composition(image_recipe_root(std::move(image)), persistent_id);
}

Task<Result<Type>> run_node(const node::CompositionRenderToImage&, u128, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
    DL_CO_TRY_ASSIGN(std::shared_ptr<const ImageRecipe> recipe, nodes::read_port(inputs, 0, &Type::as_composition));
    inputs.clear();
    DL_CO_TRY_ASSIGN(Image image, co_await render_to_image(std::move(recipe), context));
    co_return Type::make_image(std::make_shared<const ImageWrapped>(std::move(image)));
}

}  // namespace dl
