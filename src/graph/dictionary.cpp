/*
 * Keeps a dictionary as an immutable map behind a shared pointer, so copies are cheap and add
 * leaves its receiver as it was. A default-constructed dictionary draws two random 64-bit keys,
 * and its map hashes text with them through siphash13. Because iteration order follows those keys,
 * shader_param_entries collects first and sorts afterwards.
 */
#include "graph/dictionary.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "graph/type.h"

namespace dl {

namespace {
// Needs b between 1 and 63, since a shift by 64 would be undefined; the callers here pass
// constants from 13 to 32.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

// SipHash-1-3 (one compression round, three finalisation rounds).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const unsigned char* data, std::size_t len) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    // Rounds down to whole 8-byte words: a 13-byte key gives 8, leaving 5 bytes for the tail.
    const std::size_t full = len & ~std::size_t{7};
    for (std::size_t i = 0; i < full; i += 8) {
        std::uint64_t m;
        // Copied with memcpy because the key's bytes need not be aligned for a 64-bit read.
        std::memcpy(&m, data + i, 8);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The length's low byte takes the top byte of the last word. The tail has at most 7 bytes, so
    // it cannot overlap it.
    std::uint64_t b = static_cast<std::uint64_t>(len) << 56;
    for (std::size_t i = 0; i < len - full; ++i) b |= static_cast<std::uint64_t>(data[full + i]) << (8 * i);
    v3 ^= b;
    sip_round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

DictionaryKeyHash fresh_keys() {
    // One generator per thread, seeded on first use there, so drawing keys needs no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return DictionaryKeyHash{generator(), generator()};
}
}  // namespace

std::uint64_t DictionaryKeyHash::operator()(const std::string& key) const noexcept {
    return siphash13(k0, k1, reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

Dictionary::Dictionary() : id_(UniqueId::next()), map_(std::make_shared<const Map>(fresh_keys())) {}

Dictionary Dictionary::add(std::string key, Type value) const {
    Dictionary out = *this;
    out.map_ = std::make_shared<const Map>(map_->insert(std::move(key), std::move(value)));
    // Taken even when the key already held an equal value, so hashes built on the identity treat
    // the result as a different dictionary.
    out.id_ = UniqueId::next();
    return out;
}

std::size_t Dictionary::size() const noexcept { return map_->size(); }
const Type* Dictionary::find(const std::string& key) const { return map_->find(key); }
const DictionaryKeyHash& Dictionary::hashing_keys() const noexcept { return map_->hash_function(); }

Result<std::vector<std::pair<std::string, Type>>> Dictionary::shader_param_entries() const {
    std::vector<std::pair<std::string, Type>> entries;
    entries.reserve(map_->size());
    std::optional<Error> failure;
    map_->for_each([&](const std::string& key, const Type& value) {
        // The walk goes on after a failure, so this skips the remaining entries and keeps the
        // first error.
        if (failure) return;
        switch (value.index()) {
            case TypeIndex::Int:
            case TypeIndex::Float:
            case TypeIndex::Vector2f:
            case TypeIndex::Vector2i:
            case TypeIndex::Bounds2f:
            case TypeIndex::ProfiledColor:
            case TypeIndex::Composition: entries.emplace_back(key, value); break;
            default: failure = Error::DictionaryUnexpectedType(value.type_definition().name);
        }
    });
    if (failure) return std::move(*failure);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
}

}  // namespace dl
