#include "graph/foreground.h"

#include <vector>

#include "graph/remote_execution.h"
#include "network/remote_executor.h"

namespace dl {

Task<Result<Bytes>> foreground_matte_remote(const Context& context, Bytes png) {
  DL_CO_TRY_ASSIGN(RemoteExecution remote, RemoteExecution::from_context(context));
  std::vector<InputFile> files;
  files.push_back(InputFile{"png", "image/png", png.span()});
  std::vector<std::string> arguments{"<0>"};
  Result<ByteBuffer> reply =
      co_await remote.executor()->do_remote_execution("foreground_matte", std::move(files), std::move(arguments));
  if (!reply.ok()) co_return std::move(reply).error();
  co_return Bytes(std::move(reply).value());
}

Task<Result<std::shared_ptr<const ImageRecipe>>> foreground_mask(const Context&,
                                                                std::shared_ptr<const ImageRecipe>) {
  // Steps 1 and 2 (conversion to sRGB, rendering, PNG encoding) and 5 to 8 (decoding,
  // relabelling, the matte matrix, the placement) need the GPU image engine.
  co_return Error::InternalUnexpected(
      "foreground mask: rendering a composition needs the GPU image engine, which is not available yet");
}

}  // namespace dl
