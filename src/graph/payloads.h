#pragma once
// Payload records that values and constant nodes carry but that other subsystems
// define (colour management, the GPU image engine, vector drawing and text, movies).
// Values hold them behind shared references to immutable records, so they are only
// named here. What the value type needs of each (its hash bytes) is declared below and
// implemented in graph/payloads.cpp by a call into the record's own function.

#include <cstdint>
#include <memory>

#include <xxhash.h>

#include "kit/unique_id.h"

namespace dl {

class Brush;
class ColorProfile;
class ColorRepresentation;
class CurveType;
class Fill;
class Font;
class ImageRecipe;
class ImageWrapped;
class MovieRecipe;
class OkLabHist;
class Painter;
class Path;
class ProfiledColor;
class RenderStyle;
class StyledCharacter;
class StyledString;

// A pixel encoding as its number: 0 Encoded, 1 Linear, 2 PremultipliedAlpha.
struct PixelEncodingNumber {
    std::uint8_t number = 0;
    bool operator==(const PixelEncodingNumber&) const = default;
};

namespace payload {

// The record's own hash bytes, fed into `state` (value hashing and constant nodes).
void hash_into(XXH3_state_t* state, const Brush& value);
void hash_into(XXH3_state_t* state, const ColorProfile& value);
// The profile's hash, then the pixel encoding's number (8 bytes).
void hash_into(XXH3_state_t* state, const ColorRepresentation& value);
void hash_into(XXH3_state_t* state, const CurveType& value);
void hash_into(XXH3_state_t* state, const Fill& value);
void hash_into(XXH3_state_t* state, const OkLabHist& value);
// The colour's four values, then its colour representation.
void hash_into(XXH3_state_t* state, const ProfiledColor& value);
void hash_into(XXH3_state_t* state, const RenderStyle& value);
void hash_into(XXH3_state_t* state, const StyledCharacter& value);
void hash_into(XXH3_state_t* state, const StyledString& value);

// Identities of the records hashed by identity.
UniqueId unique_id(const Font& value);
UniqueId unique_id(const Path& value);
UniqueId unique_id(const Painter& value);
UniqueId unique_id(const ImageWrapped& value);
UniqueId unique_id(const MovieRecipe& value);

// The 64-bit content hash a composition carries.
std::uint64_t content_hash(const ImageRecipe& value);

}  // namespace payload
}  // namespace dl
