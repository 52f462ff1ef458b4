#include "kit/byte_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace dl {
namespace {

TEST(ByteBlocks, PiecesAcrossBlocksComeOutInOrder) {
    ByteBlocks blocks;
    std::vector<std::uint8_t> expected;
    std::uint32_t seed = 1;
    // Pieces of many sizes, one of them longer than a block, past two block boundaries.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, ByteBlocks::kBlockSize + 17,
                             std::size_t{3}, ByteBlocks::kBlockSize - 5, std::size_t{100000}}) {
        std::vector<std::uint8_t> piece(size);
        for (auto& b : piece) b = static_cast<std::uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
        blocks.append(piece.data(), piece.size());
        expected.insert(expected.end(), piece.begin(), piece.end());
        EXPECT_EQ(blocks.size(), expected.size());
    }
    EXPECT_EQ(std::move(blocks).take(), expected);
    EXPECT_EQ(blocks.size(), 0u);
}

}  // namespace
}  // namespace dl
