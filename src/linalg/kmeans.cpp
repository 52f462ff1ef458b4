#include "linalg/kmeans.h"

#include <bit>
#include <limits>
#include <utility>

namespace dl {

namespace {

float squared_distance(const Point3f& p, const Point3f& q) {
    const float dx = p.x - q.x;
    const float dy = p.y - q.y;
    const float dz = p.z - q.z;
    return (dx * dx + dy * dy) + dz * dz;
}

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Chooses the next centre by the weighted draw; returns false when no point
// qualified for any of the allowed draws.
bool choose_next_centre(std::span<const Point3f> points, std::vector<Point3f>& centres, KmeansRandom& random) {
    for (int attempt = 0; attempt < kKmeansMaxRedraws; ++attempt) {
        std::vector<float> weights(points.size());
        float total = 0.0f;
        for (std::size_t i = 0; i < points.size(); ++i) {
            float best = std::numeric_limits<float>::infinity();
            for (const Point3f& c : centres) {
                const float d = squared_distance(points[i], c);
                if (d < best) best = d;
            }
            weights[i] = best;
            total += best;
        }
        const std::uint32_t u = random.word();
        const float f = std::bit_cast<float>(0x3F800000u | (u >> 9));
        const float t = total * (f - 1.0f);
        float running = 0.0f;
        for (std::size_t i = 0; i < points.size(); ++i) {
            running += weights[i];
            if (running >= t) {
                centres.push_back(points[i]);
                return true;
            }
        }
    }
    return false;
}

}  // namespace

KmeansGenerator::KmeansGenerator(std::uint64_t seed) {
    std::uint64_t s = seed;
    for (auto& word : state_) word = splitmix64(s);
}

std::uint64_t KmeansGenerator::next() {
    const std::uint64_t result = std::rotl(state_[0] + state_[3], 23) + state_[0];
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = std::rotl(state_[3], 45);
    return result;
}

std::uint32_t KmeansGenerator::word() { return static_cast<std::uint32_t>(next() >> 32); }

std::size_t KmeansGenerator::index(std::size_t n) {
    // Multiply-and-shift with rejection of the biased low products.
    const std::uint64_t range = n;
    const std::uint64_t threshold = (0 - range) % range;
    while (true) {
        const unsigned __int128 product = static_cast<unsigned __int128>(next()) * range;
        if (static_cast<std::uint64_t>(product) >= threshold) return static_cast<std::size_t>(product >> 64);
    }
}

std::vector<Point3f> kmeans(std::span<const Point3f> points, std::size_t k, std::size_t max_iterations,
                            float tolerance) {
    KmeansGenerator generator(0);
    return kmeans_with(points, k, max_iterations, tolerance, generator);
}

std::vector<Point3f> kmeans_with(std::span<const Point3f> points, std::size_t k, std::size_t max_iterations,
                                 float tolerance, KmeansRandom& random) {
    const std::size_t n = points.size();
    if (k == 0 || k > n) return {};

    std::vector<Point3f> centres;
    centres.reserve(k);
    centres.push_back(points[random.index(n)]);
    while (centres.size() < k) {
        if (!choose_next_centre(points, centres, random)) break;
    }
    if (max_iterations == 0) return centres;

    const std::size_t count = centres.size();
    const float tolerance_squared = tolerance * tolerance;
    std::vector<std::size_t> assignment(n, 0);
    std::size_t iterations = 0;
    while (true) {
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t best_index = 0;
            float best = squared_distance(points[i], centres[0]);
            for (std::size_t c = 1; c < count; ++c) {
                const float d = squared_distance(points[i], centres[c]);
                if (d < best) {
                    best = d;
                    best_index = c;
                }
            }
            assignment[i] = best_index;
        }
        ++iterations;

        std::vector<Vector3f> sums(count);
        std::vector<std::size_t> counts(count, 0);
        for (std::size_t i = 0; i < n; ++i) {
            Vector3f& sum = sums[assignment[i]];
            sum.x += points[i].x;
            sum.y += points[i].y;
            sum.z += points[i].z;
            ++counts[assignment[i]];
        }

        std::vector<Point3f> updated(count);
        float shift = 0.0f;
        for (std::size_t c = 0; c < count; ++c) {
            if (counts[c] == 0) {
                updated[c] = centres[c];
            } else {
                const float divisor = static_cast<float>(counts[c]);
                updated[c] = Point3f(sums[c].x / divisor, sums[c].y / divisor, sums[c].z / divisor);
            }
            const float d = squared_distance(centres[c], updated[c]);
            if (d > shift) shift = d;
        }
        centres = std::move(updated);

        if (shift <= tolerance_squared || iterations >= max_iterations) break;
    }
    return centres;
}

}  // namespace dl
