// Int nodes: 32-bit two's-complement arithmetic that wraps on overflow, the rounding of
// a Float to the nearest Int (halves away from zero, saturated, NaN to 0) and the
// components of an integer vector. No arithmetic condition is an error.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/numbers.h"
#include "graph/generated/graph/nodes/float.h"
#include "graph/generated/graph/nodes/int.h"
#include "graph/generated/graph/nodes/vector2i.h"
#include "graph/nodes/node_support.h"
#include "graph/nodes/scalar_ops.h"

namespace dl {

using nodes::ready;
using scalar_ops::wrapping_add;
using scalar_ops::wrapping_mul;
using scalar_ops::wrapping_sub;

DL_NODE_RUN(IntConstant) { return ready(Type::make_int(node.value)); }
DL_NODE_RUN(IntAdd) { return ready(Type::make_int(wrapping_add(in.int_1, in.int_2))); }
DL_NODE_RUN(IntSubtract) { return ready(Type::make_int(wrapping_sub(in.int_1, in.int_2))); }
DL_NODE_RUN(IntMultiply) { return ready(Type::make_int(wrapping_mul(in.int_1, in.int_2))); }
DL_NODE_RUN(IntAbs) { return ready(Type::make_int(scalar_ops::wrapping_abs(in.number))); }
DL_NODE_RUN(IntMax) { return ready(Type::make_int(std::max(in.int1, in.int2))); }
DL_NODE_RUN(IntMin) { return ready(Type::make_int(std::min(in.int1, in.int2))); }
DL_NODE_RUN(FloatRoundToInt) { return ready(Type::make_int(float_to_int(in.float_))); }
DL_NODE_RUN(Vector2iX) { return ready(Type::make_int(in.vector.x)); }
DL_NODE_RUN(Vector2iY) { return ready(Type::make_int(in.vector.y)); }

}  // namespace dl
