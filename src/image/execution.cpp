#define XXH_STATIC_LINKING_ONLY
#include "image/execution.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <xxhash.h>

#include "image/gpu/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

ImageRecipeExecution ImageRecipeExecution::create(ImageRecipeRef recipe, const Transform2& transform,
                                                  std::optional<Bounds2f> bounds) {
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    recipe_hash::write_u64(&state, recipe->hash());
    for (float v : transform.forward.m) recipe_hash::write_f32(&state, v);
    recipe_hash::write_u64(&state, bounds ? 1 : 0);
    if (bounds) recipe_hash::write_bounds(&state, *bounds);
    return ImageRecipeExecution{std::move(recipe), XXH3_64bits_digest(&state), transform, bounds};
}

std::int32_t saturating_f32_to_i32(float value) noexcept {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

Bounds2i integer_top_bounds(const Bounds2f& b) {
    const std::int32_t x0 = saturating_f32_to_i32(std::floor(b.min.x));
    const std::int32_t y0 = saturating_f32_to_i32(std::floor(b.min.y));
    const std::int32_t x1 = saturating_f32_to_i32(std::ceil(b.max.x));
    const std::int32_t y1 = saturating_f32_to_i32(std::ceil(b.max.y));
    return Bounds2i(Point2i(Tuple<2, std::int32_t>(std::min(x0, x1), std::min(y0, y1))),
                    Point2i(Tuple<2, std::int32_t>(std::max(x0, x1), std::max(y0, y1))));
}

namespace {

Transform2 inverse_of(const Transform2& t) { return Transform2{t.inverse, t.forward}; }

// The overlap of two boxes: the larger minimum and the smaller maximum on each axis
// (a NaN gives way to the other value); none when empty on either axis.
std::optional<Bounds2f> intersect(const Bounds2f& a, const Bounds2f& b) {
    const Bounds2f r(Point2f(Tuple<2, float>(std::fmax(a.min.x, b.min.x), std::fmax(a.min.y, b.min.y))),
                     Point2f(Tuple<2, float>(std::fmin(a.max.x, b.max.x), std::fmin(a.max.y, b.max.y))));
    if (!(r.min.x < r.max.x) || !(r.min.y < r.max.y)) return std::nullopt;
    return r;
}

Bounds2f to_float(const Bounds2i& b) {
    return Bounds2f(Point2f(Tuple<2, float>(static_cast<float>(b.min.x), static_cast<float>(b.min.y))),
                    Point2f(Tuple<2, float>(static_cast<float>(b.max.x), static_cast<float>(b.max.y))));
}

}  // namespace

ImageRecipeExecution input_execution(const ImageRecipeExecution& parent, const ImageRecipeDependency& dependency) {
    return input_execution(parent.transform, *parent.bounds, dependency);
}

ImageRecipeExecution input_execution(const Transform2& parent_transform, const Bounds2f& parent_bounds,
                                     const ImageRecipeDependency& dependency) {
    const ImageRecipe& input = *dependency.recipe;
    // Screen space to the input's working space.
    const Transform2 transform = inverse_of(dependency.transform) * parent_transform;
    const Transform2 to_screen = inverse_of(transform);
    const Bounds2f input_bounds = input.working_space_bounds();
    std::optional<Bounds2f> bounds;
    if (auto needed = intersect(input_bounds.applying_transform_and_then_axis_aligned(to_screen), parent_bounds)) {
        const Bounds2f grown = input.expand_bounds(needed->applying_transform_and_then_axis_aligned(transform));
        if (auto clipped = intersect(grown, input_bounds)) {
            bounds = clipped->applying_transform_and_then_axis_aligned(to_screen);
        }
    }
    return ImageRecipeExecution::create(dependency.recipe, transform, bounds);
}

namespace {

// The key of an execution apart from its bounds.
std::uint64_t unbounded_key(const ImageRecipeExecution& execution) {
    return ImageRecipeExecution::create(execution.recipe, execution.transform, std::nullopt).hash;
}

bool is_leaf(const ImageRecipeExecution& execution) { return execution.recipe->dependencies().empty(); }

// The execution that renders input `index` of `execution` (with bounds): its dependency's,
// unless the operation's kind declares `read_instead` and names another execution that
// renders what it reads there (a crop at the identity reads through the crops below it;
// a transform samples a covering crop's source itself).
ImageRecipeExecution planned_input(const ImageRecipeExecution& execution,
                                   const std::vector<ImageRecipeDependency>& dependencies, std::size_t index) {
    return std::visit(
            [&](const auto& op) {
                if constexpr (requires { op.read_instead(index, execution.transform, *execution.bounds); }) {
                    if (auto other = op.read_instead(index, execution.transform, *execution.bounds)) return *other;
                }
                return input_execution(execution, dependencies[index]);
            },
            execution.recipe->op().variant());
}

// Whether the operation of `execution` (with bounds) reads its input `index` when placed
// as the execution is. A kind that declares `reads_input` names the inputs it leaves
// unread at a placement (a crop at the identity never reads its mask): those are not
// planned, and the operation is handed the render's transparent texture in their place.
// Every other kind reads all of its inputs.
bool reads_input(const ImageRecipeExecution& execution, std::size_t index) {
    return std::visit(
            [&](const auto& op) {
                if constexpr (requires { op.reads_input(index, execution.transform, *execution.bounds); }) {
                    return op.reads_input(index, execution.transform, *execution.bounds);
                } else {
                    return true;
                }
            },
            execution.recipe->op().variant());
}

// How a plan over a band of the result's rows runs: its results are not kept in the
// texture cache, and its leaves are those of the whole plan (a leaf draws what it covers
// against the size of its texture), rendered once for every band.
struct BandPlan {
    // The whole plan's leaves by their unbounded key.
    std::unordered_map<std::uint64_t, ImageRecipeExecution> whole_leaves;
    // The leaves rendered so far, by execution hash.
    std::unordered_map<std::uint64_t, TiledTexture> leaf_textures;
};

// Every execution of the plan over `top` (expanded as the render expands it, nothing
// looked up in the cache) that is a leaf with bounds, by unbounded key; none when the plan
// has more than `limit` executions.
std::optional<std::unordered_map<std::uint64_t, ImageRecipeExecution>> plan_leaves(const ImageRecipeExecution& top,
                                                                                   std::size_t limit) {
    std::unordered_map<std::uint64_t, ImageRecipeExecution> leaves;
    std::unordered_set<std::uint64_t> seen;
    std::vector<ImageRecipeExecution> stack{top};
    while (!stack.empty()) {
        ImageRecipeExecution execution = std::move(stack.back());
        stack.pop_back();
        if (!seen.insert(execution.hash).second || !execution.bounds) continue;
        if (seen.size() > limit) return std::nullopt;
        if (is_leaf(execution)) {
            leaves.emplace(unbounded_key(execution), execution);
            continue;
        }
        const std::vector<ImageRecipeDependency> dependencies = execution.recipe->dependencies();
        for (std::size_t i = 0; i < dependencies.size(); ++i) {
            if (reads_input(execution, i)) stack.push_back(planned_input(execution, dependencies, i));
        }
    }
    return leaves;
}

// One input of a planned execution: the hash of the execution that renders it; none when
// the operation does not read it at the execution's placement.
using PlannedInput = std::optional<std::uint64_t>;

// The executions a render records, the order they are recorded in, the inputs of each and
// the results found in the cache.
struct ExecutionPlan {
    std::vector<std::uint64_t> order;
    std::unordered_map<std::uint64_t, ImageRecipeExecution> executions;
    std::unordered_map<std::uint64_t, std::vector<PlannedInput>> input_hashes;
    std::unordered_map<std::uint64_t, TiledTexture> textures;
};

// Planning: an explicit stack, post-order; of the inputs that are not leaves the last is
// expanded first, and the leaves after them all; an execution planned once under its hash
// is not planned again; a cached one is not expanded. A band's plan takes its leaves from
// the whole plan, and those rendered for an earlier band.
Result<ExecutionPlan> plan_executions(RenderContext& render_context, const ImageRecipeExecution& top,
                                      const BandPlan* band) {
    const TextureCache& cache = render_context.texture_cache();
    ExecutionPlan plan;
    std::vector<std::pair<ImageRecipeExecution, bool>> stack;
    auto& [order, executions, input_hashes, textures] = plan;

    stack.emplace_back(top, false);
    while (!stack.empty()) {
        auto [execution, visited] = std::move(stack.back());
        stack.pop_back();
        if (visited) {
            order.push_back(execution.hash);
            continue;
        }
        if (band && execution.bounds && is_leaf(execution)) {
            auto rendered = band->leaf_textures.find(execution.hash);
            if (rendered != band->leaf_textures.end()) {
                textures.insert_or_assign(execution.hash, rendered->second);
                continue;
            }
        }
        // Planned already, or found in the cache already (a second lookup would miss:
        // the first one took the texture out of the pool's free list).
        if (executions.contains(execution.hash) || textures.contains(execution.hash)) continue;
        DL_TRY_ASSIGN(std::optional<TiledTexture> cached, cache.get_tiled_texture(render_context, execution.hash));
        if (cached) {
            textures.insert_or_assign(execution.hash, std::move(*cached));
            continue;
        }
        executions.emplace(execution.hash, execution);
        const std::uint64_t hash = execution.hash;
        const bool expand = execution.bounds.has_value();
        std::vector<std::optional<ImageRecipeExecution>> inputs;
        if (expand) {
            const std::vector<ImageRecipeDependency> dependencies = execution.recipe->dependencies();
            for (std::size_t i = 0; i < dependencies.size(); ++i) {
                if (!reads_input(execution, i)) {
                    inputs.emplace_back();
                    continue;
                }
                ImageRecipeExecution& input = inputs.emplace_back(planned_input(execution, dependencies, i)).value();
                // A leaf of a band's plan is the whole plan's.
                if (band && input.bounds && is_leaf(input)) {
                    auto whole = band->whole_leaves.find(unbounded_key(input));
                    if (whole != band->whole_leaves.end()) input = whole->second;
                }
            }
        }
        stack.emplace_back(std::move(execution), true);
        if (!expand) continue;
        std::vector<PlannedInput>& hashes = input_hashes[hash];
        for (const std::optional<ImageRecipeExecution>& input : inputs) {
            hashes.emplace_back(input ? PlannedInput(input->hash) : PlannedInput());
        }
        // Leaves go on the stack first, so they are expanded last and each is recorded
        // just before the execution that reads it: a chain whose links each read a leaf of
        // their own (a placed crop's mask) holds one such leaf at a time, not one per link.
        std::vector<bool> leaf(inputs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            leaf[i] = inputs[i] && (!inputs[i]->bounds || is_leaf(*inputs[i]));
        }
        for (const bool leaves : {true, false}) {
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                if (inputs[i] && leaf[i] == leaves) stack.emplace_back(std::move(*inputs[i]), false);
            }
        }
    }

    // Each planned execution renders at least one pass; the plan is refused before any is
    // recorded when a render would need more than the limit.
    if (executions.size() > kMaxRenderExecutions) {
        return Error::InvalidInput("a render would need " + std::to_string(executions.size()) +
                                   " passes, more than the " + std::to_string(kMaxRenderExecutions) +
                                   " one render may record");
    }
    return plan;
}

// How many planned executions still have to read each result: a result goes back to the
// render as soon as its last reader has recorded, so that the textures alive at once
// follow the frontier of the plan, not its depth.
std::unordered_map<std::uint64_t, std::size_t> reader_counts(const ExecutionPlan& plan) {
    std::unordered_map<std::uint64_t, std::size_t> readers;
    for (const auto& [_, hashes] : plan.input_hashes) {
        for (const PlannedInput& input : hashes) {
            if (input) ++readers[*input];
        }
    }
    return readers;
}

// Rendering, every execution after all of its inputs; the plan's textures end holding the
// results still read (the top one among them). A band's results stay out of the cache; its
// leaves are kept for the later bands.
Result<void> record_executions(RenderContext& render_context, ExecutionPlan& plan, std::uint64_t top_hash,
                               BandPlan* band) {
    const TextureCache& cache = render_context.texture_cache();
    auto& [order, executions, input_hashes, textures] = plan;
    std::unordered_map<std::uint64_t, std::size_t> readers = reader_counts(plan);
    auto read_once = [&](const PlannedInput& planned) {
        if (!planned) return;
        const std::uint64_t input = *planned;
        auto count = readers.find(input);
        if (count == readers.end() || --count->second > 0 || input == top_hash) return;
        auto texture = plan.textures.find(input);
        if (texture == plan.textures.end()) return;
        TiledTexture done = std::move(texture->second);
        plan.textures.erase(texture);
        render_context.release_texture(std::move(done));
    };

    std::size_t recorded = 0;
    for (std::uint64_t hash : order) {
        if (++recorded % kExecutionsPerSubmission == 0) DL_TRY(render_context.submit_recorded());
        const ImageRecipeExecution& execution = executions.at(hash);
        if (!execution.bounds) {
            DL_TRY_ASSIGN(TiledTexture transparent, render_context.transparent_texture());
            textures.insert_or_assign(hash, std::move(transparent));
            continue;
        }
        const auto found = input_hashes.find(hash);
        std::optional<TiledTexture> rendered;
        {
            std::vector<TiledTexture> inputs;
            if (found != input_hashes.end()) {
                for (const PlannedInput& planned : found->second) {
                    if (!planned) {
                        // Not read at this placement: a stand-in that holds nothing.
                        DL_TRY_ASSIGN(TiledTexture unread, render_context.transparent_texture());
                        inputs.push_back(std::move(unread));
                        continue;
                    }
                    const std::uint64_t input = *planned;
                    auto texture = textures.find(input);
                    if (texture == textures.end()) {
                        return Error::InternalUnexpected("dependency texture " + std::to_string(input) +
                                                         " for execution " + std::to_string(hash) +
                                                         " was not rendered before its dependent");
                    }
                    inputs.push_back(texture->second);
                }
            }
            if (!render_context.has_encoder()) {
                return Error::InternalUnexpected("render command encoder has not been submitted");
            }
            render_context.set_encoder_used();
            DL_TRY_ASSIGN(rendered, execution.recipe->perform_render_passes(render_context, inputs, *execution.bounds,
                                                                            execution.transform));
        }
        if (!render_context.has_encoder()) {
            return Error::InternalUnexpected("render command encoder has not been submitted");
        }
        // This execution's passes are recorded: its inputs have one reader less.
        if (found != input_hashes.end()) {
            for (const PlannedInput& input : found->second) read_once(input);
        }
        if (!rendered) continue;
        if (band) {
            // Kept for the later bands: the extra share keeps it from being recycled.
            if (is_leaf(execution) && hash != top_hash) band->leaf_textures.insert_or_assign(hash, *rendered);
            textures.insert_or_assign(hash, std::move(*rendered));
            continue;
        }
        const std::uint64_t key =
                execution.recipe->output_space() == OutputSpace::Source ? execution.recipe->hash() : hash;
        render_context.note_cached_result(rendered->texture()->id());
        DL_TRY(cache.mark_texture_result(key, *rendered));
        textures.insert_or_assign(hash, std::move(*rendered));
    }
    return {};
}

// Plans and records the fused recipe over `top_bounds`; its result, none when the top
// execution rendered nothing.
Result<std::optional<TiledTexture>> run_plan(const ImageRecipeRef& fused, const Bounds2i& top_bounds,
                                             RenderContext& render_context, BandPlan* band) {
    const ImageRecipeExecution top = ImageRecipeExecution::create(fused, Transform2::identity(), to_float(top_bounds));
    DL_TRY_ASSIGN(ExecutionPlan plan, plan_executions(render_context, top, band));
    DL_TRY(record_executions(render_context, plan, top.hash, band));
    auto result = plan.textures.find(top.hash);
    if (result == plan.textures.end()) return std::optional<TiledTexture>();
    return std::optional<TiledTexture>(std::move(result->second));
}

}  // namespace

Result<std::optional<TiledTexture>> ImageRecipe::execute_to_tiled_texture(RenderContext& render_context) const {
    const Bounds2i top_bounds = integer_top_bounds(working_space_bounds());
    DL_TRY_ASSIGN(ImageRecipeRef fused, run_fuse(render_context));
    return run_plan(fused, top_bounds, render_context, nullptr);
}

struct BandedExecution::Plan {
    ImageRecipeRef fused;
    BandPlan band;
    bool as_input = false;
};

BandedExecution::BandedExecution() = default;
BandedExecution::BandedExecution(BandedExecution&&) noexcept = default;
BandedExecution& BandedExecution::operator=(BandedExecution&&) noexcept = default;
BandedExecution::~BandedExecution() = default;

Result<BandedExecution> BandedExecution::start(const ImageRecipe& recipe, RenderContext& render_context,
                                               bool as_input) {
    BandedExecution banded;
    banded.bounds_ = integer_top_bounds(recipe.working_space_bounds());
    const std::int64_t width = std::int64_t(banded.bounds_.max.x) - banded.bounds_.min.x;
    const std::int64_t height = std::int64_t(banded.bounds_.max.y) - banded.bounds_.min.y;
    if (width <= 0 || height <= 0 || width > std::numeric_limits<std::uint32_t>::max() ||
        height > std::numeric_limits<std::uint32_t>::max()) {
        return Error::InternalUnexpected("Expected render output texture");
    }
    banded.width_ = static_cast<std::uint32_t>(width);
    banded.height_ = static_cast<std::uint32_t>(height);
    DL_TRY_ASSIGN(ImageRecipeRef fused, recipe.run_fuse(render_context));
    const ImageRecipeExecution top =
            ImageRecipeExecution::create(fused, Transform2::identity(), to_float(banded.bounds_));
    // A result found whole in the cache, a leaf (which draws at once) or nothing to draw
    // is rendered (or taken) as one texture and read where it lies.
    DL_TRY_ASSIGN(std::optional<TiledTexture> cached,
                  render_context.texture_cache().get_tiled_texture(render_context, top.hash));
    // A long plan is recorded once, not once per band: its result is rendered whole.
    std::optional<std::unordered_map<std::uint64_t, ImageRecipeExecution>> leaves;
    if (!cached && !is_leaf(top)) leaves = plan_leaves(top, kMaxBandedExecutions);
    if (!leaves) {
        std::optional<TiledTexture> whole = std::move(cached);
        if (!whole) {
            render_context.set_result_size(banded.width_, banded.height_);
            DL_TRY_ASSIGN(whole, run_plan(fused, banded.bounds_, render_context, nullptr));
            DL_TRY(render_context.give_back_spare_textures());
        }
        if (!whole) return Error::InternalUnexpected("Expected render output texture");
        DL_TRY_ASSIGN(banded.whole_, whole->untile(render_context, banded.bounds_));
        return banded;
    }
    banded.plan_ = std::make_unique<Plan>();
    banded.plan_->fused = std::move(fused);
    banded.plan_->band.whole_leaves = std::move(*leaves);
    banded.plan_->as_input = as_input;
    return banded;
}

Result<BandedExecution::Band> BandedExecution::render_rows(RenderContext& render_context, std::uint32_t first,
                                                           std::uint32_t count) {
    if (whole_) return Band{whole_, 0, first};
    const Bounds2i rows(
            Point2i(Tuple<2, std::int32_t>(bounds_.min.x, static_cast<std::int32_t>(bounds_.min.y + first))),
            Point2i(Tuple<2, std::int32_t>(bounds_.max.x, static_cast<std::int32_t>(bounds_.min.y + first + count))));
    Bounds2i drawn = rows;
    if (plan_->as_input) {
        const ImageRecipeDependency top{plan_->fused, Transform2::identity()};
        const ImageRecipeExecution wanted = input_execution(Transform2::identity(), to_float(rows), top);
        if (wanted.bounds) {
            const Bounds2i grown = integer_top_bounds(*wanted.bounds);
            drawn.min.y = std::max(bounds_.min.y, std::min(rows.min.y, grown.min.y));
            drawn.max.y = std::min(bounds_.max.y, std::max(rows.max.y, grown.max.y));
        }
    }
    DL_TRY_ASSIGN(std::optional<TiledTexture> rendered, run_plan(plan_->fused, drawn, render_context, &plan_->band));
    if (!rendered) return Error::InternalUnexpected("Expected render output texture");
    // One tile over the band's whole rows: read where they lie in its texture.
    const std::vector<Tile>& tiles = rendered->tiles();
    if (tiles.size() == 1 && tiles[0].layer == 0 && tiles[0].origin_x == rows.min.x &&
        tiles[0].origin_y <= rows.min.y && std::int64_t(tiles[0].origin_y) + tiles[0].height >= rows.max.y &&
        std::int64_t(tiles[0].width) == std::int64_t(width_) &&
        std::uint64_t(tiles[0].texture_start_x) + width_ <= rendered->texture()->width() &&
        std::uint64_t(tiles[0].texture_start_y) + (rows.min.y - tiles[0].origin_y) + count <=
                rendered->texture()->height()) {
        Band band{rendered->texture(), tiles[0].texture_start_x,
                  tiles[0].texture_start_y + static_cast<std::uint32_t>(rows.min.y - tiles[0].origin_y)};
        band_ = std::move(rendered);
        return band;
    }
    DL_TRY_ASSIGN(SharedTexture texture, rendered->untile(render_context, rows));
    if (texture != rendered->texture()) render_context.keep_until_submitted(texture);
    band_ = std::move(rendered);
    return Band{std::move(texture), 0, 0};
}

void BandedExecution::band_recorded(RenderContext& render_context) {
    if (!band_) return;
    TiledTexture done = std::move(*band_);
    band_.reset();
    render_context.release_texture(std::move(done));
}

Result<RenderOutput> ImageRecipe::execute(RenderContext& render_context) const {
    // The unfused recipe decides: marks that fusion removes still count.
    DL_TRY_ASSIGN(ColorRepresentation representation, color_representation());
    const Bounds2i top_bounds = integer_top_bounds(working_space_bounds());
    const std::int64_t width = std::int64_t(top_bounds.max.x) - top_bounds.min.x;
    const std::int64_t height = std::int64_t(top_bounds.max.y) - top_bounds.min.y;
    if (width > 0 && height > 0 && width <= std::numeric_limits<std::uint32_t>::max() &&
        height <= std::numeric_limits<std::uint32_t>::max()) {
        render_context.set_result_size(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    }
    DL_TRY_ASSIGN(std::optional<TiledTexture> tiled, execute_to_tiled_texture(render_context));
    SharedTexture texture;
    if (tiled) {
        DL_TRY(render_context.give_back_spare_textures());
        DL_TRY_ASSIGN(texture, tiled->untile(render_context, top_bounds));
        // The rendered texture itself: the cache finds it while the caller holds it.
        if (texture == tiled->texture()) DL_TRY(render_context.texture_cache().note_result_held(texture));
    }
    return RenderOutput{std::move(representation), std::move(texture), render_context.painter_flag()};
}

Result<RenderOutput> ImageRecipe::render_to_texture_internal(RenderContext& render_context) const {
    DL_TRY_ASSIGN(ImageRecipeRef converted, convert_to_rgb(render_context.context(), PixelEncoding::Encoded));
    return converted->execute(render_context);
}

}  // namespace dl
