// A recipe's result rendered a band of rows at a time: the band planner, which plans the
// executions again over each band's rows and keeps for every band what the bands would
// otherwise render more than once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "image/execution.h"
#include "image/textures/tiled_texture.h"
#include "image/recipe_types.h"
#include "kit/error.h"
#include "linalg/bounds.h"

namespace dl {

class RenderContext;

// The most executions a plan rendered in bands may have: each band records the whole plan
// over its rows, so a longer one is rendered once, whole, and read back in bands.
inline constexpr std::size_t kMaxBandedExecutions = 256;

// A recipe's result rendered a band of rows at a time, so that no texture of the whole
// result need exist: for each band the plan is made again over the band's rows alone, every
// execution covering only what the band needs of it. What the bands would render more than
// once is rendered once and kept for every band: the leaves (a drawing's pixels depend on
// the extent it is drawn over), the executions of which the bands together would ask much
// more than the whole plan renders (the input of a rotation or of a wide blur; the result
// itself, when a per-pixel pass reads it and its margin is tall, as a tall kernel's), each
// rendered over what the whole plan renders of it, and the results that hold all the whole plan needs
// of them whatever the band asked (a colour step over a decoded picture renders the whole
// picture). When the bands would still render more than the whole render, the result is
// rendered whole once and read in bands. Each execution of a band's plan stands for the
// whole plan's execution at the same place, so that a result the whole plan renders at
// several sizes (read directly and through a blur) is read at the size the whole render
// reads there. The pixels of a band are those the whole render has in its rows; nothing of
// the bands goes to the texture cache.
class BandedExecution {
public:
    // Fuses the recipe. A result the texture cache holds whole, a leaf, a plan of more than
    // kMaxBandedExecutions executions or nothing to draw is rendered (or taken) as one
    // texture and read from there. "Expected render output
    // texture" when the result has no pixels.
    // Each band renders what a per-pixel pass over the band would ask of the recipe (the
    // band widened by the recipe's own margin, as an input's execution is: an operation
    // that reads beyond its pixel has its input there), and the band's rows are read from
    // within that.
    // `planned`: the bounds the whole render plans the recipe at when it is the input of a
    // later step that reads its pixels (that step's input bounds, which may end within a
    // pixel); the result's whole pixels when none. Everything the bands keep from the whole
    // plan (a painter's layer, drawn once) is then planned as the whole render plans it.
    static Result<BandedExecution> start(const ImageRecipe& recipe, RenderContext& render_context,
                                         std::optional<Bounds2f> planned = std::nullopt);

    BandedExecution(BandedExecution&&) noexcept;
    BandedExecution& operator=(BandedExecution&&) noexcept;
    ~BandedExecution();

    // Where rows [first, first + count) of the result lie: a texture holding them with
    // their first pixel at texel (`first_column`, `first_row`).
    struct Band {
        SharedTexture texture;
        std::uint32_t first_column = 0;
        std::uint32_t first_row = 0;
    };
    // Records the passes of rows [first, first + count) of the result (in the result's
    // own coordinates, top row 0). The first call chooses what is kept for bands of `count`
    // rows.
    Result<Band> render_rows(RenderContext& render_context, std::uint32_t first, std::uint32_t count);
    // The last band's reads are recorded (and the band's texture dropped by the caller):
    // its texture may take the next band.
    void band_recorded(RenderContext& render_context);

    std::uint32_t width() const noexcept { return width_; }
    std::uint32_t height() const noexcept { return height_; }

private:
    BandedExecution();
    // What the bands plan with: the fused recipe and the whole plan as they see it.
    struct Bands;

    // Renders the result whole (or takes `result`, found whole in the cache) and reads every
    // band from there.
    Result<void> render_whole(RenderContext& render_context, std::optional<TiledTexture> result);
    // Rows [first, first + count) of the result, in screen space.
    Bounds2i result_rows(std::uint32_t first, std::uint32_t count) const;
    // The rows a band's plan renders: the band's, widened as an input's execution is.
    Bounds2i drawn_rows(std::uint32_t first, std::uint32_t count) const;
    // Rows of the result as the top of a band's plan: within the whole plan's top bounds,
    // so that what a band plans lies within what the whole plan does.
    Bounds2f within_plan(const Bounds2i& rows) const;
    // The top executions of the plans over bands of `band_rows` rows.
    std::vector<ImageRecipeExecution> band_plan_tops(std::uint32_t band_rows) const;
    // Chooses the executions rendered whole for bands of `band_rows` rows; false when the
    // bands would still render more than the whole render.
    bool choose_kept(std::uint32_t band_rows);
    // Records the plan over the band of rows [first, first + count); its result.
    Result<TiledTexture> plan_band(RenderContext& render_context, std::uint32_t first, std::uint32_t count);
    // Where `rows` (`count` of them) lie in `rendered`, their band's result: in place when
    // one tile holds them all, else in a texture of their own.
    Result<Band> read_band(RenderContext& render_context, TiledTexture rendered, const Bounds2i& rows,
                           std::uint32_t count);

    Bounds2i bounds_;
    Bounds2f planned_;  // the whole plan's top bounds
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::unique_ptr<Bands> bands_;  // none once the result is rendered whole
    SharedTexture whole_result_;
    std::optional<TiledTexture> band_;
};

}  // namespace dl
