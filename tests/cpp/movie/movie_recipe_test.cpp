// The sequence value and its frame evaluation: durations, the speed error, deep copies
// with shared players, and the table of range tests and time mappings.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>

#include "movie/movie_recipe.h"
#include "movie/player.h"
#include "movie_support.h"

namespace dl {
namespace {

using test::movie_context;
using test::RecordingRunner;

MovieRecipe still(float duration) { return MovieRecipe::image(ImageRecipe::transparent(), duration); }

TEST(MovieRecipeTest, Durations) {
    struct Case {
        const char* name;
        MovieRecipe recipe;
        float duration;
    };
    auto player = std::make_shared<const FfmpegPlayer>("clip.mp4", 4.0f);
    std::vector<Case> cases;
    cases.push_back({"still", still(5), 5});
    cases.push_back({"trim front past the end", MovieRecipe::trim_front(still(5), 7), 0});
    cases.push_back({"trim back past the end", MovieRecipe::trim_back(still(5), 7), 0});
    cases.push_back({"negative trim", MovieRecipe::trim_front(still(5), -2), 7});
    cases.push_back({"reverse", MovieRecipe::reverse(still(3)), 3});
    cases.push_back({"twice as fast", *MovieRecipe::adjust_speed(still(10), 2), 5});
    cases.push_back({"half as fast", *MovieRecipe::adjust_speed(still(10), 0.5f), 20});
    cases.push_back({"concatenate", MovieRecipe::concatenate(still(2), still(3)), 5});
    cases.push_back({"root", MovieRecipe::root(player), 4});
    cases.push_back({"negative still", still(-1), -1});
    for (const Case& c : cases) EXPECT_EQ(c.recipe.duration(), c.duration) << c.name;
    EXPECT_TRUE(std::isnan(MovieRecipe::trim_front(still(NAN), 1).duration()));
}

TEST(MovieRecipeTest, SpeedMustBeGreaterThanZero) {
    for (auto [factor, text] : {std::pair{0.0f, "0"}, {-2.0f, "-2"}, {NAN, "NaN"}, {-1.0f, "-1"}}) {
        Result<MovieRecipe> r = MovieRecipe::adjust_speed(still(1), factor);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), std::string("Invalid input: speed must be greater than zero, got ") + text);
    }
    EXPECT_TRUE(MovieRecipe::adjust_speed(still(1), 1e-30f).ok());
}

TEST(MovieRecipeTest, CopiesShareTheChildrenThePlayerAndRunner) {
    auto player = std::make_shared<const FfmpegPlayer>("clip.mp4", 4.0f);
    MovieRecipe a = MovieRecipe::trim_front(MovieRecipe::root(player), 1);
    MovieRecipe b = a;
    const auto& ta = std::get<MovieRecipe::TrimFront>(a.variant());
    const auto& tb = std::get<MovieRecipe::TrimFront>(b.variant());
    EXPECT_EQ(ta.child.get(), tb.child.get());  // immutable: a copy costs the same at any depth
    EXPECT_EQ(std::get<MovieRecipe::Root>(ta.child->variant()).player.get(),
              std::get<MovieRecipe::Root>(tb.child->variant()).player.get());
    EXPECT_EQ(MovieRecipe::concatenate(a, b).duration(), 6.0f);
    // A graph recipe keeps the duration its runner reported when it was made.
    auto runner = std::make_shared<RecordingRunner>(2.0f, ImageRecipe::transparent());
    MovieRecipe g = MovieRecipe::graph(runner);
    MovieRecipe g2 = g;
    EXPECT_EQ(std::get<MovieRecipe::Graph>(g2.variant()).runner.get(), runner.get());
    EXPECT_EQ(g2.duration(), 2.0f);
}

TEST(MovieRecipeTest, SequenceValuesTakeFreshIds) {
    MovieRecipe r = still(1);
    auto a = r.as_sequence_value();
    auto b = a->as_sequence_value();
    EXPECT_NE(a->id(), UniqueId{});
    EXPECT_NE(a->id(), b->id());
}

// The frame of a recipe built over a recording runner of `child_duration`: the time the
// runner was asked for, or nullopt for no frame.
struct EvalCase {
    const char* name;
    std::function<MovieRecipe(MovieRecipe)> wrap;
    float child_duration;
    float t;
    std::optional<float> asked;  // nullopt: no frame
};

TEST(FrameEvaluationTest, RangeTestsAndTimeMappings) {
    const EvalCase cases[] = {
            {"trim front at 0", [](MovieRecipe c) { return MovieRecipe::trim_front(std::move(c), 3); }, 10, 0, 3},
            {"trim front at its end", [](MovieRecipe c) { return MovieRecipe::trim_front(std::move(c), 3); }, 10, 7,
             10},
            {"trim front past", [](MovieRecipe c) { return MovieRecipe::trim_front(std::move(c), 3); }, 10, 7.5f,
             std::nullopt},
            {"trim back inside", [](MovieRecipe c) { return MovieRecipe::trim_back(std::move(c), 3); }, 10, 7, 7},
            {"trim back past", [](MovieRecipe c) { return MovieRecipe::trim_back(std::move(c), 3); }, 10, 8,
             std::nullopt},
            {"speed at the end", [](MovieRecipe c) { return *MovieRecipe::adjust_speed(std::move(c), 2); }, 10, 5, 10},
            {"speed past", [](MovieRecipe c) { return *MovieRecipe::adjust_speed(std::move(c), 2); }, 10, 5.5f,
             std::nullopt},
            {"reverse at 0", [](MovieRecipe c) { return MovieRecipe::reverse(std::move(c)); }, 4, 0, 4},
            {"reverse at the end", [](MovieRecipe c) { return MovieRecipe::reverse(std::move(c)); }, 4, 4, 0},
            {"reverse past", [](MovieRecipe c) { return MovieRecipe::reverse(std::move(c)); }, 4, 5, -1},
            {"graph past its duration", [](MovieRecipe c) { return c; }, 2, 1000, 1000},
            {"negative time", [](MovieRecipe c) { return c; }, 2, -3, -3},
    };
    for (const EvalCase& c : cases) {
        auto runner = std::make_shared<RecordingRunner>(c.child_duration, ImageRecipe::transparent());
        MovieRecipe recipe = c.wrap(MovieRecipe::graph(runner));
        Result<Frame> frame = block_on(recipe.image_recipe(c.t, movie_context()));
        ASSERT_TRUE(frame.ok()) << c.name;
        EXPECT_EQ(frame->has_value(), c.asked.has_value()) << c.name;
        if (c.asked) {
            ASSERT_EQ(runner->times().size(), 1u) << c.name;
            EXPECT_EQ(runner->times()[0], *c.asked) << c.name;
        } else {
            EXPECT_TRUE(runner->times().empty()) << c.name;
        }
    }
}

TEST(FrameEvaluationTest, ConcatenationSeamAndNaN) {
    struct Case {
        float t;
        int part;  // 1, 2, or 0 for no frame
        float asked;
    };
    const Case cases[] = {{2, 1, 2}, {2.5f, 2, 0.5f}, {5, 2, 3}, {5.1f, 0, 0}, {NAN, 0, 0}, {0, 1, 0}};
    for (const Case& c : cases) {
        auto first = std::make_shared<RecordingRunner>(2.0f, ImageRecipe::transparent());
        auto second = std::make_shared<RecordingRunner>(3.0f, ImageRecipe::transparent());
        MovieRecipe recipe = MovieRecipe::concatenate(MovieRecipe::graph(first), MovieRecipe::graph(second));
        Result<Frame> frame = block_on(recipe.image_recipe(c.t, movie_context()));
        ASSERT_TRUE(frame.ok());
        EXPECT_EQ(frame->has_value(), c.part != 0) << c.t;
        EXPECT_EQ(first->times().size(), c.part == 1 ? 1u : 0u) << c.t;
        EXPECT_EQ(second->times().size(), c.part == 2 ? 1u : 0u) << c.t;
        if (c.part == 1) {
            EXPECT_EQ(first->times()[0], c.asked);
        }
        if (c.part == 2) {
            EXPECT_EQ(second->times()[0], c.asked);
        }
    }
}

TEST(FrameEvaluationTest, DeepChainsOfJoinsAndTrims) {
    // 100 000 left-nested joins of one-second stills over a graph, each level also
    // reversed twice: durations, frames and the release all work in loops.
    auto runner = std::make_shared<RecordingRunner>(1.0f, ImageRecipe::transparent());
    MovieRecipe recipe = MovieRecipe::graph(runner);
    const MovieRecipe one = still(1);
    for (int i = 0; i < 100000; ++i) {
        recipe = MovieRecipe::concatenate(MovieRecipe::reverse(MovieRecipe::reverse(std::move(recipe))), one);
    }
    EXPECT_EQ(recipe.duration(), 100001.0f);
    const MovieRecipe copy = recipe;  // shares the tree
    Result<Frame> frame = block_on(copy.image_recipe(0.25f, movie_context()));
    ASSERT_TRUE(frame.ok() && frame->has_value());
    ASSERT_EQ(runner->times().size(), 1u);
    EXPECT_EQ(runner->times()[0], 0.25f);
    frame = block_on(copy.image_recipe(100001.5f, movie_context()));
    ASSERT_TRUE(frame.ok());
    EXPECT_FALSE(frame->has_value());
}

TEST(FrameEvaluationTest, StillsAndNaNThroughTrims) {
    const ImageRecipeRef composition = ImageRecipe::transparent();
    MovieRecipe recipe = MovieRecipe::image(composition, 5);
    for (auto [t, present] : {std::pair{5.0f, true}, {5.0001f, false}, {-3.0f, true}, {NAN, true}}) {
        Result<Frame> frame = block_on(recipe.image_recipe(t, movie_context()));
        ASSERT_TRUE(frame.ok());
        ASSERT_EQ(frame->has_value(), present) << t;
        if (present) {
            EXPECT_EQ(frame->value()->hash(), composition->hash());
        }
    }
    // A NaN time fails no greater-than test and travels down to the runner.
    auto runner = std::make_shared<RecordingRunner>(10.0f, composition);
    MovieRecipe trimmed = MovieRecipe::trim_back(MovieRecipe::trim_front(MovieRecipe::graph(runner), 1), 1);
    Result<Frame> frame = block_on(trimmed.image_recipe(NAN, movie_context()));
    ASSERT_TRUE(frame.ok() && frame->has_value());
    EXPECT_TRUE(std::isnan(runner->times().at(0)));
    // The trim's own test comes first: 8.5 is past 10 - 1 - 1.
    frame = block_on(trimmed.image_recipe(8.5f, movie_context()));
    ASSERT_TRUE(frame.ok());
    EXPECT_FALSE(frame->has_value());
}

class FailingRunner final : public GraphRunner {
public:
    Task<Result<ImageRecipeRef>> image_recipe_at_time(Context, float) const override {
        co_return Error::InvalidInput("expected type Composition");
    }
    float duration() const override { return 1; }
};

TEST(FrameEvaluationTest, RunnerErrorsPassThroughEveryLevel) {
    MovieRecipe recipe =
            MovieRecipe::reverse(MovieRecipe::trim_front(MovieRecipe::graph(std::make_shared<FailingRunner>()), 0.25f));
    Result<Frame> frame = block_on(recipe.image_recipe(0.5f, movie_context()));
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error().to_string(), "Invalid input: expected type Composition");
    // The recipe evaluated stays usable.
    EXPECT_EQ(recipe.duration(), 0.75f);
}

}  // namespace
}  // namespace dl
