// Float nodes over richer values: a tone curve evaluated at a point, and a lightness
// quantile of an OkLab histogram. Both hand the work to the value's own operation.

#include <memory>
#include <vector>

#include "color/oklab_hist.h"
#include "curve/curve_type.h"
#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

using nodes::read_port;
using nodes::ready;

Result<Type> curve_evaluate(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const std::shared_ptr<const CurveType> curve, read_port(inputs, 0, &Type::as_curve));
  DL_TRY_ASSIGN(const float x, read_port(inputs, 1, &Type::as_float));
  if (!curve) return Error::InternalUnexpected("a Curve value without its curve");
  // The curve's kind is looked at only once both ports have been read.
  DL_TRY_ASSIGN(const MonotonicCurve tone, curve->as_monotonic());
  return Type::make_float(tone.evaluate(x));  // x unchanged: any clamping is the curve's own
}

Result<Type> lightness_quantile(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const std::shared_ptr<const OkLabHist> hist, read_port(inputs, 0, &Type::as_ok_lab_hist));
  DL_TRY_ASSIGN(const float quantile, read_port(inputs, 1, &Type::as_float));
  if (!hist) return Error::InternalUnexpected("an OkLabHist value without its histogram");
  return Type::make_float(hist->lightness_quantile(quantile));
}

}  // namespace

Task<Result<Type>> run_node(const node::CurveEvaluate&, u128, std::vector<Type> inputs, const Context&,
                            const Handle&) {
  return ready(curve_evaluate(inputs));
}

Task<Result<Type>> run_node(const node::OkLabHistLightnessQuantile&, u128, std::vector<Type> inputs,
                            const Context&, const Handle&) {
  return ready(lightness_quantile(inputs));
}

}  // namespace dl
