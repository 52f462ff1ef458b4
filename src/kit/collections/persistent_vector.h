#pragma once
// A persistent, structurally shared vector: a 32-way trie of leaves plus a tail
// block. Copies take constant time and share every node; "changing" operations
// return a new vector and leave the original untouched. Nodes are released by atomic
// reference counts, so vectors may be shared between threads.
//
// Appending does not copy the tail when it can help it: a tail block may hold more
// items than a vector sharing it uses, and the first vector to append after its own
// last item claims the next slot (an atomic count of the slots claimed) and writes it in
// place. Slots below a vector's size never change, and a tail's storage never moves, so
// readers of other vectors are unaffected. Any other vector of that length copies.

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace dl::collections {

template <class T>
class PersistentVector {
    static constexpr unsigned kBits = 5;
    static constexpr std::size_t kWidth = std::size_t{1} << kBits;
    static constexpr std::size_t kMask = kWidth - 1;

    struct Leaf {
        // At most kWidth, and never beyond the capacity reserved when the leaf was made (the
        // storage must not move while other vectors read it).
        std::vector<T> items;
        // Slots taken by some vector; a vector using exactly that many may append in place.
        std::atomic<std::size_t> claimed{0};
    };

    // A new tail holding `value` alone, with room for one more.
    static std::shared_ptr<Leaf> tail_of_one(T value) {
        auto leaf = std::make_shared<Leaf>();
        leaf->items.reserve(2);
        leaf->items.push_back(std::move(value));
        leaf->claimed.store(1, std::memory_order_relaxed);
        return leaf;
    }

    // A new leaf holding the first `count` items of `from`, with room for `capacity`.
    static std::shared_ptr<Leaf> copy_leaf(const Leaf& from, std::size_t count, std::size_t capacity) {
        auto leaf = std::make_shared<Leaf>();
        leaf->items.reserve(std::max(count, capacity));
        leaf->items.assign(from.items.begin(), from.items.begin() + static_cast<std::ptrdiff_t>(count));
        leaf->claimed.store(count, std::memory_order_relaxed);
        return leaf;
    }
    struct Branch;
    // A child of a branch is either a branch or a leaf, depending on its level.
    struct Child {
        std::shared_ptr<const Branch> branch;
        std::shared_ptr<const Leaf> leaf;
    };
    struct Branch {
        std::vector<Child> children;  // at most kWidth
    };

public:
    using value_type = T;

    PersistentVector() = default;

    // Builds a vector holding the items in order, in one pass.
    explicit PersistentVector(std::vector<T> items) {
        if (items.empty()) return;
        const std::size_t n = items.size();
        const std::size_t tail_size = ((n - 1) & kMask) + 1;
        const std::size_t tail_off = n - tail_size;
        std::vector<Child> level;
        level.reserve(tail_off / kWidth);
        for (std::size_t i = 0; i < tail_off; i += kWidth) {
            auto leaf = std::make_shared<Leaf>();
            leaf->items.reserve(kWidth);
            for (std::size_t j = i; j < i + kWidth; ++j) leaf->items.push_back(std::move(items[j]));
            leaf->claimed.store(kWidth, std::memory_order_relaxed);
            level.push_back(Child{nullptr, std::move(leaf)});
        }
        auto tail = std::make_shared<Leaf>();
        tail->items.reserve(tail_size);
        for (std::size_t j = tail_off; j < n; ++j) tail->items.push_back(std::move(items[j]));
        tail->claimed.store(tail_size, std::memory_order_relaxed);
        tail_ = std::move(tail);
        size_ = n;
        shift_ = kBits;
        if (level.empty()) return;
        while (level.size() > kWidth) {
            std::vector<Child> up;
            up.reserve((level.size() + kMask) / kWidth);
            for (std::size_t i = 0; i < level.size(); i += kWidth) {
                auto b = std::make_shared<Branch>();
                for (std::size_t j = i; j < std::min(level.size(), i + kWidth); ++j)
                    b->children.push_back(std::move(level[j]));
                up.push_back(Child{std::move(b), nullptr});
            }
            level = std::move(up);
            shift_ += kBits;
        }
        auto root = std::make_shared<Branch>();
        root->children = std::move(level);
        root_ = std::move(root);
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // The item at `index`; `index` must be below size().
    const T& operator[](std::size_t index) const { return leaf_for(index).items[index & kMask]; }

    // Pointer to the item at `index`, or null when out of range.
    const T* get(std::size_t index) const { return index < size_ ? &(*this)[index] : nullptr; }

    const T* front() const { return get(0); }

    // A new vector with `value` appended.
    PersistentVector push_back(T value) const {
        PersistentVector out = *this;
        const std::size_t len = tail_size();
        if (tail_ && len < kWidth) {
            Leaf& tail = const_cast<Leaf&>(*tail_);
            std::size_t expected = len;
            if (len < tail.items.capacity() &&
                tail.claimed.compare_exchange_strong(expected, len + 1, std::memory_order_acq_rel)) {
                tail.items.push_back(std::move(value));  // the slot is this vector's alone now
                out.size_ = size_ + 1;
                return out;
            }
            // Full storage, or the slot belongs to another vector: copy, with room to grow.
            auto copy = copy_leaf(tail, len, std::min(kWidth, 2 * (len + 1)));
            copy->items.push_back(std::move(value));
            copy->claimed.store(len + 1, std::memory_order_relaxed);
            out.tail_ = std::move(copy);
            out.size_ = size_ + 1;
            return out;
        }
        if (!tail_) {
            out.tail_ = tail_of_one(std::move(value));
            out.size_ = 1;
            return out;
        }
        // The tail is full: move it into the trie and start a new tail.
        Child full{nullptr, tail_};
        const std::size_t leaves_before = tail_offset() >> kBits;  // leaves in the trie now
        if (!root_) {
            auto root = std::make_shared<Branch>();
            root->children.push_back(std::move(full));
            out.root_ = std::move(root);
            out.shift_ = kBits;
        } else if (leaves_before == (std::size_t{1} << shift_)) {
            // The trie is full at this height: grow one level.
            auto root = std::make_shared<Branch>();
            root->children.push_back(Child{root_, nullptr});
            root->children.push_back(new_path(shift_, std::move(full)));
            out.root_ = std::move(root);
            out.shift_ = shift_ + kBits;
        } else {
            out.root_ = push_leaf(root_, shift_, tail_offset(), std::move(full));
        }
        out.tail_ = tail_of_one(std::move(value));
        out.size_ = size_ + 1;
        return out;
    }

    // A new vector with the item at `index` replaced by `value`; `index` must be below
    // size(). Copies only the path from the root to that item's leaf.
    PersistentVector set(std::size_t index, T value) const {
        assert(index < size_);
        PersistentVector out = *this;
        if (index >= tail_offset()) {
            auto tail = copy_leaf(*tail_, tail_size(), tail_size());
            tail->items[index & kMask] = std::move(value);
            out.tail_ = std::move(tail);
            return out;
        }
        out.root_ = set_in(root_, shift_, index, std::move(value));
        return out;
    }

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = const T*;
        using reference = const T&;

        const_iterator() = default;
        reference operator*() const { return leaf_->items[index_ & kMask]; }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            ++index_;
            if (index_ < vec_->size_ && (index_ & kMask) == 0) leaf_ = &vec_->leaf_for(index_);
            return *this;
        }
        const_iterator operator++(int) {
            auto copy = *this;
            ++*this;
            return copy;
        }
        bool operator==(const const_iterator& o) const { return index_ == o.index_; }
        bool operator!=(const const_iterator& o) const { return index_ != o.index_; }

    private:
        friend class PersistentVector;
        const_iterator(const PersistentVector* v, std::size_t i) : vec_(v), index_(i) {
            if (i < v->size_) leaf_ = &v->leaf_for(i);
        }
        const PersistentVector* vec_ = nullptr;
        const Leaf* leaf_ = nullptr;
        std::size_t index_ = 0;
    };

    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }

    std::vector<T> to_vector() const {
        std::vector<T> out;
        out.reserve(size_);
        for (const auto& item : *this) out.push_back(item);
        return out;
    }

private:
    // Items of this vector in its tail: 1 to kWidth when it has any.
    std::size_t tail_size() const noexcept { return size_ == 0 ? 0 : ((size_ - 1) & kMask) + 1; }
    std::size_t tail_offset() const noexcept { return size_ - tail_size(); }

    const Leaf& leaf_for(std::size_t index) const {
        assert(index < size_);
        if (index >= tail_offset()) return *tail_;
        const Branch* node = root_.get();
        for (unsigned level = shift_; level > kBits; level -= kBits)
            node = node->children[(index >> level) & kMask].branch.get();
        return *node->children[(index >> kBits) & kMask].leaf;
    }

    static Child new_path(unsigned shift, Child leaf) {
        if (shift == 0) return leaf;
        Child current = std::move(leaf);
        for (unsigned level = shift; level > 0; level -= kBits) {
            auto b = std::make_shared<Branch>();
            b->children.push_back(std::move(current));
            current = Child{std::move(b), nullptr};
        }
        return current;
    }

    static std::shared_ptr<const Branch> set_in(const std::shared_ptr<const Branch>& node, unsigned shift,
                                                std::size_t index, T value) {
        auto copy = std::make_shared<Branch>(*node);
        Child& child = copy->children[(index >> shift) & kMask];
        if (shift == kBits) {
            auto leaf = copy_leaf(*child.leaf, kWidth, kWidth);
            leaf->items[index & kMask] = std::move(value);
            child.leaf = std::move(leaf);
        } else {
            child.branch = set_in(child.branch, shift - kBits, index, std::move(value));
        }
        return copy;
    }

    // Copies the path to the slot of the leaf that starts at `leaf_start` and puts `leaf` there.
    static std::shared_ptr<const Branch> push_leaf(const std::shared_ptr<const Branch>& node, unsigned shift,
                                                   std::size_t leaf_start, Child leaf) {
        auto copy = std::make_shared<Branch>(*node);
        const std::size_t slot = (leaf_start >> shift) & kMask;
        if (shift == kBits) {
            copy->children.push_back(std::move(leaf));
        } else if (slot < copy->children.size()) {
            copy->children[slot] =
                    Child{push_leaf(copy->children[slot].branch, shift - kBits, leaf_start, std::move(leaf)), nullptr};
        } else {
            copy->children.push_back(new_path(shift - kBits, std::move(leaf)));
        }
        return copy;
    }

    std::shared_ptr<const Branch> root_;
    std::shared_ptr<const Leaf> tail_;
    std::size_t size_ = 0;
    unsigned shift_ = kBits;
};

}  // namespace dl::collections
