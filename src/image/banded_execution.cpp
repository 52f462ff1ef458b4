#define XXH_STATIC_LINKING_ONLY
#include "image/banded_execution.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <xxhash.h>

#include "image/execution_planner.h"
#include "image/textures/tiled_texture.h"
#include "image/image_recipe.h"
#include "image/render_context.h"
#include "kit/error.h"

namespace dl {

namespace {

// The key of an execution apart from its bounds.
std::uint64_t unbounded_key(const ImageRecipeExecution& execution) {
    return ImageRecipeExecution::create(execution.recipe, execution.transform, std::nullopt).hash;
}

// How much more of an execution the bands may render together than the whole render does
// (the rows of a margin that neighbouring bands both ask for) before it is rendered once,
// whole, and kept for every band instead: an eighth.
constexpr double kBandOverlapAllowance = 0.125;

// One execution of the whole plan, with the whole plan's executions of its inputs.
struct WholeExecution {
    ImageRecipeExecution execution;
    // The hash of the execution that renders each input, in the order of the operation's
    // dependencies; none for an input left unread at its placement.
    std::vector<std::optional<WholeHash>> inputs;
};

// The whole plan, as the plans over the bands of the result's rows see it, and what they
// keep of it. Each execution of a band's plan stands for the execution of the whole plan at
// the same place (the same input of the execution its parent stands for): a result the
// whole plan renders at several sizes (read directly and through a blur) is as many
// executions, and each band reads the one the whole render reads there. Some executions are
// kept: rendered once, over what the whole plan renders of them, and their results shared
// with every band: the leaves (a leaf draws what it covers against the size of its
// texture), the executions the bands would together render over much more than the whole
// plan does (the input of a rotation or of a wide blur, of which every band asks for a
// large part). The results that hold all the whole plan needs of them whatever the band
// asks, from inputs shared in the same way, are shared too (a colour step over a decoded
// picture renders the picture's every pixel). Every other result is the band's own. Nothing
// of the bands goes to the texture cache. Every table here is keyed by the whole plan's
// hashes; a band's plan keys its own executions by their ids in it (`ExecutionId`).
struct WholePlan {
    // The whole plan's executions with bounds, by hash, and its top's hash.
    std::unordered_map<WholeHash, WholeExecution> executions;
    WholeHash top = 0;
    // The hashes of the whole plan's executions of each unbounded key.
    std::unordered_map<std::uint64_t, std::vector<WholeHash>> hashes_by_unbounded_key;
    // The whole plan's executions that are rendered whole, once: the bands' executions that
    // stand for them are replaced by them (the leaves among them).
    std::unordered_set<WholeHash> kept_hashes;
    // The whole plan's executions the bands' plans stand for: the kept ones the bands read,
    // and those every band plans for itself. Only these results may be shared with the later
    // bands.
    std::unordered_set<WholeHash> stood_for_hashes;
    // The results rendered once and read by every band, by the whole plan's hash.
    std::unordered_map<WholeHash, TiledTexture> shared_by_hash;
    // How many of them were rendered by passes of their own (not leaves).
    std::size_t shared_passes = 0;

    // The whole plan's execution that `input`, input `index` of a band's execution that
    // stands for `parent`, stands for: the parent's input there when it places the same
    // recipe alike; otherwise (the band reads another execution there than the whole plan
    // does) the smallest of the same key whose bounds hold the input's, if any.
    StandsFor stands_for(StandsFor parent, std::size_t index, const ImageRecipeExecution& input) const;
};

double area(const Bounds2f& b) { return double(b.max.x - b.min.x) * double(b.max.y - b.min.y); }

StandsFor WholePlan::stands_for(StandsFor parent, std::size_t index, const ImageRecipeExecution& input) const {
    if (!input.bounds) return std::nullopt;
    if (parent) {
        auto found = executions.find(*parent);
        if (found != executions.end() && index < found->second.inputs.size() && found->second.inputs[index]) {
            auto same = executions.find(*found->second.inputs[index]);
            if (same != executions.end() && same->second.execution.recipe->hash() == input.recipe->hash() &&
                same->second.execution.transform.forward == input.transform.forward) {
                return same->first;
            }
        }
    }
    auto candidates = hashes_by_unbounded_key.find(unbounded_key(input));
    if (candidates == hashes_by_unbounded_key.end()) return std::nullopt;
    StandsFor best;
    double best_area = 0;
    for (WholeHash hash : candidates->second) {
        const Bounds2f& bounds = *executions.at(hash).execution.bounds;
        if (!holds_exactly(bounds, *input.bounds)) continue;
        if (!best || area(bounds) < best_area) {
            best = hash;
            best_area = area(bounds);
        }
    }
    return best;
}

// The pixels a band's input placed off the pixel grid is grown by on every side: the texel
// beyond a bilinear sample's point, and the pixel the texture's whole-pixel bounds round to.
constexpr float kOffGridMargin = 2;

// The inputs of an execution of a band's plan that stands for `stands_for`: placed as the
// whole render places them, each with the whole plan's execution it stands for, which
// replaces it when kept.
std::vector<PlacedInput> band_inputs(const ImageRecipeExecution& execution, StandsFor stands_for,
                                     const WholePlan& whole) {
    std::vector<PlacedInput> inputs = placed_inputs(execution);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (!inputs[i].execution) continue;
        ImageRecipeExecution& input = *inputs[i].execution;
        inputs[i].stands_for = whole.stands_for(stands_for, i, input);
        if (!inputs[i].stands_for) continue;
        const ImageRecipeExecution& whole_execution = whole.executions.at(*inputs[i].stands_for).execution;
        // A kept execution of a band's plan is the whole plan's.
        if (whole.kept_hashes.contains(*inputs[i].stands_for)) {
            input = whole_execution;
            continue;
        }
        // Read off the pixel grid, the input's bilinear taps near the band's edge reach
        // texels beyond what the band needs of it; the whole render has them (or ends where
        // the band's input ends, at the whole plan's bounds), so the band renders them too.
        if (!on_pixel_grid(execution.transform) || !on_pixel_grid(input.transform)) {
            const Bounds2f& needed = *input.bounds;
            const Bounds2f grown(
                    Point2f(Tuple<2, float>(needed.min.x - kOffGridMargin, needed.min.y - kOffGridMargin)),
                    Point2f(Tuple<2, float>(needed.max.x + kOffGridMargin, needed.max.y + kOffGridMargin)));
            if (auto clipped = intersect(grown, *whole_execution.bounds)) {
                input = ImageRecipeExecution::create(input.recipe, input.transform, clipped);
            }
        }
    }
    return inputs;
}

// The ids of a band's executions in its plan: an execution's hash, unless the plan has
// already met an equal execution that stands for another of the whole plan's (then both
// are planned, one under an id of its own).
class BandIds {
public:
    ExecutionId of(std::uint64_t hash, StandsFor stands_for) {
        auto [first, added] = first_.emplace(hash, stands_for);
        if (added || first->second == stands_for) return hash;
        const std::uint64_t pair[2] = {hash, stands_for.value_or(0)};
        return XXH3_64bits(pair, sizeof pair);
    }

private:
    std::unordered_map<std::uint64_t, StandsFor> first_;
};

// The whole plan's executions (with its leaves kept); none when the plan has more than
// `limit` executions.
std::optional<WholePlan> whole_plan(const ImageRecipeExecution& top, std::size_t limit) {
    WholePlan whole;
    whole.top = top.hash;
    std::size_t visits = 0;
    PlanWalk walk;
    walk.visit = [&](ExecutionId, const ImageRecipeExecution& execution, StandsFor) -> Result<Visit> {
        if (++visits > limit) return Visit::Stop;
        return execution.bounds ? Visit::Expand : Visit::Skip;
    };
    walk.expanded = [&](ExecutionId, const ImageRecipeExecution& execution, const std::vector<PlacedInput>&,
                        const std::vector<std::optional<ExecutionId>>& inputs) {
        whole.hashes_by_unbounded_key[unbounded_key(execution)].push_back(execution.hash);
        if (is_leaf(execution)) whole.kept_hashes.insert(execution.hash);
        whole.executions.emplace(execution.hash, WholeExecution{execution, inputs});
    };
    PlanHooks whole_render;
    const Result<std::optional<ExecutionId>> walked = walk_plan(top, whole_render, walk);
    if (!walked.ok() || !walked.value()) return std::nullopt;
    return whole;
}

// Whether the result of an execution of a band's plan serves every later band too: the
// whole plan's execution of a kept one, or one whose inputs are all shared with every band
// and whose result holds all that the whole plan renders of the execution it stands for
// (its operation renders what its input holds, whatever the band asks).
bool serves_every_band(const WholePlan& whole, StandsFor stands_for, const ImageRecipeExecution& execution,
                       bool inputs_shared, const TiledTexture& result) {
    if (!stands_for || !whole.stood_for_hashes.contains(*stands_for)) return false;
    auto whole_execution = whole.executions.find(*stands_for);
    if (whole_execution == whole.executions.end()) return false;
    if (whole.kept_hashes.contains(*stands_for)) return whole_execution->second.execution.hash == execution.hash;
    if (!inputs_shared) return false;
    const std::optional<Bounds2f> tiles = result.working_space_bounds_for_tiles();
    if (!tiles) return false;
    const Bounds2f held =
            tiles->applying_transform_and_then_axis_aligned(inverse_of(result.screen_to_texture_transform()));
    return holds_exactly(held, *whole_execution->second.execution.bounds);
}

// A result shared with the later bands that only results shared with it read (the colour
// step under another over a decoded picture) is not read by them again: it goes. `shared_ids`:
// the ids of the band's plan whose results serve every band, with the whole plan's hash
// each stands for (none for one that holds nothing).
void forget_shared_inputs_of_shared(const ExecutionPlan& plan,
                                    const std::unordered_map<ExecutionId, StandsFor>& shared_ids, WholePlan& whole) {
    std::unordered_set<ExecutionId> read;
    for (const auto& [id, inputs] : plan.inputs) {
        if (shared_ids.contains(id)) continue;
        for (const std::optional<ExecutionId>& input : inputs) {
            if (input) read.insert(*input);
        }
    }
    for (const auto& [id, stands_for] : shared_ids) {
        if (stands_for && id != plan.top && !read.contains(id)) whole.shared_by_hash.erase(*stands_for);
    }
}

// The plan over one band's rows. Each execution stands for one of the whole plan's, and is
// planned under an id of its own where an equal execution stands for another. A band's plan takes its kept executions
// from the whole plan, and the results that serve every band from the band that rendered them; its results stay out of
// the texture cache, and those that serve every band are shared with the later bands.
class BandHooks final : public PlanHooks {
public:
    explicit BandHooks(WholePlan& whole) : whole_(whole) {}

    StandsFor top_stands_for() const override { return whole_.top; }

    ExecutionId id_of(const ImageRecipeExecution& execution, StandsFor stands_for) override {
        const ExecutionId id = ids_.of(execution.hash, stands_for);
        stands_for_.emplace(id, stands_for);
        return id;
    }

    std::vector<PlacedInput> inputs(const ImageRecipeExecution& execution, StandsFor stands_for) const override {
        return band_inputs(execution, stands_for, whole_);
    }

    std::optional<TiledTexture> taken(ExecutionId id, StandsFor stands_for) override {
        if (!stands_for) return std::nullopt;
        auto rendered = whole_.shared_by_hash.find(*stands_for);
        if (rendered == whole_.shared_by_hash.end()) return std::nullopt;
        shared_ids_.insert_or_assign(id, *stands_for);
        return rendered->second;
    }

    void found_cached(ExecutionId id, const ImageRecipeExecution& execution, StandsFor stands_for,
                      const TiledTexture& result) override {
        // The whole plan's result of a kept execution, rendered by an earlier render.
        if (execution.bounds && stands_for && *stands_for == execution.hash &&
            whole_.kept_hashes.contains(*stands_for) && whole_.stood_for_hashes.contains(*stands_for)) {
            whole_.shared_by_hash.insert_or_assign(*stands_for, result);
            shared_ids_.insert_or_assign(id, *stands_for);
        }
    }

    // Holds nothing whatever the band: it serves every band, but is not kept.
    void holds_nothing(ExecutionId id) override { shared_ids_.insert_or_assign(id, std::nullopt); }

    bool caches_results() const override { return false; }

    void rendered(ExecutionId id, const ImageRecipeExecution& execution,
                  const std::vector<std::optional<ExecutionId>>& inputs, const TiledTexture& result) override {
        bool inputs_shared = true;
        for (const std::optional<ExecutionId>& input : inputs) inputs_shared &= !input || shared_ids_.contains(*input);
        // Shared with the later bands: the extra share keeps it from being recycled.
        const StandsFor stands_for = stands_for_.at(id);
        if (serves_every_band(whole_, stands_for, execution, inputs_shared, result)) {
            whole_.shared_by_hash.insert_or_assign(*stands_for, result);
            shared_ids_.insert_or_assign(id, *stands_for);
            if (!is_leaf(execution)) ++whole_.shared_passes;
        }
    }

    void recorded(const ExecutionPlan& plan) override { forget_shared_inputs_of_shared(plan, shared_ids_, whole_); }

private:
    WholePlan& whole_;
    BandIds ids_;
    // The whole plan's execution each id stands for.
    std::unordered_map<ExecutionId, StandsFor> stands_for_;
    // The ids whose results serve every band, with the whole plan's hash each stands for
    // (none for one that holds nothing).
    std::unordered_map<ExecutionId, StandsFor> shared_ids_;
};

// The area the executions that stand for each of the whole plan's cover in the plan over
// one band's `top`, added to `areas`; the kept ones are not walked below (they are rendered
// whole, once).
void add_band_areas(const ImageRecipeExecution& top, WholePlan& whole, std::unordered_map<WholeHash, double>& areas) {
    PlanWalk walk;
    walk.visit = [&](ExecutionId, const ImageRecipeExecution& execution, StandsFor stands_for) -> Result<Visit> {
        if (!execution.bounds) return Visit::Skip;
        if (!stands_for) return Visit::Expand;
        whole.stood_for_hashes.insert(*stands_for);
        if (whole.kept_hashes.contains(*stands_for)) return Visit::Skip;
        areas[*stands_for] += area(*execution.bounds);
        return Visit::Expand;
    };
    BandHooks band(whole);
    (void)walk_plan(top, band, walk);
}

// The whole plan's executions of which the bands would together render more than the
// allowance over what the whole plan renders of them, `areas` being what they would render.
std::unordered_set<WholeHash> excess_executions(const WholePlan& whole,
                                                const std::unordered_map<WholeHash, double>& areas) {
    std::unordered_set<WholeHash> excess;
    for (const auto& [hash, sum] : areas) {
        auto whole_execution = whole.executions.find(hash);
        if (whole_execution != whole.executions.end() &&
            sum > area(*whole_execution->second.execution.bounds) * (1 + kBandOverlapAllowance)) {
            excess.insert(hash);
        }
    }
    return excess;
}

// Keeps the highest of the `excess` executions, those the walk from `whole_top` reaches
// first past the kept ones; all of them when it reaches none.
void keep_highest(WholePlan& whole, const ImageRecipeExecution& whole_top,
                  const std::unordered_set<WholeHash>& excess) {
    const std::size_t kept_before = whole.kept_hashes.size();
    PlanWalk walk;
    walk.visit = [&](ExecutionId, const ImageRecipeExecution& execution, StandsFor) -> Result<Visit> {
        if (!execution.bounds || whole.kept_hashes.contains(execution.hash)) return Visit::Skip;
        if (!excess.contains(execution.hash)) return Visit::Expand;
        whole.kept_hashes.insert(execution.hash);
        return Visit::Skip;
    };
    PlanHooks whole_render;
    (void)walk_plan(whole_top, whole_render, walk);
    // None reached from the top past the kept ones: the rest are kept as they are.
    if (whole.kept_hashes.size() == kept_before) whole.kept_hashes.insert(excess.begin(), excess.end());
}

// Whether the bands together render no more than the allowance over what the whole plan
// renders, of what the bands render themselves (`areas`).
bool within_allowance(const WholePlan& whole, const std::unordered_map<WholeHash, double>& areas) {
    double banded = 0, rendered_whole = 0;
    for (const auto& [hash, sum] : areas) {
        auto found = whole.executions.find(hash);
        if (found == whole.executions.end()) continue;
        banded += sum;
        rendered_whole += area(*found->second.execution.bounds);
    }
    return banded <= rendered_whole * (1 + kBandOverlapAllowance);
}

}  // namespace

struct BandedExecution::Bands {
    ImageRecipeRef fused;
    WholePlan whole;
    // Whether the kept executions have been chosen (for the first band's height).
    bool kept_chosen = false;
};

BandedExecution::BandedExecution() = default;
BandedExecution::BandedExecution(BandedExecution&&) noexcept = default;
BandedExecution& BandedExecution::operator=(BandedExecution&&) noexcept = default;
BandedExecution::~BandedExecution() = default;

Result<BandedExecution> BandedExecution::start(const ImageRecipe& recipe, RenderContext& render_context,
                                               std::optional<Bounds2f> planned) {
    BandedExecution banded;
    banded.bounds_ = integer_top_bounds(recipe.working_space_bounds());
    banded.planned_ = planned ? *planned : to_float(banded.bounds_);
    const std::int64_t width = std::int64_t(banded.bounds_.max.x) - banded.bounds_.min.x;
    const std::int64_t height = std::int64_t(banded.bounds_.max.y) - banded.bounds_.min.y;
    if (width <= 0 || height <= 0 || width > std::numeric_limits<std::uint32_t>::max() ||
        height > std::numeric_limits<std::uint32_t>::max()) {
        return Error::InternalUnexpected("Expected render output texture");
    }
    banded.width_ = static_cast<std::uint32_t>(width);
    banded.height_ = static_cast<std::uint32_t>(height);
    DL_TRY_ASSIGN(ImageRecipeRef fused, recipe.run_fuse(render_context));
    const ImageRecipeExecution top = ImageRecipeExecution::create(fused, Transform2::identity(), banded.planned_);
    // A result found whole in the cache, a leaf (which draws at once) or nothing to draw
    // is rendered (or taken) as one texture and read where it lies.
    DL_TRY_ASSIGN(std::optional<TiledTexture> cached,
                  render_context.texture_cache().get_tiled_texture(render_context, top.hash));
    // A long plan is recorded once, not once per band: its result is rendered whole.
    std::optional<WholePlan> whole;
    if (!cached && !is_leaf(top)) whole = whole_plan(top, kMaxBandedExecutions);
    banded.bands_ = std::make_unique<Bands>();
    banded.bands_->fused = std::move(fused);
    if (!whole) {
        DL_TRY(banded.render_whole(render_context, std::move(cached)));
        return banded;
    }
    banded.bands_->whole = std::move(*whole);
    return banded;
}

Result<void> BandedExecution::render_whole(RenderContext& render_context, std::optional<TiledTexture> result) {
    if (!result) {
        render_context.set_result_size(width_, height_);
        DL_TRY_ASSIGN(result, run_plan(bands_->fused, planned_, render_context));
        DL_TRY(render_context.give_back_spare_textures());
    }
    if (!result) return Error::InternalUnexpected("Expected render output texture");
    DL_TRY_ASSIGN(whole_result_, result->untile(render_context, bounds_));
    bands_.reset();
    return {};
}

Bounds2f BandedExecution::within_plan(const Bounds2i& rows) const {
    const std::optional<Bounds2f> within = intersect(to_float(rows), planned_);
    return within ? *within : to_float(rows);
}

Bounds2i BandedExecution::result_rows(std::uint32_t first, std::uint32_t count) const {
    return Bounds2i(
            Point2i(Tuple<2, std::int32_t>(bounds_.min.x, static_cast<std::int32_t>(bounds_.min.y + first))),
            Point2i(Tuple<2, std::int32_t>(bounds_.max.x, static_cast<std::int32_t>(bounds_.min.y + first + count))));
}

Bounds2i BandedExecution::drawn_rows(std::uint32_t first, std::uint32_t count) const {
    const Bounds2i rows = result_rows(first, count);
    // The band's rows as the input of a pass over them: an operation that reads beyond its
    // pixel (a blur, a displacement) renders its margin too, and with it has its input
    // there, as the whole render has.
    Bounds2i drawn = rows;
    const ImageRecipeDependency top{bands_->fused, Transform2::identity()};
    const ImageRecipeExecution wanted = input_execution(Transform2::identity(), within_plan(rows), top);
    if (wanted.bounds) {
        const Bounds2i grown = integer_top_bounds(*wanted.bounds);
        drawn.min.y = std::max(bounds_.min.y, std::min(rows.min.y, grown.min.y));
        drawn.max.y = std::min(bounds_.max.y, std::max(rows.max.y, grown.max.y));
    }
    return drawn;
}

std::vector<ImageRecipeExecution> BandedExecution::band_plan_tops(std::uint32_t band_rows) const {
    std::vector<ImageRecipeExecution> tops;
    for (std::uint32_t first = 0; first < height_; first += band_rows) {
        tops.push_back(
                ImageRecipeExecution::create(bands_->fused, Transform2::identity(),
                                             within_plan(drawn_rows(first, std::min(band_rows, height_ - first)))));
    }
    return tops;
}

bool BandedExecution::choose_kept(std::uint32_t band_rows) {
    WholePlan& whole = bands_->whole;
    const ImageRecipeExecution whole_top =
            ImageRecipeExecution::create(bands_->fused, Transform2::identity(), planned_);
    const std::vector<ImageRecipeExecution> band_tops = band_plan_tops(band_rows);
    // What every band would render of each execution, against what the whole plan renders
    // of it. Those the bands would render much more of are kept, the highest first: what
    // lies under a kept one is no longer planned by the bands, so the rest is measured again.
    std::unordered_map<WholeHash, double> areas;
    while (true) {
        areas.clear();
        whole.stood_for_hashes.clear();
        for (const ImageRecipeExecution& top : band_tops) add_band_areas(top, whole, areas);
        const std::unordered_set<WholeHash> excess = excess_executions(whole, areas);
        if (excess.empty()) break;
        keep_highest(whole, whole_top, excess);
    }
    return within_allowance(whole, areas);
}

Result<BandedExecution::Band> BandedExecution::render_rows(RenderContext& render_context, std::uint32_t first,
                                                           std::uint32_t count) {
    if (!whole_result_ && !bands_->kept_chosen) {
        bands_->kept_chosen = true;
        // Bands that would render more than the whole render: the result is rendered whole.
        if (!choose_kept(std::max<std::uint32_t>(count, 1))) DL_TRY(render_whole(render_context, std::nullopt));
    }
    if (whole_result_) return Band{whole_result_, 0, first};
    DL_TRY_ASSIGN(TiledTexture rendered, plan_band(render_context, first, count));
    return read_band(render_context, std::move(rendered), result_rows(first, count), count);
}

Result<TiledTexture> BandedExecution::plan_band(RenderContext& render_context, std::uint32_t first,
                                                std::uint32_t count) {
    const std::size_t shared_before = bands_->whole.shared_passes;
    // A kept top (the bands would render its margins many times over, as a tall kernel's
    // when the bands are an input's) is, as every kept execution, rendered over what the
    // whole plan renders of it, by the first band, and read by every band.
    const Bounds2i drawn = bands_->whole.kept_hashes.contains(bands_->whole.top) ? bounds_ : drawn_rows(first, count);
    BandHooks hooks(bands_->whole);
    DL_TRY_ASSIGN(std::optional<TiledTexture> rendered,
                  run_plan(bands_->fused, within_plan(drawn), render_context, hooks));
    if (!rendered) return Error::InternalUnexpected("Expected render output texture");
    // What was rendered whole for every band leaves textures of the whole's size that no
    // band's work fits in: they go before the bands are written.
    if (bands_->whole.shared_passes > shared_before) DL_TRY(render_context.give_back_spare_textures());
    return std::move(*rendered);
}

Result<BandedExecution::Band> BandedExecution::read_band(RenderContext& render_context, TiledTexture rendered,
                                                         const Bounds2i& rows, std::uint32_t count) {
    // One tile over the band's whole rows: read where they lie in its texture.
    const std::vector<Tile>& tiles = rendered.tiles();
    if (tiles.size() == 1 && tiles[0].layer == 0 && tiles[0].origin_x == rows.min.x &&
        tiles[0].origin_y <= rows.min.y && std::int64_t(tiles[0].origin_y) + tiles[0].height >= rows.max.y &&
        std::int64_t(tiles[0].width) == std::int64_t(width_) &&
        std::uint64_t(tiles[0].texture_start_x) + width_ <= rendered.texture()->width() &&
        std::uint64_t(tiles[0].texture_start_y) + (rows.min.y - tiles[0].origin_y) + count <=
                rendered.texture()->height()) {
        Band band{rendered.texture(), tiles[0].texture_start_x,
                  tiles[0].texture_start_y + static_cast<std::uint32_t>(rows.min.y - tiles[0].origin_y)};
        band_ = std::move(rendered);
        return band;
    }
    DL_TRY_ASSIGN(SharedTexture texture, rendered.untile(render_context, rows));
    if (texture != rendered.texture()) render_context.keep_until_submitted(texture);
    band_ = std::move(rendered);
    return Band{std::move(texture), 0, 0};
}

void BandedExecution::band_recorded(RenderContext& render_context) {
    if (!band_) return;
    TiledTexture done = std::move(*band_);
    band_.reset();
    render_context.release_texture(std::move(done));
}

}  // namespace dl
