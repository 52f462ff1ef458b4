// Runs of the bytes node kinds: the constant, the reader of a location, the file writer
// and the HTTP upload.
#include <string>
#include <utility>
#include <vector>

#include "graph/generated/graph/nodes/bytes.h"
#include "graph/location.h"
#include "graph/nodes/node_support.h"
#include "media/files.h"
#include "network/http.h"

namespace dl {

// The held buffer is shared, not copied.
DL_NODE_RUN(BytesConstant) { co_return Type::make_bytes(node.value); }

DL_NODE_RUN(BytesFromURL) {
    DL_CO_TRY_ASSIGN(Bytes bytes, co_await read_location(context, std::move(in.url)));
    co_return Type::make_bytes(std::move(bytes));
}

// The path is taken as given, relative to the process's current folder; the file is
// replaced atomically where the file system allows it.
DL_NODE_RUN(BytesSaveToPath) {
    DL_CO_TRY(media::save_file(in.path, in.bytes.span()));
    co_return Type::make_string(std::move(in.path));
}

// A PUT with one Content-Type header and a copy of the bytes; a 301 answer fails like
// any status outside 2xx.
DL_NODE_RUN(UploadBytes) {
    Request request;
    request.url = std::move(in.url);
    request.method = Method::Put;
    request.headers.emplace("Content-Type", std::move(in.content_type));
    request.body = in.bytes.to_vector();
    DL_CO_TRY(co_await std::move(request).perform());
    co_return Type::make_void();
}

}  // namespace dl
