// Hash and identity functions of payload records owned by other subsystems: each calls
// into the record's own hashing (the declarations are in graph/payloads.h).

#include "graph/payloads.h"

#include "color/color_profile.h"
#include "color/color_representation.h"
#include "color/oklab_hist.h"
#include "curve/curve_type.h"
#include "draw/painter.h"
#include "draw/path.h"
#include "image/files/image_file.h"
#include "image/image_recipe.h"
#include "image/profiled_color.h"
#include "movie/movie_recipe.h"
#include "text/font.h"
#include "text/styled_text.h"

namespace dl::payload {
// Type::hash_payload ends in these overloads for records hashed by content. They take a reference,
// so the caller dereferences its shared pointer first and must hold a record. The bodies need the
// complete record types, which the header only names.
void hash_into(XXH3_state_t* state, const Brush& value) { value.hash(state); }
void hash_into(XXH3_state_t* state, const ColorProfile& value) { value.hash(state); }
void hash_into(XXH3_state_t* state, const ColorRepresentation& value) { value.hash(state); }
void hash_into(XXH3_state_t* state, const CurveType& value) { value.hash(state); }
void hash_into(XXH3_state_t* state, const Fill& value) { value.hash(state); }
void hash_into(XXH3_state_t* state, const OkLabHist& value) { value.hash(state); }
void hash_into(XXH3_state_t* state, const ProfiledColor& value) { value.hash(state); }
void hash_into(XXH3_state_t* state, const RenderStyle& value) { value.hash(state); }
void hash_into(XXH3_state_t* state, const StyledCharacter& value) { value.hash(state); }
void hash_into(XXH3_state_t* state, const StyledString& value) { value.hash(state); }

// Type writes these ids in place of the content, so two records with equal content but different
// ids hash differently. A record type added here also has to be named in the identity branch of
// Type::hash_payload; otherwise it falls through to hash_into, which has no overload for it.
UniqueId unique_id(const Font& value) { return value.id(); }
UniqueId unique_id(const Path& value) { return value.id(); }
UniqueId unique_id(const Painter& value) { return value.id(); }
UniqueId unique_id(const ImageWrapped& value) { return value.id(); }
UniqueId unique_id(const MovieRecipe& value) { return value.id(); }

// Returns a finished number and takes no state; Type writes it as eight bytes.
std::uint64_t content_hash(const ImageRecipe& value) { return value.hash(); }

}  // namespace dl::payload
