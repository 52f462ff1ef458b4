#include "codec/deflate_blocks.h"

#include <algorithm>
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
        if (size_ - pos_ >= 8)
            load_word();
        else
            refill_at_end();
    }
    // Refills; false once more bits were taken than the input holds.
    bool refill_checked() {
        if (size_ - pos_ >= 8) {
            load_word();
            return true;
        }
        refill_at_end();
        return padding_ * 8 <= bits_;
    }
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
    void load_word() {
        std::uint64_t v;
        std::memcpy(&v, data_ + pos_, 8);
        buffer_ |= v << bits_;
        pos_ += (63 - bits_) >> 3;
        bits_ |= 56;
    }
    void refill_at_end() {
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

    const std::uint8_t* data_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
    std::uint64_t padding_ = 0;
    std::uint64_t buffer_ = 0;
    unsigned bits_ = 0;
};

constexpr unsigned kMaxCodeLength = 15;

// A decoding table entry says all that one lookup decodes:
//   bits 0-5    the bits it takes: its codes and the extra bits after them
//   bit 6       a distance code follows, to be looked up in the distance table
//   bit 7       a link to a subtable, the end of the block or no code (kind in bits 8-9)
//   bits 8-11   the count of literals
//   bits 12-16  where its extra bits start, as many as it takes
//   bits 17-25  the bytes its literals and length stand for, but for the length's extra
//               bits
//   bits 26-30  its distance code (1 + symbol), 0 for none; the extra bits belong to the
//               distance if there is one, else to the length
//   a subtable link: bits 12-15 the bits that index it, bits 16-31 where it starts
// A literal/length table's entries hold literals, then perhaps a length code, then
// perhaps its distance code; a distance table's entries hold one distance code, the code
// length code's table one symbol in bits 16-31.
constexpr std::uint32_t kDistanceFollows = 1u << 6;
constexpr std::uint32_t kSpecial = 1u << 7;
enum SpecialKind : std::uint32_t { kEnd = 0, kSubtable = 1, kInvalid = 2 };
constexpr std::uint32_t special(SpecialKind kind) { return kSpecial | (kind << 8); }
constexpr std::uint32_t kInvalidEntry = special(kInvalid);
constexpr SpecialKind special_kind(std::uint32_t e) { return static_cast<SpecialKind>((e >> 8) & 3u); }

struct Codes {
    unsigned bits = 0;  // all the bits taken, extra bits included
    unsigned literals = 0;
    unsigned extra_at = 0;
    unsigned bytes = 0;
    unsigned distance = 0;  // 1 + symbol, or 0
    bool distance_follows = false;
};
constexpr std::uint32_t codes_entry(const Codes& c) {
    return c.bits | (c.distance_follows ? kDistanceFollows : 0u) | (c.literals << 8) | (c.extra_at << 12) |
           (c.bytes << 17) | (c.distance << 26);
}
constexpr unsigned entry_bits(std::uint32_t e) { return e & 63u; }
constexpr unsigned entry_literals(std::uint32_t e) { return (e >> 8) & 15u; }
constexpr unsigned entry_extra_at(std::uint32_t e) { return (e >> 12) & 31u; }
constexpr unsigned entry_bytes(std::uint32_t e) { return (e >> 17) & 511u; }
constexpr unsigned entry_distance(std::uint32_t e) { return (e >> 26) & 31u; }
// Whether an entry of one code is a literal.
constexpr bool is_literal(std::uint32_t e) { return (e & (kSpecial | kDistanceFollows)) == 0; }

constexpr std::uint32_t subtable_entry(unsigned bits, unsigned start) {
    return special(kSubtable) | (bits << 12) | (start << 16);
}
constexpr unsigned subtable_bits(std::uint32_t e) { return (e >> 12) & 15u; }
constexpr unsigned subtable_start(std::uint32_t e) { return e >> 16; }

constexpr std::uint64_t low_bits(std::uint64_t v, unsigned n) { return v & ((std::uint64_t{1} << n) - 1); }

// The value of an entry's extra bits in `bits`, 0 where it has none.
constexpr unsigned extra_value(std::uint64_t bits, std::uint32_t e) {
    return static_cast<unsigned>(low_bits(bits, entry_bits(e)) >> entry_extra_at(e));
}

// The primary tables' index bits. A literal/length code of up to 12 bits is found in one
// lookup (in the data the writer compresses, nearly all of them), together with the
// literals, the length code and its distance code after it that fit in those bits; a
// distance code of up to 10 bits.
constexpr unsigned kLiteralBits = 12;
constexpr unsigned kDistanceBits = 10;
constexpr unsigned kCodeLengthBits = 7;

// A table's size: its primary part, and for each longer code at most a subtable of the
// longest code's size.
constexpr std::size_t table_size(unsigned primary_bits, unsigned symbols) {
    return (std::size_t{1} << primary_bits) +
           std::size_t{symbols} * (std::size_t{1} << (kMaxCodeLength - primary_bits));
}

// The canonical Huffman code of each of `count` symbols of `lengths` (at most 288), its
// bits in the order they are read (the first read in bit 0); 0 for a symbol without one.
// Also how many codes there are of each length, that of 0 cleared.
void read_order_codes(const std::uint8_t* lengths, unsigned count, std::array<std::uint16_t, 288>& codes,
                      std::array<unsigned, kMaxCodeLength + 1>& per_length) {
    per_length.fill(0);
    for (unsigned s = 0; s < count; ++s) ++per_length[lengths[s]];
    per_length[0] = 0;
    std::array<unsigned, kMaxCodeLength + 2> next{};
    unsigned code = 0;
    for (unsigned l = 1; l <= kMaxCodeLength; ++l) {
        code = (code + per_length[l - 1]) << 1;
        next[l] = code;
    }
    for (unsigned s = 0; s < count; ++s) {
        const unsigned l = lengths[s];
        const unsigned c = l == 0 ? 0 : next[l]++;
        unsigned reversed = 0;
        for (unsigned i = 0; i < l; ++i) reversed |= ((c >> i) & 1u) << (l - 1 - i);
        codes[s] = static_cast<std::uint16_t>(reversed);
    }
}

// Fills `table` for the canonical Huffman code of `lengths`, the entry of symbol s being
// `leaf(s, length)`; codes longer than `primary_bits` get subtables after the primary
// part. False when the lengths over-subscribe the code; a code left incomplete is kept,
// its unused bit patterns finding invalid entries.
template <typename Leaf>
bool build_table(std::uint32_t* table, unsigned primary_bits, const std::uint8_t* lengths, unsigned count, Leaf leaf) {
    std::array<std::uint16_t, 288> reversed_codes;
    std::array<unsigned, kMaxCodeLength + 1> per_length;
    read_order_codes(lengths, count, reversed_codes, per_length);
    int left = 1;
    for (unsigned l = 1; l <= kMaxCodeLength; ++l) {
        left = left * 2 - static_cast<int>(per_length[l]);
        if (left < 0) return false;  // over-subscribed
    }
    const unsigned primary_size = 1u << primary_bits;
    std::fill(table, table + primary_size, kInvalidEntry);
    // The longest code under each primary index, then a subtable for each index that has one.
    std::array<std::uint8_t, 1u << kLiteralBits> longest;
    bool any_long = false;
    for (unsigned s = 0; s < count; ++s) {
        const unsigned l = lengths[s];
        if (l == 0) continue;
        const unsigned reversed = reversed_codes[s];
        if (l <= primary_bits) {
            const std::uint32_t e = leaf(s, l);
            for (unsigned j = reversed; j < primary_size; j += 1u << l) table[j] = e;
        } else {
            if (!any_long) std::fill(longest.begin(), longest.begin() + primary_size, std::uint8_t{0});
            any_long = true;
            std::uint8_t& m = longest[reversed & (primary_size - 1)];
            m = std::max(m, static_cast<std::uint8_t>(l));
        }
    }
    if (!any_long) return true;
    unsigned end = primary_size;
    for (unsigned p = 0; p < primary_size; ++p) {
        if (longest[p] == 0) continue;
        const unsigned sub_bits = longest[p] - primary_bits;
        table[p] = subtable_entry(sub_bits, end);
        std::fill(table + end, table + end + (1u << sub_bits), kInvalidEntry);
        end += 1u << sub_bits;
    }
    for (unsigned s = 0; s < count; ++s) {
        const unsigned l = lengths[s];
        if (l <= primary_bits) continue;
        const unsigned reversed = reversed_codes[s];
        const std::uint32_t sub = table[reversed & (primary_size - 1)];
        const std::uint32_t e = leaf(s, l);
        for (unsigned j = reversed >> primary_bits; j < (1u << subtable_bits(sub)); j += 1u << (l - primary_bits))
            table[subtable_start(sub) + j] = e;
    }
    return true;
}

// The entry a subtable link leads to for `bits`, or `e` itself.
inline std::uint32_t follow(const std::uint32_t* table, unsigned primary_bits, std::uint32_t e, std::uint64_t bits) {
    if ((e & kSpecial) == 0 || special_kind(e) != kSubtable) return e;
    return table[subtable_start(e) + low_bits(bits >> primary_bits, subtable_bits(e))];
}

// Bases and extra bits of the length codes and the distance codes, each after a 0 for
// none.
constexpr std::array<std::uint16_t, 30> kLengthBase = {0,  3,  4,  5,  6,   7,   8,   9,   10,  11,
                                                       13, 15, 17, 19, 23,  27,  31,  35,  43,  51,
                                                       59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 30> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                                       2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 31> kDistanceBase = {
        0,   1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,   129,
        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 31> kDistanceExtra = {0, 0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5, 6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block lists the lengths of the code-length code.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

struct Tables {
    std::array<std::uint32_t, table_size(kLiteralBits, 288)> literal_length;
    std::array<std::uint32_t, table_size(kDistanceBits, 32)> distance;
    std::array<std::uint32_t, 1u << kLiteralBits> single;  // one code per primary entry

    bool build(const std::uint8_t* lengths, unsigned literal_count, unsigned distance_count) {
        const bool literals_built =
                build_table(literal_length.data(), kLiteralBits, lengths, literal_count, [](unsigned s, unsigned l) {
                    if (s < 256) return codes_entry({.bits = l, .literals = 1, .extra_at = l, .bytes = 1});
                    if (s == 256) return special(kEnd) | l;
                    const unsigned length = s - 256;
                    if (length >= kLengthBase.size()) return kInvalidEntry;
                    return codes_entry({.bits = l + kLengthExtra[length],
                                        .extra_at = l,
                                        .bytes = kLengthBase[length],
                                        .distance_follows = true});
                });
        if (!literals_built) return false;
        const bool distances_built = build_table(
                distance.data(), kDistanceBits, lengths + literal_count, distance_count, [](unsigned s, unsigned l) {
                    if (s + 1 >= kDistanceBase.size()) return kInvalidEntry;
                    return codes_entry({.bits = l + kDistanceExtra[s + 1], .extra_at = l, .distance = s + 1});
                });
        if (!distances_built) return false;
        join_codes();
        return true;
    }

    // Makes each primary entry stand for as many literals as its index bits hold whole,
    // then for the length code after them if that fits too, and for a length code without
    // extra bits, for its distance code if that fits as well: so that one lookup steps
    // over a run of short literals, or a short match and the literals before it.
    void join_codes() {
        constexpr unsigned size = 1u << kLiteralBits;
        std::copy(literal_length.begin(), literal_length.begin() + size, single.begin());
        for (unsigned i = 0; i < size; ++i) {
            Codes c;
            std::uint32_t e = single[i];
            while (is_literal(e) && c.bits + entry_bits(e) <= kLiteralBits) {
                c.bits += entry_bits(e);
                ++c.literals;
                e = single[i >> c.bits];
            }
            c.extra_at = c.bits;
            c.bytes = c.literals;
            const unsigned code_length = entry_extra_at(e);
            if ((e & kDistanceFollows) != 0 && c.bits + code_length <= kLiteralBits) {
                const bool has_extra = entry_bits(e) != code_length;
                c.bytes += entry_bytes(e);
                c.extra_at = c.bits + code_length;
                c.bits += entry_bits(e);
                c.distance_follows = true;
                const std::uint32_t d = distance[low_bits(i >> c.bits, kDistanceBits)];
                if (!has_extra && (d & kSpecial) == 0 && c.bits + entry_extra_at(d) <= kLiteralBits) {
                    c.distance = entry_distance(d);
                    c.extra_at = c.bits + entry_extra_at(d);
                    c.bits += entry_bits(d);
                    c.distance_follows = false;
                }
            }
            if (c.bits > 0) literal_length[i] = codes_entry(c);
        }
    }
};

// Reads a dynamic block's header after its type: the code lengths of its literal/length
// code, then of its distance code, into `lengths`; false when they are malformed.
bool read_code_lengths(BitReader& in, std::array<std::uint8_t, 286 + 30>& lengths, unsigned& literal_count,
                       unsigned& distance_count) {
    in.refill();
    literal_count = in.take(5) + 257;
    distance_count = in.take(5) + 1;
    const unsigned code_length_count = in.take(4) + 4;
    if (literal_count > 286 || distance_count > 30) return false;
    std::array<std::uint8_t, 19> code_length_lengths{};
    for (unsigned i = 0; i < code_length_count; ++i) code_length_lengths[kCodeLengthOrder[i]] = in.take_refilled(3);
    std::array<std::uint32_t, 1u << kCodeLengthBits> code_lengths;
    if (!build_table(code_lengths.data(), kCodeLengthBits, code_length_lengths.data(), 19,
                     [](unsigned s, unsigned l) { return (s << 16) | l; }))
        return false;
    lengths.fill(0);
    const unsigned total = literal_count + distance_count;
    for (unsigned i = 0; i < total;) {
        in.refill();
        const std::uint32_t e = code_lengths[low_bits(in.peek(), kCodeLengthBits)];
        if ((e & kSpecial) != 0) return false;
        in.consume(entry_bits(e));
        const unsigned symbol = e >> 16;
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
    return lengths[256] != 0;  // else no end-of-block code
}

bool read_dynamic_tables(BitReader& in, Tables& tables) {
    std::array<std::uint8_t, 286 + 30> lengths;
    unsigned literal_count = 0, distance_count = 0;
    if (!read_code_lengths(in, lengths, literal_count, distance_count)) return false;
    return tables.build(lengths.data(), literal_count, distance_count);
}

const Tables& fixed_tables() {
    static const std::unique_ptr<Tables> tables = [] {
        auto t = std::make_unique<Tables>();
        std::array<std::uint8_t, 288 + 32> lengths{};
        for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        std::fill(lengths.begin() + 288, lengths.end(), std::uint8_t{5});
        t->build(lengths.data(), 288, 32);
        return t;
    }();
    return *tables;
}

enum class Steps { kEnd, kFailed, kFar };

// Steps over the symbols of a Huffman-coded block, counting the bytes they stand for in
// `out`, up to its end-of-block code, or while `out` is under 32768 (`kNear`: the
// distances are checked against it; beyond it, no distance can reach back past the start
// and only their bits are stepped over). Fails past the end of the input.
//
// Each step starts with at least 56 bits buffered (a refill) and leaves at least 28: an
// entry takes at most 25 bits (its codes within the 12 index bits, then up to 13 extra
// bits; from a subtable, 15 + 5), a distance code looked up after it, with its extra bits
// and after another refill, at most 15 + 13. So the next lookup is made in the bits
// already there, while the refill loads more.
template <bool kNear>
Steps steps(BitReader& in, const Tables& tables, std::uint64_t& out) {
    const std::uint32_t* literal_length = tables.literal_length.data();
    const std::uint32_t* distance = tables.distance.data();
    if (!in.refill_checked()) return Steps::kFailed;
    std::uint32_t e = literal_length[low_bits(in.peek(), kLiteralBits)];
    // Literals, perhaps then a length without extra bits and its distance.
    const auto take_codes = [&](std::uint32_t codes) {
        if (kNear && kDistanceBase[entry_distance(codes)] + extra_value(in.peek(), codes) > out + entry_literals(codes))
            return false;
        in.consume(entry_bits(codes));
        out += entry_bytes(codes);
        return true;
    };
    for (;;) {
        if ((e & (kSpecial | kDistanceFollows)) == 0) [[likely]] {
            if (!take_codes(e)) return Steps::kFailed;
        } else {
            if ((e & kSpecial) != 0) {
                e = follow(literal_length, kLiteralBits, e, in.peek());
                if ((e & kSpecial) != 0) {
                    if (special_kind(e) != kEnd) return Steps::kFailed;
                    in.consume(entry_bits(e));
                    return Steps::kEnd;
                }
            }
            if ((e & kDistanceFollows) == 0) {
                if (!take_codes(e)) return Steps::kFailed;
            } else {
                // Literals and a length code, then its distance code.
                const unsigned extra = extra_value(in.peek(), e);
                in.consume(entry_bits(e));
                const std::uint32_t first = distance[low_bits(in.peek(), kDistanceBits)];
                if (!in.refill_checked()) return Steps::kFailed;
                const std::uint32_t d = follow(distance, kDistanceBits, first, in.peek());
                if ((d & kSpecial) != 0) return Steps::kFailed;
                if (kNear && kDistanceBase[entry_distance(d)] + extra_value(in.peek(), d) > out + entry_literals(e))
                    return Steps::kFailed;
                in.consume(entry_bits(d));
                out += entry_bytes(e) + extra;
            }
        }
        if (kNear && out >= 32768) return Steps::kFar;
        e = literal_length[low_bits(in.peek(), kLiteralBits)];
        if (!in.refill_checked()) return Steps::kFailed;
    }
}

// Steps over the symbols of one Huffman-coded block up to its end-of-block code, counting
// the bytes they stand for in `out`; false past the end of the input.
bool skip_block(BitReader& reader, const Tables& tables, std::uint64_t& counted) {
    BitReader in = reader;  // kept in registers
    std::uint64_t out = counted;
    Steps result = out < 32768 ? steps<true>(in, tables, out) : Steps::kFar;
    if (result == Steps::kFar) result = steps<false>(in, tables, out);
    reader = in;
    counted = out;
    return result == Steps::kEnd;
}

}  // namespace

std::optional<DeflateBlockEnds> find_single_block_end(std::span<const std::uint8_t> stream) {
    if (stream.empty()) return std::nullopt;
    BitReader in(stream);
    in.refill();
    const bool final = in.take(1) != 0;
    if (!final || in.take(2) != 2) return std::nullopt;
    std::array<std::uint8_t, 286 + 30> lengths;
    unsigned literal_count = 0, distance_count = 0;
    if (!read_code_lengths(in, lengths, literal_count, distance_count)) return std::nullopt;
    const std::uint64_t symbols_start = in.position();
    const unsigned length = lengths[256];
    std::array<std::uint16_t, 288> codes;
    std::array<unsigned, kMaxCodeLength + 1> per_length;
    read_order_codes(lengths.data(), literal_count, codes, per_length);
    const std::uint32_t end_of_block = codes[256];
    // Where the end-of-block code ends: in the last byte, after it only zeros.
    const std::uint64_t last_byte = stream.size() - 1;
    std::optional<std::uint64_t> end;
    for (unsigned used = 1; used <= 8; ++used) {
        const std::uint64_t at = last_byte * 8 + used;
        if (at < symbols_start + length || (stream[last_byte] >> used) != 0) continue;
        std::uint32_t bits = 0;
        for (unsigned i = 0; i < length; ++i) {
            const std::uint64_t p = at - length + i;
            bits |= static_cast<std::uint32_t>((stream[p / 8] >> (p % 8)) & 1u) << i;
        }
        if (bits != end_of_block) continue;
        if (end) return std::nullopt;  // two places fit: only stepping over the codes tells
        end = at;
    }
    if (!end) return std::nullopt;
    return DeflateBlockEnds{{0, 0}, {*end / 8, static_cast<int>(*end % 8)}};
}

std::optional<DeflateBlockEnds> find_deflate_block_ends(std::span<const std::uint8_t> stream,
                                                        std::uint64_t inflated_size) {
    BitReader in(stream);
    // The tables of dynamic blocks, made once per thread (too large to be put on a
    // worker's stack or made afresh per stream).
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
            if (!skip_block(in, fixed_tables(), out)) return std::nullopt;
        } else if (type == 2) {
            if (!read_dynamic_tables(in, dynamic) || !skip_block(in, dynamic, out)) return std::nullopt;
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
