// Int nodes: 32-bit two's-complement arithmetic that wraps on overflow, the rounding of
// a Float to the nearest Int (halves away from zero, saturated, NaN to 0) and the
// components of an integer vector. No arithmetic condition is an error.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "foundation/numbers.h"
#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"
#include "graph/nodes/scalar_ops.h"

namespace dl {

namespace {

using nodes::read_port;
using nodes::ready;

using Binary = std::int32_t (*)(std::int32_t, std::int32_t);

Result<Type> binary(const std::vector<Type>& inputs, Binary op) {
  DL_TRY_ASSIGN(const std::int32_t a, read_port(inputs, 0, &Type::as_int));
  DL_TRY_ASSIGN(const std::int32_t b, read_port(inputs, 1, &Type::as_int));
  return Type::make_int(op(a, b));
}

Result<Type> int_abs(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const std::int32_t a, read_port(inputs, 0, &Type::as_int));
  return Type::make_int(scalar_ops::wrapping_abs(a));
}

Result<Type> round_to_int(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const float a, read_port(inputs, 0, &Type::as_float));
  return Type::make_int(float_to_int(a));
}

Result<Type> vector2i_component(const std::vector<Type>& inputs, bool y) {
  DL_TRY_ASSIGN(const Vector2i v, read_port(inputs, 0, &Type::as_vector2i));
  return Type::make_int(y ? v.y : v.x);
}

}  // namespace

Task<Result<Type>> run_node(const node::IntConstant& node, u128, std::vector<Type>, const Context&, const Handle&) {
  return ready(Type::make_int(node.value));
}

Task<Result<Type>> run_node(const node::IntAdd&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(binary(inputs, &scalar_ops::wrapping_add));
}

Task<Result<Type>> run_node(const node::IntSubtract&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  return ready(binary(inputs, &scalar_ops::wrapping_sub));
}

Task<Result<Type>> run_node(const node::IntMultiply&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  return ready(binary(inputs, &scalar_ops::wrapping_mul));
}

Task<Result<Type>> run_node(const node::IntAbs&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(int_abs(inputs));
}

Task<Result<Type>> run_node(const node::IntMax&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(binary(inputs, [](std::int32_t a, std::int32_t b) { return std::max(a, b); }));
}

Task<Result<Type>> run_node(const node::IntMin&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(binary(inputs, [](std::int32_t a, std::int32_t b) { return std::min(a, b); }));
}

Task<Result<Type>> run_node(const node::FloatRoundToInt&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  return ready(round_to_int(inputs));
}

Task<Result<Type>> run_node(const node::Vector2iX&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(vector2i_component(inputs, false));
}

Task<Result<Type>> run_node(const node::Vector2iY&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(vector2i_component(inputs, true));
}

}  // namespace dl
