/*
 * Checks that a byte buffer takes over the vector's storage, that copies share it, and that
 * equality goes by content.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/bytes.h"

namespace dl {
namespace {

TEST(Bytes, TakesTheVectorWithoutCopyingAndSharesIt) {
    std::vector<std::uint8_t> source = {1, 2, 3};
    // Read before the move, since source no longer owns the storage afterwards.
    const std::uint8_t* storage = source.data();
    const Bytes bytes(std::move(source));
    EXPECT_EQ(bytes.data(), storage);
    const Bytes copy = bytes;
    EXPECT_TRUE(copy.shares_buffer_with(bytes));
    EXPECT_EQ(copy.data(), storage);
    EXPECT_EQ(copy, Bytes(std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(copy == Bytes(std::vector<std::uint8_t>{1, 2}));
    EXPECT_TRUE(Bytes().empty());
}

}  // namespace
}  // namespace dl
