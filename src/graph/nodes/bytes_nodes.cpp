// Runs of the bytes node kinds: the constant, the reader of a location, the file writer
// and the HTTP upload.
#include <string>
#include <utility>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/location.h"
#include "graph/nodes/node_support.h"
#include "media/files.h"
#include "network/http.h"

namespace dl {

using nodes::read_port;

// The held buffer is shared, not copied.
Task<Result<Type>> run_node(const node::BytesConstant& node, u128, std::vector<Type>, const Context&,
                            const Handle&) {
    co_return Type::make_bytes(node.value);
}

Task<Result<Type>> run_node(const node::BytesFromURL&, u128, std::vector<Type> inputs, const Context& context,
                            const Handle&) {
    DL_CO_TRY_ASSIGN(std::string url, read_port(inputs, 0, &Type::as_string));
    inputs.clear();
    DL_CO_TRY_ASSIGN(Bytes bytes, co_await read_location(context, std::move(url)));
    co_return Type::make_bytes(std::move(bytes));
}

// The path is taken as given, relative to the process's current folder; the file is
// replaced atomically where the file system allows it.
Task<Result<Type>> run_node(const node::BytesSaveToPath&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
    DL_CO_TRY_ASSIGN(Bytes bytes, read_port(inputs, 0, &Type::as_bytes));
    DL_CO_TRY_ASSIGN(std::string path, read_port(inputs, 1, &Type::as_string));
    inputs.clear();
    DL_CO_TRY(media::save_file(path, bytes.span()));
    co_return Type::make_string(std::move(path));
}

// A PUT with one Content-Type header and a copy of the bytes; a 301 answer fails like
// any status outside 2xx.
Task<Result<Type>> run_node(const node::UploadBytes&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
    DL_CO_TRY_ASSIGN(Bytes bytes, read_port(inputs, 0, &Type::as_bytes));
    DL_CO_TRY_ASSIGN(std::string url, read_port(inputs, 1, &Type::as_string));
    DL_CO_TRY_ASSIGN(std::string content_type, read_port(inputs, 2, &Type::as_string));
    inputs.clear();
    Request request;
    request.url = std::move(url);
    request.method = Method::Put;
    request.headers.emplace("Content-Type", std::move(content_type));
    request.body = bytes.vector();
    DL_CO_TRY(co_await std::move(request).perform());
    co_return Type::make_void();
}

}  // namespace dl
