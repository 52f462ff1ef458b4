// Component accessors: one single-precision component of a vector, of float bounds or
// of a colour with alpha (OkLabA, XYZA, LMSA), returned bit for bit. The bounds'
// width and height are one subtraction, max minus min, of the bounds as they are.

#include "graph/generated/graph/nodes/bounds2f.h"
#include "graph/generated/graph/nodes/l_m_s_a.h"
#include "graph/generated/graph/nodes/ok_lab_a.h"
#include "graph/generated/graph/nodes/vector2f.h"
#include "graph/generated/graph/nodes/vector3f.h"
#include "graph/generated/graph/nodes/x_y_z_a.h"
#include "graph/nodes/node_support.h"

namespace dl {

DL_NODE_RUN(Vector2fX) { return nodes::ready(Type::make_float(in.vector.x)); }
DL_NODE_RUN(Vector2fY) { return nodes::ready(Type::make_float(in.vector.y)); }
DL_NODE_RUN(Vector3fX) { return nodes::ready(Type::make_float(in.vector.x)); }
DL_NODE_RUN(Vector3fY) { return nodes::ready(Type::make_float(in.vector.y)); }
DL_NODE_RUN(Vector3fZ) { return nodes::ready(Type::make_float(in.vector.z)); }

DL_NODE_RUN(Bounds2fMinX) { return nodes::ready(Type::make_float(in.bounds.bounds.min.x)); }
DL_NODE_RUN(Bounds2fMinY) { return nodes::ready(Type::make_float(in.bounds.bounds.min.y)); }
DL_NODE_RUN(Bounds2fWidth) { return nodes::ready(Type::make_float(in.bounds.bounds.max.x - in.bounds.bounds.min.x)); }
DL_NODE_RUN(Bounds2fHeight) { return nodes::ready(Type::make_float(in.bounds.bounds.max.y - in.bounds.bounds.min.y)); }

// Colours with alpha hold their components in the order of the space's name, alpha last.
DL_NODE_RUN(OkLabAL) { return nodes::ready(Type::make_float(in.ok_lab_a.x)); }
DL_NODE_RUN(OkLabAA) { return nodes::ready(Type::make_float(in.ok_lab_a.y)); }
DL_NODE_RUN(OkLabAB) { return nodes::ready(Type::make_float(in.ok_lab_a.z)); }
DL_NODE_RUN(OkLabAAlpha) { return nodes::ready(Type::make_float(in.ok_lab_a.w)); }
DL_NODE_RUN(XYZAX) { return nodes::ready(Type::make_float(in.xyza.x)); }
DL_NODE_RUN(XYZAY) { return nodes::ready(Type::make_float(in.xyza.y)); }
DL_NODE_RUN(XYZAZ) { return nodes::ready(Type::make_float(in.xyza.z)); }
DL_NODE_RUN(XYZAAlpha) { return nodes::ready(Type::make_float(in.xyza.w)); }
DL_NODE_RUN(LMSAL) { return nodes::ready(Type::make_float(in.lmsa.x)); }
DL_NODE_RUN(LMSAM) { return nodes::ready(Type::make_float(in.lmsa.y)); }
DL_NODE_RUN(LMSAS) { return nodes::ready(Type::make_float(in.lmsa.z)); }
DL_NODE_RUN(LMSAAlpha) { return nodes::ready(Type::make_float(in.lmsa.w)); }

}  // namespace dl
