// Block boundaries of a raw deflate stream, found by reading its block headers and
// stepping over its Huffman symbols without producing the inflated bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace dl::codec {

// A bit position in a byte sequence: the byte, and the bit in it counted from the least
// significant.
struct DeflateBitPosition {
    std::uint64_t byte = 0;
    int bit = 0;

    bool operator==(const DeflateBitPosition&) const = default;
};

struct DeflateBlockEnds {
    DeflateBitPosition last_block;  // the header of the final block
    DeflateBitPosition end;         // just after the final block's end-of-block code
};

// Steps through a complete raw deflate stream that must inflate to exactly
// `inflated_size` bytes and end in its last byte. None when the stream is malformed, ends
// early, has bytes after its final block, refers back before its start or inflates to
// another size.
std::optional<DeflateBlockEnds> find_deflate_block_ends(std::span<const std::uint8_t> stream,
                                                        std::uint64_t inflated_size);

// The ends of a stream of one block (its first header says final) with dynamic codes, found
// without stepping over its symbols: the block ends where its end-of-block code stands at
// the end of the data with nothing but zero bits after it, when exactly one place in the
// last byte fits. Nothing else about the stream is checked: for the output of an encoder
// the caller trusts (one that pads its last byte with zeros). None otherwise.
std::optional<DeflateBlockEnds> find_single_block_end(std::span<const std::uint8_t> stream);

}  // namespace dl::codec
