/*
 * Builds a node's hash from two parts that grow side by side: a byte stream and a set of free
 * input ids. The write calls all end in write_bytes, which fills the inline buffer until a write
 * does not fit, then moves the stream into an XXH3 state for good. Combining folds a child's
 * digest and ids into its parent, so the order of writes and combines is part of the result.
 * Resolving appends what a Context binds to each free id and takes the final digest.
 */
#include "graph/computation_hash.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace dl {

static_assert(std::endian::native == std::endian::little, "hash byte layouts assume a little-endian machine");

namespace {
XXH3_state_t* new_state() {
    // A created state has undefined contents, so it must be reset before the first update.
    XXH3_state_t* s = XXH3_createState();
    if (!s) throw std::bad_alloc();
    XXH3_64bits_reset(s);
    return s;
}
}  // namespace

ComputationHash::ComputationHash(const ComputationHash& other) : free_ids_(other.free_ids_), length_(other.length_) {
    if (other.state_) {
        // No reset is needed here, because the copy overwrites the whole state.
        state_.reset(XXH3_createState());
        if (!state_) throw std::bad_alloc();
        XXH3_copyState(state_.get(), other.state_.get());
    } else {
        std::memcpy(inline_, other.inline_, length_);
    }
}

ComputationHash::ComputationHash(ComputationHash&& other) noexcept
    : state_(std::move(other.state_)), free_ids_(std::move(other.free_ids_)), length_(other.length_) {
    if (!state_) std::memcpy(inline_, other.inline_, length_);
    // The source's state and ids have been moved out, so zeroing the length leaves it a valid
    // empty hash.
    other.length_ = 0;
}

ComputationHash& ComputationHash::operator=(const ComputationHash& other) {
    // Building the copy first means a failed allocation throws before this object has changed.
    if (this != &other) *this = ComputationHash(other);
    return *this;
}

ComputationHash& ComputationHash::operator=(ComputationHash&& other) noexcept {
    if (this != &other) {
        state_ = std::move(other.state_);
        free_ids_ = std::move(other.free_ids_);
        length_ = other.length_;
        if (!state_) std::memcpy(inline_, other.inline_, length_);
        other.length_ = 0;
    }
    return *this;
}

ComputationHash::~ComputationHash() = default;

// Must run only while no state exists, since it replaces state_. The inline bytes go in first to
// keep stream order, and the zero length stops later copies from carrying stale bytes.
void ComputationHash::spill() {
    state_.reset(new_state());
    XXH3_64bits_update(state_.get(), inline_, length_);
    length_ = 0;
}

void ComputationHash::write_bytes(const void* data, std::size_t size) {
    if (size == 0) return;
    // The limit is inclusive: with 56 bytes held, an 8-byte write fills the buffer to 64 and stays
    // inline, while with 60 held it spills.
    if (!state_ && length_ + size <= kInlineCapacity) {
        std::memcpy(inline_ + length_, data, size);
        length_ += static_cast<std::uint32_t>(size);
        return;
    }
    if (!state_) spill();
    XXH3_64bits_update(state_.get(), data, size);
}

void ComputationHash::write_u32(std::uint32_t value) { write_bytes(&value, 4); }
void ComputationHash::write_u64(std::uint64_t value) { write_bytes(&value, 8); }
void ComputationHash::write_u128(u128 value) { write_bytes(&value, 16); }
void ComputationHash::write_f32(float value) { write_u32(std::bit_cast<std::uint32_t>(value)); }

void ComputationHash::write_str(std::string_view text) {
    write_bytes(text.data(), text.size());
    // 0xFF never occurs in UTF-8, so it marks the end of the text: "ab" then "c" hashes
    // differently from "a" then "bc".
    write_u8(0xFF);
}

void ComputationHash::write_byte_seq(std::span<const std::uint8_t> bytes) {
    write_len(bytes.size());
    write_bytes(bytes.data(), bytes.size());
}

XXH3_state_t* ComputationHash::state() {
    if (!state_) spill();
    return state_.get();
}

void ComputationHash::insert_free_input_id(u128 id) {
    if (!free_ids_) {
        free_ids_ = std::make_shared<const IdSet>(IdSet{id});
        return;
    }
    auto it = std::lower_bound(free_ids_->begin(), free_ids_->end(), id);
    if (it != free_ids_->end() && *it == id) return;
    // The set may be shared with other hashes, so a new vector is built and swapped in. Inserting
    // 5 into {3, 9} copies 3, appends 5, then copies 9, which keeps the order that the binary
    // searches and set_union rely on.
    auto copy = std::make_shared<IdSet>();
    copy->reserve(free_ids_->size() + 1);
    copy->insert(copy->end(), free_ids_->begin(), it);
    copy->push_back(id);
    copy->insert(copy->end(), it, free_ids_->end());
    free_ids_ = std::move(copy);
}

bool ComputationHash::remove_free_input_id(u128 id) {
    if (!free_ids_) return false;
    auto it = std::lower_bound(free_ids_->begin(), free_ids_->end(), id);
    if (it == free_ids_->end() || *it != id) return false;
    if (free_ids_->size() == 1) {
        // An empty set is stored as null, which is what resolve tests to skip the lookups.
        free_ids_.reset();
        return true;
    }
    auto copy = std::make_shared<IdSet>();
    copy->reserve(free_ids_->size() - 1);
    copy->insert(copy->end(), free_ids_->begin(), it);
    copy->insert(copy->end(), it + 1, free_ids_->end());
    free_ids_ = std::move(copy);
    return true;
}

std::span<const u128> ComputationHash::free_input_ids() const {
    if (!free_ids_) return {};
    return {free_ids_->data(), free_ids_->size()};
}

void ComputationHash::combining(const ComputationHash& other) {
    // Equal pointers mean equal sets, so nodes that share one set skip the merge.
    if (other.free_ids_ && other.free_ids_ != free_ids_) {
        if (!free_ids_) {
            free_ids_ = other.free_ids_;
        } else {
            auto merged = std::make_shared<IdSet>();
            merged->reserve(free_ids_->size() + other.free_ids_->size());
            std::set_union(free_ids_->begin(), free_ids_->end(), other.free_ids_->begin(), other.free_ids_->end(),
                           std::back_inserter(*merged));
            // Share an existing set when the union added nothing to it.
            if (merged->size() == free_ids_->size()) {
            } else if (merged->size() == other.free_ids_->size()) {
                free_ids_ = other.free_ids_;
            } else {
                free_ids_ = std::move(merged);
            }
        }
    }
    write_u64(other.digest64());
}

std::uint64_t ComputationHash::digest64() const {
    if (state_) return XXH3_64bits_digest(state_.get());
    return XXH3_64bits(inline_, length_);
}

u128 ComputationHash::digest128() const {
    // XXH3 uses the same state for both widths, so a state reset for 64 bits can also give the
    // 128-bit digest. Taking a digest leaves the state unchanged, so more bytes may follow.
    if (state_) return to_u128(XXH3_128bits_digest(state_.get()));
    return to_u128(XXH3_128bits(inline_, length_));
}

}  // namespace dl

// --- resolving against a Context -----------------------------------------------------

#include "graph/type.h"
#include "gpu/context.h"

namespace dl {

Result<u128> ComputationHash::resolve(const Context& context) && {
    if (!free_ids_) return digest128();
    // This extra reference keeps the list being walked alive if free_ids_ is replaced while a
    // bound value hashes itself into this object.
    const std::shared_ptr<const IdSet> ids = free_ids_;
    for (const u128 id : *ids) {
        write_u128(id);
        DL_TRY_ASSIGN(std::shared_ptr<Type> bound, context.input_map().get<Type>(id));
        write_optional_marker(bound != nullptr);
        if (bound) bound->hash(*this);
    }
    return digest128();
}

}  // namespace dl
