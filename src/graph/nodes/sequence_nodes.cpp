// Runs of the sequence node kinds: sources (a media URL, a still composition, a frame
// graph), the wrapping kinds (reverse, trims, speed, concatenation), the duration, the
// composition at a time, and the MP4 encoding with progress in the execution's Handle.
//
// Every run that yields a sequence gives it a fresh id: sequence values hash by identity.
// None of them renders anything except SequenceToMp4 (through the export) and none blocks
// a worker except on the external programs, which the player runs as pool tasks.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph/generated/graph/nodes/sequence.h"
#include "graph/nodes/node_support.h"
#include "image/image_recipe.h"
#include "movie/export.h"
#include "movie/movie_recipe.h"

namespace dl {

namespace {

using nodes::run_body;

Type sequence_value(const MovieRecipe& recipe) { return Type::make_sequence(recipe.as_sequence_value()); }

// Executes the frame graph once per requested time, with only the time bound.
class SequenceGraphRunner final : public GraphRunner {
public:
    SequenceGraphRunner(Graph time, Graph frame, float duration)
        : time_(std::move(time)), frame_(std::move(frame)), duration_(duration) {}

    Task<Result<ImageRecipeRef>> image_recipe_at_time(Context context, float time) const override {
        // Copies taken before the first suspension: the runner may be released meanwhile.
        return frame_at(time_.persistent_id(), frame_, std::move(context), time);
    }
    float duration() const override { return duration_; }

private:
    static Task<Result<ImageRecipeRef>> frame_at(u128 time_id, Graph frame, Context context, float time) {
        const Handle handle;
        std::vector<std::pair<u128, Type>> bindings;
        bindings.emplace_back(time_id, Type::make_float(time));
        DL_CO_TRY_ASSIGN(Type value, co_await run_body(frame, context, handle, std::move(bindings)));
        DL_CO_TRY_ASSIGN(ImageRecipeRef composition, value.as_composition());
        co_return composition;
    }

    Graph time_;
    Graph frame_;
    float duration_;
};

}  // namespace

DL_NODE_RUN(SequenceGraph) {
    DL_CO_TRY(check_sequence_duration(in.duration));
    auto runner = std::make_shared<const SequenceGraphRunner>(node.time, node.frame, in.duration);
    co_return sequence_value(MovieRecipe::graph(std::move(runner)));
}

DL_NODE_RUN(SequenceFromURL) {
    const Context clone = context;
    DL_CO_TRY_ASSIGN(MovieRecipe recipe, co_await MovieRecipe::root(std::move(in.url), clone));
    co_return sequence_value(recipe);
}

DL_NODE_RUN(SequenceFromCompositionAndDuration) {
    DL_CO_TRY(check_sequence_duration(in.duration));
    co_return sequence_value(MovieRecipe::image(std::move(in.composition), in.duration));
}

DL_NODE_RUN(SequenceReverse) { co_return sequence_value(MovieRecipe::reverse(MovieRecipe(*in.sequence))); }

DL_NODE_RUN(SequenceTrimFront) {
    co_return sequence_value(MovieRecipe::trim_front(MovieRecipe(*in.sequence), in.amount));
}

DL_NODE_RUN(SequenceTrimBack) {
    co_return sequence_value(MovieRecipe::trim_back(MovieRecipe(*in.sequence), in.amount));
}

DL_NODE_RUN(SequenceAdjustSpeed) {
    DL_CO_TRY_ASSIGN(MovieRecipe adjusted, MovieRecipe::adjust_speed(MovieRecipe(*in.sequence), in.factor));
    co_return sequence_value(adjusted);
}

DL_NODE_RUN(SequenceConcatenate) {
    co_return sequence_value(MovieRecipe::concatenate(MovieRecipe(*in.sequence_1), MovieRecipe(*in.sequence_2)));
}

DL_NODE_RUN(SequenceDuration) { co_return Type::make_float(in.sequence->duration()); }

// The frame at a time; past the end it fails with MovieRecipeTimeOutOfRange.
DL_NODE_RUN(SequenceCompositionAtTime) {
    MovieRecipe recipe(*in.sequence);
    const Context clone = context;
    DL_CO_TRY_ASSIGN(Frame frame, co_await recipe.image_recipe(in.time, clone));
    if (!frame) co_return Error::MovieRecipeTimeOutOfRange(in.time);
    co_return *frame;
}

// The MP4 export with progress: after every frame but frame 0 the node's percent done
// becomes t / d (a fraction); a poisoned Handle does not stop the export.
DL_NODE_RUN(SequenceToMp4) {
    MovieRecipe recipe(*in.sequence);
    const Handle progress_handle = handle;
    ProgressCallback progress = [progress_handle, persistent_id](float fraction) {
        (void)progress_handle.update_status_percent_done(persistent_id, fraction);
    };
    DL_CO_TRY_ASSIGN(std::vector<std::uint8_t> bytes,
                     co_await export_mp4(std::move(recipe), context, in.frame_rate, std::move(progress)));
    co_return Type::make_bytes(Bytes(std::move(bytes)));
}

}  // namespace dl
