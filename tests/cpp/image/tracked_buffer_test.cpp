/*
 * Checks the padded sizes and usage flags of uniform buffers, the global tallies of live and
 * created buffers, and the layout of a 2D transform widened to a 4x4 matrix. The tallies are
 * shared with whatever else has made buffers, so the tracking test compares with totals read at
 * its start, not with zero.
 */
#include "image/textures/tracked_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "image_gpu_support.h"

namespace dl {
namespace {

TEST(UniformBuffer, PadsToMultiplesOfSixteenWithAtLeastSixteen) {
    const gpu::Device& device = test::image_context().device();
    struct Case {
        std::size_t bytes;
        std::uint64_t size;
    };
    // Zero bytes still give 16, the floor; 20 rounds up to 2 * 16 = 32.
    for (Case c : {Case{0, 16}, Case{4, 16}, Case{16, 16}, Case{20, 32}, Case{64, 64}}) {
        std::vector<std::byte> bytes(c.bytes, std::byte{7});
        auto buffer = create_uniform_buffer(device, "test uniform", bytes);
        ASSERT_TRUE(buffer.ok());
        EXPECT_EQ(buffer->size(), c.size) << c.bytes;
        EXPECT_EQ(wgpuBufferGetUsage(buffer->get()), WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
    }
}

TEST(BufferTracker, CountsDistinctBuffersOnceAndCreatedTotalsNeverFall) {
    const BufferTotals live_before = buffers_live_totals();
    const BufferTotals created_before = buffers_created_totals();
    {
        // 40 bytes pad to 48, and the totals count the padded size.
        auto made = create_uniform_buffer(test::image_context().device(), "tracked", std::vector<std::byte>(40));
        ASSERT_TRUE(made.ok());
        TrackedBuffer a = std::move(*made);
        TrackedBuffer b = a;
        TrackedBuffer c;
        c = b;
        EXPECT_EQ(a, c);
        const BufferTotals live = buffers_live_totals();
        EXPECT_EQ(live.buffers, live_before.buffers + 1);
        EXPECT_EQ(live.bytes, live_before.bytes + 48);
        // Dropping one of the clones changes nothing.
        b = TrackedBuffer();
        EXPECT_EQ(buffers_live_totals(), live);
    }
    EXPECT_EQ(buffers_live_totals(), live_before);
    EXPECT_EQ(buffers_created_totals(), (BufferTotals{created_before.buffers + 1, created_before.bytes + 48}));
}

TEST(HomogeneousMatrix, ColumnMajorWithZPassingThrough) {
    using A = std::array<float, 16>;
    EXPECT_EQ(transform2_as_homogeneous_column_major(Transform2::identity()),
              (A{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    Transform2 t;
    t.forward.m = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // forward.m is row-major: its first column 1, 4, 7 becomes the first four values with a 0 in
    // the z place, and the third column is new.
    EXPECT_EQ(transform2_as_homogeneous_column_major(t), (A{1, 4, 0, 7, 2, 5, 0, 8, 0, 0, 1, 0, 3, 6, 0, 9}));
    Transform2 translate;
    translate.forward(0, 2) = 12.5f;
    translate.forward(1, 2) = -3.0f;
    const A m = transform2_as_homogeneous_column_major(translate);
    EXPECT_EQ(m[12], 12.5f);  // positions 13 and 14, counting from 1
    EXPECT_EQ(m[13], -3.0f);
}

}  // namespace
}  // namespace dl
