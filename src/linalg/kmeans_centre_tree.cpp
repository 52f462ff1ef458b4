#include "linalg/kmeans_centre_tree.h"

#include <algorithm>
#include <cmath>

#include "linalg/kmeans_points.h"

namespace dl::clustering {

namespace {

// Ranges of at most this many centres are leaves, searched centre by centre.
constexpr std::size_t kLeaf = 8;
// Centres whose distance to their nearest other centre sets how far centres may stray.
constexpr std::size_t kGapSamples = 1024;

}  // namespace

void CentreTree::build(const std::vector<Point3f>& centres) {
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
    stray_ = 0.0;
    // A quarter of the median distance from a centre to its nearest other, over a sample.
    std::vector<double> gaps;
    const std::size_t step = std::max<std::size_t>(1, k / kGapSamples);
    for (std::size_t c = 0; c < k; c += step) gaps.push_back(std::sqrt(nearest_two(centres[c]).second));
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    rebuild_stray_ = gaps.empty() ? 0.0 : 0.25 * gaps[gaps.size() / 2];
}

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
    stray_ = std::max(stray_, true_distance(p, built_[c]) * (1.0 + 1e-12));
}

NearestTwo CentreTree::nearest_two(const Point3f& p) const {
    const double q[3] = {p.x, p.y, p.z};
    NearestTwo found;
    search(0, slots_.size(), q, found);
    return found;
}

void CentreTree::search(std::size_t lo, std::size_t hi, const double q[3], NearestTwo& found) const {
    auto take = [&](const Slot& s) {
        const double dx = q[0] - s.x;
        const double dy = q[1] - s.y;
        const double dz = q[2] - s.z;
        found.take(dx * dx + dy * dy + dz * dz, s.centre);
    };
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
        if (gap > 0.0 && gap * gap > found.second) return;
    }
    for (std::size_t s = lo; s < hi; ++s) take(slots_[s]);
}

}  // namespace dl::clustering
