// Geometry value nodes: points, vectors, bounds and 2-D transforms. Every float step is
// one single-precision IEEE operation (no fused multiply-add, nothing widened), integer
// additions wrap, and transforms carry their inverse as the product of the stored
// inverses, never recomputed.

#include <cmath>
#include <cstdint>
#include <vector>

#include "graph/generated/graph/nodes/bounds2f.h"
#include "graph/generated/graph/nodes/bounds2i.h"
#include "graph/generated/graph/nodes/point2f.h"
#include "graph/generated/graph/nodes/point2f_list.h"
#include "graph/generated/graph/nodes/point2i.h"
#include "graph/generated/graph/nodes/point2i_list.h"
#include "graph/generated/graph/nodes/transform2.h"
#include "graph/generated/graph/nodes/transform2_list.h"
#include "graph/generated/graph/nodes/vector2f.h"
#include "graph/generated/graph/nodes/vector2i.h"
#include "graph/generated/graph/nodes/vector3f.h"
#include "graph/nodes/node_support.h"
#include "graph/nodes/scalar_ops.h"

namespace dl {

namespace {

using nodes::ready;
using scalar_ops::wrapping_add;

// Fills forward and inverse together, since the products made from this transform multiply the
// stored inverses and do not invert anything later. Zero factors are not tested: the reciprocal of
// 0 is an infinity in the inverse.
Transform2 scale_transform(float sx, float sy) {
    Transform2 t;
    // The nine entries run row by row, for column vectors: the x row is first and the last row
    // stays 0, 0, 1.
    t.forward.m = {sx, 0.0f, 0.0f, 0.0f, sy, 0.0f, 0.0f, 0.0f, 1.0f};
    // Factors 2 and 4 give 0.5 and 0.25 exactly; a factor such as 3 gives a rounded reciprocal, so
    // forward times inverse may miss the identity by a rounding error.
    t.inverse.m = {1.0f / sx, 0.0f, 0.0f, 0.0f, 1.0f / sy, 0.0f, 0.0f, 0.0f, 1.0f};
    return t;
}

// The offsets sit in the third column, and negating them gives the inverse without rounding: (3,
// -2) is undone by (-3, 2).
Transform2 translation_transform(float tx, float ty) {
    Transform2 t;
    t.forward.m = {1.0f, 0.0f, tx, 0.0f, 1.0f, ty, 0.0f, 0.0f, 1.0f};
    t.inverse.m = {1.0f, 0.0f, -tx, 0.0f, 1.0f, -ty, 0.0f, 0.0f, 1.0f};
    return t;
}

// Integer bounds spanned by (x, y) and (x + width, y + height), additions wrapping.
Bounds2iWrapped bounds_from_xywh(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
    // The far corner may land below the near one, either through a negative size or through
    // wrapping: x = 2147483647 with width 1 gives x2 = -2147483648.
    const std::int32_t x2 = wrapping_add(x, width);
    const std::int32_t y2 = wrapping_add(y, height);
    Bounds2iWrapped w;
    // Each axis is ordered on its own, so min never exceeds max: x = 10 with width -4 gives x2 = 6
    // and the span 6 to 10. A zero size leaves min equal to max.
    w.bounds.min = Point2i(x2 < x ? x2 : x, y2 < y ? y2 : y);
    w.bounds.max = Point2i(x2 > x ? x2 : x, y2 > y ? y2 : y);
    return w;
}

// Components beyond 2^24 in magnitude may be rounded: 16777217 becomes 16777216.
Type vector_to_float(const Vector2i& v) {
    return Type::make_vector2f(Vector2f(static_cast<float>(v.x), static_cast<float>(v.y)));
}

}  // namespace

// Constants: the held value as it is (bounds not reordered, inverse not recomputed).
DL_NODE_RUN(Point2fConstant) { return ready(Type::make_point2f(node.value)); }
DL_NODE_RUN(Bounds2fConstant) { return ready(Type::make_bounds2f(node.value)); }
DL_NODE_RUN(Bounds2iConstant) { return ready(Type::make_bounds2i(node.value)); }
DL_NODE_RUN(Vector2fConstant) { return ready(Type::make_vector2f(node.value)); }
DL_NODE_RUN(Vector2iConstant) { return ready(Type::make_vector2i(node.value)); }
DL_NODE_RUN(Transform2Constant) { return ready(Type::make_transform2(node.value)); }
DL_NODE_RUN(Point2iListConstant) { return ready(Type::make_point2i_list(node.value)); }
DL_NODE_RUN(Transform2ListConstant) { return ready(Type::make_transform2_list(node.value)); }

// An empty list has no item to tell its type, so the make function chosen here fixes it.
DL_NODE_RUN(Point2fListEmpty) { return ready(Type::make_point2f_list(GenericList())); }
DL_NODE_RUN(Point2iListEmpty) { return ready(Type::make_point2i_list(GenericList())); }
DL_NODE_RUN(Transform2Identity) { return ready(Type::make_transform2(Transform2::identity())); }

DL_NODE_RUN(Point2fFromComponents) { return ready(Type::make_point2f(Point2f(in.x, in.y))); }
DL_NODE_RUN(Point2iFromComponents) { return ready(Type::make_point2i(Point2i(in.x, in.y))); }
DL_NODE_RUN(Vector2fFromComponents) { return ready(Type::make_vector2f(Vector2f(in.x, in.y))); }
DL_NODE_RUN(Vector2iFromComponents) { return ready(Type::make_vector2i(Vector2i(in.x, in.y))); }
DL_NODE_RUN(Vector3fFromComponents) { return ready(Type::make_vector3f(Vector3f(in.x, in.y, in.z))); }

DL_NODE_RUN(Bounds2fFromXYWidthHeight) {
    return ready(Type::make_bounds2f(Bounds2fWrapped::create(in.x, in.y, in.width, in.height)));
}

DL_NODE_RUN(Bounds2iFromXYWidthHeight) {
    return ready(Type::make_bounds2i(bounds_from_xywh(in.x, in.y, in.width, in.height)));
}

DL_NODE_RUN(Vector2fAdd) { return ready(Type::make_vector2f(Vector2f(in.lhs.x + in.rhs.x, in.lhs.y + in.rhs.y))); }

// Each component wraps by itself, with no carry or error: 2147483647 + 1 gives -2147483648 in x
// and leaves y alone.
DL_NODE_RUN(Vector2iAdd) {
    return ready(Type::make_vector2i(Vector2i(wrapping_add(in.lhs.x, in.rhs.x), wrapping_add(in.lhs.y, in.rhs.y))));
}

DL_NODE_RUN(Vector3fAdd) {
    const Vector3f& a = in.lhs;
    const Vector3f& b = in.rhs;
    return ready(Type::make_vector3f(Vector3f(a.x + b.x, a.y + b.y, a.z + b.z)));
}

DL_NODE_RUN(Vector2fScalarMultiply) {
    return ready(Type::make_vector2f(Vector2f(in.vector.x * in.scalar, in.vector.y * in.scalar)));
}

// No zero test: the zero vector gives 0 / 0 = NaN components.
DL_NODE_RUN(Vector2fNormalize) {
    // Squares are rounded one by one, then their sum, then the root: (3, 4) gives 9 + 16 = 25,
    // length 5 and the result (0.6, 0.8).
    const Vector2f v = in.vector;
    const float xx = v.x * v.x;
    const float yy = v.y * v.y;
    const float length = std::sqrt(xx + yy);
    return ready(Type::make_vector2f(Vector2f(v.x / length, v.y / length)));
}

DL_NODE_RUN(Vector3fNormalize) {
    const Vector3f v = in.vector;
    const float xx = v.x * v.x;
    const float yy = v.y * v.y;
    const float zz = v.z * v.z;
    // The grouping fixes the order of rounding, x and y before z; regrouping could change the last
    // bit. For (2, 3, 6) it is 13 + 36 = 49, length 7.
    const float length = std::sqrt((xx + yy) + zz);
    return ready(Type::make_vector3f(Vector3f(v.x / length, v.y / length, v.z / length)));
}

DL_NODE_RUN(Vector2iToVector2f) { return ready(vector_to_float(in.vector)); }
DL_NODE_RUN(Vector2IntToVector2Float) { return ready(vector_to_float(in.vector)); }

// The new step goes on the left: it acts after everything the input transform does.
DL_NODE_RUN(Transform2Scale) {
    // With an input that moves x by 5 and a scale of 2, x = 1 goes to 6 and then 12; with the
    // factors swapped it would go to 2 and then 7.
    return ready(Type::make_transform2(scale_transform(in.scale.x, in.scale.y) * in.transform));
}

// The angle is the only parameter, so turning about a point other than the origin takes a
// translation node before and another after.
DL_NODE_RUN(Transform2Rotate) { return ready(Type::make_transform2(Transform2::rotation(in.angle) * in.transform)); }

DL_NODE_RUN(Transform2Translation) {
    // Being on the left, the offset is not scaled by the input transform: after a scale of 2, an
    // offset of 5 takes x = 1 to 2 and then 7.
    return ready(Type::make_transform2(translation_transform(in.translation.x, in.translation.y) * in.transform));
}

}  // namespace dl
