#pragma once
// GenericList: the persistent list of values that the list variants of Type carry,
// and its typed views. Items keep their order; copies take constant time and share
// all structure; a list is never changed in place.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kit/collections/persistent_vector.h"
#include "kit/result.h"
#include "linalg/bounds.h"
#include "linalg/transform.h"

namespace dl {

class Type;
class ProfiledColor;
class StyledCharacter;

// Typed read access to a list: its items' payloads as a plain vector.
template <class T>
class List {
public:
    virtual ~List() = default;
    virtual std::vector<T> to_vec() const = 0;
};

template <class T>
class TypedGenericList;

class GenericList {
public:
    using Items = collections::PersistentVector<Type>;

    GenericList();
    explicit GenericList(std::vector<Type> items);

    std::size_t size() const noexcept;
    bool empty() const noexcept;
    // The item at `index`, or null when out of range.
    const Type* get(std::size_t index) const;
    // A new list with `item` appended; this one is unchanged.
    GenericList push_back(Type item) const;

    // Items from the first to the last (GenericList::iter).
    const Items& iter() const noexcept { return *items_; }

    // Typed views: every item must be of the view's variant, else InvalidInput
    // "expected every item in GenericList to have type {name}".
    Result<TypedGenericList<std::int32_t>> as_int_list() const;
    Result<TypedGenericList<float>> as_float_list() const;
    Result<TypedGenericList<Bounds2iWrapped>> as_bounds2i_list() const;
    Result<TypedGenericList<Transform2>> as_transform2_list() const;
    Result<TypedGenericList<std::shared_ptr<const ProfiledColor>>> as_profiled_color_list() const;
    Result<TypedGenericList<std::shared_ptr<const StyledCharacter>>> as_styled_character_list() const;

private:
    // Held behind a pointer so that this header does not need Type complete.
    std::shared_ptr<const Items> items_;
};

// A list whose every item passed the view's extractor.
template <class T>
class TypedGenericList final : public List<T> {
public:
    using Extractor = const T* (*)(const Type&);
    TypedGenericList(GenericList list, Extractor extractor) : list_(std::move(list)), extractor_(extractor) {}

    const GenericList& list() const noexcept { return list_; }
    std::vector<T> to_vec() const override;

private:
    GenericList list_;
    Extractor extractor_;
};

}  // namespace dl
