#pragma once
// One Context for the drawing tests (opening a device on the software driver is slow).

#include <gtest/gtest.h>

#include <cstdlib>

#include "kit/context.h"

namespace dl::test {

inline const Context& draw_context() {
    static Context* c = [] {
        Context::Options o;
        o.workers = 2;
        auto r = Context::create(o);
        if (!r.ok()) {
            ADD_FAILURE() << "no Context: " << r.error().to_string();
            std::abort();
        }
        return new Context(std::move(*r));
    }();
    return *c;
}

}  // namespace dl::test
