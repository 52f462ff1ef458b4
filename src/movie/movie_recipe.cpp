#include "movie/movie_recipe.h"

#include <cmath>
#include <utility>

#include "image/image_recipe.h"
#include "movie/player.h"

namespace dl {

namespace {

std::unique_ptr<MovieRecipe> boxed(MovieRecipe recipe) { return std::make_unique<MovieRecipe>(std::move(recipe)); }

std::unique_ptr<MovieRecipe> copied(const std::unique_ptr<MovieRecipe>& child) {
    return child ? std::make_unique<MovieRecipe>(*child) : nullptr;
}

MovieRecipe::Variant copy_variant(const MovieRecipe::Variant& v) {
    return std::visit(
        [](const auto& node) -> MovieRecipe::Variant {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, MovieRecipe::TrimFront> || std::is_same_v<T, MovieRecipe::TrimBack>) {
                return T{copied(node.child), node.amount};
            } else if constexpr (std::is_same_v<T, MovieRecipe::Reverse>) {
                return T{copied(node.child)};
            } else if constexpr (std::is_same_v<T, MovieRecipe::AdjustSpeed>) {
                return T{copied(node.child), node.factor};
            } else if constexpr (std::is_same_v<T, MovieRecipe::Concatenate>) {
                return T{copied(node.first), copied(node.second)};
            } else {
                return node;  // Root, Image and Graph share their player, composition or runner
            }
        },
        v);
}

// max(d, 0) that keeps NaN.
float clamp_trimmed(float d) { return d < 0.0f ? 0.0f : d; }

}  // namespace

MovieRecipe::MovieRecipe(const MovieRecipe& other) : v_(copy_variant(other.v_)), id_(other.id_) {}

MovieRecipe& MovieRecipe::operator=(const MovieRecipe& other) {
    if (this != &other) {
        v_ = copy_variant(other.v_);
        id_ = other.id_;
    }
    return *this;
}

MovieRecipe::~MovieRecipe() = default;

MovieRecipe MovieRecipe::root(std::shared_ptr<const FfmpegPlayer> player) { return MovieRecipe(Root{std::move(player)}); }

MovieRecipe MovieRecipe::image(ImageRecipeRef composition, float duration) {
    return MovieRecipe(Image{std::move(composition), duration});
}

MovieRecipe MovieRecipe::graph(std::shared_ptr<const GraphRunner> runner) {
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
    if (!(factor > 0.0f)) return Error::InvalidInput("speed must be greater than zero, got " + float_display(factor));
    return MovieRecipe(AdjustSpeed{boxed(std::move(child)), factor});
}

MovieRecipe MovieRecipe::concatenate(MovieRecipe first, MovieRecipe second) {
    return MovieRecipe(Concatenate{boxed(std::move(first)), boxed(std::move(second))});
}

float MovieRecipe::duration() const {
    return std::visit(
        [](const auto& node) -> float {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, Root>) {
                return node.player->duration();
            } else if constexpr (std::is_same_v<T, TrimFront> || std::is_same_v<T, TrimBack>) {
                return clamp_trimmed(node.child->duration() - node.amount);
            } else if constexpr (std::is_same_v<T, Reverse>) {
                return node.child->duration();
            } else if constexpr (std::is_same_v<T, Image>) {
                return node.duration;
            } else if constexpr (std::is_same_v<T, AdjustSpeed>) {
                return node.child->duration() / node.factor;
            } else if constexpr (std::is_same_v<T, Concatenate>) {
                return node.first->duration() + node.second->duration();
            } else {
                return node.duration;
            }
        },
        v_);
}

namespace {

// One level of the evaluation: its own copy of the sub-recipe, the context and the time.
Task<Result<Frame>> evaluate(MovieRecipe recipe, Context context, float t) {
    const MovieRecipe::Variant& v = recipe.variant();
    if (const auto* image = std::get_if<MovieRecipe::Image>(&v)) {
        if (t > image->duration) co_return Frame();
        co_return Frame(image->composition);
    }
    if (const auto* trim = std::get_if<MovieRecipe::TrimFront>(&v)) {
        if (t > recipe.duration()) co_return Frame();
        co_return co_await evaluate(*trim->child, context, t + trim->amount);
    }
    if (const auto* trim = std::get_if<MovieRecipe::TrimBack>(&v)) {
        if (t > recipe.duration()) co_return Frame();
        co_return co_await evaluate(*trim->child, context, t);
    }
    if (const auto* speed = std::get_if<MovieRecipe::AdjustSpeed>(&v)) {
        const float mapped = t * speed->factor;
        if (mapped > speed->child->duration()) co_return Frame();
        co_return co_await evaluate(*speed->child, context, mapped);
    }
    if (const auto* reverse = std::get_if<MovieRecipe::Reverse>(&v)) {
        co_return co_await evaluate(*reverse->child, context, reverse->child->duration() - t);
    }
    if (const auto* joined = std::get_if<MovieRecipe::Concatenate>(&v)) {
        const float d1 = joined->first->duration();
        const float d2 = joined->second->duration();
        // The seam belongs to the first part; a NaN time passes neither test.
        if (t <= d1) co_return co_await evaluate(*joined->first, context, t);
        if (t <= d1 + d2) co_return co_await evaluate(*joined->second, context, t - d1);
        co_return Frame();
    }
    if (const auto* root = std::get_if<MovieRecipe::Root>(&v)) {
        DL_CO_TRY_ASSIGN(PlayerFrame frame, co_await root->player->frame(t, context));
        DL_CO_TRY_ASSIGN(ColorRepresentation representation,
                         ColorRepresentation::create(frame.profile, PixelEncoding::Encoded));
        co_return Frame(ImageRecipe::texture_root(std::move(frame.texture), std::move(representation)));
    }
    const auto& graph = std::get<MovieRecipe::Graph>(v);
    std::shared_ptr<const GraphRunner> runner = graph.runner;
    DL_CO_TRY_ASSIGN(ImageRecipeRef composition, co_await runner->image_recipe_at_time(context, t));
    co_return Frame(std::move(composition));
}

}  // namespace

Task<Result<Frame>> MovieRecipe::image_recipe(float time, Context context) const {
    return evaluate(*this, std::move(context), time);
}

std::shared_ptr<const MovieRecipe> MovieRecipe::as_sequence_value() const {
    auto value = std::make_shared<MovieRecipe>(*this);
    value->id_ = UniqueId::next();
    return value;
}

}  // namespace dl
