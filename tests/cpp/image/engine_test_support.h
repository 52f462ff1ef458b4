#pragma once
// One Context per worker count for the engine tests (opening a device on the software
// driver is slow), shared by the whole test process.

#include "test_context.h"

namespace dl::test {

inline const Context& engine_context(std::size_t workers = 2) { return shared_context(workers); }

}  // namespace dl::test
