#define XXH_STATIC_LINKING_ONLY
#include "image/execution.h"

#include <algorithm>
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

// How much more of an execution the bands may render together than the whole render does
// (the rows of a margin that neighbouring bands both ask for) before it is rendered once,
// whole, and kept for every band instead: an eighth.
constexpr double kBandOverlapAllowance = 0.125;

// How the plans over the bands of the result's rows run. Some executions are rendered
// once, over what the whole plan renders of them, and their results kept for every band:
// the leaves (a leaf draws what it covers against the size of its texture), the executions
// the bands would together render over much more than the whole plan does (the input of a
// rotation or of a wide blur, of which every band asks for a large part), and those that
// render all the whole plan needs of them whatever the band asks, from inputs kept in the
// same way (a colour step over a decoded picture renders the picture's every pixel). Every
// other result is the band's own. Nothing of the bands goes to the texture cache.
struct BandPlan {
    // The whole plan's execution of each unbounded key; those met under several bounds
    // are left out, except for leaves (the first met stands for them).
    std::unordered_map<std::uint64_t, ImageRecipeExecution> whole;
    // The unbounded keys that are rendered whole, once: their bands' executions are
    // replaced by the whole plan's (the leaves among them).
    std::unordered_set<std::uint64_t> kept;
    // The unbounded keys the bands' plans meet: the kept ones the bands read, and those
    // every band plans for itself. Only these results may be kept for the later bands.
    std::unordered_set<std::uint64_t> met;
    // The results rendered once and read by every band, by unbounded key.
    std::unordered_map<std::uint64_t, TiledTexture> shared;
    // How many of them were rendered by passes of their own (not leaves).
    std::size_t shared_passes = 0;
};

double area(const Bounds2f& b) { return double(b.max.x - b.min.x) * double(b.max.y - b.min.y); }

// Walks the plan over `top` as the render expands it (nothing looked up in the cache), each
// execution with bounds once; `visit(execution, key)` returns whether to expand it. False
// when more than `limit` executions were met.
template <class Visit>
bool walk_plan(const ImageRecipeExecution& top, std::size_t limit, Visit&& visit) {
    std::unordered_set<std::uint64_t> seen;
    std::vector<ImageRecipeExecution> stack{top};
    while (!stack.empty()) {
        ImageRecipeExecution execution = std::move(stack.back());
        stack.pop_back();
        if (!seen.insert(execution.hash).second || !execution.bounds) continue;
        if (seen.size() > limit) return false;
        if (!visit(execution, unbounded_key(execution)) || is_leaf(execution)) continue;
        const std::vector<ImageRecipeDependency> dependencies = execution.recipe->dependencies();
        for (std::size_t i = 0; i < dependencies.size(); ++i) {
            if (reads_input(execution, i)) stack.push_back(planned_input(execution, dependencies, i));
        }
    }
    return true;
}

// The whole plan's executions by unbounded key (with its leaves kept); none when the plan
// has more than `limit` executions.
std::optional<BandPlan> whole_plan(const ImageRecipeExecution& top, std::size_t limit) {
    BandPlan band;
    std::unordered_set<std::uint64_t> several;
    const bool within = walk_plan(top, limit, [&](const ImageRecipeExecution& execution, std::uint64_t key) {
        auto [found, added] = band.whole.emplace(key, execution);
        if (is_leaf(execution)) {
            band.kept.insert(key);
        } else if (!added && found->second.hash != execution.hash) {
            several.insert(key);
        }
        return true;
    });
    if (!within) return std::nullopt;
    for (std::uint64_t key : several) band.whole.erase(key);
    return band;
}

// The area the executions of each unbounded key cover in the plan over one band's `top`,
// added to `areas`; the kept ones are not walked below (they are rendered whole, once).
void add_band_areas(const ImageRecipeExecution& top, BandPlan& band, std::unordered_map<std::uint64_t, double>& areas) {
    walk_plan(top, std::numeric_limits<std::size_t>::max(),
              [&](const ImageRecipeExecution& execution, std::uint64_t key) {
                  band.met.insert(key);
                  if (band.kept.contains(key)) return false;
                  areas[key] += area(*execution.bounds);
                  return true;
              });
}

// Whether the result of an execution of a band's plan serves every later band too: the
// whole plan's execution of a kept key, or one whose inputs are all kept for every band and
// whose result holds all that the whole plan renders of its key (its operation renders what
// its input holds, whatever the band asks).
bool serves_every_band(const BandPlan& band, std::uint64_t key, const ImageRecipeExecution& execution,
                       bool inputs_shared, const TiledTexture& result) {
    if (!band.met.contains(key)) return false;
    auto whole = band.whole.find(key);
    if (whole == band.whole.end()) return false;
    if (band.kept.contains(key)) return whole->second.hash == execution.hash;
    if (!inputs_shared) return false;
    const std::optional<Bounds2f> tiles = result.working_space_bounds_for_tiles();
    if (!tiles) return false;
    const Bounds2f held =
            tiles->applying_transform_and_then_axis_aligned(inverse_of(result.screen_to_texture_transform()));
    const Bounds2f& needed = *whole->second.bounds;
    return held.min.x <= needed.min.x && held.min.y <= needed.min.y && held.max.x >= needed.max.x &&
           held.max.y >= needed.max.y;
}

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
    // In a band's plan, the executions whose results serve every band, with their
    // unbounded keys.
    std::unordered_map<std::uint64_t, std::uint64_t> shared;
};

// Planning: an explicit stack, post-order; of the inputs that are not leaves the last is
// expanded first, and the leaves after them all; an execution planned once under its hash
// is not planned again; a cached one is not expanded. A band's plan takes its kept
// executions from the whole plan, and the results that serve every band from the band that
// rendered them.
Result<ExecutionPlan> plan_executions(RenderContext& render_context, const ImageRecipeExecution& top, BandPlan* band) {
    const TextureCache& cache = render_context.texture_cache();
    ExecutionPlan plan;
    std::vector<std::pair<ImageRecipeExecution, bool>> stack;
    auto& [order, executions, input_hashes, textures, shared] = plan;

    stack.emplace_back(top, false);
    while (!stack.empty()) {
        auto [execution, visited] = std::move(stack.back());
        stack.pop_back();
        if (visited) {
            order.push_back(execution.hash);
            continue;
        }
        if (band && execution.bounds) {
            const std::uint64_t key = unbounded_key(execution);
            auto rendered = band->shared.find(key);
            if (rendered != band->shared.end()) {
                textures.insert_or_assign(execution.hash, rendered->second);
                shared.insert_or_assign(execution.hash, key);
                continue;
            }
        }
        // Planned already, or found in the cache already (a second lookup would miss:
        // the first one took the texture out of the pool's free list).
        if (executions.contains(execution.hash) || textures.contains(execution.hash)) continue;
        DL_TRY_ASSIGN(std::optional<TiledTexture> cached, cache.get_tiled_texture(render_context, execution.hash));
        if (cached) {
            // The whole plan's result of a kept execution, rendered by an earlier render.
            if (band && execution.bounds) {
                const std::uint64_t key = unbounded_key(execution);
                auto whole = band->whole.find(key);
                if (band->kept.contains(key) && band->met.contains(key) && whole != band->whole.end() &&
                    whole->second.hash == execution.hash) {
                    band->shared.insert_or_assign(key, *cached);
                    shared.insert_or_assign(execution.hash, key);
                }
            }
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
                // A kept execution of a band's plan is the whole plan's.
                if (band && input.bounds) {
                    const std::uint64_t key = unbounded_key(input);
                    if (band->kept.contains(key)) {
                        auto whole = band->whole.find(key);
                        if (whole != band->whole.end()) input = whole->second;
                    }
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

// A result kept for the later bands that only results kept with it read (the colour step
// under another over a decoded picture) is not read by them again: it goes.
void forget_shared_inputs_of_shared(const ExecutionPlan& plan, std::uint64_t top_hash, BandPlan& band) {
    std::unordered_set<std::uint64_t> read;
    for (const auto& [hash, inputs] : plan.input_hashes) {
        if (plan.shared.contains(hash)) continue;
        for (const PlannedInput& input : inputs) {
            if (input) read.insert(*input);
        }
    }
    for (const auto& [hash, key] : plan.shared) {
        if (hash != top_hash && !read.contains(hash)) band.shared.erase(key);
    }
}

// Rendering, every execution after all of its inputs; the plan's textures end holding the
// results still read (the top one among them). A band's results stay out of the cache;
// those that serve every band are kept for the later bands.
Result<void> record_executions(RenderContext& render_context, ExecutionPlan& plan, std::uint64_t top_hash,
                               BandPlan* band) {
    const TextureCache& cache = render_context.texture_cache();
    auto& [order, executions, input_hashes, textures, shared] = plan;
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
            shared.insert_or_assign(hash, unbounded_key(execution));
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
        bool inputs_shared = true;
        if (band && found != input_hashes.end()) {
            for (const PlannedInput& input : found->second) inputs_shared &= !input || shared.contains(*input);
        }
        // This execution's passes are recorded: its inputs have one reader less.
        if (found != input_hashes.end()) {
            for (const PlannedInput& input : found->second) read_once(input);
        }
        if (!rendered) continue;
        if (band) {
            // Kept for the later bands: the extra share keeps it from being recycled.
            const std::uint64_t key = unbounded_key(execution);
            if (serves_every_band(*band, key, execution, inputs_shared, *rendered)) {
                band->shared.insert_or_assign(key, *rendered);
                shared.insert_or_assign(hash, key);
                if (!is_leaf(execution)) ++band->shared_passes;
            }
            textures.insert_or_assign(hash, std::move(*rendered));
            continue;
        }
        // A raster in the recipe's own space serves every placement under the recipe's
        // hash, but only when it holds all of the recipe: a part rendered for these bounds
        // serves these bounds alone.
        const std::uint64_t key = execution.recipe->output_space() == OutputSpace::Source &&
                                                  holds_whole(*execution.recipe, execution.transform, *rendered)
                                          ? execution.recipe->hash()
                                          : hash;
        render_context.note_cached_result(rendered->texture()->id());
        DL_TRY(cache.mark_texture_result(key, *rendered));
        textures.insert_or_assign(hash, std::move(*rendered));
    }
    if (band) forget_shared_inputs_of_shared(plan, top_hash, *band);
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
    // Whether the kept executions have been chosen (for the first band's height).
    bool chosen = false;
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
    std::optional<BandPlan> band;
    if (!cached && !is_leaf(top)) band = whole_plan(top, kMaxBandedExecutions);
    banded.plan_ = std::make_unique<Plan>();
    banded.plan_->fused = std::move(fused);
    banded.plan_->as_input = as_input;
    if (!band) {
        DL_TRY(banded.render_whole(render_context, std::move(cached)));
        return banded;
    }
    banded.plan_->band = std::move(*band);
    return banded;
}

Result<void> BandedExecution::render_whole(RenderContext& render_context, std::optional<TiledTexture> whole) {
    if (!whole) {
        render_context.set_result_size(width_, height_);
        DL_TRY_ASSIGN(whole, run_plan(plan_->fused, bounds_, render_context, nullptr));
        DL_TRY(render_context.give_back_spare_textures());
    }
    if (!whole) return Error::InternalUnexpected("Expected render output texture");
    DL_TRY_ASSIGN(whole_, whole->untile(render_context, bounds_));
    plan_.reset();
    return {};
}

Bounds2i BandedExecution::drawn_rows(std::uint32_t first, std::uint32_t count) const {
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
    return drawn;
}

bool BandedExecution::choose_kept(std::uint32_t band_rows) {
    BandPlan& band = plan_->band;
    const ImageRecipeExecution whole_top =
            ImageRecipeExecution::create(plan_->fused, Transform2::identity(), to_float(bounds_));
    std::vector<ImageRecipeExecution> band_tops;
    for (std::uint32_t first = 0; first < height_; first += band_rows) {
        band_tops.push_back(
                ImageRecipeExecution::create(plan_->fused, Transform2::identity(),
                                             to_float(drawn_rows(first, std::min(band_rows, height_ - first)))));
    }
    // What every band would render of each execution, against what the whole plan renders
    // of it. Those the bands would render much more of are kept, the highest first: what
    // lies under a kept one is no longer planned by the bands, so the rest is measured again.
    std::unordered_map<std::uint64_t, double> areas;
    while (true) {
        areas.clear();
        band.met.clear();
        for (const ImageRecipeExecution& top : band_tops) add_band_areas(top, band, areas);
        std::unordered_set<std::uint64_t> excess;
        for (const auto& [key, sum] : areas) {
            auto whole = band.whole.find(key);
            if (whole != band.whole.end() && sum > area(*whole->second.bounds) * (1 + kBandOverlapAllowance)) {
                excess.insert(key);
            }
        }
        if (excess.empty()) break;
        const std::size_t kept = band.kept.size();
        walk_plan(whole_top, std::numeric_limits<std::size_t>::max(),
                  [&](const ImageRecipeExecution&, std::uint64_t key) {
                      if (band.kept.contains(key)) return false;
                      if (!excess.contains(key)) return true;
                      band.kept.insert(key);
                      return false;
                  });
        // None reached from the top past the kept ones: the rest are kept as they are.
        if (band.kept.size() == kept) band.kept.insert(excess.begin(), excess.end());
    }
    // The bands together against the whole plan, for what the bands render themselves.
    double banded = 0, whole = 0;
    for (const auto& [key, sum] : areas) {
        auto found = band.whole.find(key);
        if (found == band.whole.end()) continue;
        banded += sum;
        whole += area(*found->second.bounds);
    }
    return banded <= whole * (1 + kBandOverlapAllowance);
}

Result<BandedExecution::Band> BandedExecution::render_rows(RenderContext& render_context, std::uint32_t first,
                                                           std::uint32_t count) {
    if (!whole_ && !plan_->chosen) {
        plan_->chosen = true;
        // Bands that would render more than the whole render: the result is rendered whole.
        if (!choose_kept(std::max<std::uint32_t>(count, 1))) DL_TRY(render_whole(render_context, std::nullopt));
    }
    if (whole_) return Band{whole_, 0, first};
    const Bounds2i rows(
            Point2i(Tuple<2, std::int32_t>(bounds_.min.x, static_cast<std::int32_t>(bounds_.min.y + first))),
            Point2i(Tuple<2, std::int32_t>(bounds_.max.x, static_cast<std::int32_t>(bounds_.min.y + first + count))));
    const std::size_t shared_before = plan_->band.shared_passes;
    DL_TRY_ASSIGN(std::optional<TiledTexture> rendered,
                  run_plan(plan_->fused, drawn_rows(first, count), render_context, &plan_->band));
    if (!rendered) return Error::InternalUnexpected("Expected render output texture");
    // What was rendered whole for every band leaves textures of the whole's size that no
    // band's work fits in: they go before the bands are written.
    if (plan_->band.shared_passes > shared_before) DL_TRY(render_context.give_back_spare_textures());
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
