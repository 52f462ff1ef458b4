// The planner of a render's executions: it places a fused recipe's executions, plans them
// depth first and records their passes. A render in bands adapts it to the rows of one
// band through `PlanHooks`; the hooks' own defaults are the whole render's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "image/execution.h"
#include "image/textures/tiled_texture.h"
#include "kit/error.h"
#include "linalg/bounds.h"

namespace dl {

class RenderContext;

// An execution's key in a plan: its hash, unless the plan's hooks tell equal executions
// apart (a band's plan, where two equal executions may stand for different executions of
// the whole plan).
using ExecutionId = std::uint64_t;

// The hash of an execution of the whole render's own plan, which is also its id there: the
// key of what a band's plan knows of the whole plan.
using WholeHash = std::uint64_t;

// The whole plan's execution (its hash) that an execution of a band's plan stands for:
// the one at the same place (the same input of the execution its parent stands for).
// None in the whole render's own plan, and where a band's execution stands for none.
using StandsFor = std::optional<WholeHash>;

// One input of an execution as a plan places it: no execution when the operation leaves
// it unread; the whole plan's execution it stands for as the plan's hooks say.
struct PlacedInput {
    std::optional<ImageRecipeExecution> execution;
    StandsFor stands_for;
};

// The inputs of an execution (with bounds) as the whole render places them, in the order
// of the operation's dependencies, standing for none.
std::vector<PlacedInput> placed_inputs(const ImageRecipeExecution& execution);

// The executions a render records, by their ids: the top one, the order they are
// recorded in, each execution and the ids of its inputs (in the order of the operation's
// dependencies; none for an input the operation does not read at the execution's
// placement), and the results at hand (found in the cache or handed over by the hooks,
// then those recorded).
struct ExecutionPlan {
    ExecutionId top = 0;
    std::vector<ExecutionId> order;
    std::unordered_map<ExecutionId, ImageRecipeExecution> executions;
    std::unordered_map<ExecutionId, std::vector<std::optional<ExecutionId>>> inputs;
    std::unordered_map<ExecutionId, TiledTexture> textures;
};

// What a walk over a plan does with an execution it visits for the first time.
enum class Visit {
    Skip,    // leaves it out: its result is at hand, or the walk has no use for it
    Expand,  // walks its inputs (an execution without bounds has none), then reports it planned
    Stop,    // ends the walk
};

class PlanHooks;

// What one walk over a plan does at the executions it visits; each part may be left empty
// but `visit`.
struct PlanWalk {
    // An execution visited for the first time, under its id.
    std::function<Result<Visit>(ExecutionId, const ImageRecipeExecution&, StandsFor)> visit;
    // The inputs of an expanded execution with bounds, as the hooks place them, and their
    // ids (none for an input left unread), before they are walked.
    std::function<void(ExecutionId, const ImageRecipeExecution&, const std::vector<PlacedInput>&,
                       const std::vector<std::optional<ExecutionId>>&)>
            expanded;
    // An expanded execution, once all of its inputs have been walked (post-order).
    std::function<void(ExecutionId)> planned;
};

// The one walk over the executions of a fused recipe from `top`, the planner's and the
// band planner's: depth first with an explicit stack, each execution visited once under the id
// the hooks give it, with the inputs the hooks place for it; of an execution's inputs those
// with nothing below them in the plan go on the stack first (walked last, each just before
// the execution that reads it), the others in reverse order of the operation's dependencies. The top's id; none
// when the walk was stopped.
Result<std::optional<ExecutionId>> walk_plan(const ImageRecipeExecution& top, PlanHooks& hooks, const PlanWalk& walk);

// What a plan does other than the whole render's: each hook's default is what the whole
// render does (every execution is its hash and stands for none, its inputs are placed as
// the operation places them, its results go to the texture cache), so a whole render
// hands the planner this class itself.
class PlanHooks {
public:
    virtual ~PlanHooks() = default;

    // What the plan's top execution stands for.
    virtual StandsFor top_stands_for() const { return std::nullopt; }
    // The id under which an execution that stands for `stands_for` is planned.
    virtual ExecutionId id_of(const ImageRecipeExecution& execution, StandsFor /*stands_for*/) {
        return execution.hash;
    }
    // The inputs of an execution (with bounds) that stands for `stands_for`.
    virtual std::vector<PlacedInput> inputs(const ImageRecipeExecution& execution, StandsFor /*stands_for*/) const {
        return placed_inputs(execution);
    }
    // A result the plan takes for an execution (with bounds) instead of planning it or
    // looking it up in the cache.
    virtual std::optional<TiledTexture> taken(ExecutionId /*id*/, StandsFor /*stands_for*/) { return std::nullopt; }
    // The result of an execution was found in the texture cache.
    virtual void found_cached(ExecutionId /*id*/, const ImageRecipeExecution& /*execution*/, StandsFor /*stands_for*/,
                              const TiledTexture& /*result*/) {}
    // An execution without bounds was given the render's transparent texture.
    virtual void holds_nothing(ExecutionId /*id*/) {}
    // Whether the plan's results go to the texture cache.
    virtual bool caches_results() const { return true; }
    // An execution's passes were recorded, reading the inputs `inputs`.
    virtual void rendered(ExecutionId /*id*/, const ImageRecipeExecution& /*execution*/,
                          const std::vector<std::optional<ExecutionId>>& /*inputs*/, const TiledTexture& /*result*/) {}
    // Every execution of the plan is recorded.
    virtual void recorded(const ExecutionPlan& /*plan*/) {}
};

// Plans and records the fused recipe over `top_bounds` (a result's whole pixels, or the
// bounds a later step plans it at as its input); its result, none when the top execution
// rendered nothing. Without hooks, as the whole render does.
Result<std::optional<TiledTexture>> run_plan(const ImageRecipeRef& fused, const Bounds2f& top_bounds,
                                             RenderContext& render_context, PlanHooks& hooks);
Result<std::optional<TiledTexture>> run_plan(const ImageRecipeRef& fused, const Bounds2f& top_bounds,
                                             RenderContext& render_context);

}  // namespace dl
