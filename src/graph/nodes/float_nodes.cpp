// Float arithmetic nodes. Every step is one IEEE 754 single-precision operation rounded
// to nearest, ties to even; the build forbids contracting a*b+c into a fused
// multiply-add, and nothing here widens to double.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "graph/generated/graph/nodes/float.h"
#include "graph/generated/graph/nodes/int.h"
#include "graph/generated/graph/nodes/point2f.h"
#include "graph/generated/graph/nodes/point2i.h"
#include "graph/nodes/scalar_ops.h"
#include "graph/nodes/node_support.h"

namespace dl {

using nodes::ready;

DL_NODE_RUN(FloatConstant) {
    return ready(Type::make_float(node.value));  // bit for bit, NaN payloads included
}

DL_NODE_RUN(Pi) { return ready(Type::make_float(scalar_ops::kPi)); }

DL_NODE_RUN(FloatAdd) { return ready(Type::make_float(in.float1 + in.float2)); }
DL_NODE_RUN(FloatSubtract) { return ready(Type::make_float(in.float1 - in.float2)); }
DL_NODE_RUN(FloatMultiply) { return ready(Type::make_float(in.float1 * in.float2)); }

DL_NODE_RUN(FloatDivide) {
    if (in.float2 == 0.0f) return ready(Error::DivideByZero());  // +0.0 and -0.0; a NaN divisor divides
    return ready(Type::make_float(in.float1 / in.float2));
}

DL_NODE_RUN(FloatPow) { return ready(Type::make_float(::powf(in.float1, in.float2))); }
DL_NODE_RUN(FloatMax) { return ready(Type::make_float(scalar_ops::max_num(in.float1, in.float2))); }
DL_NODE_RUN(FloatMin) { return ready(Type::make_float(scalar_ops::min_num(in.float1, in.float2))); }
DL_NODE_RUN(FloatSquared) { return ready(Type::make_float(in.number * in.number)); }
DL_NODE_RUN(FloatSquareRoot) { return ready(Type::make_float(::sqrtf(in.number))); }
DL_NODE_RUN(Abs) { return ready(Type::make_float(scalar_ops::clear_sign(in.number))); }
DL_NODE_RUN(FloatSin) { return ready(Type::make_float(::sinf(in.angle))); }
DL_NODE_RUN(FloatCos) { return ready(Type::make_float(::cosf(in.angle))); }
DL_NODE_RUN(FloatLerp) { return ready(Type::make_float(scalar_ops::lerp(in.x, in.float1, in.float2))); }
DL_NODE_RUN(IntToFloat) { return ready(Type::make_float(static_cast<float>(in.int_))); }

DL_NODE_RUN(Point2fDistance) {
    return ready(Type::make_float(scalar_ops::hypot_plain(in.lhs.x - in.rhs.x, in.lhs.y - in.rhs.y)));
}

DL_NODE_RUN(Point2iDistance) {
    // Int differences wrap like every Int operation; each is then rounded to a Float.
    const float dx = static_cast<float>(scalar_ops::wrapping_sub(in.lhs.x, in.rhs.x));
    const float dy = static_cast<float>(scalar_ops::wrapping_sub(in.lhs.y, in.rhs.y));
    return ready(Type::make_float(scalar_ops::hypot_plain(dx, dy)));
}

}  // namespace dl
