/*
 * Builds the nodes of a sequence tree, fixes each node's duration at construction and finds the
 * composition for a given time. The factory functions box their children and hand them to the one
 * constructor, so a child is complete before its parent reads it. A request enters through
 * image_recipe, which gives evaluate a copy of the recipe. On the way down each inner node either
 * ends the request with an empty Frame or picks a child and, where needed, a new time. The leaf
 * then supplies the composition, for a player or a graph runner after an asynchronous wait.
 */
#include "movie/movie_recipe.h"

#include <cmath>
#include <utility>
#include <vector>

#include "image/image_recipe.h"
#include "kit/error.h"
#include "movie/player.h"

namespace dl {

namespace {

std::shared_ptr<const MovieRecipe> boxed(MovieRecipe recipe) {
    return std::make_shared<MovieRecipe>(std::move(recipe));  // not const: the release takes it apart
}

// max(d, 0) that keeps NaN.
float clamp_trimmed(float d) { return d < 0.0f ? 0.0f : d; }

}  // namespace

// Needs non-null children. It reads only their stored durations and never goes below them, so
// building a node costs the same at any depth.
MovieRecipe::MovieRecipe(Variant v) : v_(std::move(v)) {
    duration_ = std::visit(
            [](const auto& node) -> float {
                using T = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<T, Root>) {
                    return node.player->duration();
                } else if constexpr (std::is_same_v<T, TrimFront> || std::is_same_v<T, TrimBack>) {
                    // A 10 s child trimmed by 3 lasts 7; trimmed by 12 it would last -2 and gets
                    // 0. A negative amount lengthens it: 10 - (-2) = 12.
                    return clamp_trimmed(node.child->duration() - node.amount);
                } else if constexpr (std::is_same_v<T, Reverse>) {
                    return node.child->duration();
                } else if constexpr (std::is_same_v<T, AdjustSpeed>) {
                    // Ten seconds at factor 2 last 5. adjust_speed has already refused a zero
                    // factor.
                    return node.child->duration() / node.factor;
                } else if constexpr (std::is_same_v<T, Concatenate>) {
                    return node.first->duration() + node.second->duration();
                } else {
                    return node.duration;  // Image, Graph
                }
            },
            v_);
}

namespace {

// Moves the children out of `v` into `out`.
void take_children(MovieRecipe::Variant& v, std::vector<std::shared_ptr<const MovieRecipe>>& out) {
    std::visit(
            [&](auto& node) {
                using T = std::decay_t<decltype(node)>;
                // Leaves match neither branch and add nothing. The moved-from pointers are left
                // null, which the destructor relies on.
                if constexpr (std::is_same_v<T, MovieRecipe::Concatenate>) {
                    out.push_back(std::move(node.first));
                    out.push_back(std::move(node.second));
                } else if constexpr (requires { node.child; }) {
                    out.push_back(std::move(node.child));
                }
            },
            v);
}

}  // namespace

MovieRecipe::~MovieRecipe() {
    // Releasing members the default way would recurse once per level and could exhaust the stack
    // on a long chain, so children wait in this list instead.
    std::vector<std::shared_ptr<const MovieRecipe>> pending;
    take_children(v_, pending);
    while (!pending.empty()) {
        std::shared_ptr<const MovieRecipe> node = std::move(pending.back());
        pending.pop_back();
        // A count of 1 means this loop holds the last reference, so the children are moved out
        // before the node dies at the end of the pass; its own destructor then meets only null
        // pointers and goes no deeper. A node held elsewhere is just let go with its children
        // intact. The null test also covers recipes that were moved from.
        if (node && node.use_count() == 1) take_children(const_cast<MovieRecipe&>(*node).v_, pending);
    }
}

Result<void> check_sequence_duration(float duration) {
    // Comes first because NaN < 0 is false, so the sign test would let NaN through. Minus infinity
    // gets this message too.
    if (!std::isfinite(duration)) {
        return Error::InvalidInput("sequence duration must be finite, got " + float_display(duration));
    }
    if (duration < 0.0f) {
        return Error::InvalidInput("sequence duration must be non-negative, got " + float_display(duration));
    }
    return {};
}

MovieRecipe MovieRecipe::root(std::shared_ptr<const FfmpegPlayer> player) {
    return MovieRecipe(Root{std::move(player)});
}

MovieRecipe MovieRecipe::image(ImageRecipeRef composition, float duration) {
    return MovieRecipe(Image{std::move(composition), duration});
}

MovieRecipe MovieRecipe::graph(std::shared_ptr<const GraphRunner> runner) {
    // Read before the runner is moved into the node.
    const float duration = runner->duration();
    return MovieRecipe(Graph{std::move(runner), duration});
}

Task<Result<MovieRecipe>> MovieRecipe::root(std::string url, Context context) {
    DL_CO_TRY_ASSIGN(std::shared_ptr<const FfmpegPlayer> player, co_await FfmpegPlayer::open(std::move(url), context));
    co_return MovieRecipe::root(std::move(player));
}

MovieRecipe MovieRecipe::trim_front(MovieRecipe child, float amount) {
    return MovieRecipe(TrimFront{boxed(std::move(child)), amount});
}

MovieRecipe MovieRecipe::trim_back(MovieRecipe child, float amount) {
    return MovieRecipe(TrimBack{boxed(std::move(child)), amount});
}

MovieRecipe MovieRecipe::reverse(MovieRecipe child) { return MovieRecipe(Reverse{boxed(std::move(child))}); }

Result<MovieRecipe> MovieRecipe::adjust_speed(MovieRecipe child, float factor) {
    // Written as a negation so that NaN is refused along with zero and negative factors.
    if (!(factor > 0.0f)) return Error::InvalidInput("speed must be greater than zero, got " + float_display(factor));
    return MovieRecipe(AdjustSpeed{boxed(std::move(child)), factor});
}

MovieRecipe MovieRecipe::concatenate(MovieRecipe first, MovieRecipe second) {
    return MovieRecipe(Concatenate{boxed(std::move(first)), boxed(std::move(second))});
}

namespace {

// The frame at `t`: down the tree in a loop, mapping the time at each level, to the leaf
// that gives the frame. `recipe` is the evaluation's own copy, which keeps the tree alive.
Task<Result<Frame>> evaluate(MovieRecipe recipe, Context context, float t) {
    const MovieRecipe* node = &recipe;
    for (;;) {
        const MovieRecipe::Variant& v = node->variant();
        if (const auto* image = std::get_if<MovieRecipe::Image>(&v)) {
            // The end is inclusive: at t equal to the duration the image still shows.
            if (t > image->duration) co_return Frame();
            co_return Frame(image->composition);
        }
        if (const auto* trim = std::get_if<MovieRecipe::TrimFront>(&v)) {
            // Tested on the trimmed length, before the shift. With a 10 s child and amount 3, t =
            // 2 reads the child at 5, while t = 8 lies past the 7 s that remain.
            if (t > node->duration()) co_return Frame();
            node = trim->child.get();
            t = t + trim->amount;
            continue;
        }
        if (const auto* trim = std::get_if<MovieRecipe::TrimBack>(&v)) {
            // This test alone hides the cut tail, which the child would still answer; the time
            // itself needs no change.
            if (t > node->duration()) co_return Frame();
            node = trim->child.get();
            continue;
        }
        if (const auto* speed = std::get_if<MovieRecipe::AdjustSpeed>(&v)) {
            const float mapped = t * speed->factor;
            // Compared in the child's time, so rounding in the divided duration plays no part.
            // With factor 2, t = 3 reads the child at 6.
            if (mapped > speed->child->duration()) co_return Frame();
            node = speed->child.get();
            t = mapped;
            continue;
        }
        if (const auto* reverse = std::get_if<MovieRecipe::Reverse>(&v)) {
            node = reverse->child.get();
            // `node` is already the child here: with 10 s, t = 2 becomes 8. At t = 0 the child is
            // asked for exactly its duration, which the > tests in this loop let through.
            t = node->duration() - t;
            continue;
        }
        if (const auto* joined = std::get_if<MovieRecipe::Concatenate>(&v)) {
            const float d1 = joined->first->duration();
            const float d2 = joined->second->duration();
            // The seam belongs to the first part; a NaN time passes neither test.
            if (t <= d1) {
                node = joined->first.get();
                continue;
            }
            // With parts of 4 s and 6 s, t = 7 reads the second part at 3.
            if (t <= d1 + d2) {
                node = joined->second.get();
                t = t - d1;
                continue;
            }
            co_return Frame();
        }
        if (const auto* root = std::get_if<MovieRecipe::Root>(&v)) {
            DL_CO_TRY_ASSIGN(PlayerFrame frame, co_await root->player->frame(t, context));
            DL_CO_TRY_ASSIGN(ColorRepresentation representation,
                             ColorRepresentation::create(frame.profile, PixelEncoding::Encoded));
            co_return Frame(ImageRecipe::texture_root(std::move(frame.texture), std::move(representation)));
        }
        // The branches above take the other seven alternatives. A new one needs its own branch
        // before this line, or std::get throws.
        const auto& graph = std::get<MovieRecipe::Graph>(v);
        std::shared_ptr<const GraphRunner> runner = graph.runner;
        DL_CO_TRY_ASSIGN(ImageRecipeRef composition, co_await runner->image_recipe_at_time(context, t));
        co_return Frame(std::move(composition));
    }
}

}  // namespace

Task<Result<Frame>> MovieRecipe::image_recipe(float time, Context context) const {
    // The copy is made during this call, into the coroutine's parameter, so the caller may drop
    // this recipe before the task finishes.
    return evaluate(*this, std::move(context), time);
}

std::shared_ptr<const MovieRecipe> MovieRecipe::as_sequence_value() const {
    auto value = std::make_shared<MovieRecipe>(*this);
    // Replaces the id copied from this recipe, which keeps its own.
    value->id_ = UniqueId::next();
    return value;
}

}  // namespace dl
