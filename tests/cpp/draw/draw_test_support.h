#pragma once
// One Context for the drawing tests (opening a device on the software driver is slow).

#include "test_context.h"

namespace dl::test {

inline const Context& draw_context() { return shared_context(2); }

}  // namespace dl::test
