// The result cache and the input map of a Context.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kit/error.h"
#include "kit/ints.h"
#include "kit/result.h"

namespace dl {

struct U128Hash {
    std::size_t operator()(u128 v) const noexcept {
        auto lo = static_cast<std::uint64_t>(v);
        auto hi = static_cast<std::uint64_t>(v >> 64);
        // Keys are hashes or random ids already; a cheap mix of both halves suffices.
        return static_cast<std::size_t>(lo ^ (hi * 0x9E3779B97F4A7C15ull));
    }
};

// A shared value of any type together with its run-time type identity.
struct AnyShared {
    std::shared_ptr<void> value;
    std::type_index type = typeid(void);

    template <class T>
    static AnyShared of(std::shared_ptr<T> v) {
        return AnyShared{std::const_pointer_cast<void>(std::static_pointer_cast<const void>(std::move(v))),
                         typeid(std::remove_cv_t<T>)};
    }
    template <class T>
    std::shared_ptr<T> as() const {
        if (type != typeid(std::remove_cv_t<T>)) return nullptr;
        return std::static_pointer_cast<T>(value);
    }
};

enum class CacheLifetime : std::uint8_t { Short = 0, Medium = 1, Long = 2, Permanent = 3 };

// Values of any type under 128-bit keys, each stamped with the tick of its last use.
// An entry of a timed class is evicted by the tick that passes its lifetime since its
// last use (Short 10, Medium 100, Long 1000 ticks); Permanent entries stay. Copies of a
// Cache are the same cache.
//
// Besides the ticks, the cache holds large values (GPU textures, file bytes) within a
// byte budget: an insert may state the bytes its value holds, and while the timed
// entries' stated bytes exceed the budget, the least recently used of them (inserted or
// read longest ago) are evicted, never the entry the insert stored. Permanent entries
// count nothing and are never evicted for the budget. Evicting an entry only drops the
// cache's reference: a value held elsewhere stays intact.
class Cache {
public:
    // The default byte budget: 128 MiB, as much as the texture pool keeps free.
    static constexpr std::uint64_t kDefaultByteBudget = std::uint64_t{128} << 20;

    Cache();

    // The stored value when the key holds a T; nullptr otherwise (also for another type).
    template <class T>
    Result<std::shared_ptr<T>> get(u128 key) const {
        DL_TRY_ASSIGN(AnyShared found, get_any(key));
        return found.as<T>();
    }
    // `bytes`: the memory the value holds that the budget accounts (0: none worth it).
    template <class T>
    Result<void> insert(u128 key, std::shared_ptr<T> value, CacheLifetime lifetime, std::uint64_t bytes = 0) const {
        return insert_any(key, AnyShared::of(std::move(value)), lifetime, bytes);
    }
    // Advance the tick by one and evict what has expired.
    Result<void> execution_tick() const;

    std::uint64_t tick() const;
    std::size_t size() const;
    // The byte budget, and the bytes the timed entries hold by their inserts' statements.
    // Setting a lower budget evicts down to it at once.
    std::uint64_t byte_budget() const;
    void set_byte_budget(std::uint64_t bytes) const;
    std::uint64_t held_bytes() const;
    // Marks the lock as left by a failed holder: every later operation gives LockFailed.
    void poison_for_testing() const;

private:
    Result<AnyShared> get_any(u128 key) const;
    Result<void> insert_any(u128 key, AnyShared value, CacheLifetime lifetime, std::uint64_t bytes) const;
    // Evicts least recently used accounted entries while they exceed the budget, never
    // the entry of `keep_serial` (0: none kept).
    Result<void> evict_over_budget(std::uint64_t keep_serial) const;

    struct Internal;
    std::shared_ptr<Internal> internal_;
};

// The values bound to the Input nodes of a body graph, fixed when made.
class InputMap {
public:
    using Bindings = std::unordered_map<u128, AnyShared, U128Hash>;
    InputMap();
    explicit InputMap(Bindings bindings);

    template <class T>
    Result<std::shared_ptr<T>> get(u128 persistent_id) const {
        DL_TRY_ASSIGN(AnyShared found, get_any(persistent_id));
        return found.as<T>();
    }
    std::size_t size() const;
    void poison_for_testing() const;

private:
    Result<AnyShared> get_any(u128 persistent_id) const;
    struct Internal;
    std::shared_ptr<Internal> internal_;
};

}  // namespace dl
