#include "linalg/kmeans_many.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "linalg/kmeans_centre_tree.h"

namespace dl::clustering {

namespace {

// Distances (not squared) widened outward by far more than the rounding of the double
// operations that make and update them.
double widened_up(double d) { return d * (1.0 + 1e-12) + 1e-300; }
double widened_down(double d) { return d * (1.0 - 1e-12); }

// Distinct points to a centre from which each centre's nearest others are listed.
constexpr std::size_t kPointsPerListed = 16;
// Jobs that find the centres' nearest others.
constexpr std::size_t kGapJobs = 16;

struct Move {
    std::uint32_t point, from, to;
};

// Each cluster's weighted sum and weight, kept up to date as points move; a cluster left
// without points starts again from zero.
class WeightedSums {
public:
    explicit WeightedSums(std::size_t k) : sums_(k, {0.0, 0.0, 0.0}), weights_(k, 0), changed_(k, 1) {}
    void add(std::uint32_t c, const Point3f& p, std::uint32_t w) {
        sums_[c][0] += double(w) * p.x;
        sums_[c][1] += double(w) * p.y;
        sums_[c][2] += double(w) * p.z;
        weights_[c] += w;
        changed_[c] = 1;
    }
    void remove(std::uint32_t c, const Point3f& p, std::uint32_t w) {
        weights_[c] -= w;
        if (weights_[c] == 0) {
            sums_[c] = {0.0, 0.0, 0.0};
        } else {
            sums_[c][0] -= double(w) * p.x;
            sums_[c][1] -= double(w) * p.y;
            sums_[c][2] -= double(w) * p.z;
        }
        changed_[c] = 1;
    }
    // Puts the means of the changed clusters in `centres` and in `tree`, and how far each
    // centre moved in `moved`; returns the largest squared distance moved.
    float update(std::vector<Point3f>& centres, CentreTree& tree, std::vector<double>& moved) {
        float shift = 0.0f;
        for (std::size_t c = 0; c < centres.size(); ++c) {
            moved[c] = 0.0;
            if (!changed_[c] || weights_[c] == 0) continue;
            changed_[c] = 0;
            const double w = double(weights_[c]);
            const Point3f mean(static_cast<float>(sums_[c][0] / w), static_cast<float>(sums_[c][1] / w),
                               static_cast<float>(sums_[c][2] / w));
            shift = std::max(shift, squared_distance(centres[c], mean));
            moved[c] = true_distance(centres[c], mean);
            centres[c] = mean;
            tree.move(static_cast<std::uint32_t>(c), mean);
        }
        return shift;
    }

private:
    std::vector<std::array<double, 3>> sums_;
    std::vector<std::uint64_t> weights_;
    std::vector<unsigned char> changed_;
};

}  // namespace

std::vector<Point3f> many_centre_iterations(const DistinctPoints& distinct, std::vector<Point3f> centres,
                                            std::size_t max_iterations, float tolerance, PointPasses& passes) {
    const std::vector<Point3f>& points = distinct.points;
    const std::size_t n = points.size();
    const std::size_t k = centres.size();
    const float tolerance_squared = tolerance * tolerance;
    // Per point: its centre, an upper bound on its distance from it and a lower bound on
    // its distance from every other centre.
    std::vector<std::uint32_t> assignment(n);
    std::vector<double> upper(n);
    std::vector<double> lower(n);
    CentreTree tree;
    // Each centre's nearest others are listed when there are many points to a centre.
    const bool neighbours = k * kPointsPerListed <= n;
    tree.build(centres, passes, neighbours);
    passes.run([&](std::size_t, std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            const NearestTwo found = tree.nearest_two(points[i]);
            assignment[i] = found.index;
            upper[i] = widened_up(std::sqrt(found.best));
            lower[i] = widened_down(std::sqrt(found.second));
        }
    });
    WeightedSums sums(k);
    for (std::size_t i = 0; i < n; ++i) sums.add(assignment[i], points[i], distinct.counts[i]);
    std::vector<double> moved(k, 0.0);
    std::vector<double> half_gap(k, 0.0);
    std::vector<std::vector<Move>> moves(passes.chunks());
    for (std::size_t iterations = 1;; ++iterations) {
        const float shift = sums.update(centres, tree, moved);
        if (shift <= tolerance_squared || iterations >= max_iterations) return centres;
        // Every centre but a point's own moved at most this far.
        const std::size_t farthest =
                static_cast<std::size_t>(std::max_element(moved.begin(), moved.end()) - moved.begin());
        double second_farthest = 0.0;
        for (std::size_t c = 0; c < k; ++c) {
            if (c != farthest) second_farthest = std::max(second_farthest, moved[c]);
        }
        if (tree.strayed_far()) tree.build(centres, passes, neighbours);
        // Half the distance from each centre to its nearest other: a point nearer than that
        // to its centre is nearer to it than to any other.
        passes.run_jobs(kGapJobs, [&](std::size_t job) {
            for (std::size_t c = job * k / kGapJobs; c < (job + 1) * k / kGapJobs; ++c)
                half_gap[c] = widened_down(0.5 * std::sqrt(tree.nearest_two(centres[c]).second));
        });
        passes.run([&](std::size_t chunk, std::size_t first, std::size_t end) {
            for (std::size_t i = first; i < end; ++i) {
                const std::uint32_t a = assignment[i];
                double u = widened_up(upper[i] + moved[a]);
                double l = widened_down(lower[i] - (a == farthest ? second_farthest : moved[farthest]));
                const double certain = std::max(l, half_gap[a]);
                if (!(u < certain)) {
                    u = widened_up(true_distance(points[i], centres[a]));
                    if (!(u < certain)) {
                        const NearestTwo found = tree.nearest_two_near(points[i], a, u);
                        u = widened_up(std::sqrt(found.best));
                        l = widened_down(std::sqrt(found.second));
                        if (found.index != a) {
                            moves[chunk].push_back(Move{static_cast<std::uint32_t>(i), a, found.index});
                            assignment[i] = found.index;
                        }
                    }
                }
                upper[i] = u;
                lower[i] = l;
            }
        });
        // The sums change in point order, whatever ran the passes.
        for (std::vector<Move>& chunk_moves : moves) {
            for (const Move& m : chunk_moves) {
                sums.remove(m.from, points[m.point], distinct.counts[m.point]);
                sums.add(m.to, points[m.point], distinct.counts[m.point]);
            }
            chunk_moves.clear();
        }
    }
}

}  // namespace dl::clustering
