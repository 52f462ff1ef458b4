// Rendering a recipe into an image value: the recipe converted to encoded RGB, rendered,
// and its texture wrapped as a PNG-backed image with the profile of the rendering.
#pragma once

#include <memory>

#include "image/files/image_file.h"
#include "image/recipe_types.h"
#include "kit/async.h"
#include "kit/byte_blocks.h"
#include "gpu/context.h"
#include "kit/result.h"

namespace dl {

// The leaf recipe over a decoded image, with its EXIF orientation applied: orientation 1
// is the bare image root, 2 to 8 a ModifyOrientation node of code (orientation - 2) over it.
ImageRecipeRef image_recipe_root(std::shared_ptr<const ImageWrapped> image);
// The same over a new shared copy of `image`.
ImageRecipeRef image_recipe_root_from_image(Image image);

// Renders `recipe` (converted to encoded RGB first) and wraps the texture as an image:
// "Expected render output texture" when the rendering produced none.
Task<Result<Image>> render_to_image(ImageRecipeRef recipe, Context context);
// `render_to_image` driven to completion on the calling thread (not a pool worker).
Result<Image> render_to_image_blocking(const ImageRecipeRef& recipe, const Context& context);

// Where the calling thread of `render_to_png` spent its time, in seconds: until the first
// band's rows were in memory, and recording the later bands' passes (`render`); the rest
// (`write`), from when the first band's rows began to be compressed, the waits for the
// later bands included: the GPU renders a band while the ones before are compressed, so
// the two add up to the call's time and the GPU's work on later bands hides in `write`.
struct PngRenderTimes {
    double render = 0;
    double write = 0;
};

// The PNG file of `recipe` (converted to encoded RGB first): the bytes `render_to_image`
// and then writing the image give, made without a texture of the whole result. The passes
// are recorded for one band of rows after another, each band read back and compressed
// while the GPU renders the next. `band_rows` (0: about 8 MiB of the file's rows) is rounded up
// to whole strips of the writer. An encoding of each channel alone at the end (RGB curves) is
// applied on the way to 16 bits, from its pass's results for every half, instead of as a
// pass over every band. `times`, when given, receives the split of the time. With
// a `sink`, the file goes to it as its strips are compressed (the blocks given back are
// empty), so that no copy of the whole file is held.
Task<Result<ByteBlocks>> render_to_png(ImageRecipeRef recipe, Context context, std::uint32_t band_rows = 0,
                                       PngRenderTimes* times = nullptr, ByteSink sink = {});
// `render_to_png` driven to completion on the calling thread (not a pool worker).
Result<ByteBlocks> render_to_png_blocking(const ImageRecipeRef& recipe, const Context& context,
                                          std::uint32_t band_rows = 0, PngRenderTimes* times = nullptr,
                                          ByteSink sink = {});

}  // namespace dl
