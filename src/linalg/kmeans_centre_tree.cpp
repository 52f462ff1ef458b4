/*
 * Finds the nearest centres to a point with a k-d tree laid out in `slots_`: the middle of a range
 * is its node and the halves are its subtrees, so no child links are kept. `build` must come
 * first, since it orders the slots and records the splits and, on request, each centre's short
 * list of others. `move` then changes positions without reordering, and `stray_`, the farthest a
 * centre has gone from its built position, loosens the pruning to match. `nearest_two_near` tries
 * the short list and falls back on the full search.
 */
#include "linalg/kmeans_centre_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "linalg/kmeans_points.h"

namespace dl::clustering {

namespace {

// Ranges of at most this many centres are leaves, searched centre by centre.
constexpr std::size_t kLeaf = 8;
// Centres whose distance to their nearest other centre sets how far centres may stray.
constexpr std::size_t kGapSamples = 1024;
// Each centre's nearest others listed.
constexpr std::size_t kNeighbours = 16;
// Jobs that list the centres' nearest others.
constexpr std::size_t kListJobs = 32;

// The `count` nearest centres to a point, nearest first (ties to the lowest index).
struct NearestSeveral {
    std::size_t count = 0;
    std::size_t held = 0;
    std::pair<double, std::uint32_t> found[kNeighbours + 1] = {};

    // Inserts into a sorted list; when it is full, the last entry gives way. `count` must be from
    // 1 to kNeighbours + 1 before the first call.
    void take(double d, std::uint32_t c) {
        const std::pair<double, std::uint32_t> entry(d, c);
        if (held == count && !(entry < found[held - 1])) return;
        std::size_t at = held < count ? held++ : held - 1;
        while (at > 0 && entry < found[at - 1]) {
            found[at] = found[at - 1];
            --at;
        }
        found[at] = entry;
    }
    // Infinite until the list is full, so a search prunes nothing before it holds `count`
    // candidates.
    double bound() const { return held < count ? std::numeric_limits<double>::infinity() : found[held - 1].first; }
};

}  // namespace

void CentreTree::build(const std::vector<Point3f>& centres, PointPasses& passes, bool neighbours) {
    const std::size_t k = centres.size();
    slots_.resize(k);
    for (std::size_t c = 0; c < k; ++c)
        slots_[c] = Slot{centres[c].x, centres[c].y, centres[c].z, static_cast<std::uint32_t>(c)};
    axis_.assign(k, 0);
    split_.assign(k, 0.0f);
    build_range(0, k);
    slot_of_.resize(k);
    for (std::size_t s = 0; s < k; ++s) slot_of_[slots_[s].centre] = static_cast<std::uint32_t>(s);
    built_ = centres;
    // Reset before the searches below, which prune by it; the slots are now exactly where the
    // splits were taken.
    stray_ = 0.0;
    // A quarter of the median distance from a centre to its nearest other, over a sample.
    std::vector<double> gaps;
    // The division rounds down, so the sample can exceed kGapSamples: k = 2047 gives step 1 and
    // 2047 searches.
    const std::size_t step = std::max<std::size_t>(1, k / kGapSamples);
    for (std::size_t c = 0; c < k; c += step) gaps.push_back(std::sqrt(nearest_two(centres[c]).second));
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    rebuild_stray_ = gaps.empty() ? 0.0 : 0.25 * gaps[gaps.size() / 2];
    neighbours_.clear();
    reach_.clear();
    if (!neighbours) return;
    neighbours_.assign(k * kNeighbours, 0);
    reach_.assign(k, 0.0);
    // Each job writes only its own centres' entries, so the lists need no lock. With k = 100, job
    // 0 takes centres 0 to 2 and job 1 takes 3 to 5.
    passes.run_jobs(kListJobs, [&](std::size_t job) {
        for (std::size_t c = job * k / kListJobs; c < (job + 1) * k / kListJobs; ++c)
            list_neighbours(static_cast<std::uint32_t>(c), centres[c]);
    });
}

void CentreTree::list_neighbours(std::uint32_t c, const Point3f& at) {
    // The nearest kNeighbours + 1 centres hold c itself unless as many others lie on it.
    NearestSeveral several;
    several.count = std::min(slots_.size(), kNeighbours + 1);
    const double q[3] = {at.x, at.y, at.z};
    search(0, slots_.size(), q, several);
    std::uint32_t* list = neighbours_.data() + std::size_t(c) * kNeighbours;
    std::size_t listed = 0;
    for (std::size_t j = 0; j < several.held && listed < kNeighbours; ++j) {
        if (several.found[j].second != c) list[listed++] = several.found[j].second;
    }
    // A list shorter than kNeighbours holds every other centre.
    for (std::size_t j = listed; j < kNeighbours; ++j) list[j] = c;
    reach_[c] = several.held < kNeighbours + 1 ? std::numeric_limits<double>::infinity()
                                               : std::sqrt(several.found[several.held - 1].first) * (1.0 - 1e-12);
}

// `search` works out the same middle and leaf size again, so the two must change together. Centres
// level with the split may fall on either side.
void CentreTree::build_range(std::size_t lo, std::size_t hi) {
    if (hi - lo <= kLeaf) return;
    float low[3] = {slots_[lo].x, slots_[lo].y, slots_[lo].z};
    float high[3] = {low[0], low[1], low[2]};
    for (std::size_t s = lo; s < hi; ++s) {
        const float v[3] = {slots_[s].x, slots_[s].y, slots_[s].z};
        for (int a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], v[a]);
            high[a] = std::max(high[a], v[a]);
        }
    }
    int axis = 0;
    for (int a = 1; a < 3; ++a) {
        if (high[a] - low[a] > high[axis] - low[axis]) axis = a;
    }
    auto at = [axis](const Slot& s) { return axis == 0 ? s.x : axis == 1 ? s.y : s.z; };
    const std::size_t mid = lo + (hi - lo) / 2;
    std::nth_element(slots_.begin() + lo, slots_.begin() + mid, slots_.begin() + hi, [&](const Slot& a, const Slot& b) {
        return at(a) < at(b) || (at(a) == at(b) && a.centre < b.centre);
    });
    axis_[mid] = static_cast<std::uint8_t>(axis);
    split_[mid] = at(slots_[mid]);
    build_range(lo, mid);
    build_range(mid + 1, hi);
}

void CentreTree::move(std::uint32_t c, const Point3f& p) {
    Slot& slot = slots_[slot_of_[c]];
    slot.x = p.x;
    slot.y = p.y;
    slot.z = p.z;
    // Kept as a maximum, so a centre that moves back does not lower it.
    stray_ = std::max(stray_, true_distance(p, built_[c]) * (1.0 + 1e-12));
}

NearestTwo CentreTree::nearest_two(const Point3f& p) const {
    const double q[3] = {p.x, p.y, p.z};
    NearestTwo found;
    search(0, slots_.size(), q, found);
    return found;
}

NearestTwo CentreTree::nearest_two_near(const Point3f& p, std::uint32_t own, double upper) const {
    if (reach_.empty()) return nearest_two(p);
    // A centre not listed lies at least this far from p.
    const double beyond = (reach_[own] - 2.0 * stray_ - upper) * (1.0 - 1e-12);
    // The list is enough only if every unlisted centre is farther than `own`. With a reach of 10,
    // a stray of 1 and an upper of 3, they lie at least 10 - 2 - 3 = 5 away, so it is; an upper of
    // 4 leaves 4 and needs the full search.
    if (!(beyond > upper * (1.0 + 1e-12))) return nearest_two(p);
    const double q[3] = {p.x, p.y, p.z};
    NearestTwo found;
    found.take(slots_[slot_of_[own]].squared_from(q), own);
    const std::uint32_t* list = neighbours_.data() + std::size_t(own) * kNeighbours;
    for (std::size_t j = 0; j < kNeighbours; ++j) {
        if (list[j] != own) found.take(slots_[slot_of_[list[j]]].squared_from(q), list[j]);
    }
    // An unlisted centre may be nearer than the listed runner-up, so `second` can be a lower
    // bound, not an actual distance.
    found.second = std::min(found.second, beyond * beyond);
    return found;
}

template <class Found>
void CentreTree::search(std::size_t lo, std::size_t hi, const double q[3], Found& found) const {
    auto take = [&](const Slot& s) { found.take(s.squared_from(q), s.centre); };
    while (hi - lo > kLeaf) {
        const std::size_t mid = lo + (hi - lo) / 2;
        take(slots_[mid]);
        const double across = q[axis_[mid]] - double(split_[mid]);
        if (across < 0) {
            search(lo, mid, q, found);
            lo = mid + 1;
        } else {
            search(mid + 1, hi, q, found);
            hi = mid;
        }
        // Every centre on the other side lies at least this far from q.
        const double gap = (std::fabs(across) - stray_) * (1.0 - 1e-12);
        // The splits date from the build, so the stray is taken off first: 3 across with a stray
        // of 0.5 leaves 2.5, and the far side is skipped when the bound is under 6.25. An equal
        // distance is still searched, so that ties reach `take`.
        if (gap > 0.0 && gap * gap > found.bound()) return;
    }
    for (std::size_t s = lo; s < hi; ++s) take(slots_[s]);
}

}  // namespace dl::clustering
