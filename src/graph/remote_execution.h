#pragma once
// RemoteExecution: the graph side's entry to the remote execution service, for
// prompted segmentation ("sam3_image"). The service protocol is the RemoteExecutor's
// (network/remote_executor.h); this decides what is sent and reads the reply.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "inference/sam3_image.h"
#include "kit/async.h"
#include "gpu/context.h"
#include "kit/result.h"
#include "linalg/tuple.h"

namespace dl {

class RemoteExecutor;

class RemoteExecution {
public:
    // Copies the Context and its executor; RemoteExecutionRequired when it has none.
    static Result<RemoteExecution> from_context(const Context& context);

    // Sends the PNG bytes with the points and the prompt; the parsed reply.
    Task<Result<SAM3ImageResult>> sam3_image(Bytes png, std::optional<std::string> prompt,
                                             std::vector<Point2i> positive_points,
                                             std::vector<Point2i> negative_points) const;

    // The three argument texts of a "sam3_image" request: the points as "x,y,1" (positive)
    // then "x,y,0" (negative), joined with ","; the prompt or ""; "<0>".
    static std::vector<std::string> sam3_image_arguments(const std::optional<std::string>& prompt,
                                                         const std::vector<Point2i>& positive_points,
                                                         const std::vector<Point2i>& negative_points);

    const Context& context() const noexcept { return context_; }
    const std::shared_ptr<const RemoteExecutor>& executor() const noexcept { return executor_; }

private:
    RemoteExecution(Context context, std::shared_ptr<const RemoteExecutor> executor)
        : context_(std::move(context)), executor_(std::move(executor)) {}
    Context context_;
    std::shared_ptr<const RemoteExecutor> executor_;
};

}  // namespace dl
