// Float nodes over richer values: a tone curve evaluated at a point, and a lightness
// quantile of an OkLab histogram. Both hand the work to the value's own operation.

#include <memory>

#include "color/oklab_hist.h"
#include "curve/curve_type.h"
#include "graph/generated/graph/nodes/curve.h"
#include "graph/generated/graph/nodes/ok_lab_hist.h"
#include "graph/nodes/node_support.h"

namespace dl {

using nodes::ready;

// The curve's kind is looked at only once both ports have been read.
DL_NODE_RUN(CurveEvaluate) {
    if (!in.curve) return ready(Error::InternalUnexpected("a Curve value without its curve"));
    Result<MonotonicCurve> tone = in.curve->as_monotonic();
    if (!tone.ok()) return ready(std::move(tone).error());
    return ready(Type::make_float(tone->evaluate(in.input)));  // unchanged: any clamping is the curve's own
}

DL_NODE_RUN(OkLabHistLightnessQuantile) {
    if (!in.hist) return ready(Error::InternalUnexpected("an OkLabHist value without its histogram"));
    return ready(Type::make_float(in.hist->lightness_quantile(in.quantile)));
}

}  // namespace dl
