#define XXH_STATIC_LINKING_ONLY
#include "image/execution_planner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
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

bool is_leaf(const ImageRecipeExecution& execution) { return execution.recipe->dependencies().empty(); }

namespace {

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

}  // namespace

std::vector<PlacedInput> placed_inputs(const ImageRecipeExecution& execution) {
    const std::vector<ImageRecipeDependency> dependencies = execution.recipe->dependencies();
    std::vector<PlacedInput> inputs(dependencies.size());
    for (std::size_t i = 0; i < dependencies.size(); ++i) {
        if (!reads_input(execution, i)) continue;
        inputs[i].execution.emplace(planned_input(execution, dependencies, i));
    }
    return inputs;
}

namespace {

// Whether a result holds all of its recipe's working-space bounds (up to a hundredth of a
// texel for the rounding of the maps): its tiles, placed in screen space, against the
// bounds placed there by the execution's transform.
bool holds_whole(const ImageRecipe& recipe, const Transform2& transform, const TiledTexture& result) {
    const Transform2& to_texture = result.screen_to_texture_transform();
    const Bounds2f needed = recipe.working_space_bounds()
                                    .applying_transform_and_then_axis_aligned(inverse_of(transform))
                                    .applying_transform_and_then_axis_aligned(to_texture);
    if (!(needed.min.x < needed.max.x) || !(needed.min.y < needed.max.y)) return true;  // nothing to hold
    const std::optional<Bounds2f> tiles = result.working_space_bounds_for_tiles();
    if (!tiles) return false;
    auto within = [](float inner, float outer, float sign) {
        const float slack = 0.01f * std::max(1.0f, std::fabs(inner) * 1e-3f);
        return sign * (outer - inner) <= slack;
    };
    return within(needed.min.x, tiles->min.x, 1) && within(needed.min.y, tiles->min.y, 1) &&
           within(needed.max.x, tiles->max.x, -1) && within(needed.max.y, tiles->max.y, -1);
}

// Planning: an explicit stack, post-order; of the inputs that are not leaves the last is
// expanded first, and the leaves after them all; an execution planned once under its
// identity is not planned again; a cached one is not expanded, nor one whose result the
// hooks hand over.
Result<ExecutionPlan> plan_executions(RenderContext& render_context, const ImageRecipeExecution& top,
                                      PlanHooks& hooks) {
    const TextureCache& cache = render_context.texture_cache();
    ExecutionPlan plan;
    struct Pending {
        ImageRecipeExecution execution;
        std::uint64_t id = 0;
        PlanRole role;
        bool visited = false;
    };
    std::vector<Pending> stack;
    auto& [order, executions, input_hashes, textures] = plan;

    const PlanRole top_role = hooks.top_role();
    stack.push_back(Pending{top, hooks.identity(top, top_role), top_role, false});
    while (!stack.empty()) {
        auto [execution, id, role, visited] = std::move(stack.back());
        stack.pop_back();
        if (visited) {
            order.push_back(id);
            continue;
        }
        if (execution.bounds) {
            if (std::optional<TiledTexture> taken = hooks.taken(id, role)) {
                textures.insert_or_assign(id, std::move(*taken));
                continue;
            }
        }
        // Planned already, or found in the cache already (a second lookup would miss:
        // the first one took the texture out of the pool's free list).
        if (executions.contains(id) || textures.contains(id)) continue;
        DL_TRY_ASSIGN(std::optional<TiledTexture> cached, cache.get_tiled_texture(render_context, execution.hash));
        if (cached) {
            hooks.found_cached(id, execution, role, *cached);
            textures.insert_or_assign(id, std::move(*cached));
            continue;
        }
        executions.emplace(id, execution);
        const bool expand = execution.bounds.has_value();
        std::vector<PlacedInput> inputs;
        if (expand) inputs = hooks.inputs(execution, role);
        stack.push_back(Pending{std::move(execution), id, role, true});
        if (!expand) continue;
        std::vector<PlannedInput>& hashes = input_hashes[id];
        std::vector<std::uint64_t> input_ids(inputs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (!inputs[i].execution) {
                hashes.emplace_back();
                continue;
            }
            input_ids[i] = hooks.identity(*inputs[i].execution, inputs[i].role);
            hashes.emplace_back(input_ids[i]);
        }
        // Leaves go on the stack first, so they are expanded last and each is recorded
        // just before the execution that reads it: a chain whose links each read a leaf of
        // their own (a placed crop's mask) holds one such leaf at a time, not one per link.
        std::vector<bool> leaf(inputs.size());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            leaf[i] = inputs[i].execution && (!inputs[i].execution->bounds || is_leaf(*inputs[i].execution));
        }
        for (const bool leaves : {true, false}) {
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                if (inputs[i].execution && leaf[i] == leaves) {
                    stack.push_back(Pending{std::move(*inputs[i].execution), input_ids[i], inputs[i].role, false});
                }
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
// results still read (the top one among them). The results go to the texture cache unless
// the hooks keep them out.
Result<void> record_executions(RenderContext& render_context, ExecutionPlan& plan, std::uint64_t top_hash,
                               PlanHooks& hooks) {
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
    const std::vector<PlannedInput> no_inputs;

    std::size_t recorded = 0;
    for (std::uint64_t hash : order) {
        if (++recorded % kExecutionsPerSubmission == 0) DL_TRY(render_context.submit_recorded());
        const ImageRecipeExecution& execution = executions.at(hash);
        if (!execution.bounds) {
            DL_TRY_ASSIGN(TiledTexture transparent, render_context.transparent_texture());
            textures.insert_or_assign(hash, std::move(transparent));
            hooks.holds_nothing(hash);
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
        RenderContext::note_execution(*execution.recipe, rendered);
        // This execution's passes are recorded: its inputs have one reader less.
        if (found != input_hashes.end()) {
            for (const PlannedInput& input : found->second) read_once(input);
        }
        if (!rendered) continue;
        hooks.rendered(hash, execution, found != input_hashes.end() ? found->second : no_inputs, *rendered);
        if (hooks.caches_results()) {
            // A raster in the recipe's own space serves every placement under the recipe's
            // hash, but only when it holds all of the recipe: a part rendered for these
            // bounds serves these bounds alone.
            const std::uint64_t key = execution.recipe->output_space() == OutputSpace::Source &&
                                                      holds_whole(*execution.recipe, execution.transform, *rendered)
                                              ? execution.recipe->hash()
                                              : execution.hash;
            render_context.note_cached_result(rendered->texture()->id());
            DL_TRY(cache.mark_texture_result(key, *rendered));
        }
        textures.insert_or_assign(hash, std::move(*rendered));
    }
    hooks.recorded(plan, top_hash);
    return {};
}

}  // namespace

Result<std::optional<TiledTexture>> run_plan(const ImageRecipeRef& fused, const Bounds2f& top_bounds,
                                             RenderContext& render_context, PlanHooks& hooks) {
    const ImageRecipeExecution top = ImageRecipeExecution::create(fused, Transform2::identity(), top_bounds);
    DL_TRY_ASSIGN(ExecutionPlan plan, plan_executions(render_context, top, hooks));
    DL_TRY(record_executions(render_context, plan, top.hash, hooks));
    auto result = plan.textures.find(top.hash);
    if (result == plan.textures.end()) return std::optional<TiledTexture>();
    return std::optional<TiledTexture>(std::move(result->second));
}

Result<std::optional<TiledTexture>> run_plan(const ImageRecipeRef& fused, const Bounds2f& top_bounds,
                                             RenderContext& render_context) {
    PlanHooks whole;
    return run_plan(fused, top_bounds, render_context, whole);
}

Result<std::optional<TiledTexture>> ImageRecipe::execute_to_tiled_texture(RenderContext& render_context) const {
    const Bounds2i top_bounds = integer_top_bounds(working_space_bounds());
    DL_TRY_ASSIGN(ImageRecipeRef fused, run_fuse(render_context));
    return run_plan(fused, to_float(top_bounds), render_context);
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
