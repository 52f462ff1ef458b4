/*
 * Keeps the clusters' sums and means current as points change cluster. end_chunk re-sorts the
 * groups that move marked, so that each cluster's points form one run per group. update then
 * merges the chunks' flags, has sum add up those runs for the flagged clusters in several jobs,
 * and divides for the means. It reads the runs, not the assignments, so end_chunk must have
 * finished for every chunk first.
 */
#include "linalg/kmeans_clusters.h"

#include <algorithm>
#include <bit>

namespace dl::clustering {

namespace {

// Groups whose points the summing fetches ahead of their turn.
constexpr std::size_t kGroupsAhead = 4;

// At most this many jobs sum the clusters of a pass.
constexpr std::size_t kSumJobs = 16;

}  // namespace

// Each group has count + 1 starts, so that cluster c's run is start[c] to start[c + 1] for the
// last cluster too.
Clusters::Clusters(std::span<const Point3f> points, std::size_t count, std::size_t chunks)
    : points_(points),
      count_(count),
      groups_((points.size() + kGroup - 1) / kGroup),
      assignment_(points.size(), 0),
      grouped_(points.size()),
      starts_(groups_ * (count + 1)),
      changed_in_chunk_(chunks * count),
      moved_groups_(chunks, 0),
      changed_(count),
      sums_(count),
      counts_(count, 0) {}

// A stable counting sort by cluster. For points in clusters 1, 0, 1 and a count of 2, start is 0,
// 1, 2 after counting, 0, 1, 3 once accumulated, 1, 3, 3 after placing and 0, 1, 3 again after the
// shift.
void Clusters::order_group(std::size_t group) {
    const std::size_t first = group * kGroup;
    const std::size_t end = std::min(points_.size(), first + kGroup);
    std::uint16_t* start = starts_.data() + group * (count_ + 1);
    std::fill(start, start + count_ + 1, std::uint16_t{0});
    for (std::size_t i = first; i < end; ++i) ++start[assignment_[i] + 1];
    for (std::size_t c = 0; c < count_; ++c) start[c + 1] = static_cast<std::uint16_t>(start[c + 1] + start[c]);
    Point3f* ordered = grouped_.data() + first;
    for (std::size_t i = first; i < end; ++i) ordered[start[assignment_[i]]++] = points_[i];
    // Each start has moved to its run's end: shift them back.
    for (std::size_t c = count_; c > 0; --c) start[c] = start[c - 1];
    start[0] = 0;
}

void Clusters::end_chunk(std::size_t chunk, std::size_t first, std::size_t end, bool all) {
    // One low bit per group: 1200 points make 3 groups, so a shift by 29 leaves the mask 7. The
    // chunk must hold a point, as a shift by 32 is undefined.
    std::uint32_t groups = all ? ~std::uint32_t{0} >> (32 - (end - first + kGroup - 1) / kGroup) : moved_groups_[chunk];
    while (groups != 0) {
        order_group(first / kGroup + static_cast<std::size_t>(std::countr_zero(groups)));
        groups &= groups - 1;
    }
    moved_groups_[chunk] = 0;
}

// Sums its run of the clusters to sum, group by group.
void Clusters::sum(std::size_t job, std::size_t jobs) {
    // There are no more jobs than clusters to sum, so each job has at least one and *mine can be
    // read below. The jobs' ranges don't overlap, so they write sums_ and counts_ without locks.
    const std::uint32_t* const mine = to_sum_.data() + job * to_sum_.size() / jobs;
    const std::uint32_t* const mine_end = to_sum_.data() + (job + 1) * to_sum_.size() / jobs;
    for (const std::uint32_t* c = mine; c != mine_end; ++c) {
        sums_[*c] = Vector3f{};
        counts_[*c] = 0;
    }
    for (std::size_t group = 0; group < groups_; ++group) {
        const std::uint16_t* start = starts_.data() + group * (count_ + 1);
        const Point3f* ordered = grouped_.data() + group * kGroup;
        if (group + kGroupsAhead < groups_) {
            // This job's part of a later group lies about where it lies in this one.
            const Point3f* later = ordered + kGroupsAhead * kGroup + start[*mine];
            __builtin_prefetch(later);
            __builtin_prefetch(later + 5);
            __builtin_prefetch(start + kGroupsAhead * (count_ + 1) + *mine);
        }
        for (const std::uint32_t* c = mine; c != mine_end; ++c) {
            const std::uint32_t from = start[*c];
            const std::uint32_t to = start[*c + 1];
            if (from == to) continue;
            // Carries on from the earlier groups' total: float rounding depends on the order,
            // which stays point order however the jobs are split.
            Vector3f& sum = sums_[*c];
            float x = sum.x;
            float y = sum.y;
            float z = sum.z;
            for (std::uint32_t j = from; j < to; ++j) {
                x += ordered[j].x;
                y += ordered[j].y;
                z += ordered[j].z;
            }
            sum.x = x;
            sum.y = y;
            sum.z = z;
            counts_[*c] += to - from;
        }
    }
}

float Clusters::update(std::vector<Point3f>& centres, bool first_pass, PointPasses& passes) {
    const std::size_t chunks = moved_groups_.size();
    // Points that stay with centre 0 in the first pass never go through move, so the flags alone
    // could miss their cluster.
    std::fill(changed_.begin(), changed_.end(), first_pass ? 1 : 0);
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        const unsigned char* flags = changed_in_chunk_.data() + chunk * count_;
        for (std::size_t c = 0; c < count_; ++c) changed_[c] |= flags[c];
    }
    std::fill(changed_in_chunk_.begin(), changed_in_chunk_.end(), 0);
    to_sum_.clear();
    for (std::size_t c = 0; c < count_; ++c) {
        if (changed_[c]) to_sum_.push_back(static_cast<std::uint32_t>(c));
    }
    const std::size_t jobs = std::min(to_sum_.size(), kSumJobs);
    passes.run_jobs(jobs, [&](std::size_t job) { sum(job, jobs); });

    float shift = 0.0f;
    for (const std::uint32_t c : to_sum_) {
        if (counts_[c] == 0) continue;
        const float divisor = static_cast<float>(counts_[c]);
        const Point3f mean(sums_[c].x / divisor, sums_[c].y / divisor, sums_[c].z / divisor);
        const float d = squared_distance(centres[c], mean);
        if (d > shift) shift = d;
        centres[c] = mean;
    }
    return shift;
}

}  // namespace dl::clustering
