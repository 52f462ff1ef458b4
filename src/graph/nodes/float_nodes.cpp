// Float arithmetic nodes. Every step is one IEEE 754 single-precision operation rounded
// to nearest, ties to even; the build forbids contracting a*b+c into a fused
// multiply-add, and nothing here widens to double.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/scalar_ops.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

using nodes::read_port;
using nodes::ready;

using Unary = float (*)(float);
using Binary = float (*)(float, float);

Result<Type> unary(const std::vector<Type>& inputs, Unary op) {
  DL_TRY_ASSIGN(const float a, read_port(inputs, 0, &Type::as_float));
  return Type::make_float(op(a));
}

Result<Type> binary(const std::vector<Type>& inputs, Binary op) {
  DL_TRY_ASSIGN(const float a, read_port(inputs, 0, &Type::as_float));
  DL_TRY_ASSIGN(const float b, read_port(inputs, 1, &Type::as_float));
  return Type::make_float(op(a, b));
}

Result<Type> divide(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const float a, read_port(inputs, 0, &Type::as_float));
  DL_TRY_ASSIGN(const float b, read_port(inputs, 1, &Type::as_float));
  if (b == 0.0f) return Error::DivideByZero();  // +0.0 and -0.0; a NaN divisor divides
  return Type::make_float(a / b);
}

Result<Type> lerp(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const float x, read_port(inputs, 0, &Type::as_float));
  DL_TRY_ASSIGN(const float a, read_port(inputs, 1, &Type::as_float));
  DL_TRY_ASSIGN(const float b, read_port(inputs, 2, &Type::as_float));
  return Type::make_float(scalar_ops::lerp(x, a, b));
}

Result<Type> point2f_distance(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const Point2f lhs, read_port(inputs, 0, &Type::as_point2f));
  DL_TRY_ASSIGN(const Point2f rhs, read_port(inputs, 1, &Type::as_point2f));
  return Type::make_float(scalar_ops::hypot_plain(lhs.x - rhs.x, lhs.y - rhs.y));
}

Result<Type> point2i_distance(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const Point2i lhs, read_port(inputs, 0, &Type::as_point2i));
  DL_TRY_ASSIGN(const Point2i rhs, read_port(inputs, 1, &Type::as_point2i));
  // Int differences wrap like every Int operation; each is then rounded to a Float.
  const float dx = static_cast<float>(scalar_ops::wrapping_sub(lhs.x, rhs.x));
  const float dy = static_cast<float>(scalar_ops::wrapping_sub(lhs.y, rhs.y));
  return Type::make_float(scalar_ops::hypot_plain(dx, dy));
}

Result<Type> int_to_float(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const std::int32_t i, read_port(inputs, 0, &Type::as_int));
  return Type::make_float(static_cast<float>(i));
}

}  // namespace

Task<Result<Type>> run_node(const node::FloatConstant& node, u128, std::vector<Type>, const Context&,
                            const Handle&) {
  return ready(Type::make_float(node.value));  // bit for bit, NaN payloads included
}

Task<Result<Type>> run_node(const node::Pi&, u128, std::vector<Type>, const Context&, const Handle&) {
  return ready(Type::make_float(scalar_ops::kPi));
}

Task<Result<Type>> run_node(const node::FloatAdd&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(binary(inputs, [](float a, float b) { return a + b; }));
}

Task<Result<Type>> run_node(const node::FloatSubtract&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  return ready(binary(inputs, [](float a, float b) { return a - b; }));
}

Task<Result<Type>> run_node(const node::FloatMultiply&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  return ready(binary(inputs, [](float a, float b) { return a * b; }));
}

Task<Result<Type>> run_node(const node::FloatDivide&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(divide(inputs));
}

Task<Result<Type>> run_node(const node::FloatPow&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(binary(inputs, [](float a, float b) { return ::powf(a, b); }));
}

Task<Result<Type>> run_node(const node::FloatMax&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(binary(inputs, &scalar_ops::max_num));
}

Task<Result<Type>> run_node(const node::FloatMin&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(binary(inputs, &scalar_ops::min_num));
}

Task<Result<Type>> run_node(const node::FloatSquared&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  return ready(unary(inputs, [](float a) { return a * a; }));
}

Task<Result<Type>> run_node(const node::FloatSquareRoot&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  return ready(unary(inputs, [](float a) { return ::sqrtf(a); }));
}

Task<Result<Type>> run_node(const node::Abs&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(unary(inputs, &scalar_ops::clear_sign));
}

Task<Result<Type>> run_node(const node::FloatSin&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(unary(inputs, [](float a) { return ::sinf(a); }));
}

Task<Result<Type>> run_node(const node::FloatCos&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(unary(inputs, [](float a) { return ::cosf(a); }));
}

Task<Result<Type>> run_node(const node::FloatLerp&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(lerp(inputs));
}

Task<Result<Type>> run_node(const node::IntToFloat&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(int_to_float(inputs));
}

Task<Result<Type>> run_node(const node::Point2fDistance&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  return ready(point2f_distance(inputs));
}

Task<Result<Type>> run_node(const node::Point2iDistance&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  return ready(point2i_distance(inputs));
}

}  // namespace dl
