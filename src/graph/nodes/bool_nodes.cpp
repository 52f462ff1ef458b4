// Bool nodes: signed Int comparisons, exact IEEE 754 Float comparisons (a NaN on either
// side makes all five false; +0.0 equals -0.0) and the logic kinds. Both ports are
// always read, whatever the first holds.

#include <cstdint>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

using nodes::read_port;
using nodes::ready;

template <class T>
Result<Type> compare(const std::vector<Type>& inputs, Result<T> (Type::*accessor)() const, bool (*op)(T, T)) {
  DL_TRY_ASSIGN(const T a, read_port(inputs, 0, accessor));
  DL_TRY_ASSIGN(const T b, read_port(inputs, 1, accessor));
  return Type::make_bool(op(a, b));
}

Result<Type> int_compare(const std::vector<Type>& inputs, bool (*op)(std::int32_t, std::int32_t)) {
  return compare<std::int32_t>(inputs, &Type::as_int, op);
}
Result<Type> float_compare(const std::vector<Type>& inputs, bool (*op)(float, float)) {
  return compare<float>(inputs, &Type::as_float, op);
}
Result<Type> logic(const std::vector<Type>& inputs, bool (*op)(bool, bool)) {
  return compare<bool>(inputs, &Type::as_bool, op);
}

Result<Type> negate(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const bool a, read_port(inputs, 0, &Type::as_bool));
  return Type::make_bool(!a);
}

}  // namespace

#define DL_COMPARE_RUN(Kind, helper, T, expression)                                                   \
  Task<Result<Type>> run_node(const node::Kind&, u128, std::vector<Type> inputs, const Context&,     \
                              const Handle&) {                                                      \
    return ready(helper(inputs, [](T a, T b) -> bool { return expression; }));                      \
  }

DL_COMPARE_RUN(IntEquals, int_compare, std::int32_t, a == b)
DL_COMPARE_RUN(IntLessThan, int_compare, std::int32_t, a < b)
DL_COMPARE_RUN(IntGreaterThan, int_compare, std::int32_t, a > b)
DL_COMPARE_RUN(IntLessThanOrEqual, int_compare, std::int32_t, a <= b)
DL_COMPARE_RUN(IntGreaterThanOrEqual, int_compare, std::int32_t, a >= b)

// The C++ operators on float are IEEE 754's ordered comparisons.
DL_COMPARE_RUN(FloatEquals, float_compare, float, a == b)
DL_COMPARE_RUN(FloatLessThan, float_compare, float, a < b)
DL_COMPARE_RUN(FloatGreaterThan, float_compare, float, a > b)
DL_COMPARE_RUN(FloatLessThanOrEqual, float_compare, float, a <= b)
DL_COMPARE_RUN(FloatGreaterThanOrEqual, float_compare, float, a >= b)

DL_COMPARE_RUN(And, logic, bool, a && b)
DL_COMPARE_RUN(Or, logic, bool, a || b)
DL_COMPARE_RUN(Xor, logic, bool, a != b)

#undef DL_COMPARE_RUN

Task<Result<Type>> run_node(const node::BoolConstant& node, u128, std::vector<Type>, const Context&,
                            const Handle&) {
  return ready(Type::make_bool(node.value));
}

Task<Result<Type>> run_node(const node::Not&, u128, std::vector<Type> inputs, const Context&, const Handle&) {
  return ready(negate(inputs));
}

}  // namespace dl
