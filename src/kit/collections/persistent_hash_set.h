#pragma once
// A persistent, structurally shared hash set: the persistent hash map without values.

#include <cstddef>
#include <functional>
#include <utility>

#include "kit/collections/persistent_hash_map.h"

namespace dl::collections {

template <class K, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class PersistentHashSet {
    struct Unit {};

public:
    PersistentHashSet() = default;
    explicit PersistentHashSet(Hash hash, Eq eq = Eq()) : map_(std::move(hash), std::move(eq)) {}

    std::size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }
    bool contains(const K& key) const { return map_.contains(key); }

    // A new set that also holds `key`.
    PersistentHashSet insert(K key) const {
        PersistentHashSet out;
        out.map_ = map_.insert(std::move(key), Unit{});
        return out;
    }

    template <class F>
    void for_each(F&& f) const {
        map_.for_each([&](const K& k, const Unit&) { f(k); });
    }

private:
    PersistentHashMap<K, Unit, Hash, Eq> map_;
};

}  // namespace dl::collections
