// Component accessors: one single-precision component of a vector, of float bounds or
// of a colour with alpha (OkLabA, XYZA, LMSA), returned bit for bit. The bounds'
// width and height are one subtraction, max minus min, of the bounds as they are.

#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"

namespace dl {

namespace {

using nodes::read_port;
using nodes::ready;

// The component `pick` of the port read by `accessor`.
template <class P, class Pick>
Result<Type> component(const std::vector<Type>& inputs, Result<P> (Type::*accessor)() const, Pick pick) {
  DL_TRY_ASSIGN(const P value, read_port(inputs, 0, accessor));
  return Type::make_float(pick(value));
}

}  // namespace

#define DL_ACCESSOR_RUN(Kind, accessor, P, expression)                                                   \
  Task<Result<Type>> run_node(const node::Kind&, u128, std::vector<Type> inputs, const Context&,        \
                              const Handle&) {                                                         \
    return ready(component(inputs, &Type::accessor, [](const P& v) -> float { return expression; })); \
  }

DL_ACCESSOR_RUN(Vector2fX, as_vector2f, Vector2f, v.x)
DL_ACCESSOR_RUN(Vector2fY, as_vector2f, Vector2f, v.y)
DL_ACCESSOR_RUN(Vector3fX, as_vector3f, Vector3f, v.x)
DL_ACCESSOR_RUN(Vector3fY, as_vector3f, Vector3f, v.y)
DL_ACCESSOR_RUN(Vector3fZ, as_vector3f, Vector3f, v.z)

DL_ACCESSOR_RUN(Bounds2fMinX, as_bounds2f, Bounds2fWrapped, v.bounds.min.x)
DL_ACCESSOR_RUN(Bounds2fMinY, as_bounds2f, Bounds2fWrapped, v.bounds.min.y)
DL_ACCESSOR_RUN(Bounds2fWidth, as_bounds2f, Bounds2fWrapped, v.bounds.max.x - v.bounds.min.x)
DL_ACCESSOR_RUN(Bounds2fHeight, as_bounds2f, Bounds2fWrapped, v.bounds.max.y - v.bounds.min.y)

// Colours with alpha hold their components in the order of the space's name, alpha last.
DL_ACCESSOR_RUN(OkLabAL, as_ok_lab_a, Tuple4f, v.x)
DL_ACCESSOR_RUN(OkLabAA, as_ok_lab_a, Tuple4f, v.y)
DL_ACCESSOR_RUN(OkLabAB, as_ok_lab_a, Tuple4f, v.z)
DL_ACCESSOR_RUN(OkLabAAlpha, as_ok_lab_a, Tuple4f, v.w)
DL_ACCESSOR_RUN(XYZAX, as_x_y_z_a, Tuple4f, v.x)
DL_ACCESSOR_RUN(XYZAY, as_x_y_z_a, Tuple4f, v.y)
DL_ACCESSOR_RUN(XYZAZ, as_x_y_z_a, Tuple4f, v.z)
DL_ACCESSOR_RUN(XYZAAlpha, as_x_y_z_a, Tuple4f, v.w)
DL_ACCESSOR_RUN(LMSAL, as_l_m_s_a, Tuple4f, v.x)
DL_ACCESSOR_RUN(LMSAM, as_l_m_s_a, Tuple4f, v.y)
DL_ACCESSOR_RUN(LMSAS, as_l_m_s_a, Tuple4f, v.z)
DL_ACCESSOR_RUN(LMSAAlpha, as_l_m_s_a, Tuple4f, v.w)

#undef DL_ACCESSOR_RUN

}  // namespace dl
