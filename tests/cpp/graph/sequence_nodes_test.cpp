// The sequence node kinds through graphs: the frame graph's hash and binding, stills
// joined and encoded by SequenceToMp4 (decoded again by ffmpeg), the Handle's progress,
// the cache, and the errors of the frame graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "graph/generated/graph/nodes/float.h"
#include "graph/generated/graph/nodes/sequence.h"
#include "graph/graph.h"
#include "graph/graph_test_support.h"
#include "graph/handle.h"
#include "graph/manifest.h"
#include "image/image_recipe.h"
#include "kit/process.h"
#include "media/standin.h"
#include "movie/movie_support.h"

namespace dl {
namespace {

using test::movie_context;
using testing::Bytes8;

// A composition over a pooled texture of one flat colour.
ImageRecipeRef flat(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba,
                    const Context& context = movie_context()) {
    auto texture = context.get_texture_exact(width, height, 1, WGPUTextureFormat_RGBA8Unorm, TextureKind::Render(1));
    EXPECT_TRUE(texture.ok());
    // Four bytes per pixel, so 16 x 8 gives 512. Widening to size_t first keeps the product from
    // wrapping in 32 bits.
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) std::memcpy(&pixels[i], rgba.data(), 4);
    // The upload has to come before the return statement, which moves the handle out of texture.
    EXPECT_TRUE(context.device().write_texture_layers(texture->texture(), std::as_bytes(std::span(pixels))).ok());
    return ImageRecipe::texture_root(std::make_shared<const TextureHandle>(std::move(texture).value()),
                                     ColorRepresentation::srgb());
}

// Runs on the shared movie_context(), so its cache carries over from one call to the next; the
// cache tests below rely on this. Tests that read progress pass their own handle.
Result<Type> execute(const Graph& graph, const Handle& handle = Handle()) {
    return block_on(graph.execute(movie_context(), handle));
}

// The MP4 bytes decoded to rgb24 frames by ffmpeg.
std::vector<std::vector<std::uint8_t>> decode_rgb(const Bytes& mp4, std::uint32_t width, std::uint32_t height) {
    const std::string path = *movie_context().scratch_file_path("mp4");
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(mp4.data(), 1, mp4.size(), f);
    // Closing flushes the buffered bytes, so ffmpeg sees the complete file.
    std::fclose(f);
    const std::string raw = *movie_context().scratch_file_path("rgb");
    // Raw video has no headers, so the frame limits come only from the size: three bytes per
    // pixel, 384 for a 16 x 8 frame. A wrong width or height would shift every later frame.
    auto out = process::run("ffmpeg", {"-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", raw});
    EXPECT_TRUE(out.ok() && out->status.success());
    std::vector<std::vector<std::uint8_t>> frames;
    FILE* in = std::fopen(raw.c_str(), "rb");
    std::vector<std::uint8_t> frame(std::size_t{width} * height * 3);
    while (in && std::fread(frame.data(), 1, frame.size(), in) == frame.size()) frames.push_back(frame);
    if (in) std::fclose(in);
    return frames;
}

// Rebuilds the expected hashes by hand, byte field by byte field, so a change in the order or
// width of what is hashed fails here.
TEST(SequenceNodesTest, FrameGraphHashBindsTheTimeInput) {
    Graph time = Graph::input(Manifest::type_definition_float());
    Graph other = Graph::input(Manifest::type_definition_float());
    Graph frame = Graph::float_add(time, other);
    Graph duration = Graph::float_constant(2.0f);
    Graph node = Graph::sequence_graph(duration, time, frame);
    // The expected hash of the frame graph once time is bound: the FloatAdd kind, the digests of
    // its two inputs, then the 128-bit persistent id of the bound input.
    Bytes8 frame_copy;
    frame_copy.u64(node::FloatAdd::kNodeTypeId)
            .u64(time.computation_hash().digest64())
            .u64(other.computation_hash().digest64())
            .u128(time.persistent_id());
    // The sequence node writes its own kind, the duration's digest and the digest of the bound
    // frame graph. The time port gets no entry of its own; it shows only through the frame graph's
    // digest.
    EXPECT_EQ(node.computation_hash().digest64(), Bytes8{}.u64(node::SequenceGraph::kNodeTypeId)
                                                          .u64(duration.computation_hash().digest64())
                                                          .u64(frame_copy.xxh64())
                                                          .xxh64());
    // Binding takes time off the free inputs, while other still needs a value from outside.
    auto free = node.computation_hash().free_input_ids();
    ASSERT_EQ(free.size(), 1u);
    EXPECT_EQ(free[0], other.persistent_id());
    // A time port that is no Input: nothing removed, nothing written.
    Graph constant_time = Graph::float_constant(0.5f);
    // Here other goes in with its plain digest and no trailing id, unlike the bound frame graph
    // above.
    Graph unbound = Graph::sequence_graph(duration, constant_time, other);
    EXPECT_EQ(unbound.computation_hash().digest64(), Bytes8{}.u64(node::SequenceGraph::kNodeTypeId)
                                                             .u64(duration.computation_hash().digest64())
                                                             .u64(other.computation_hash().digest64())
                                                             .xxh64());
}

// A faulty frame graph does not fail the sequence node: the execution succeeds with the right
// duration, and the error comes only when a frame is asked for.
TEST(SequenceNodesTest, FrameGraphErrorsAppearPerFrame) {
    Graph time = Graph::input(Manifest::type_definition_float());
    Graph other = Graph::input(Manifest::type_definition_float());
    struct Case {
        Graph frame;
        std::string message;
    };
    // At time 0.5 the first graph yields the float 1.5 instead of a composition. The second never
    // gets a value for other, because the sequence binds only time.
    const Case cases[] = {
            {Graph::float_add(time, Graph::float_constant(1)), "Invalid input: expected type Composition"},
            {Graph::float_add(time, other),
             "Invalid input: No input value was provided for graph " +
                     std::to_string(static_cast<unsigned long long>(other.persistent_id())) + "."},
    };
    for (const Case& c : cases) {
        Result<Type> value = execute(Graph::sequence_graph(Graph::float_constant(2.0f), time, c.frame));
        ASSERT_TRUE(value.ok()) << value.error().to_string();
        auto sequence = *value->as_sequence();
        EXPECT_EQ(sequence->duration(), 2.0f);
        Result<Frame> frame = block_on(sequence->image_recipe(0.5f, movie_context()));
        ASSERT_FALSE(frame.ok());
        // The missing-input case is told apart by its message and compared by error code alone;
        // the other case compares the full text.
        if (c.message.find("No input") == std::string::npos) {
            EXPECT_EQ(frame.error().to_string(), c.message);
        } else {
            EXPECT_EQ(frame.error().code(), ErrorCode::InvalidInput);
        }
    }
}

// A still or a frame graph of a negative or non-finite duration is refused where it is made.
TEST(SequenceNodesTest, DurationsMustBeFiniteAndNonNegative) {
    Graph time = Graph::input(Manifest::type_definition_float());
    Graph frame = Graph::composition_constant(flat(4, 4, {255, 0, 0, 255}));
    struct Case {
        float duration;
        const char* message;  // nullptr: accepted
    };
    // Negative zero compares equal to zero, so it is accepted; a check on the sign bit would
    // refuse it. Negative infinity gets the finite message, not the non-negative one, so
    // finiteness is tested first.
    const Case cases[] = {
            {-1.0f, "Invalid input: sequence duration must be non-negative, got -1"},
            {-0.5f, "Invalid input: sequence duration must be non-negative, got -0.5"},
            {NAN, "Invalid input: sequence duration must be finite, got NaN"},
            {INFINITY, "Invalid input: sequence duration must be finite, got inf"},
            {-INFINITY, "Invalid input: sequence duration must be finite, got -inf"},
            {0.0f, nullptr},
            {-0.0f, nullptr},
            {3.0f, nullptr},
    };
    for (const Case& c : cases) {
        // The two builders take the duration in different places: second for a still, first for a
        // frame graph. Both have to give the same verdict and the same text.
        const Graph made[] = {
                Graph::sequence_from_composition_and_duration(frame, Graph::float_constant(c.duration)),
                Graph::sequence_graph(Graph::float_constant(c.duration), time, frame),
        };
        for (const Graph& g : made) {
            Result<Type> value = execute(g);
            if (c.message) {
                ASSERT_FALSE(value.ok()) << c.duration;
                EXPECT_EQ(value.error().to_string(), c.message);
            } else {
                ASSERT_TRUE(value.ok()) << value.error().to_string();
                // Float equality treats -0 and 0 as equal, so this does not tell whether the sign
                // was kept.
                EXPECT_EQ((*value->as_sequence())->duration(), c.duration);
            }
        }
    }
}

// Two stills of one second at 10 frames per second make 20 frames, numbered 0 to 19.
TEST(SequenceNodesTest, StillsJoinedAndEncoded) {
    Graph red = Graph::sequence_from_composition_and_duration(
            Graph::composition_constant(flat(16, 8, {255, 0, 0, 255})), Graph::float_constant(1.0f));
    Graph green = Graph::sequence_from_composition_and_duration(
            Graph::composition_constant(flat(16, 8, {0, 255, 0, 255})), Graph::float_constant(1.0f));
    Graph joined = Graph::sequence_concatenate(red, green);
    Graph mp4 = Graph::sequence_to_mp4(joined, Graph::int_constant(10));
    Handle handle;
    ::testing::internal::CaptureStdout();
    Result<Type> bytes = execute(mp4, handle);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    // Progress is the frame's index over the frame count, so the last frame reports 19 / 20 = 95%
    // and a finished export never reaches 100% here.
    EXPECT_NE(out.find("MP4 export frame 19: 95.0% done\n"), std::string::npos);
    auto status = handle.status(mp4.persistent_id());
    ASSERT_TRUE(status.ok() && status->has_value());
    // The handle holds a fraction, 0.95, where the printed line shows a percentage.
    EXPECT_EQ((*status)->percent_done, 0.95f);

    auto frames = decode_rgb(*bytes->as_bytes(), 16, 8);
    ASSERT_EQ(frames.size(), 20u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Frame i is taken at i / 10 seconds. Frame 10 falls exactly on the seam and is still red,
        // which gives 11 red frames and 9 green ones.
        const bool first = i <= 10;  // the seam at 1.0 belongs to the red part
        // Video encoding and the conversion back to RGB are lossy, so a channel may be off by up
        // to 8. Looking at the first pixel is enough because each still is one flat colour.
        EXPECT_NEAR(frames[i][0], first ? 255 : 0, 8) << i;
        EXPECT_NEAR(frames[i][1], first ? 0 : 255, 8) << i;
    }

    // Cached: the second execution renders nothing and prints nothing.
    ::testing::internal::CaptureStdout();
    // This call uses a fresh default handle, so the cached result does not depend on the handle
    // passed.
    Result<Type> again = execute(mp4);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(again.ok());
    // Equal bytes could also come from a second encode; a shared buffer shows that the stored
    // value was returned.
    EXPECT_TRUE(again->as_bytes()->shares_buffer_with(*bytes->as_bytes()));
}

// The time input reaches the comparison inside the frame graph, so the chosen colour shows which
// time each frame was given.
TEST(SequenceNodesTest, FrameGraphDrivesTheFrames) {
    Graph time = Graph::input(Manifest::type_definition_float());
    Graph frame = Graph::if_(Graph::float_less_than(time, Graph::float_constant(0.5f)),
                             Graph::composition_constant(flat(8, 8, {0, 0, 255, 255})),
                             Graph::composition_constant(flat(8, 8, {255, 255, 255, 255})));
    Graph mp4 = Graph::sequence_to_mp4(Graph::sequence_graph(Graph::float_constant(1.0f), time, frame),
                                       Graph::int_constant(10));
    ::testing::internal::CaptureStdout();
    Result<Type> bytes = execute(mp4);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    auto frames = decode_rgb(*bytes->as_bytes(), 8, 8);
    ASSERT_EQ(frames.size(), 10u);
    // Red separates the two pictures: 0 in the blue one, 255 in the white one. Frame 5 is at 0.5,
    // which is not less than 0.5, so white starts there.
    for (std::size_t i = 0; i < 10; ++i) EXPECT_NEAR(frames[i][0], i < 5 ? 0 : 255, 8) << i;
}

// Each frame is one complete execution of the frame graph: one cache tick per frame, and
// the frame graph's results are served from the cache after the first frame.
TEST(SequenceNodesTest, EveryFrameTicksTheCacheOnce) {
    Graph time = Graph::input(Manifest::type_definition_float());
    // The picture does not use time, so its result is the same for every frame.
    Graph frame = Graph::composition_constant(flat(8, 8, {9, 9, 9, 255}));
    // 0.7 seconds at 10 frames per second gives the seven frames counted below.
    Graph mp4 = Graph::sequence_to_mp4(Graph::sequence_graph(Graph::float_constant(0.7f), time, frame),
                                       Graph::int_constant(10));
    // The context's cache is shared with the other tests, so only the difference from this
    // starting tick means anything.
    const std::uint64_t before = movie_context().cache().tick();
    ::testing::internal::CaptureStdout();
    Result<Type> bytes = execute(mp4);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    EXPECT_EQ(movie_context().cache().tick() - before, 7u + 1u);  // seven frames, then the execution itself
}

// Covers two edges of the export: a sequence with no length, and a rate of the wrong type.
TEST(SequenceNodesTest, DurationZeroReportsNoProgressAndFloatRateFailsFirst) {
    Graph still = Graph::sequence_from_composition_and_duration(Graph::composition_constant(flat(4, 4, {1, 2, 3, 255})),
                                                                Graph::float_constant(0.0f));
    Graph mp4 = Graph::sequence_to_mp4(still, Graph::int_constant(10));
    Handle handle;
    ::testing::internal::CaptureStdout();
    Result<Type> bytes = execute(mp4, handle);
    // A zero duration still exports one frame, number 0, and the printed line says 100% rather
    // than dividing zero by zero.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "MP4 export frame 0: 100.0% done\n");
    ASSERT_TRUE(bytes.ok());
    auto status = handle.status(mp4.persistent_id());
    ASSERT_TRUE(status.ok());
    // The node may have no status at all or one without a percentage; either counts as no progress
    // reported.
    EXPECT_FALSE(status->has_value() && (*status)->percent_done.has_value());

    ::testing::internal::CaptureStdout();
    // The still itself is valid, so the empty output shows that the Float rate is refused before
    // any frame is exported.
    Result<Type> refused = execute(Graph::sequence_to_mp4(still, Graph::float_constant(10.0f)));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "Invalid input: expected type Int");
}

// Checks lengths by asking for the duration of the wrapped sequence, so these cases need no
// encoding.
TEST(SequenceNodesTest, WrappingKindsAndDurations) {
    Graph still = Graph::sequence_from_composition_and_duration(Graph::composition_constant(ImageRecipe::transparent()),
                                                                Graph::float_constant(4.0f));
    // Starting from 4 seconds: reversing keeps 4, trimming 5 off the front stops at 0 instead of
    // -1, trimming -1 off the back lengthens it to 4 + 1 = 5, double speed gives 4 / 2 = 2, and
    // joining it to itself gives 8.
    const std::pair<Graph, float> cases[] = {
            {Graph::sequence_duration(Graph::sequence_reverse(still)), 4.0f},
            {Graph::sequence_duration(Graph::sequence_trim_front(still, Graph::float_constant(5.0f))), 0.0f},
            {Graph::sequence_duration(Graph::sequence_trim_back(still, Graph::float_constant(-1.0f))), 5.0f},
            {Graph::sequence_duration(Graph::sequence_adjust_speed(still, Graph::float_constant(2.0f))), 2.0f},
            {Graph::sequence_duration(Graph::sequence_concatenate(still, still)), 8.0f},
    };
    for (const auto& [graph, duration] : cases) {
        Result<Type> value = execute(graph);
        ASSERT_TRUE(value.ok()) << value.error().to_string();
        EXPECT_EQ(*value->as_float(), duration);
    }
    // A speed of -2 would turn the 4 seconds into a negative length; the node refuses it with an
    // error.
    Result<Type> refused = execute(Graph::sequence_adjust_speed(still, Graph::float_constant(-2.0f)));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "Invalid input: speed must be greater than zero, got -2");
    // 4.5 lies past the end at 4. Unlike trimming, asking for a frame does not clamp the time but
    // fails.
    Result<Type> past = execute(Graph::sequence_composition_at_time(still, Graph::float_constant(4.5f)));
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().to_string(), "MovieRecipe time out of range: 4.5");
    // Two runs of one kind on one input graph: the same hash, so the cached value, id included.
    Graph r1 = Graph::sequence_reverse(still);
    Graph r2 = Graph::sequence_reverse(still);
    auto a = execute(r1);
    auto b = execute(r2);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ((*a->as_sequence())->id(), (*b->as_sequence())->id());
}

// One worker: the node task waits for the player's tasks and the nested frame executions
// on the same worker without holding it.
TEST(SequenceNodesTest, MediaFileThroughOneWorker) {
    // The flat texture and both executions below are given this context explicitly, because flat
    // and execute would otherwise use the default one.
    const Context& one = movie_context(1);
    Graph still = Graph::sequence_from_composition_and_duration(
            Graph::composition_constant(flat(8, 8, {30, 60, 90, 255}, one)), Graph::float_constant(0.3f));
    ::testing::internal::CaptureStdout();
    // 0.3 seconds at 10 frames per second makes a clip of three frames.
    Result<Type> clip = block_on(Graph::sequence_to_mp4(still, Graph::int_constant(10)).execute(one, Handle()));
    ASSERT_TRUE(clip.ok()) << clip.error().to_string();
    const std::string path = *one.scratch_file_path("mp4");
    // The clip goes to a file because the media node takes its source as text. The file has to be
    // closed before the second graph opens it.
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(clip->as_bytes()->data(), 1, clip->as_bytes()->size(), f);
    std::fclose(f);
    // Playing the file backwards and encoding it again puts reading media and exporting frames
    // into one execution.
    Graph reversed = Graph::sequence_reverse(Graph::sequence_from_u_r_l(Graph::string_constant(path)));
    Result<Type> again = block_on(Graph::sequence_to_mp4(reversed, Graph::int_constant(10)).execute(one, Handle()));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    // Only the frame count is compared: the three frames have to survive being decoded, reversed
    // and encoded again.
    EXPECT_EQ(decode_rgb(*again->as_bytes(), 8, 8).size(), 3u);
}

// Counts program calls to show that two graphs naming the same media share one probe.
TEST(SequenceNodesTest, MediaUrlIsProbedOncePerText) {
    test::StandIns programs;
    // Replaces ffprobe by a script that prints 3, which becomes the duration. The doubled
    // backslash leaves the \n for the shell's printf to expand. The test therefore needs no real
    // media file.
    programs.add("ffprobe", "printf '3\\n'");
    Graph a = Graph::sequence_duration(Graph::sequence_from_u_r_l(Graph::string_constant("node-probe.mp4")));
    // Another graph yielding the same text: cached apart, yet the player is shared.
    Graph b = Graph::sequence_duration(Graph::sequence_from_u_r_l(Graph::if_(
            Graph::bool_constant(true), Graph::string_constant("node-probe.mp4"), Graph::string_constant("x"))));
    auto da = execute(a);
    auto db = execute(b);
    ASSERT_TRUE(da.ok() && db.ok()) << (da.ok() ? db.error().to_string() : da.error().to_string());
    EXPECT_EQ(*da->as_float(), 3.0f);
    // One call for two executions. Sharing goes by the text, so the name should stay unique to
    // this test: an earlier probe of it could leave nothing to count.
    EXPECT_EQ(programs.calls().size(), 1u);
}

}  // namespace
}  // namespace dl
