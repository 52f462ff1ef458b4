#pragma once
// The content hash of a node: an XXH3 byte stream (default secret, seed 0) plus the
// ordered set of the persistent ids of the free `Input` nodes below the node.
//
// Memory: a node's stream is short (its type id, its parameters and eight bytes per
// input), so it is kept as plain bytes in the record and only turned into a 576-byte
// XXH3 state when it grows beyond the inline buffer or when a caller needs the state
// itself. One-shot XXH3 over the bytes gives exactly the digest of the streamed state.
// The free-id set is a shared immutable sorted vector, so a chain of nodes above one
// `Input` shares one set instead of copying it at every level.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <xxhash.h>

#include "kit/ints.h"
#include "kit/result.h"

namespace dl {

class Context;

class ComputationHash {
public:
    ComputationHash() = default;
    ComputationHash(const ComputationHash& other);
    ComputationHash(ComputationHash&& other) noexcept;
    ComputationHash& operator=(const ComputationHash& other);
    ComputationHash& operator=(ComputationHash&& other) noexcept;
    ~ComputationHash();

    // Byte encodings (all little-endian).
    void write_bytes(const void* data, std::size_t size);
    void write_u8(std::uint8_t value) { write_bytes(&value, 1); }
    void write_bool(bool value) { write_u8(value ? 1 : 0); }
    void write_u32(std::uint32_t value);
    void write_i32(std::int32_t value) { write_u32(static_cast<std::uint32_t>(value)); }
    void write_u64(std::uint64_t value);
    void write_len(std::size_t value) { write_u64(static_cast<std::uint64_t>(value)); }
    void write_u128(u128 value);
    void write_f32(float value);
    // UTF-8 bytes, then one 0xFF byte.
    void write_str(std::string_view text);
    // Length (8 bytes), then the bytes.
    void write_byte_seq(std::span<const std::uint8_t> bytes);
    // 8 bytes: 1 when present, 0 when absent (the value follows when present).
    void write_optional_marker(bool present) { write_u64(present ? 1 : 0); }

    // The streaming state itself, for payload hashers that feed a state directly.
    // Turns the inline bytes into a state on first use.
    XXH3_state_t* state();

    // Free input ids.
    void insert_free_input_id(u128 id);
    bool remove_free_input_id(u128 id);
    std::span<const u128> free_input_ids() const;

    // Folds another node's hash into this one: the union of the free ids, then the other
    // stream's 64-bit digest as 8 bytes.
    void combining(const ComputationHash& other);

    // Whether the stream has moved from the inline bytes into an XXH3 state.
    bool holds_state() const noexcept { return state_ != nullptr; }

    std::uint64_t digest64() const;
    u128 digest128() const;

    // The cache key for a Context: for each free id in ascending order, the id, whether
    // the Context's InputMap binds a value to it, and that value's hash; then the 128-bit
    // digest (low 64 bits of the digest in the low half). Consumes the hash.
    Result<u128> resolve(const Context& context) &&;
    // The same key, leaving this hash as it is.
    Result<u128> resolved(const Context& context) const {
        if (free_input_ids().empty()) return digest128();
        return ComputationHash(*this).resolve(context);
    }

    // Number of bytes the inline buffer holds before the stream moves into a state.
    static constexpr std::size_t kInlineCapacity = 64;

private:
    struct StateDeleter {
        void operator()(XXH3_state_t* s) const noexcept { XXH3_freeState(s); }
    };
    using IdSet = std::vector<u128>;

    void spill();

    std::unique_ptr<XXH3_state_t, StateDeleter> state_;  // once present, holds every byte
    std::shared_ptr<const IdSet> free_ids_;              // sorted ascending, null when empty
    std::uint32_t length_ = 0;                           // bytes in inline_
    unsigned char inline_[kInlineCapacity];
};

// u128 from an XXH3 128-bit digest.
inline u128 to_u128(XXH128_hash_t h) { return (static_cast<u128>(h.high64) << 64) | h.low64; }

}  // namespace dl
