#pragma once
// One Context per worker count for the engine tests (opening a device on the software
// driver is slow), shared by the whole test process.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "kit/context.h"

namespace dl::test {

inline const Context& engine_context(std::size_t workers = 2) {
    static std::map<std::size_t, std::unique_ptr<Context>> contexts;
    auto& slot = contexts[workers];
    if (!slot) {
        Context::Options options;
        options.workers = workers;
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
