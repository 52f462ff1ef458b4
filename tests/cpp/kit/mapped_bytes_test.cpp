#include "kit/mapped_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace dl {
namespace {

// The mappings of this process that start at `address`, from /proc/self/maps.
bool mapped_at(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto wanted = reinterpret_cast<std::uintptr_t>(address);
    for (std::string line; std::getline(maps, line);) {
        if (std::stoull(line.substr(0, line.find('-')), nullptr, 16) == wanted) return true;
    }
    return false;
}

// Each step on one buffer against a vector doing the same: bytes kept, new bytes zero
// (also where bytes were written and then cut off), room in whole pages.
TEST(MappedBytes, BehavesAsAVectorOfBytes) {
    MappedBytes b;
    std::vector<std::uint8_t> v;
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.capacity(), 0u);
    std::uint8_t next = 1;
    auto fill = [&] {
        for (std::size_t i = 0; i < v.size(); ++i) b[i] = v[i] = next++;
    };
    struct Step {
        enum { Resize, Append, Clear } kind;
        std::size_t size;
    };
    const Step steps[] = {{Step::Resize, 10},      {Step::Append, 5000}, {Step::Resize, 3},      {Step::Resize, 9000},
                          {Step::Clear, 0},        {Step::Append, 1},    {Step::Resize, 300000}, {Step::Resize, 4097},
                          {Step::Append, 1 << 20}, {Step::Resize, 0},    {Step::Resize, 70000},  {Step::Append, 3}};
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.kind) + " " + std::to_string(s.size));
        if (s.kind == Step::Resize) {
            b.resize(s.size);
            v.resize(s.size);
        } else if (s.kind == Step::Clear) {
            b.clear();
            v.clear();
        } else {
            std::vector<std::uint8_t> piece(s.size);
            for (auto& x : piece) x = next++;
            b.append(piece.data(), piece.size());
            v.insert(v.end(), piece.begin(), piece.end());
        }
        ASSERT_EQ(b.size(), v.size());
        ASSERT_TRUE(std::vector<std::uint8_t>(b.begin(), b.end()) == v);
        EXPECT_GE(b.capacity(), b.size());
        EXPECT_EQ(b.capacity() % 4096, 0u);
        fill();
    }
}

// The pages are a mapping of their own, gone when the buffer is dropped or released, and
// they move with the buffer.
TEST(MappedBytes, PagesGoBackToTheSystem) {
    const void* address = nullptr;
    {
        MappedBytes b(8 << 20);
        address = b.data();
        EXPECT_TRUE(mapped_at(address));
        MappedBytes moved = std::move(b);
        EXPECT_EQ(moved.data(), address);
        EXPECT_EQ(b.data(), nullptr);
        EXPECT_EQ(b.size(), 0u);
    }
    EXPECT_FALSE(mapped_at(address));
    MappedBytes c(1 << 20);
    address = c.data();
    c.release();
    EXPECT_FALSE(mapped_at(address));
    EXPECT_EQ(c.capacity(), 0u);
}

}  // namespace
}  // namespace dl
