// The planner of a render's executions: it places a fused recipe's executions, plans them
// depth first and records their passes. A render in bands adapts it to the rows of one
// band through `PlanHooks`; the hooks' own defaults are the whole render's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "image/execution.h"
#include "image/gpu/tiled_texture.h"
#include "kit/error.h"
#include "linalg/bounds.h"
#include "linalg/transform.h"

namespace dl {

class RenderContext;

// What a plan tells equal executions apart by, given by its hooks (in a band's plan, the
// whole plan's execution each one stands for); none in a whole render.
using PlanRole = std::optional<std::uint64_t>;

// One input of an execution as a plan places it: none when the operation leaves it
// unread; with the role the plan's hooks give it.
struct PlacedInput {
    std::optional<ImageRecipeExecution> execution;
    PlanRole role;
};

// The inputs of an execution (with bounds) as the whole render places them, in the order
// of the operation's dependencies, without roles.
std::vector<PlacedInput> placed_inputs(const ImageRecipeExecution& execution);

bool is_leaf(const ImageRecipeExecution& execution);

// One input of a planned execution: the identity of the execution that renders it; none
// when the operation does not read it at the execution's placement.
using PlannedInput = std::optional<std::uint64_t>;

// The executions a render records, the order they are recorded in, the inputs of each and
// the results found in the cache, by identity (the execution's hash, unless the plan's
// hooks tell equal executions apart).
struct ExecutionPlan {
    std::vector<std::uint64_t> order;
    std::unordered_map<std::uint64_t, ImageRecipeExecution> executions;
    std::unordered_map<std::uint64_t, std::vector<PlannedInput>> input_hashes;
    std::unordered_map<std::uint64_t, TiledTexture> textures;
};

// What a plan does other than the whole render's: each hook's default is what the whole
// render does (every execution is its hash, its inputs are placed as the operation places
// them, its results go to the texture cache), so a whole render hands the planner this
// class itself.
class PlanHooks {
public:
    virtual ~PlanHooks() = default;

    // The role of the plan's top execution.
    virtual PlanRole top_role() const { return std::nullopt; }
    // The identity under which an execution of `role` is planned.
    virtual std::uint64_t identity(const ImageRecipeExecution& execution, PlanRole /*role*/) { return execution.hash; }
    // The inputs of an execution (with bounds) of `role`.
    virtual std::vector<PlacedInput> inputs(const ImageRecipeExecution& execution, PlanRole /*role*/) const {
        return placed_inputs(execution);
    }
    // A result the plan takes for an execution (with bounds) instead of planning it or
    // looking it up in the cache.
    virtual std::optional<TiledTexture> taken(std::uint64_t /*id*/, PlanRole /*role*/) { return std::nullopt; }
    // The result of an execution was found in the texture cache.
    virtual void found_cached(std::uint64_t /*id*/, const ImageRecipeExecution& /*execution*/, PlanRole /*role*/,
                              const TiledTexture& /*result*/) {}
    // An execution without bounds was given the render's transparent texture.
    virtual void holds_nothing(std::uint64_t /*id*/) {}
    // Whether the plan's results go to the texture cache.
    virtual bool caches_results() const { return true; }
    // An execution's passes were recorded, reading the inputs `inputs`.
    virtual void rendered(std::uint64_t /*id*/, const ImageRecipeExecution& /*execution*/,
                          const std::vector<PlannedInput>& /*inputs*/, const TiledTexture& /*result*/) {}
    // Every execution of the plan is recorded.
    virtual void recorded(const ExecutionPlan& /*plan*/, std::uint64_t /*top_id*/) {}
};

// Plans and records the fused recipe over `top_bounds` (a result's whole pixels, or the
// bounds a later step plans it at as its input); its result, none when the top execution
// rendered nothing. Without hooks, as the whole render does.
Result<std::optional<TiledTexture>> run_plan(const ImageRecipeRef& fused, const Bounds2f& top_bounds,
                                             RenderContext& render_context, PlanHooks& hooks);
Result<std::optional<TiledTexture>> run_plan(const ImageRecipeRef& fused, const Bounds2f& top_bounds,
                                             RenderContext& render_context);

// Screen-space geometry the planners share.
Transform2 inverse_of(const Transform2& t);
// The overlap of two boxes: the larger minimum and the smaller maximum on each axis
// (a NaN gives way to the other value); none when empty on either axis.
std::optional<Bounds2f> intersect(const Bounds2f& a, const Bounds2f& b);
Bounds2f to_float(const Bounds2i& b);

}  // namespace dl
