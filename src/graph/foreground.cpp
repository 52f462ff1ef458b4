/*
 * Obtains a matte through a remote round trip and rebuilds it as a recipe lying over the source.
 * foreground_mask drives the chain and awaits the slow steps; foreground_matte_remote handles only
 * bytes, and mask_composition_from_bytes only the decoded reply. An error at any step ends the
 * chain and becomes its result.
 */
#include "graph/foreground.h"

#include <vector>

#include "color/color_representation.h"
#include "graph/remote_execution.h"
#include "image/color_builders.h"
#include "image/files/image_file.h"
#include "image/image_recipe.h"
#include "image/render_to_image.h"
#include "network/remote_executor.h"

namespace dl {

Task<Result<Bytes>> foreground_matte_remote(const Context& context, Bytes png) {
    DL_CO_TRY_ASSIGN(RemoteExecution remote, RemoteExecution::from_context(context));
    std::vector<InputFile> files;
    // The span only borrows the bytes. They stay valid across the co_await because png is a
    // by-value parameter held in the coroutine frame.
    files.push_back(InputFile{"png", "image/png", png.span()});
    std::vector<std::string> arguments{"<0>"};
    Result<ByteBuffer> reply =
            co_await remote.executor()->do_remote_execution("foreground_matte", std::move(files), std::move(arguments));
    if (!reply.ok()) co_return std::move(reply).error();
    co_return Bytes(std::move(reply).value());
}

Result<std::shared_ptr<const ImageRecipe>> mask_composition_from_bytes(const Context& context,
                                                                       std::span<const std::uint8_t> bytes) {
    DL_TRY_ASSIGN(Image image, Image::new_from_bytes(context, bytes));
    DL_TRY_ASSIGN(ColorRepresentation unmanaged,
                  ColorRepresentation::create(ColorProfile::unmanaged(), PixelEncoding::Linear));
    const ImageRecipeRef relabelled =
            ImageRecipe::root_from_image(std::move(image))->mark_color_representation(unmanaged);
    // Under this matrix a matte pixel (0.25, 0.25, 0.25, 1) becomes (1, 1, 1, 0.25): its red value
    // ends up as coverage.
    SquareMatrix<4> m;
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t c = 0; c < 4; ++c) m(r, c) = kForegroundMatteMatrix[r][c];
    }
    return recipe::linear_transform(relabelled, m);
}

Task<Result<std::shared_ptr<const ImageRecipe>>> foreground_mask(const Context& context,
                                                                 std::shared_ptr<const ImageRecipe> composition) {
    // The corner is kept from the source because the reply comes back as a leaf at the origin and
    // carries no placement.
    const Bounds2f bounds = composition->working_space_bounds();
    DL_CO_TRY_ASSIGN(ImageRecipeRef srgb,
                     composition->convert_to_color_representation(context, ColorRepresentation::srgb()));
    DL_CO_TRY_ASSIGN(ByteBlocks png, co_await render_to_png(std::move(srgb), context));
    DL_CO_TRY_ASSIGN(Bytes reply, co_await foreground_matte_remote(context, Bytes(std::move(png).take())));
    DL_CO_TRY_ASSIGN(ImageRecipeRef mask, mask_composition_from_bytes(context, reply.span()));
    const float x0 = bounds.min.x;
    const float y0 = bounds.min.y;
    if (x0 == 0.0f && y0 == 0.0f) co_return mask;
    Transform2 move;
    // Forward and inverse are filled in separately and must stay exact opposites: for a corner of
    // (10, -4), forward shifts by (10, -4) and inverse by (-10, 4).
    move.forward(0, 2) = x0;
    move.forward(1, 2) = y0;
    move.inverse(0, 2) = -x0;
    move.inverse(1, 2) = -y0;
    co_return mask->transform(move);
}

}  // namespace dl
