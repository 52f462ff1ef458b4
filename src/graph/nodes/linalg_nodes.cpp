// Geometry value nodes: points, vectors, bounds and 2-D transforms. Every float step is
// one single-precision IEEE operation (no fused multiply-add, nothing widened), integer
// additions wrap, and transforms carry their inverse as the product of the stored
// inverses, never recomputed.

#include <cmath>
#include <cstdint>
#include <vector>

#include "graph/generated/graph/node_runs.h"
#include "graph/nodes/node_support.h"
#include "graph/nodes/scalar_ops.h"

namespace dl {

namespace {

using nodes::read_port;
using nodes::ready;
using scalar_ops::wrapping_add;

Transform2 scale_transform(float sx, float sy) {
  Transform2 t;
  t.forward.m = {sx, 0.0f, 0.0f, 0.0f, sy, 0.0f, 0.0f, 0.0f, 1.0f};
  t.inverse.m = {1.0f / sx, 0.0f, 0.0f, 0.0f, 1.0f / sy, 0.0f, 0.0f, 0.0f, 1.0f};
  return t;
}

Transform2 translation_transform(float tx, float ty) {
  Transform2 t;
  t.forward.m = {1.0f, 0.0f, tx, 0.0f, 1.0f, ty, 0.0f, 0.0f, 1.0f};
  t.inverse.m = {1.0f, 0.0f, -tx, 0.0f, 1.0f, -ty, 0.0f, 0.0f, 1.0f};
  return t;
}

// Integer bounds spanned by (x, y) and (x + width, y + height), additions wrapping.
Bounds2iWrapped bounds_from_xywh(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  const std::int32_t x2 = wrapping_add(x, width);
  const std::int32_t y2 = wrapping_add(y, height);
  Bounds2iWrapped w;
  w.bounds.min = Point2i(x2 < x ? x2 : x, y2 < y ? y2 : y);
  w.bounds.max = Point2i(x2 > x ? x2 : x, y2 > y ? y2 : y);
  return w;
}

Result<Type> vector_to_float(const std::vector<Type>& inputs) {
  DL_TRY_ASSIGN(const Vector2i v, read_port(inputs, 0, &Type::as_vector2i));
  return Type::make_vector2f(Vector2f(static_cast<float>(v.x), static_cast<float>(v.y)));
}

}  // namespace

#define DL_LINALG_RUN(Kind)                                                                              \
  Task<Result<Type>> run_node(const node::Kind& node, u128, std::vector<Type> inputs, const Context&,    \
                              const Handle&)

// Constants: the held value as it is (bounds not reordered, inverse not recomputed).
DL_LINALG_RUN(Point2fConstant) { return ready(Type::make_point2f(node.value)); }
DL_LINALG_RUN(Bounds2fConstant) { return ready(Type::make_bounds2f(node.value)); }
DL_LINALG_RUN(Bounds2iConstant) { return ready(Type::make_bounds2i(node.value)); }
DL_LINALG_RUN(Vector2fConstant) { return ready(Type::make_vector2f(node.value)); }
DL_LINALG_RUN(Vector2iConstant) { return ready(Type::make_vector2i(node.value)); }
DL_LINALG_RUN(Transform2Constant) { return ready(Type::make_transform2(node.value)); }
DL_LINALG_RUN(Point2iListConstant) { return ready(Type::make_point2i_list(node.value)); }
DL_LINALG_RUN(Transform2ListConstant) { return ready(Type::make_transform2_list(node.value)); }

DL_LINALG_RUN(Point2fListEmpty) { return ready(Type::make_point2f_list(GenericList())); }
DL_LINALG_RUN(Point2iListEmpty) { return ready(Type::make_point2i_list(GenericList())); }
DL_LINALG_RUN(Transform2Identity) { return ready(Type::make_transform2(Transform2::identity())); }

DL_LINALG_RUN(Point2fFromComponents) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const float x, read_port(inputs, 0, &Type::as_float));
    DL_TRY_ASSIGN(const float y, read_port(inputs, 1, &Type::as_float));
    return Type::make_point2f(Point2f(x, y));
  };
  return ready(run());
}

DL_LINALG_RUN(Point2iFromComponents) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const std::int32_t x, read_port(inputs, 0, &Type::as_int));
    DL_TRY_ASSIGN(const std::int32_t y, read_port(inputs, 1, &Type::as_int));
    return Type::make_point2i(Point2i(x, y));
  };
  return ready(run());
}

DL_LINALG_RUN(Vector2fFromComponents) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const float x, read_port(inputs, 0, &Type::as_float));
    DL_TRY_ASSIGN(const float y, read_port(inputs, 1, &Type::as_float));
    return Type::make_vector2f(Vector2f(x, y));
  };
  return ready(run());
}

DL_LINALG_RUN(Vector2iFromComponents) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const std::int32_t x, read_port(inputs, 0, &Type::as_int));
    DL_TRY_ASSIGN(const std::int32_t y, read_port(inputs, 1, &Type::as_int));
    return Type::make_vector2i(Vector2i(x, y));
  };
  return ready(run());
}

DL_LINALG_RUN(Vector3fFromComponents) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const float x, read_port(inputs, 0, &Type::as_float));
    DL_TRY_ASSIGN(const float y, read_port(inputs, 1, &Type::as_float));
    DL_TRY_ASSIGN(const float z, read_port(inputs, 2, &Type::as_float));
    return Type::make_vector3f(Vector3f(x, y, z));
  };
  return ready(run());
}

DL_LINALG_RUN(Bounds2fFromXYWidthHeight) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const float x, read_port(inputs, 0, &Type::as_float));
    DL_TRY_ASSIGN(const float y, read_port(inputs, 1, &Type::as_float));
    DL_TRY_ASSIGN(const float width, read_port(inputs, 2, &Type::as_float));
    DL_TRY_ASSIGN(const float height, read_port(inputs, 3, &Type::as_float));
    return Type::make_bounds2f(Bounds2fWrapped::create(x, y, width, height));
  };
  return ready(run());
}

DL_LINALG_RUN(Bounds2iFromXYWidthHeight) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const std::int32_t x, read_port(inputs, 0, &Type::as_int));
    DL_TRY_ASSIGN(const std::int32_t y, read_port(inputs, 1, &Type::as_int));
    DL_TRY_ASSIGN(const std::int32_t width, read_port(inputs, 2, &Type::as_int));
    DL_TRY_ASSIGN(const std::int32_t height, read_port(inputs, 3, &Type::as_int));
    return Type::make_bounds2i(bounds_from_xywh(x, y, width, height));
  };
  return ready(run());
}

DL_LINALG_RUN(Vector2fAdd) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const Vector2f a, read_port(inputs, 0, &Type::as_vector2f));
    DL_TRY_ASSIGN(const Vector2f b, read_port(inputs, 1, &Type::as_vector2f));
    return Type::make_vector2f(Vector2f(a.x + b.x, a.y + b.y));
  };
  return ready(run());
}

DL_LINALG_RUN(Vector2iAdd) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const Vector2i a, read_port(inputs, 0, &Type::as_vector2i));
    DL_TRY_ASSIGN(const Vector2i b, read_port(inputs, 1, &Type::as_vector2i));
    return Type::make_vector2i(Vector2i(wrapping_add(a.x, b.x), wrapping_add(a.y, b.y)));
  };
  return ready(run());
}

DL_LINALG_RUN(Vector3fAdd) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const Vector3f a, read_port(inputs, 0, &Type::as_vector3f));
    DL_TRY_ASSIGN(const Vector3f b, read_port(inputs, 1, &Type::as_vector3f));
    return Type::make_vector3f(Vector3f(a.x + b.x, a.y + b.y, a.z + b.z));
  };
  return ready(run());
}

DL_LINALG_RUN(Vector2fScalarMultiply) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const Vector2f v, read_port(inputs, 0, &Type::as_vector2f));
    DL_TRY_ASSIGN(const float s, read_port(inputs, 1, &Type::as_float));
    return Type::make_vector2f(Vector2f(v.x * s, v.y * s));
  };
  return ready(run());
}

// No zero test: the zero vector gives 0 / 0 = NaN components.
DL_LINALG_RUN(Vector2fNormalize) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const Vector2f v, read_port(inputs, 0, &Type::as_vector2f));
    const float xx = v.x * v.x;
    const float yy = v.y * v.y;
    const float length = std::sqrt(xx + yy);
    return Type::make_vector2f(Vector2f(v.x / length, v.y / length));
  };
  return ready(run());
}

DL_LINALG_RUN(Vector3fNormalize) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const Vector3f v, read_port(inputs, 0, &Type::as_vector3f));
    const float xx = v.x * v.x;
    const float yy = v.y * v.y;
    const float zz = v.z * v.z;
    const float length = std::sqrt((xx + yy) + zz);
    return Type::make_vector3f(Vector3f(v.x / length, v.y / length, v.z / length));
  };
  return ready(run());
}

DL_LINALG_RUN(Vector2iToVector2f) { return ready(vector_to_float(inputs)); }
DL_LINALG_RUN(Vector2IntToVector2Float) { return ready(vector_to_float(inputs)); }

// The new step goes on the left: it acts after everything the input transform does.
DL_LINALG_RUN(Transform2Scale) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const Transform2 t, read_port(inputs, 0, &Type::as_transform2));
    DL_TRY_ASSIGN(const Vector2f s, read_port(inputs, 1, &Type::as_vector2f));
    return Type::make_transform2(scale_transform(s.x, s.y) * t);
  };
  return ready(run());
}

DL_LINALG_RUN(Transform2Rotate) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const Transform2 t, read_port(inputs, 0, &Type::as_transform2));
    DL_TRY_ASSIGN(const float angle, read_port(inputs, 1, &Type::as_float));
    return Type::make_transform2(Transform2::rotation(angle) * t);
  };
  return ready(run());
}

DL_LINALG_RUN(Transform2Translation) {
  auto run = [&]() -> Result<Type> {
    DL_TRY_ASSIGN(const Transform2 t, read_port(inputs, 0, &Type::as_transform2));
    DL_TRY_ASSIGN(const Vector2f v, read_port(inputs, 1, &Type::as_vector2f));
    return Type::make_transform2(translation_transform(v.x, v.y) * t);
  };
  return ready(run());
}

#undef DL_LINALG_RUN

}  // namespace dl
