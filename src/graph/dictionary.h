#pragma once
// Dictionary: a persistent map from text keys to values, with an identity that
// value hashing uses instead of the entries. Iteration follows a keyed hash whose
// keys are drawn for each new empty dictionary, so its order differs between
// processes; nothing that reaches an output depends on it unsorted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/collections/persistent_hash_map.h"
#include "kit/result.h"
#include "kit/unique_id.h"

namespace dl {

class Type;
class Context;
struct ColorRepresentation;
struct CustomTransformerShaderInput;

// Keyed SipHash-1-3 over a key's UTF-8 bytes.
struct DictionaryKeyHash {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::uint64_t operator()(const std::string& key) const noexcept;
};

class Dictionary {
public:
    using Map = collections::PersistentHashMap<std::string, Type, DictionaryKeyHash>;

    // An empty dictionary: a fresh identity, no entries and fresh hashing keys.
    Dictionary();

    // The dictionary with `key` set to `value` and a fresh identity (Dictionary::add).
    Dictionary add(std::string key, Type value) const;

    UniqueId unique_id() const noexcept { return id_; }
    std::size_t size() const noexcept;
    const Type* find(const std::string& key) const;
    const DictionaryKeyHash& hashing_keys() const noexcept;

    // Calls f(key, value) for every entry in the map's own order.
    template <class F>
    void for_each(F&& f) const;

    // The entries that can become named shader inputs, sorted by the keys' bytes.
    // Values of the variants Int, Float, Vector2f, Vector2i, Bounds2f, ProfiledColor and
    // Composition are accepted; the first other value fails with DictionaryUnexpectedType
    // carrying its type's name. The GPU image engine turns these into its shader inputs.
    Result<std::vector<std::pair<std::string, Type>>> shader_param_entries() const;

    // The named inputs of user-written shader code, one per entry and named by its key,
    // sorted by the names' bytes: Int, Float, Vector2f, Vector2i and Bounds2f values as
    // they are, a ProfiledColor as a four-float vector and a Composition as an image, both
    // converted into `representation`. The first entry (in the map's order) that is of
    // another type fails with DictionaryUnexpectedType naming it; the first conversion
    // that fails gives its error.
    Result<std::vector<CustomTransformerShaderInput>> to_custom_transformer_shader_params(
            const Context& context, const ColorRepresentation& representation) const;

private:
    UniqueId id_;
    std::shared_ptr<const Map> map_;  // behind a pointer so that Type need not be complete here
};

}  // namespace dl
