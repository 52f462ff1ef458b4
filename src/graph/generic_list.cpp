/*
 * Implements an immutable shared list and typed views whose items are checked once, on creation.
 * Each as_*_list function hands typed_view the extractor for one variant; typed_view tries it on
 * the items and stores it in the view, where to_vec uses it again. Since appending builds a new
 * list, a view's check stays true for as long as the view exists.
 */
#include "graph/generic_list.h"

#include <string>

#include "graph/type.h"

namespace dl {

namespace {
const std::shared_ptr<const GenericList::Items>& empty_items() {
    // Default lists share this one vector instead of holding null, because size(), get() and
    // iter() dereference items_ unchecked.
    static const auto empty = std::make_shared<const GenericList::Items>();
    return empty;
}

template <class T>
Result<TypedGenericList<T>> typed_view(const GenericList& list, typename TypedGenericList<T>::Extractor extract,
                                       const char* name) {
    // The first mismatch fails the whole view. An empty list has none, so it passes for every item
    // type.
    for (const Type& item : list.iter()) {
        if (!extract(item))
            return Error::InvalidInput(std::string("expected every item in GenericList to have type ") + name);
    }
    return TypedGenericList<T>(list, extract);
}

template <class T, TypeIndex I>
const T* extract(const Type& item) {
    // Returns a pointer into the item, not a copy, so it is valid only while the item lives. No
    // conversion takes place: a Float item gives null for Int.
    return item.index() == I ? std::get_if<T>(&item.payload()) : nullptr;
}
}  // namespace

GenericList::GenericList() : items_(empty_items()) {}
GenericList::GenericList(std::vector<Type> items) : items_(std::make_shared<const Items>(std::move(items))) {}

std::size_t GenericList::size() const noexcept { return items_->size(); }
bool GenericList::empty() const noexcept { return items_->empty(); }
const Type* GenericList::get(std::size_t index) const { return items_->get(index); }

GenericList GenericList::push_back(Type item) const {
    GenericList out;
    out.items_ = std::make_shared<const Items>(items_->push_back(std::move(item)));
    return out;
}

template <class T>
std::vector<T> TypedGenericList<T>::to_vec() const {
    std::vector<T> out;
    out.reserve(list_.size());
    // Dereferences without a null test, relying on typed_view having accepted each item; a view
    // constructed directly must meet the same condition.
    for (const Type& item : list_.iter()) out.push_back(*extractor_(item));
    return out;
}

// to_vec is defined in this source file, so a new view type needs its own instantiation here or
// its users will not link.
template class TypedGenericList<std::int32_t>;
template class TypedGenericList<float>;
template class TypedGenericList<Bounds2iWrapped>;
template class TypedGenericList<Transform2>;
template class TypedGenericList<std::shared_ptr<const ProfiledColor>>;
template class TypedGenericList<std::shared_ptr<const StyledCharacter>>;

Result<TypedGenericList<std::int32_t>> GenericList::as_int_list() const {
    // The payload type and the TypeIndex must name the same variant, or extraction gives null. For
    // the items Int 1, Float 2.0 this view fails at the second.
    return typed_view<std::int32_t>(*this, &extract<std::int32_t, TypeIndex::Int>, "Int");
}
Result<TypedGenericList<float>> GenericList::as_float_list() const {
    return typed_view<float>(*this, &extract<float, TypeIndex::Float>, "Float");
}
Result<TypedGenericList<Bounds2iWrapped>> GenericList::as_bounds2i_list() const {
    return typed_view<Bounds2iWrapped>(*this, &extract<Bounds2iWrapped, TypeIndex::Bounds2i>, "Bounds2i");
}
Result<TypedGenericList<Transform2>> GenericList::as_transform2_list() const {
    return typed_view<Transform2>(*this, &extract<Transform2, TypeIndex::Transform2>, "Transform2");
}
Result<TypedGenericList<std::shared_ptr<const ProfiledColor>>> GenericList::as_profiled_color_list() const {
    using P = std::shared_ptr<const ProfiledColor>;
    return typed_view<P>(*this, &extract<P, TypeIndex::ProfiledColor>, "ProfiledColor");
}
Result<TypedGenericList<std::shared_ptr<const StyledCharacter>>> GenericList::as_styled_character_list() const {
    using P = std::shared_ptr<const StyledCharacter>;
    return typed_view<P>(*this, &extract<P, TypeIndex::StyledCharacter>, "StyledCharacter");
}

}  // namespace dl
