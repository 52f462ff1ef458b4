// The client of the remote execution service (base URL and access token).
//
// The class is defined in network/remote_executor.h (library dl_network), which needs the
// HTTP client; the kit only names it, so that the Context (gpu/context.h) can hold one as
// `std::shared_ptr<RemoteExecutor>` without depending on the network library.
#pragma once

namespace dl {
class RemoteExecutor;
}  // namespace dl
