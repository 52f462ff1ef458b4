#pragma once
// How the value held by a constant node kind enters the node's hash (after its
// node_type_id): one overload per form of held value.

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/bytes.h"
#include "foundation/character.h"
#include "graph/computation_hash.h"
#include "graph/generic_list.h"
#include "graph/payloads.h"
#include "graph/type.h"
#include "linalg/bounds.h"
#include "linalg/transform.h"
#include "linalg/tuple.h"

namespace dl {

inline void write_constant_value(ComputationHash& h, bool v) { h.write_bool(v); }
inline void write_constant_value(ComputationHash& h, std::int32_t v) { h.write_i32(v); }
inline void write_constant_value(ComputationHash& h, float v) { h.write_f32(v); }
inline void write_constant_value(ComputationHash& h, const std::string& v) { h.write_str(v); }
inline void write_constant_value(ComputationHash& h, const Character& v) { h.write_str(v.as_str()); }
inline void write_constant_value(ComputationHash& h, const Bytes& v) { h.write_byte_seq(v.span()); }
// A composition by its 64-bit content hash.
inline void write_constant_value(ComputationHash& h, const std::shared_ptr<const ImageRecipe>& v) {
    h.write_u64(payload::content_hash(*v));
}
// A decoded image by its identity.
inline void write_constant_value(ComputationHash& h, const std::shared_ptr<const ImageWrapped>& v) {
    h.write_u128(payload::unique_id(*v)._internal);
}
inline void write_constant_value(ComputationHash& h, const std::shared_ptr<const ColorProfile>& v) {
    payload::hash_into(h.state(), *v);
}
template <class T>
    requires requires(XXH3_state_t* s, const T& t) { hash_into(s, t); }
void write_constant_value(ComputationHash& h, const T& v) { hash_into(h.state(), v); }
// A held list: its length, then each item's payload bytes.
inline void write_constant_value(ComputationHash& h, const GenericList& v) {
    h.write_len(v.size());
    for (const Type& item : v.iter()) item.hash_payload(h.state());
}

}  // namespace dl
