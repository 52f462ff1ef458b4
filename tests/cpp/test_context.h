#pragma once
// The Contexts of a test process: opening a device on the software driver is slow, so
// the tests share one Context per worker count and root path.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gpu/context.h"

namespace dl::test {

// The shared Context with `workers` workers (none: one per logical processor) that
// resolves relative paths against `root_path`. Aborts the test process when no Context
// can be made.
inline const Context& shared_context(std::optional<std::size_t> workers = 2, const std::string& root_path = "") {
    static std::map<std::pair<std::optional<std::size_t>, std::string>, std::unique_ptr<Context>> contexts;
    auto& slot = contexts[{workers, root_path}];
    if (!slot) {
        Context::Options options;
        options.workers = workers;
        options.root_path = root_path;
        auto created = Context::create(options);
        if (!created.ok()) {
            ADD_FAILURE() << "no Context: " << created.error().to_string();
            std::abort();
        }
        slot = std::make_unique<Context>(std::move(created).value());
    }
    return *slot;
}

}  // namespace dl::test
