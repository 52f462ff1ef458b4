// Bool nodes: signed Int comparisons, exact IEEE 754 Float comparisons (a NaN on either
// side makes all five false; +0.0 equals -0.0) and the logic kinds. Both ports are
// always read, whatever the first holds.

#include <cstdint>
#include <vector>

#include "graph/generated/graph/nodes/bool.h"
#include "graph/generated/graph/nodes/float.h"
#include "graph/generated/graph/nodes/int.h"
#include "graph/nodes/node_support.h"

namespace dl {

using nodes::ready;

DL_NODE_RUN(IntEquals) { return ready(Type::make_bool(in.int_1 == in.int_2)); }
DL_NODE_RUN(IntLessThan) { return ready(Type::make_bool(in.int_1 < in.int_2)); }
DL_NODE_RUN(IntGreaterThan) { return ready(Type::make_bool(in.int_1 > in.int_2)); }
DL_NODE_RUN(IntLessThanOrEqual) { return ready(Type::make_bool(in.int_1 <= in.int_2)); }
DL_NODE_RUN(IntGreaterThanOrEqual) { return ready(Type::make_bool(in.int_1 >= in.int_2)); }

// The C++ operators on float are IEEE 754's ordered comparisons.
DL_NODE_RUN(FloatEquals) { return ready(Type::make_bool(in.float_1 == in.float_2)); }
DL_NODE_RUN(FloatLessThan) { return ready(Type::make_bool(in.float_1 < in.float_2)); }
DL_NODE_RUN(FloatGreaterThan) { return ready(Type::make_bool(in.float_1 > in.float_2)); }
DL_NODE_RUN(FloatLessThanOrEqual) { return ready(Type::make_bool(in.float_1 <= in.float_2)); }
DL_NODE_RUN(FloatGreaterThanOrEqual) { return ready(Type::make_bool(in.float_1 >= in.float_2)); }

DL_NODE_RUN(And) { return ready(Type::make_bool(in.bool1 && in.bool2)); }
DL_NODE_RUN(Or) { return ready(Type::make_bool(in.bool1 || in.bool2)); }
DL_NODE_RUN(Xor) { return ready(Type::make_bool(in.bool1 != in.bool2)); }

DL_NODE_RUN(BoolConstant) { return ready(Type::make_bool(node.value)); }
DL_NODE_RUN(Not) { return ready(Type::make_bool(!in.bool_)); }

}  // namespace dl
