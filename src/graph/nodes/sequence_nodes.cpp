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

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"
#include "image/image_recipe.h"
#include "movie/export.h"
#include "movie/movie_recipe.h"

namespace dl {

namespace {

using nodes::read_port;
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

Result<MovieRecipe> read_sequence(const std::vector<Type>& inputs, std::size_t index) {
    DL_TRY_ASSIGN(std::shared_ptr<const MovieRecipe> sequence, read_port(inputs, index, &Type::as_sequence));
    return MovieRecipe(*sequence);
}

}  // namespace

Task<Result<Type>> run_node(const node::SequenceGraph& node, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
    DL_CO_TRY_ASSIGN(const float duration, read_port(inputs, 0, &Type::as_float));
    inputs.clear();
    auto runner = std::make_shared<const SequenceGraphRunner>(node.time, node.frame, duration);
    co_return sequence_value(MovieRecipe::graph(std::move(runner)));
}

Task<Result<Type>> run_node(const node::SequenceFromURL&, u128, std::vector<Type> inputs, const Context& context,
                            const Handle&) {
    DL_CO_TRY_ASSIGN(std::string url, read_port(inputs, 0, &Type::as_string));
    inputs.clear();
    const Context clone = context;
    DL_CO_TRY_ASSIGN(MovieRecipe recipe, co_await MovieRecipe::root(std::move(url), clone));
    co_return sequence_value(recipe);
}

Task<Result<Type>> run_node(const node::SequenceFromCompositionAndDuration&, u128, std::vector<Type> inputs,
                            const Context&, const Handle&) {
    DL_CO_TRY_ASSIGN(ImageRecipeRef composition, read_port(inputs, 0, &Type::as_composition));
    DL_CO_TRY_ASSIGN(const float duration, read_port(inputs, 1, &Type::as_float));
    inputs.clear();
    co_return sequence_value(MovieRecipe::image(std::move(composition), duration));
}

Task<Result<Type>> run_node(const node::SequenceReverse&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
    DL_CO_TRY_ASSIGN(MovieRecipe recipe, read_sequence(inputs, 0));
    inputs.clear();
    co_return sequence_value(MovieRecipe::reverse(std::move(recipe)));
}

Task<Result<Type>> run_node(const node::SequenceTrimFront&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
    DL_CO_TRY_ASSIGN(MovieRecipe recipe, read_sequence(inputs, 0));
    DL_CO_TRY_ASSIGN(const float amount, read_port(inputs, 1, &Type::as_float));
    inputs.clear();
    co_return sequence_value(MovieRecipe::trim_front(std::move(recipe), amount));
}

Task<Result<Type>> run_node(const node::SequenceTrimBack&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
    DL_CO_TRY_ASSIGN(MovieRecipe recipe, read_sequence(inputs, 0));
    DL_CO_TRY_ASSIGN(const float amount, read_port(inputs, 1, &Type::as_float));
    inputs.clear();
    co_return sequence_value(MovieRecipe::trim_back(std::move(recipe), amount));
}

Task<Result<Type>> run_node(const node::SequenceAdjustSpeed&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
    DL_CO_TRY_ASSIGN(MovieRecipe recipe, read_sequence(inputs, 0));
    DL_CO_TRY_ASSIGN(const float factor, read_port(inputs, 1, &Type::as_float));
    inputs.clear();
    DL_CO_TRY_ASSIGN(MovieRecipe adjusted, MovieRecipe::adjust_speed(std::move(recipe), factor));
    co_return sequence_value(adjusted);
}

Task<Result<Type>> run_node(const node::SequenceConcatenate&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
    DL_CO_TRY_ASSIGN(MovieRecipe first, read_sequence(inputs, 0));
    DL_CO_TRY_ASSIGN(MovieRecipe second, read_sequence(inputs, 1));
    inputs.clear();
    co_return sequence_value(MovieRecipe::concatenate(std::move(first), std::move(second)));
}

Task<Result<Type>> run_node(const node::SequenceDuration&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
    DL_CO_TRY_ASSIGN(std::shared_ptr<const MovieRecipe> sequence, read_port(inputs, 0, &Type::as_sequence));
    co_return Type::make_float(sequence->duration());
}

// The frame at a time; past the end it fails with MovieRecipeTimeOutOfRange.
Task<Result<Type>> run_node(const node::SequenceCompositionAtTime&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle&) {
    DL_CO_TRY_ASSIGN(MovieRecipe recipe, read_sequence(inputs, 0));
    DL_CO_TRY_ASSIGN(const float time, read_port(inputs, 1, &Type::as_float));
    inputs.clear();
    const Context clone = context;
    DL_CO_TRY_ASSIGN(Frame frame, co_await recipe.image_recipe(time, clone));
    if (!frame) co_return Error::MovieRecipeTimeOutOfRange(time);
    co_return Type::make_composition((*frame)->with_tag(persistent_id));
}

// The MP4 export with progress: after every frame but frame 0 the node's percent done
// becomes t / d (a fraction); a poisoned Handle does not stop the export.
Task<Result<Type>> run_node(const node::SequenceToMp4&, u128 persistent_id, std::vector<Type> inputs,
                            const Context& context, const Handle& handle) {
    DL_CO_TRY_ASSIGN(MovieRecipe recipe, read_sequence(inputs, 0));
    DL_CO_TRY_ASSIGN(const std::int32_t frame_rate, read_port(inputs, 1, &Type::as_int));
    inputs.clear();
    const Handle progress_handle = handle;
    ProgressCallback progress = [progress_handle, persistent_id](float fraction) {
        (void)progress_handle.update_status_percent_done(persistent_id, fraction);
    };
    DL_CO_TRY_ASSIGN(std::vector<std::uint8_t> bytes,
                     co_await export_mp4(std::move(recipe), context, frame_rate, std::move(progress)));
    co_return Type::make_bytes(Bytes(std::move(bytes)));
}

}  // namespace dl
