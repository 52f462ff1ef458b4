// The sequence value: an immutable tree that describes a movie as a function from a time in
// seconds to a composition, with a duration in seconds.
//
// Leaves: a media file read through the external tools (Root), one composition shown for
// a fixed time (Image), a frame graph evaluated on demand (Graph). Inner nodes trim, reverse,
// re-time and join other recipes. Children are immutable and shared, as are the player of a
// Root and the runner of a Graph: a copy costs the same at any depth, and a chain of N
// joins holds N nodes, not N squared. Every node keeps its duration, computed when it is
// built; evaluation and release walk the tree in loops. Times, durations, trim amounts and
// speed factors are 32-bit floats.
//
// A recipe held by a graph value also carries the id drawn when its node ran: sequence
// values hash by that id, never by content.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "image/recipe_types.h"
#include "kit/async.h"
#include "gpu/context.h"
#include "kit/result.h"
#include "kit/unique_id.h"

namespace dl {

class FfmpegPlayer;

// The frames of a graph-driven sequence. Shared between threads; any operation may be
// called from any thread.
class GraphRunner {
public:
    virtual ~GraphRunner() = default;
    // The composition at `time` (passed unchecked), computed with `context` (a clone the
    // runner may keep).
    virtual Task<Result<ImageRecipeRef>> image_recipe_at_time(Context context, float time) const = 0;
    virtual float duration() const = 0;
};

// A sequence's own duration must be finite and not negative: InvalidInput "sequence duration
// must be finite, got {}" or "sequence duration must be non-negative, got {}".
Result<void> check_sequence_duration(float duration);

// A frame of a sequence: a composition, or none when the time lies past the end.
using Frame = std::optional<ImageRecipeRef>;

class MovieRecipe {
public:
    struct Root {
        std::shared_ptr<const FfmpegPlayer> player;
    };
    struct TrimFront {
        std::shared_ptr<const MovieRecipe> child;
        float amount;
    };
    struct TrimBack {
        std::shared_ptr<const MovieRecipe> child;
        float amount;
    };
    struct Reverse {
        std::shared_ptr<const MovieRecipe> child;
    };
    struct Image {
        ImageRecipeRef composition;
        float duration;
    };
    struct AdjustSpeed {
        std::shared_ptr<const MovieRecipe> child;
        float factor;
    };
    struct Concatenate {
        std::shared_ptr<const MovieRecipe> first;
        std::shared_ptr<const MovieRecipe> second;
    };
    // The runner and the duration it reported when the recipe was made.
    struct Graph {
        std::shared_ptr<const GraphRunner> runner;
        float duration;
    };
    using Variant = std::variant<Root, TrimFront, TrimBack, Reverse, Image, AdjustSpeed, Concatenate, Graph>;

    // Copies share the children, players, runners and compositions.
    MovieRecipe(const MovieRecipe& other) = default;
    MovieRecipe& operator=(const MovieRecipe& other) = default;
    MovieRecipe(MovieRecipe&&) noexcept = default;
    MovieRecipe& operator=(MovieRecipe&&) noexcept = default;
    // Releases the children this recipe alone holds one at a time, however deep the tree.
    ~MovieRecipe();

    // Leaves.
    static MovieRecipe root(std::shared_ptr<const FfmpegPlayer> player);
    static MovieRecipe image(ImageRecipeRef composition, float duration);
    // The runner's duration is asked once, now.
    static MovieRecipe graph(std::shared_ptr<const GraphRunner> runner);
    // The Root recipe over the player of `url` in the Context's cache, opened when missing.
    static Task<Result<MovieRecipe>> root(std::string url, Context context);

    // Inner nodes; each takes its children over.
    static MovieRecipe trim_front(MovieRecipe child, float amount);
    static MovieRecipe trim_back(MovieRecipe child, float amount);
    static MovieRecipe reverse(MovieRecipe child);
    // InvalidInput "speed must be greater than zero, got {}" unless factor > 0.
    static Result<MovieRecipe> adjust_speed(MovieRecipe child, float factor);
    static MovieRecipe concatenate(MovieRecipe first, MovieRecipe second);

    const Variant& variant() const noexcept { return v_; }

    // The duration in seconds, computed when the node was built from its children's.
    // Trims clamp below at 0 and keep NaN.
    float duration() const noexcept { return duration_; }

    // The frame at `time` (any time, NaN included): a composition, no frame past the end,
    // or the error of a player or runner. Works on its own copy of the recipe.
    Task<Result<Frame>> image_recipe(float time, Context context) const;

    // The id of the graph value holding this recipe (0 while it is not one).
    UniqueId id() const noexcept { return id_; }
    // A copy carrying a fresh id, as the sequence nodes return it.
    std::shared_ptr<const MovieRecipe> as_sequence_value() const;

private:
    explicit MovieRecipe(Variant v);

    Variant v_;
    float duration_ = 0.0f;
    UniqueId id_{};
};

}  // namespace dl
