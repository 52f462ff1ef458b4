/*
 * Tries the text as a URL first, then picks one of three readers: the root folder, a local file or
 * HTTP. A reader's error becomes the task's result.
 */
#include "graph/location.h"

#include <optional>
#include <utility>

#include "graph/file_system.h"
#include "gpu/context.h"
#include "media/files.h"
#include "network/http.h"
#include "network/url.h"

namespace dl {

Task<Result<Bytes>> read_location(const Context& context, std::string text) {
    std::optional<Url> url = Url::parse(text);
    if (!url) {
        FileSystem files(context.root_path());
        co_return co_await files.read_bytes(std::move(text));
    }
    if (url->scheme() == "file") {
        std::optional<std::string> path = url->to_file_path();
        if (!path) co_return Error::InvalidURL();
        DL_CO_TRY_ASSIGN(MappedBytes bytes, media::read_file(*path));
        co_return Bytes(std::move(bytes));
    }
    Request request;
    // The text goes out as it was given, not rebuilt from `url`; it can be moved because nothing
    // reads it after this.
    request.url = std::move(text);
    request.method = Method::Get;
    DL_CO_TRY_ASSIGN(std::vector<std::uint8_t> body, co_await get_bytes(std::move(request)));
    co_return Bytes(std::move(body));
}

}  // namespace dl
