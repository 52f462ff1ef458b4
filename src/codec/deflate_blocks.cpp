#include "codec/deflate_blocks.h"

#include <array>
#include <cstring>
#include <memory>

namespace dl::codec {

namespace {

// Reads bits least significant first, as deflate packs them; past the end it reads
// zeros and counts them, so that a stream ending early is seen by its position.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> data) : data_(data.data()), size_(data.size()) {}

    // At least 56 bits buffered afterwards.
    void refill() {
        if (size_ - pos_ >= 8) {
            std::uint64_t v;
            std::memcpy(&v, data_ + pos_, 8);
            buffer_ |= v << bits_;
            pos_ += (63 - bits_) >> 3;
            bits_ |= 56;
            return;
        }
        while (bits_ <= 56) {
            const std::uint64_t byte = pos_ < size_ ? data_[pos_] : 0;
            if (pos_ < size_)
                ++pos_;
            else
                ++padding_;
            buffer_ |= byte << bits_;
            bits_ += 8;
        }
    }
    unsigned available() const { return bits_; }
    std::uint64_t peek() const { return buffer_; }
    void consume(unsigned n) {
        buffer_ >>= n;
        bits_ -= n;
    }
    // `n` bits (at most 32, with that many buffered).
    std::uint32_t take(unsigned n) {
        const auto v = static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << n) - 1));
        consume(n);
        return v;
    }
    std::uint32_t take_refilled(unsigned n) {
        if (bits_ < n) refill();
        return take(n);
    }
    std::uint64_t position() const { return (pos_ + padding_) * 8 - bits_; }
    void seek(std::uint64_t bit_position) {
        pos_ = bit_position / 8;
        padding_ = 0;
        buffer_ = 0;
        bits_ = 0;
        if (pos_ > size_) {
            padding_ = pos_ - size_;
            pos_ = size_;
        }
        refill();
        consume(static_cast<unsigned>(bit_position % 8));
    }
    std::uint64_t size_bits() const { return size_ * 8; }

private:
    const std::uint8_t* data_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
    std::uint64_t padding_ = 0;
    std::uint64_t buffer_ = 0;
    unsigned bits_ = 0;
};

constexpr unsigned kMaxCodeLength = 15;

// A canonical Huffman code as one table indexed by the next `bits` input bits; each entry
// is the symbol shifted left by four over its code length, 0 where no code matches.
struct HuffmanTable {
    std::array<std::uint16_t, 1u << kMaxCodeLength> entries{};
    unsigned bits = 1;

    bool build(const std::uint8_t* lengths, unsigned count) {
        std::array<unsigned, kMaxCodeLength + 1> per_length{};
        unsigned longest = 0;
        for (unsigned s = 0; s < count; ++s) {
            ++per_length[lengths[s]];
            if (lengths[s] > longest) longest = lengths[s];
        }
        per_length[0] = 0;
        int left = 1;
        for (unsigned l = 1; l <= kMaxCodeLength; ++l) {
            left = left * 2 - static_cast<int>(per_length[l]);
            if (left < 0) return false;  // over-subscribed
        }
        std::array<unsigned, kMaxCodeLength + 2> next{};
        unsigned code = 0;
        for (unsigned l = 1; l <= kMaxCodeLength; ++l) {
            code = (code + per_length[l - 1]) << 1;
            next[l] = code;
        }
        bits = longest == 0 ? 1 : longest;
        const unsigned size = 1u << bits;
        std::fill(entries.begin(), entries.begin() + size, std::uint16_t{0});
        for (unsigned s = 0; s < count; ++s) {
            const unsigned l = lengths[s];
            if (l == 0) continue;
            const unsigned c = next[l]++;
            unsigned reversed = 0;
            for (unsigned i = 0; i < l; ++i) reversed |= ((c >> i) & 1u) << (l - 1 - i);
            const auto entry = static_cast<std::uint16_t>((s << 4) | l);
            for (unsigned j = reversed; j < size; j += 1u << l) entries[j] = entry;
        }
        return true;
    }

    // The next symbol, or -1 where no code matches; at least 15 bits must be buffered.
    int decode(BitReader& in) const {
        const std::uint16_t entry = entries[in.peek() & ((std::uint64_t{1} << bits) - 1)];
        const unsigned length = entry & 15u;
        if (length == 0) return -1;
        in.consume(length);
        return entry >> 4;
    }
};

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                                         33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block lists the lengths of the code-length code.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

struct Tables {
    HuffmanTable literal_length;
    HuffmanTable distance;
};

bool read_dynamic_tables(BitReader& in, Tables& tables) {
    in.refill();
    const unsigned literal_count = in.take(5) + 257;
    const unsigned distance_count = in.take(5) + 1;
    const unsigned code_length_count = in.take(4) + 4;
    if (literal_count > 286 || distance_count > 30) return false;
    std::array<std::uint8_t, 19> code_length_lengths{};
    for (unsigned i = 0; i < code_length_count; ++i) code_length_lengths[kCodeLengthOrder[i]] = in.take_refilled(3);
    HuffmanTable code_lengths;
    if (!code_lengths.build(code_length_lengths.data(), 19)) return false;
    std::array<std::uint8_t, 286 + 30> lengths{};
    const unsigned total = literal_count + distance_count;
    for (unsigned i = 0; i < total;) {
        in.refill();
        const int symbol = code_lengths.decode(in);
        if (symbol < 0) return false;
        if (symbol < 16) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t value = 0;
        unsigned repeat = 0;
        if (symbol == 16) {
            if (i == 0) return false;
            value = lengths[i - 1];
            repeat = 3 + in.take(2);
        } else if (symbol == 17) {
            repeat = 3 + in.take(3);
        } else {
            repeat = 11 + in.take(7);
        }
        if (repeat > total - i) return false;
        for (unsigned r = 0; r < repeat; ++r) lengths[i++] = value;
    }
    if (lengths[256] == 0) return false;  // no end-of-block code
    return tables.literal_length.build(lengths.data(), literal_count) &&
           tables.distance.build(lengths.data() + literal_count, distance_count);
}

const Tables& fixed_tables() {
    static const Tables tables = [] {
        Tables t;
        std::array<std::uint8_t, 288> lengths{};
        for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        t.literal_length.build(lengths.data(), 288);
        std::array<std::uint8_t, 32> distances{};
        distances.fill(5);
        t.distance.build(distances.data(), 32);
        return t;
    }();
    return tables;
}

// Steps over the symbols of one Huffman-coded block up to its end-of-block code, counting
// the bytes they stand for in `out`; false past the end of the input or beyond `limit`
// bytes.
bool skip_block(BitReader& in, const Tables& tables, std::uint64_t& out, std::uint64_t limit) {
    for (;;) {
        if (in.available() < 48) {
            in.refill();
            if (in.position() > in.size_bits()) return false;  // past the end
        }
        const int symbol = tables.literal_length.decode(in);
        if (symbol < 256) {
            if (symbol < 0) return false;
            ++out;
            continue;
        }
        if (symbol == 256) return true;
        const unsigned l = static_cast<unsigned>(symbol) - 257;
        if (l >= kLengthBase.size()) return false;
        const unsigned length = kLengthBase[l] + in.take(kLengthExtra[l]);
        const int d = tables.distance.decode(in);
        if (d < 0 || d >= static_cast<int>(kDistanceBase.size())) return false;
        const unsigned distance = kDistanceBase[static_cast<unsigned>(d)] + in.take(kDistanceExtra[d]);
        if (distance > out) return false;
        out += length;
        if (out > limit) return false;
    }
}

}  // namespace

std::optional<DeflateBlockEnds> find_deflate_block_ends(std::span<const std::uint8_t> stream,
                                                        std::uint64_t inflated_size) {
    BitReader in(stream);
    // The tables of dynamic blocks, made once per thread (128 KiB, too large to be put on
    // a worker's stack or made afresh per stream).
    thread_local std::unique_ptr<Tables> tables;
    if (!tables) tables = std::make_unique<Tables>();
    Tables& dynamic = *tables;
    std::uint64_t out = 0;
    for (;;) {
        in.refill();
        const std::uint64_t header = in.position();
        const bool final = in.take(1) != 0;
        const unsigned type = in.take(2);
        if (type == 0) {
            in.seek((in.position() + 7) / 8 * 8);
            const std::uint32_t length = in.take(16);
            const std::uint32_t complement = in.take(16);
            if ((length ^ 0xFFFFu) != complement) return std::nullopt;
            const std::uint64_t after = in.position() + std::uint64_t{length} * 8;
            if (after > in.size_bits()) return std::nullopt;
            in.seek(after);
            out += length;
        } else if (type == 1) {
            if (!skip_block(in, fixed_tables(), out, inflated_size)) return std::nullopt;
        } else if (type == 2) {
            if (!read_dynamic_tables(in, dynamic) || !skip_block(in, dynamic, out, inflated_size)) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (out > inflated_size || in.position() > in.size_bits()) return std::nullopt;
        if (final) {
            const std::uint64_t end = in.position();
            if (out != inflated_size || (end + 7) / 8 != stream.size()) return std::nullopt;
            return DeflateBlockEnds{{header / 8, static_cast<int>(header % 8)}, {end / 8, static_cast<int>(end % 8)}};
        }
    }
}

}  // namespace dl::codec
