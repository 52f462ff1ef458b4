#pragma once
// A persistent, structurally shared hash map (a hash array mapped trie).
// Inserting copies only the nodes on the path of the changed entry; copies of a
// map take constant time and share every node. The hash function is an object
// held by the map and carried over to every map derived from it, so a keyed hash
// stays the same along one lineage of maps. Iteration follows the hash values.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace dl::collections {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class PersistentHashMap {
    static constexpr unsigned kBits = 5;
    static constexpr std::uint64_t kMask = (1u << kBits) - 1;
    static constexpr unsigned kMaxShift = 64;  // below this depth, equal hashes collide

    struct Entry {
        std::uint64_t hash;
        K key;
        V value;
    };
    struct Node;
    using NodePtr = std::shared_ptr<const Node>;
    struct Node {
        std::uint32_t datamap = 0;      // slots holding an entry directly
        std::uint32_t nodemap = 0;      // slots holding a sub-node
        std::vector<Entry> entries;     // in slot order
        std::vector<NodePtr> children;  // in slot order
        std::vector<Entry> collisions;  // only in nodes at the full hash depth
    };

public:
    PersistentHashMap() = default;
    explicit PersistentHashMap(Hash hash, Eq eq = Eq()) : hash_(std::move(hash)), eq_(std::move(eq)) {}

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const Hash& hash_function() const noexcept { return hash_; }

    const V* find(const K& key) const {
        const Node* node = root_.get();
        const std::uint64_t h = hash_(key);
        for (unsigned shift = 0; node; shift += kBits) {
            if (shift >= kMaxShift) {
                for (const auto& e : node->collisions)
                    if (eq_(e.key, key)) return &e.value;
                return nullptr;
            }
            const std::uint32_t bit = 1u << ((h >> shift) & kMask);
            if (node->datamap & bit) {
                const Entry& e = node->entries[std::popcount(node->datamap & (bit - 1))];
                return (e.hash == h && eq_(e.key, key)) ? &e.value : nullptr;
            }
            if (!(node->nodemap & bit)) return nullptr;
            node = node->children[std::popcount(node->nodemap & (bit - 1))].get();
        }
        return nullptr;
    }

    bool contains(const K& key) const { return find(key) != nullptr; }

    // A new map with `key` set to `value` (replacing the old value of an existing key).
    PersistentHashMap insert(K key, V value) const {
        PersistentHashMap out = *this;
        const std::uint64_t h = hash_(key);
        bool added = false;
        out.root_ = insert_into(root_.get(), 0, Entry{h, std::move(key), std::move(value)}, added);
        if (added) ++out.size_;
        return out;
    }

    // Calls f(key, value) for every entry, in the map's (hash) order.
    template <class F>
    void for_each(F&& f) const {
        if (root_) visit(*root_, f);
    }

private:
    template <class F>
    static void visit(const Node& node, F& f) {
        for (const auto& e : node.entries) f(e.key, e.value);
        for (const auto& e : node.collisions) f(e.key, e.value);
        for (const auto& c : node.children) visit(*c, f);
    }

    NodePtr insert_into(const Node* node, unsigned shift, Entry entry, bool& added) const {
        auto copy = node ? std::make_shared<Node>(*node) : std::make_shared<Node>();
        if (shift >= kMaxShift) {
            for (auto& e : copy->collisions)
                if (eq_(e.key, entry.key)) {
                    e = std::move(entry);
                    return copy;
                }
            copy->collisions.push_back(std::move(entry));
            added = true;
            return copy;
        }
        const std::uint32_t bit = 1u << ((entry.hash >> shift) & kMask);
        if (copy->datamap & bit) {
            const auto di = static_cast<std::size_t>(std::popcount(copy->datamap & (bit - 1)));
            Entry& existing = copy->entries[di];
            if (existing.hash == entry.hash && eq_(existing.key, entry.key)) {
                existing = std::move(entry);
                return copy;
            }
            // Two different keys share this slot: push both one level down.
            Entry moved = std::move(existing);
            copy->entries.erase(copy->entries.begin() + static_cast<std::ptrdiff_t>(di));
            copy->datamap &= ~bit;
            NodePtr sub = insert_into(nullptr, shift + kBits, std::move(moved), added);
            added = false;
            sub = insert_into(sub.get(), shift + kBits, std::move(entry), added);
            const auto ni = static_cast<std::size_t>(std::popcount(copy->nodemap & (bit - 1)));
            copy->children.insert(copy->children.begin() + static_cast<std::ptrdiff_t>(ni), std::move(sub));
            copy->nodemap |= bit;
            return copy;
        }
        if (copy->nodemap & bit) {
            const auto ni = static_cast<std::size_t>(std::popcount(copy->nodemap & (bit - 1)));
            copy->children[ni] = insert_into(copy->children[ni].get(), shift + kBits, std::move(entry), added);
            return copy;
        }
        const auto di = static_cast<std::size_t>(std::popcount(copy->datamap & (bit - 1)));
        copy->entries.insert(copy->entries.begin() + static_cast<std::ptrdiff_t>(di), std::move(entry));
        copy->datamap |= bit;
        added = true;
        return copy;
    }

    NodePtr root_;
    std::size_t size_ = 0;
    Hash hash_{};
    Eq eq_{};
};

}  // namespace dl::collections
