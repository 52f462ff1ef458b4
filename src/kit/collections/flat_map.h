#pragma once
// A hash map stored in one flat array with linear probing: no allocation per entry and
// one probe run per lookup. Meant for keys that are already hashes or random ids (the
// given hash is only spread over the table). Erasing shifts the following entries back,
// so no tombstones build up. Not thread-safe; pointers into the map stay valid until
// the next insertion or erasure.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace dl::collections {

template <class K, class V, class Hash>
class FlatMap {
public:
    FlatMap() = default;
    FlatMap(FlatMap&& other) noexcept { swap(other); }
    FlatMap& operator=(FlatMap&& other) noexcept {
        FlatMap(std::move(other)).swap(*this);
        return *this;
    }
    FlatMap(const FlatMap&) = delete;
    FlatMap& operator=(const FlatMap&) = delete;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    V* find(const K& key) noexcept {
        if (size_ == 0) return nullptr;
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            if (!used_[i]) return nullptr;
            if (slots_[i].key == key) return &slots_[i].value;
        }
    }
    const V* find(const K& key) const noexcept { return const_cast<FlatMap*>(this)->find(key); }

    // The value under `key`, default-made when new; whether it was new.
    std::pair<V*, bool> try_emplace(const K& key) {
        if ((size_ + 1) * 4 > capacity() * 3) grow(size_ + 1);
        for (std::size_t i = home(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (!used_[i]) {
                used_[i] = 1;
                s.key = key;
                s.value = V{};
                ++size_;
                return {&s.value, true};
            }
            if (s.key == key) return {&s.value, false};
        }
    }
    V& operator[](const K& key) { return *try_emplace(key).first; }

    // Removes `key`; whether it was there.
    bool erase(const K& key) {
        if (size_ == 0) return false;
        std::size_t i = home(key);
        for (;; i = (i + 1) & mask_) {
            if (!used_[i]) return false;
            if (slots_[i].key == key) break;
        }
        // Move back every later entry of the run whose home lies at or before the hole.
        for (std::size_t j = (i + 1) & mask_; used_[j]; j = (j + 1) & mask_) {
            const std::size_t h = home(slots_[j].key);
            const bool between = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (between) continue;
            slots_[i].key = slots_[j].key;
            slots_[i].value = std::move(slots_[j].value);
            i = j;
        }
        used_[i] = 0;
        slots_[i].value = V{};
        --size_;
        return true;
    }

    // Removes every entry; keeps the table unless it is larger than `keep_capacity` slots.
    void clear(std::size_t keep_capacity = ~std::size_t{0}) {
        if (capacity() > keep_capacity) {
            FlatMap().swap(*this);
            return;
        }
        for (std::size_t i = 0; i < capacity(); ++i) {
            if (used_[i]) {
                used_[i] = 0;
                slots_[i].value = V{};
            }
        }
        size_ = 0;
    }

    // Makes room for `count` entries in all without growing.
    void reserve(std::size_t count) {
        if (count * 4 > capacity() * 3) grow(count);
    }

    template <class F>
    void for_each(F&& f) const {
        for (std::size_t i = 0; i < capacity(); ++i) {
            if (used_[i]) f(slots_[i].key, slots_[i].value);
        }
    }

    void swap(FlatMap& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(used_, other.used_);
        std::swap(mask_, other.mask_);
        std::swap(size_, other.size_);
    }

private:
    struct Slot {
        K key{};
        V value{};
    };

    std::size_t capacity() const noexcept { return slots_ ? mask_ + 1 : 0; }

    // Fibonacci hashing spreads the hash's bits over the table's index.
    std::size_t home(const K& key) const noexcept {
        const std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h >> 32) & mask_;
    }

    void grow(std::size_t count) {
        std::size_t cap = 16;
        while (count * 4 > cap * 3) cap *= 2;
        if (cap <= capacity()) cap = capacity() * 2;
        const std::size_t old_cap = capacity();
        std::unique_ptr<Slot[]> old = std::move(slots_);
        std::unique_ptr<std::uint8_t[]> old_used = std::move(used_);
        slots_ = std::make_unique<Slot[]>(cap);
        used_ = std::make_unique<std::uint8_t[]>(cap);  // zeroed
        mask_ = cap - 1;
        for (std::size_t k = 0; k < old_cap; ++k) {
            if (!old_used[k]) continue;
            Slot& s = old[k];
            std::size_t i = home(s.key);
            while (used_[i]) i = (i + 1) & mask_;
            used_[i] = 1;
            slots_[i].key = s.key;
            slots_[i].value = std::move(s.value);
        }
    }

    std::unique_ptr<Slot[]> slots_;
    std::unique_ptr<std::uint8_t[]> used_;  // one flag per slot, apart so slots pack tightly
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace dl::collections
