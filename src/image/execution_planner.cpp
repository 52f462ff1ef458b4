#include "image/execution_planner.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

namespace {

// The execution that renders input `index` of `execution` (with bounds): its dependency's,
// unless the operation's kind lists ReadInstead and names another execution that renders
// what it reads there (a crop at the identity reads through the crops below it; a
// transform samples a covering crop's source itself).
ImageRecipeExecution planned_input(const ImageRecipeExecution& execution,
                                   const std::vector<ImageRecipeDependency>& dependencies, std::size_t index) {
    return std::visit(
            [&]<class Op>(const Op& op) {
                if constexpr (ImageRecipeInternal::lists<Op>(ImageOpProperties::ReadInstead)) {
                    if (auto other = op.read_instead(index, execution.transform, *execution.bounds)) return *other;
                }
                return input_execution(execution, dependencies[index]);
            },
            execution.recipe->op().variant());
}

// Whether the operation of `execution` (with bounds) reads its input `index` when placed
// as the execution is. A kind that lists ReadsInput names the inputs it leaves unread at a
// placement (a crop at the identity never reads its mask): those are not planned, and the
// operation is handed the render's transparent texture in their place. Every other kind
// reads all of its inputs.
bool reads_input(const ImageRecipeExecution& execution, std::size_t index) {
    return std::visit(
            [&]<class Op>(const Op& op) {
                if constexpr (ImageRecipeInternal::lists<Op>(ImageOpProperties::ReadsInput)) {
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

// An execution on the stack of a plan's walk: to visit, or, once its inputs have been
// walked, planned.
struct WalkStep {
    ImageRecipeExecution execution;
    ExecutionId id = 0;
    StandsFor stands_for;
    bool planned = false;
};

// The ids the hooks give the placed inputs of an execution; none for an input left unread.
std::vector<std::optional<ExecutionId>> input_ids(PlanHooks& hooks, const std::vector<PlacedInput>& inputs) {
    std::vector<std::optional<ExecutionId>> ids(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].execution) ids[i] = hooks.id_of(*inputs[i].execution, inputs[i].stands_for);
    }
    return ids;
}

// Pushes the inputs read (their executions moved out of `inputs`) to visit. Inputs with
// nothing below them in the plan (a leaf, or an input without bounds) go on the stack
// first, so they are walked last and each is recorded just before the execution that reads
// it: a chain whose links each read a leaf of their own (a placed crop's mask) holds one
// such leaf at a time, not one per link.
void push_inputs(std::vector<WalkStep>& stack, std::vector<PlacedInput>& inputs,
                 const std::vector<std::optional<ExecutionId>>& ids) {
    std::vector<bool> nothing_below(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        nothing_below[i] = inputs[i].execution && (!inputs[i].execution->bounds || is_leaf(*inputs[i].execution));
    }
    for (const bool first_pushed : {true, false}) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (inputs[i].execution && nothing_below[i] == first_pushed) {
                stack.push_back(WalkStep{std::move(*inputs[i].execution), *ids[i], inputs[i].stands_for, false});
            }
        }
    }
}

}  // namespace

Result<std::optional<ExecutionId>> walk_plan(const ImageRecipeExecution& top, PlanHooks& hooks, const PlanWalk& walk) {
    // Visited already: planned, or left out (a second cache lookup would miss: the first one
    // took the texture out of the pool's free list).
    std::unordered_set<ExecutionId> visited;
    const StandsFor top_stands_for = hooks.top_stands_for();
    const ExecutionId top_id = hooks.id_of(top, top_stands_for);
    std::vector<WalkStep> stack{WalkStep{top, top_id, top_stands_for, false}};
    while (!stack.empty()) {
        auto [execution, id, stands_for, planned] = std::move(stack.back());
        stack.pop_back();
        if (planned) {
            if (walk.planned) walk.planned(id);
            continue;
        }
        if (!visited.insert(id).second) continue;
        DL_TRY_ASSIGN(const Visit what, walk.visit(id, execution, stands_for));
        if (what == Visit::Stop) return std::optional<ExecutionId>();
        if (what == Visit::Skip) continue;
        // Nothing below an execution without bounds is needed.
        std::vector<PlacedInput> inputs;
        std::vector<std::optional<ExecutionId>> ids;
        if (execution.bounds) {
            inputs = hooks.inputs(execution, stands_for);
            ids = input_ids(hooks, inputs);
            if (walk.expanded) walk.expanded(id, execution, inputs, ids);
        }
        stack.push_back(WalkStep{std::move(execution), id, stands_for, true});
        push_inputs(stack, inputs, ids);
    }
    return std::optional<ExecutionId>(top_id);
}

namespace {

// Whether a result holds all of its recipe's working-space bounds (up to the rounding of
// the maps): its tiles, placed in screen space, against the bounds placed there by the
// execution's transform.
bool holds_whole(const ImageRecipe& recipe, const Transform2& transform, const TiledTexture& result) {
    const Transform2& to_texture = result.screen_to_texture_transform();
    const Bounds2f needed = recipe.working_space_bounds()
                                    .applying_transform_and_then_axis_aligned(inverse_of(transform))
                                    .applying_transform_and_then_axis_aligned(to_texture);
    if (!(needed.min.x < needed.max.x) || !(needed.min.y < needed.max.y)) return true;  // nothing to hold
    const std::optional<Bounds2f> tiles = result.working_space_bounds_for_tiles();
    return tiles && holds_up_to_rounding(*tiles, needed);
}

// The plan: every execution visited, unless the hooks hand its result over or the cache holds
// it, with its inputs' ids, in the walk's post-order.
Result<ExecutionPlan> plan_executions(RenderContext& render_context, const ImageRecipeExecution& top,
                                      PlanHooks& hooks) {
    const TextureCache& cache = render_context.texture_cache();
    ExecutionPlan plan;
    PlanWalk walk;
    walk.visit = [&](ExecutionId id, const ImageRecipeExecution& execution, StandsFor stands_for) -> Result<Visit> {
        if (execution.bounds) {
            if (std::optional<TiledTexture> taken = hooks.taken(id, stands_for)) {
                plan.textures.insert_or_assign(id, std::move(*taken));
                return Visit::Skip;
            }
        }
        DL_TRY_ASSIGN(std::optional<TiledTexture> cached, cache.get_tiled_texture(render_context, execution.hash));
        if (cached) {
            hooks.found_cached(id, execution, stands_for, *cached);
            plan.textures.insert_or_assign(id, std::move(*cached));
            return Visit::Skip;
        }
        plan.executions.emplace(id, execution);
        return Visit::Expand;
    };
    walk.expanded = [&](ExecutionId id, const ImageRecipeExecution&, const std::vector<PlacedInput>&,
                        const std::vector<std::optional<ExecutionId>>& inputs) { plan.inputs.emplace(id, inputs); };
    walk.planned = [&](ExecutionId id) { plan.order.push_back(id); };
    DL_TRY_ASSIGN(std::optional<ExecutionId> top_id, walk_plan(top, hooks, walk));
    plan.top = *top_id;

    // Each planned execution renders at least one pass; the plan is refused before any is
    // recorded when a render would need more than the limit.
    if (plan.executions.size() > kMaxRenderExecutions) {
        return Error::InvalidInput("a render would need " + std::to_string(plan.executions.size()) +
                                   " passes, more than the " + std::to_string(kMaxRenderExecutions) +
                                   " one render may record");
    }
    return plan;
}

// How many planned executions still have to read each result: a result goes back to the
// render as soon as its last reader has recorded, so that the textures alive at once
// follow the frontier of the plan, not its depth.
std::unordered_map<ExecutionId, std::size_t> reader_counts(const ExecutionPlan& plan) {
    std::unordered_map<ExecutionId, std::size_t> readers;
    for (const auto& [_, ids] : plan.inputs) {
        for (const std::optional<ExecutionId>& input : ids) {
            if (input) ++readers[*input];
        }
    }
    return readers;
}

// An execution's passes are recorded: each of its inputs has one reader less, and a result
// that no planned execution reads any more (the top's aside) goes back to the render.
void release_read_inputs(RenderContext& render_context, ExecutionPlan& plan,
                         std::unordered_map<ExecutionId, std::size_t>& readers,
                         const std::vector<std::optional<ExecutionId>>& inputs) {
    for (const std::optional<ExecutionId>& planned : inputs) {
        if (!planned) continue;
        const ExecutionId input = *planned;
        auto count = readers.find(input);
        if (count == readers.end() || --count->second > 0 || input == plan.top) continue;
        auto texture = plan.textures.find(input);
        if (texture == plan.textures.end()) continue;
        TiledTexture done = std::move(texture->second);
        plan.textures.erase(texture);
        render_context.release_texture(std::move(done));
    }
}

// The results an execution reads, `inputs` being their ids in the order of the operation's
// dependencies.
Result<std::vector<TiledTexture>> read_textures(RenderContext& render_context, const ExecutionPlan& plan,
                                                ExecutionId id, const std::vector<std::optional<ExecutionId>>& inputs) {
    std::vector<TiledTexture> textures;
    for (const std::optional<ExecutionId>& planned : inputs) {
        if (!planned) {
            // Not read at this placement: a stand-in that holds nothing.
            DL_TRY_ASSIGN(TiledTexture unread, render_context.transparent_texture());
            textures.push_back(std::move(unread));
            continue;
        }
        const ExecutionId input = *planned;
        auto texture = plan.textures.find(input);
        if (texture == plan.textures.end()) {
            return Error::InternalUnexpected("dependency texture " + std::to_string(input) + " for execution " +
                                             std::to_string(id) + " was not rendered before its dependent");
        }
        textures.push_back(texture->second);
    }
    return textures;
}

// Records the passes of an execution with bounds over the results it reads; its result,
// none when it rendered nothing.
Result<std::optional<TiledTexture>> record_passes(RenderContext& render_context, const ExecutionPlan& plan,
                                                  ExecutionId id, const ImageRecipeExecution& execution,
                                                  const std::vector<std::optional<ExecutionId>>& inputs) {
    DL_TRY_ASSIGN(std::vector<TiledTexture> textures, read_textures(render_context, plan, id, inputs));
    if (!render_context.has_encoder()) {
        return Error::InternalUnexpected("render command encoder has not been submitted");
    }
    render_context.set_encoder_used();
    return execution.recipe->perform_render_passes(render_context, textures, *execution.bounds, execution.transform);
}

// Records a result in the texture cache. A raster in the recipe's own space serves every
// placement under the recipe's hash, but only when it holds all of the recipe: a part
// rendered for these bounds serves these bounds alone.
Result<void> cache_result(RenderContext& render_context, const ImageRecipeExecution& execution,
                          const TiledTexture& rendered) {
    const std::uint64_t key = execution.recipe->output_space() == OutputSpace::Source &&
                                              holds_whole(*execution.recipe, execution.transform, rendered)
                                      ? execution.recipe->hash()
                                      : execution.hash;
    render_context.note_cached_result(rendered.texture()->id());
    return render_context.texture_cache().mark_texture_result(key, rendered);
}

// Rendering, every execution after all of its inputs; the plan's textures end holding the
// results still read (the top one among them). The results go to the texture cache unless
// the hooks keep them out.
Result<void> record_executions(RenderContext& render_context, ExecutionPlan& plan, PlanHooks& hooks) {
    std::unordered_map<ExecutionId, std::size_t> readers = reader_counts(plan);
    const std::vector<std::optional<ExecutionId>> no_inputs;
    std::size_t recorded = 0;
    for (ExecutionId id : plan.order) {
        if (++recorded % kExecutionsPerSubmission == 0) DL_TRY(render_context.submit_recorded());
        const ImageRecipeExecution& execution = plan.executions.at(id);
        if (!execution.bounds) {
            DL_TRY_ASSIGN(TiledTexture transparent, render_context.transparent_texture());
            plan.textures.insert_or_assign(id, std::move(transparent));
            hooks.holds_nothing(id);
            continue;
        }
        const auto found = plan.inputs.find(id);
        const std::vector<std::optional<ExecutionId>>& inputs = found != plan.inputs.end() ? found->second : no_inputs;
        DL_TRY_ASSIGN(std::optional<TiledTexture> rendered, record_passes(render_context, plan, id, execution, inputs));
        if (!render_context.has_encoder()) {
            return Error::InternalUnexpected("render command encoder has not been submitted");
        }
        RenderContext::note_execution(*execution.recipe, rendered);
        release_read_inputs(render_context, plan, readers, inputs);
        if (!rendered) continue;
        hooks.rendered(id, execution, inputs, *rendered);
        if (hooks.caches_results()) DL_TRY(cache_result(render_context, execution, *rendered));
        plan.textures.insert_or_assign(id, std::move(*rendered));
    }
    hooks.recorded(plan);
    return {};
}

}  // namespace

Result<std::optional<TiledTexture>> run_plan(const ImageRecipeRef& fused, const Bounds2f& top_bounds,
                                             RenderContext& render_context, PlanHooks& hooks) {
    const ImageRecipeExecution top = ImageRecipeExecution::create(fused, Transform2::identity(), top_bounds);
    DL_TRY_ASSIGN(ExecutionPlan plan, plan_executions(render_context, top, hooks));
    DL_TRY(record_executions(render_context, plan, hooks));
    auto result = plan.textures.find(plan.top);
    if (result == plan.textures.end()) return std::optional<TiledTexture>();
    return std::optional<TiledTexture>(std::move(result->second));
}

Result<std::optional<TiledTexture>> run_plan(const ImageRecipeRef& fused, const Bounds2f& top_bounds,
                                             RenderContext& render_context) {
    PlanHooks whole;
    return run_plan(fused, top_bounds, render_context, whole);
}

}  // namespace dl
