#pragma once
// Shared helpers of the movie tests: one Context per worker count, a frame-graph runner
// that records the times it is asked for, and ffprobe's view of a file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image/image_recipe.h"
#include "gpu/context.h"
#include "test_context.h"
#include "movie/movie_recipe.h"
#include "kit/process.h"

namespace dl::test {

inline const Context& movie_context(std::size_t workers = 2) { return shared_context(workers); }

// A runner whose every frame is one composition; it records the times asked for.
class RecordingRunner final : public GraphRunner {
public:
    RecordingRunner(float duration, ImageRecipeRef frame) : duration_(duration), frame_(std::move(frame)) {}
    Task<Result<ImageRecipeRef>> image_recipe_at_time(Context, float time) const override {
        {
            std::lock_guard lock(mutex_);
            times_.push_back(time);
        }
        co_return frame_;
    }
    float duration() const override { return duration_; }
    std::vector<float> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    float duration_;
    ImageRecipeRef frame_;
    mutable std::mutex mutex_;
    mutable std::vector<float> times_;
};

// ffprobe's "key=value" lines for the first video stream, frames counted.
inline std::map<std::string, std::string> probe_stream(const std::string& path) {
    auto out = process::run("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                        "stream=codec_name,pix_fmt,width,height,nb_read_frames,r_frame_rate", "-of",
                                        "default=nw=1", path});
    std::map<std::string, std::string> fields;
    if (!out.ok()) return fields;
    std::size_t start = 0;
    while (start < out->out.size()) {
        std::size_t end = out->out.find('\n', start);
        if (end == std::string::npos) end = out->out.size();
        const std::string line = out->out.substr(start, end - start);
        const auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return fields;
}

}  // namespace dl::test
