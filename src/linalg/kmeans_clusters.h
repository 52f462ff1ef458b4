#pragma once
// The clusters of the Lloyd iterations: each point's centre, and each centre's mean of its
// points, summed again only for the clusters that points left or joined.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "linalg/kmeans_points.h"
#include "linalg/tuple.h"

namespace dl::clustering {

// Points per group that the sums keep ordered by cluster; a chunk's groups fit the bits
// of a word.
inline constexpr std::size_t kGroup = 512;
static_assert(kChunk % kGroup == 0 && kChunk / kGroup <= 32);

// A cluster whose points are the same as in the pass before has the same sum, added in
// the same order, and so the same centre. The others are summed again, each in point
// order, the clusters over the workers: every group of kGroup points keeps a copy of its
// points ordered by cluster (in point order within each), made again only when one of
// them changed cluster, so a cluster's points are its runs in the groups, group by group.
class Clusters {
public:
    Clusters(std::span<const Point3f> points, std::size_t count, std::size_t chunks);

    // The centre of point i (0 for every point at first).
    std::uint32_t of(std::size_t i) const { return assignment_[i]; }

    // The passes of an assignment over the chunks of points, on any thread, one chunk
    // each: point i of the chunk that starts at point `first` goes to centre `to`.
    void move(std::size_t chunk, std::size_t first, std::size_t i, std::uint32_t to) {
        unsigned char* const flags = changed_in_chunk_.data() + chunk * count_;
        flags[assignment_[i]] = 1;
        flags[to] = 1;
        assignment_[i] = to;
        moved_groups_[chunk] |= std::uint32_t{1} << ((i - first) / kGroup);
    }
    // After a chunk's pass: its groups ordered again where a point moved, or all of them
    // when `all` (the first pass, in which every cluster counts as changed).
    void end_chunk(std::size_t chunk, std::size_t first, std::size_t end, bool all);

    // After a pass over every chunk: sums the changed clusters again and puts their means
    // in `centres` (a cluster left without points keeps its centre). Returns the largest
    // squared distance a centre moved (NaN distances left out). `first_pass` counts every
    // cluster as changed.
    float update(std::vector<Point3f>& centres, bool first_pass, PointPasses& passes);

private:
    void order_group(std::size_t group);
    void sum(std::size_t job, std::size_t jobs);

    std::span<const Point3f> points_;
    std::size_t count_;
    std::size_t groups_;
    std::vector<std::uint32_t> assignment_;
    // Per group, its points ordered by cluster and where each cluster's run starts.
    std::vector<Point3f> grouped_;
    std::vector<std::uint16_t> starts_;
    // Per chunk, the clusters a point of the chunk left or joined in the pass, and the
    // groups in which a point moved.
    std::vector<unsigned char> changed_in_chunk_;
    std::vector<std::uint32_t> moved_groups_;
    std::vector<unsigned char> changed_;
    std::vector<std::uint32_t> to_sum_;
    std::vector<Vector3f> sums_;
    std::vector<std::size_t> counts_;
};

}  // namespace dl::clustering
