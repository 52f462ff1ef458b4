/*
 * Turns a segmentation request into a call on the context's remote executor and parses the reply.
 * from_context is the way in and refuses a context that has no executor. sam3_image then builds
 * the file and argument lists, awaits the executor and hands the reply bytes to
 * SAM3ImageResult::from_bytes; a failed call returns its error before any parsing.
 */
#include "graph/remote_execution.h"

#include "network/remote_executor.h"

namespace dl {

// The constructor is private, so this check is what lets sam3_image use executor_ without testing
// it.
Result<RemoteExecution> RemoteExecution::from_context(const Context& context) {
    if (!context.remote_executor()) return Error::RemoteExecutionRequired();
    return RemoteExecution(context, context.remote_executor());
}

std::vector<std::string> RemoteExecution::sam3_image_arguments(const std::optional<std::string>& prompt,
                                                               const std::vector<Point2i>& positive_points,
                                                               const std::vector<Point2i>& negative_points) {
    std::string points;
    // Positive (3, 4) and negative (5, 6) give "3,4,1,5,6,0". The separator goes in front of each
    // point but the first, so no points give an empty text.
    auto add = [&](const Point2i& p, const char* label) {
        if (!points.empty()) points.push_back(',');
        points += std::to_string(p.x) + "," + std::to_string(p.y) + "," + label;
    };
    for (const auto& p : positive_points) add(p, "1");
    for (const auto& p : negative_points) add(p, "0");
    // A missing prompt and an empty one send the same text. The order of the three is part of the
    // request.
    return {points, prompt.value_or(""), "<0>"};
}

Task<Result<SAM3ImageResult>> RemoteExecution::sam3_image(Bytes png, std::optional<std::string> prompt,
                                                          std::vector<Point2i> positive_points,
                                                          std::vector<Point2i> negative_points) const {
    std::vector<InputFile> files;
    // The span only views the bytes. png is a by-value parameter kept in the coroutine frame, so
    // they stay alive across the co_await below.
    files.push_back(InputFile{"png", "image/png", png.span()});
    std::vector<std::string> arguments = sam3_image_arguments(prompt, positive_points, negative_points);
    Result<ByteBuffer> reply =
            co_await executor_->do_remote_execution("sam3_image", std::move(files), std::move(arguments));
    if (!reply.ok()) co_return std::move(reply).error();
    co_return SAM3ImageResult::from_bytes(*reply);
}

}  // namespace dl
