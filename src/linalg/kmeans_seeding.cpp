#include "linalg/kmeans_seeding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace dl::clustering {

// Each point's weight is its smallest squared distance to the centres chosen so far, kept
// from one centre to the next and lowered against each new centre alone. That is the
// minimum taken over the same distances in the same order as recomputing it against every
// centre, so the weights, the draws and the centres are the same. The weights are lowered
// against the last centre too, to tell whether every point now lies on a centre.
Seeded seed_centres(std::span<const Point3f> points, std::size_t k, std::vector<Point3f>& centres, KmeansRandom& random,
                    PointPasses& passes) {
    const std::size_t n = points.size();
    std::vector<float> weights(n, std::numeric_limits<float>::infinity());
    // The running totals of the weights in point order; up to the first point whose
    // weight the new centre lowered they are the same as before.
    std::vector<float> running(n);
    std::vector<std::size_t> first_lowered(passes.chunks());
    bool first_round = true;
    while (true) {
        const Point3f newest = centres.back();
        passes.run([&](std::size_t chunk, std::size_t first, std::size_t end) {
            std::size_t lowered = n;
            for (std::size_t i = first; i < end; ++i) {
                const float d = squared_distance(points[i], newest);
                if (d < weights[i]) {
                    weights[i] = d;
                    lowered = std::min(lowered, i);
                }
            }
            first_lowered[chunk] = lowered;
        });
        const std::size_t from = first_round ? 0 : *std::min_element(first_lowered.begin(), first_lowered.end());
        first_round = false;
        float total = from > 0 ? running[from - 1] : 0.0f;
        for (std::size_t i = from; i < n; ++i) {
            total += weights[i];
            running[i] = total;
        }
        if (total == 0.0f) return Seeded::kEveryPoint;
        if (centres.size() >= k) return Seeded::kCentres;
        // The running totals are those of the walk through the points; no weight is NaN
        // or negative, so they never fall, and the first not below t is found by halving.
        bool chosen = false;
        for (int attempt = 0; attempt < kKmeansMaxRedraws && !chosen; ++attempt) {
            const std::uint32_t u = random.word();
            const float f = std::bit_cast<float>(0x3F800000u | (u >> 9));
            const float t = total * (f - 1.0f);
            if (std::isnan(t)) continue;
            const auto found = std::partition_point(running.begin(), running.end(), [&](float r) { return !(r >= t); });
            if (found != running.end()) {
                centres.push_back(points[static_cast<std::size_t>(found - running.begin())]);
                chosen = true;
            }
        }
        if (!chosen) return Seeded::kCentres;
    }
}

}  // namespace dl::clustering
