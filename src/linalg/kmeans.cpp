#include "linalg/kmeans.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kit/async/task.h"
#include "kit/async/thread_pool.h"

namespace dl {

namespace {

float squared_distance(const Point3f& p, const Point3f& q) {
    const float dx = p.x - q.x;
    const float dy = p.y - q.y;
    const float dz = p.z - q.z;
    return (dx * dx + dy * dy) + dz * dz;
}

// The mean of `count` points whose coordinates add up to `sum`.
Point3f mean(const Vector3f& sum, std::size_t count) {
    const float divisor = static_cast<float>(count);
    return Point3f(sum.x / divisor, sum.y / divisor, sum.z / divisor);
}

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Points per chunk of a pass spread over workers.
constexpr std::size_t kChunk = 4096;
// Points per group that the accumulation keeps ordered by cluster; a chunk's groups fit
// the bits of a word.
constexpr std::size_t kGroup = 512;
static_assert(kChunk % kGroup == 0 && kChunk / kGroup <= 32);
// At most this many threads work on one pass at once, the caller's included.
constexpr std::size_t kMaxThreads = 8;

// One pass of jobs: the caller and helper tasks on the workers take jobs in turn until
// none is left, and the caller then waits for the jobs others have begun. A helper
// that starts after the pass is over finds no job and ends.
struct Pass {
    std::function<void(std::size_t)> work;
    std::size_t jobs = 0;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t done = 0;

    void take_jobs() {
        std::size_t finished = 0;
        while (true) {
            const std::size_t job = next.fetch_add(1, std::memory_order_relaxed);
            if (job >= jobs) break;
            work(job);
            ++finished;
        }
        if (finished == 0) return;
        std::lock_guard lock(mutex);
        done += finished;
        if (done == jobs) idle.notify_all();
    }
};

Task<void> help(std::shared_ptr<Pass> pass) {
    pass->take_jobs();
    co_return;
}

// Spreads passes over the points (in chunks of kChunk) or over other jobs across the
// workers, or runs them on the calling thread.
class Spread {
public:
    Spread(ThreadPool* workers, std::size_t n) : n_(n), chunks_((n + kChunk - 1) / kChunk) {
        if (workers && chunks_ > 1) {
            const std::size_t others = workers->in_worker() ? workers->size() - 1 : workers->size();
            helpers_ = std::min(others, kMaxThreads - 1);
            if (helpers_ > 0) workers_ = workers;
        }
    }
    std::size_t chunks() const { return chunks_; }

    // Calls `work(chunk, first, end)` once for every chunk of points, in any order and on
    // any thread; returns when every call has returned.
    template <class Work>
    void run(Work&& work) {
        run_jobs(chunks_, [&](std::size_t c) { work(c, c * kChunk, std::min(n_, (c + 1) * kChunk)); });
    }

    // Calls `work(job)` once for every job in [0, jobs), the same way.
    template <class Work>
    void run_jobs(std::size_t jobs, Work&& work) {
        const std::size_t helpers = jobs > 1 ? std::min(helpers_, jobs - 1) : 0;
        if (helpers == 0) {
            for (std::size_t j = 0; j < jobs; ++j) work(j);
            return;
        }
        auto pass = std::make_shared<Pass>();
        pass->work = std::ref(work);
        pass->jobs = jobs;
        for (std::size_t h = 0; h < helpers; ++h) {
            try {
                workers_->spawn_detached(help(pass));
            } catch (const std::bad_alloc&) {
                break;  // the caller takes the jobs no helper takes
            }
        }
        pass->take_jobs();
        std::unique_lock lock(pass->mutex);
        pass->idle.wait(lock, [&] { return pass->done == pass->jobs; });
    }

private:
    ThreadPool* workers_ = nullptr;
    std::size_t n_;
    std::size_t chunks_;
    std::size_t helpers_ = 0;
};

// Seeding: each point's weight is its smallest squared distance to the centres chosen so
// far, kept from one centre to the next and lowered against each new centre alone. That
// is the minimum taken over the same distances in the same order as recomputing it
// against every centre, so the weights, the draws and the centres are the same.
void seed(std::span<const Point3f> points, std::size_t k, std::vector<Point3f>& centres, KmeansRandom& random,
          Spread& spread) {
    const std::size_t n = points.size();
    std::vector<float> weights(n, std::numeric_limits<float>::infinity());
    // The running totals of the weights in point order; up to the first point whose
    // weight the new centre lowered they are the same as before.
    std::vector<float> running(n);
    std::vector<std::size_t> first_lowered(spread.chunks());
    bool first_round = true;
    while (centres.size() < k) {
        const Point3f newest = centres.back();
        spread.run([&](std::size_t chunk, std::size_t first, std::size_t end) {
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
        if (!chosen) return;
    }
}

// Lloyd iterations as written: every point compared with every centre in every pass.
std::vector<Point3f> iterate_plainly(std::span<const Point3f> points, std::vector<Point3f> centres,
                                     std::size_t max_iterations, float tolerance) {
    const std::size_t n = points.size();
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
            updated[c] = counts[c] == 0 ? centres[c] : mean(sums[c], counts[c]);
            const float d = squared_distance(centres[c], updated[c]);
            if (d > shift) shift = d;
        }
        centres = std::move(updated);

        if (shift <= tolerance_squared || iterations >= max_iterations) break;
    }
    return centres;
}

// Coordinates no larger than this keep every squared distance, sum and mean of the
// iterations far from overflow, which the bounds below rely on.
constexpr float kBoundedCoordinate = 0x1p50f;

bool bounded(std::span<const Point3f> points) {
    for (const Point3f& p : points) {
        if (!(std::fabs(p.x) <= kBoundedCoordinate && std::fabs(p.y) <= kBoundedCoordinate &&
              std::fabs(p.z) <= kBoundedCoordinate))
            return false;
    }
    return true;
}

// The bounds on distances that let a pass skip a point whose nearest centre cannot have
// changed. They hold true Euclidean distances (not squared) between the float
// coordinates, in single precision, widened outward:
// - the float squared distance d is within 5 units of 2^-24 (relative) of the true one,
//   plus at most 3 * 2^-150 from squares below the normal range; so the true distance
//   lies within sqrt(d) * (1 -+ 1e-6) -+ 1e-21, with room for the rounding of the sqrt,
//   the product and the sum;
// - an update adds or takes away a move and then multiplies by kUp or kDown, which
//   covers the rounding of both steps (where the sum is a subnormal it is exact, and the
//   product of a representable number and kUp does not round below it);
// - `certainly_nearest` then asks for a margin of 4e-6 relative, which the rounding of
//   its own two steps leaves above the 2 * 5 units of 2^-24 by which the float squared
//   distances of two centres may stray in opposite directions.
constexpr float kUp = 1.0f + 0x1p-22f;
constexpr float kDown = 1.0f - 0x1p-22f;

float upper_of(float squared) { return std::sqrt(squared) * (1.0f + 1e-6f) + 1e-21f; }
float lower_of(float squared) { return std::sqrt(squared) * (1.0f - 1e-6f) - 1e-21f; }

// True when every centre at a true distance of at least `lower` is certainly farther by
// the float squared distance than the assigned one at a true distance of at most `upper`:
// then the plain pass, too, finds the assigned centre strictly nearest.
bool certainly_nearest(float upper, float lower) { return upper * (1.0f + 4e-6f) + 1e-19f < lower; }

// The true distance between two float points, in double precision: within a few units of
// 2^-53 of it (relative), which the callers' factors of 1 +- 1e-12 cover.
double apart(const Point3f& a, const Point3f& b) {
    const double dx = static_cast<double>(a.x) - static_cast<double>(b.x);
    const double dy = static_cast<double>(a.y) - static_cast<double>(b.y);
    const double dz = static_cast<double>(a.z) - static_cast<double>(b.z);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// A double rounded to single precision upward or downward.
float rounded_up(double v) {
    const float f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}
float rounded_down(double v) {
    const float f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}

// The centres' coordinates in columns, padded to whole groups of four with centres at
// infinity (whose squared distance from a bounded point is infinite, never nearest).
struct Columns {
    std::vector<float> x, y, z;
    std::size_t count = 0;
    void fill(const std::vector<Point3f>& centres) {
        count = centres.size();
        const std::size_t padded = (count + 3) / 4 * 4;
        const float far = std::numeric_limits<float>::infinity();
        x.assign(padded, far);
        y.assign(padded, far);
        z.assign(padded, far);
        for (std::size_t c = 0; c < count; ++c) {
            x[c] = centres[c].x;
            y[c] = centres[c].y;
            z[c] = centres[c].z;
        }
    }
};

// The nearest centre of `p` as the plain pass finds it (ties to the lowest index), its
// float squared distance, and the smallest float squared distance to any other centre.
struct Nearest {
    std::uint32_t index;
    float best;
    float second;
};

// Takes `d` into the two smallest so far, counting equal values apart.
void take(Nearest& found, float d) {
    if (d < found.best) {
        found.second = found.best;
        found.best = d;
    } else if (d < found.second) {
        found.second = d;
    }
}

// The squared distances are those of `squared_distance`, each the same operations in the
// same order, four centres at a time; with no NaN among them (bounded points), the plain
// pass's choice is the first centre at the smallest distance.
Nearest nearest(const Point3f& p, const Columns& columns) {
    const std::size_t padded = columns.x.size();
    const float* xs = columns.x.data();
    const float* ys = columns.y.data();
    const float* zs = columns.z.data();
    const float inf = std::numeric_limits<float>::infinity();
    Nearest found{0, inf, inf};
#if defined(__SSE2__)
    const __m128 px = _mm_set1_ps(p.x);
    const __m128 py = _mm_set1_ps(p.y);
    const __m128 pz = _mm_set1_ps(p.z);
    auto distances = [&](std::size_t c) {
        const __m128 dx = _mm_sub_ps(px, _mm_loadu_ps(xs + c));
        const __m128 dy = _mm_sub_ps(py, _mm_loadu_ps(ys + c));
        const __m128 dz = _mm_sub_ps(pz, _mm_loadu_ps(zs + c));
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
    };
    // Per lane, the two smallest distances.
    __m128 first = _mm_set1_ps(inf);
    __m128 second = first;
    for (std::size_t c = 0; c < padded; c += 4) {
        const __m128 d = distances(c);
        second = _mm_min_ps(second, _mm_max_ps(first, d));
        first = _mm_min_ps(first, d);
    }
    alignas(16) float lanes[8];
    _mm_store_ps(lanes, first);
    _mm_store_ps(lanes + 4, second);
    for (float d : lanes) take(found, d);
    const __m128 best = _mm_set1_ps(found.best);
    for (std::size_t c = 0; c < padded; c += 4) {
        const int hits = _mm_movemask_ps(_mm_cmpeq_ps(distances(c), best));
        if (hits != 0) {
            found.index = static_cast<std::uint32_t>(
                    c + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(hits))));
            break;
        }
    }
#else
    for (std::size_t c = 0; c < columns.count; ++c) {
        const float dx = p.x - xs[c];
        const float dy = p.y - ys[c];
        const float dz = p.z - zs[c];
        const float d = (dx * dx + dy * dy) + dz * dz;
        if (d < found.best) found.index = static_cast<std::uint32_t>(c);
        take(found, d);
    }
#endif
    return found;
}

// Another centre and a lower bound on its true distance from a centre.
struct Neighbour {
    float distance;
    std::uint32_t index;
};

// With more centres than this besides a point's own, a point in doubt is compared only
// with the centres near enough to its own to be nearer.
constexpr std::size_t kAllCentresUpTo = 24;
// From this many centres on, the centres' lists of others are made over the workers.
constexpr std::size_t kNeighboursOverWorkersFrom = 128;

// The nearest centre of `p` as the plain pass finds it, and the rest of `Nearest`, given
// its centre `own`, an upper bound `upper` on its true distance from it, and the other
// centres by distance from `own`. A centre farther than twice `upper` (and a margin)
// from `own` is farther from `p` than `own` by the float squared distances too, so it
// can neither be nearest nor tie; those are not compared, and `beyond` is set to a
// lower bound on their true distances from `p`.
Nearest nearest_within(const Point3f& p, std::uint32_t own, float upper, const std::vector<Point3f>& centres,
                       std::span<const Neighbour> others, float& beyond) {
    const float reach = upper * (2.0f + 8e-6f) + 2e-19f;
    Nearest found{own, squared_distance(p, centres[own]), std::numeric_limits<float>::infinity()};
    for (const Neighbour& other : others) {
        if (other.distance > reach) {
            beyond = (other.distance - upper) * kDown;
            break;
        }
        const float d = squared_distance(p, centres[other.index]);
        if (d < found.best || (d == found.best && other.index < found.index)) {
            found.second = found.best;
            found.best = d;
            found.index = other.index;
        } else if (d < found.second) {
            found.second = d;
        }
    }
    return found;
}

// Lloyd iterations giving the same centres as `iterate_plainly`, for bounded finite points:
// - assignment: a point is compared with every centre only when the bounds on its
//   distances leave its nearest centre in doubt (Hamerly's: one above the distance to
//   its centre, one below the distance to every other, and half the gap between its
//   centre and the nearest other centre); the points are taken in chunks over the
//   workers, as each point's nearest centre depends on no other point;
// - accumulation: a cluster whose points are the same as in the pass before has the same
//   sum, added in the same order, and so the same centre. The others are summed again,
//   each in point order as the plain pass does, the clusters over the workers: every
//   group of kGroup points keeps a copy of its points ordered by cluster (in point order
//   within each), made again only when one of them changed cluster, so a cluster's
//   points are its runs in the groups, group by group.
std::vector<Point3f> iterate(std::span<const Point3f> points, std::vector<Point3f> centres, std::size_t max_iterations,
                             float tolerance, Spread& spread) {
    const std::size_t n = points.size();
    const std::size_t count = centres.size();
    const std::size_t chunks = spread.chunks();
    const float tolerance_squared = tolerance * tolerance;
    std::vector<std::uint32_t> assignment(n, 0);
    std::vector<float> upper(n);
    std::vector<float> lower(n);
    // Per group, its points ordered by cluster and where each cluster's run starts.
    const std::size_t groups = (n + kGroup - 1) / kGroup;
    std::vector<Point3f> grouped(n);
    std::vector<std::uint16_t> starts(groups * (count + 1));
    // Per chunk, the clusters a point of the chunk left or joined in the pass.
    std::vector<unsigned char> changed_in_chunk(chunks * count);
    std::vector<unsigned char> changed(count);
    std::vector<std::uint32_t> to_sum;
    std::vector<Vector3f> sums(count);
    std::vector<std::size_t> counts(count, 0);
    std::vector<double> moved(count, 0.0);
    std::vector<float> gap(count, 0.0f);
    std::vector<Neighbour> neighbours(count * (count - 1));
    std::vector<float> own_move(count, 0.0f);
    std::vector<Point3f> updated(count);

    auto order_group = [&](std::size_t group) {
        const std::size_t first = group * kGroup;
        const std::size_t end = std::min(n, first + kGroup);
        std::uint16_t* start = starts.data() + group * (count + 1);
        std::fill(start, start + count + 1, std::uint16_t{0});
        for (std::size_t i = first; i < end; ++i) ++start[assignment[i] + 1];
        for (std::size_t c = 0; c < count; ++c) start[c + 1] = static_cast<std::uint16_t>(start[c + 1] + start[c]);
        Point3f* ordered = grouped.data() + first;
        for (std::size_t i = first; i < end; ++i) ordered[start[assignment[i]]++] = points[i];
        // Each start has moved to its run's end: shift them back.
        for (std::size_t c = count; c > 0; --c) start[c] = start[c - 1];
        start[0] = 0;
    };
    // The groups of a chunk whose bits are set in `dirty`.
    auto order_groups = [&](std::size_t first, std::uint32_t dirty) {
        while (dirty != 0) {
            order_group(first / kGroup + static_cast<std::size_t>(std::countr_zero(dirty)));
            dirty &= dirty - 1;
        }
    };
    std::vector<std::uint32_t> doubtful_in_chunk(chunks * kChunk);

    Columns columns;
    std::vector<float> other_move(count);
    std::size_t iterations = 0;
    while (true) {
        columns.fill(centres);
        if (iterations == 0) {
            spread.run([&](std::size_t chunk, std::size_t first, std::size_t end) {
                for (std::size_t i = first; i < end; ++i) {
                    const Nearest found = nearest(points[i], columns);
                    assignment[i] = found.index;
                    upper[i] = upper_of(found.best);
                    lower[i] = lower_of(found.second);
                }
                order_groups(first, ~std::uint32_t{0} >> (32 - (end - first + kGroup - 1) / kGroup));
            });
            std::fill(changed.begin(), changed.end(), 1);
        } else {
            // A point's other centres moved by at most the largest move of any centre but
            // its own.
            std::size_t farthest = 0;
            for (std::size_t c = 1; c < count; ++c) {
                if (moved[c] > moved[farthest]) farthest = c;
            }
            double second_farthest = 0.0;
            for (std::size_t c = 0; c < count; ++c) {
                if (c != farthest) second_farthest = std::max(second_farthest, moved[c]);
            }
            for (std::size_t c = 0; c < count; ++c) {
                other_move[c] = rounded_up((c == farthest ? second_farthest : moved[farthest]) * (1.0 + 1e-12));
                own_move[c] = rounded_up(moved[c] * (1.0 + 1e-12));
            }
            // Each centre's others by distance from it, the nearest first: every other
            // centre is at least the gap to the nearest away from a point less the point's
            // distance to its centre.
            auto list_neighbours = [&](std::size_t c) {
                Neighbour* const list = neighbours.data() + c * (count - 1);
                std::size_t listed = 0;
                for (std::size_t o = 0; o < count; ++o) {
                    if (o == c) continue;
                    list[listed++] = Neighbour{rounded_down(apart(centres[c], centres[o]) * (1.0 - 1e-12)),
                                               static_cast<std::uint32_t>(o)};
                }
                if (count > 1 && count - 1 <= kAllCentresUpTo) {
                    gap[c] = std::min_element(list, list + listed, [](const Neighbour& x, const Neighbour& y) {
                                 return x.distance < y.distance;
                             })->distance;
                } else {
                    std::sort(list, list + listed,
                              [](const Neighbour& x, const Neighbour& y) { return x.distance < y.distance; });
                    gap[c] = listed > 0 ? list[0].distance : std::numeric_limits<float>::infinity();
                }
            };
            if (count >= kNeighboursOverWorkersFrom) {
                spread.run_jobs(count, list_neighbours);
            } else {
                for (std::size_t c = 0; c < count; ++c) list_neighbours(c);
            }
            std::fill(changed_in_chunk.begin(), changed_in_chunk.end(), 0);
            spread.run([&](std::size_t chunk, std::size_t first, std::size_t end) {
                unsigned char* const flags = changed_in_chunk.data() + chunk * count;
                std::uint32_t* const assigned = assignment.data();
                float* const uppers = upper.data();
                float* const lowers = lower.data();
                const float* const own = own_move.data();
                const float* const other = other_move.data();
                const float* const gaps = gap.data();
                // First the bounds of every point, without branches; then the points
                // they leave in doubt.
                std::uint32_t* const doubtful = doubtful_in_chunk.data() + chunk * kChunk;
                std::size_t doubts = 0;
                for (std::size_t i = first; i < end; ++i) {
                    const std::uint32_t a = assigned[i];
                    const float u = (uppers[i] + own[a]) * kUp;
                    const float l = (lowers[i] - other[a]) * kDown;
                    uppers[i] = u;
                    lowers[i] = l;
                    doubtful[doubts] = static_cast<std::uint32_t>(i);
                    doubts += certainly_nearest(u, std::max(l, (gaps[a] - u) * kDown)) ? 0 : 1;
                }
                std::uint32_t dirty = 0;
                constexpr std::size_t kAhead = 8;  // points fetched ahead of their turn
                for (std::size_t j = 0; j < doubts; ++j) {
                    if (j + kAhead < doubts) __builtin_prefetch(&points[doubtful[j + kAhead]]);
                    const std::size_t i = doubtful[j];
                    const std::uint32_t a = assigned[i];
                    const float u = upper_of(squared_distance(points[i], centres[a]));
                    uppers[i] = u;
                    if (certainly_nearest(u, std::max(lowers[i], (gaps[a] - u) * kDown))) continue;
                    float beyond = std::numeric_limits<float>::infinity();
                    const Nearest found =
                            count - 1 <= kAllCentresUpTo
                                    ? nearest(points[i], columns)
                                    : nearest_within(points[i], a, u, centres,
                                                     std::span(neighbours.data() + a * (count - 1), count - 1), beyond);
                    uppers[i] = upper_of(found.best);
                    lowers[i] = std::min(lower_of(found.second), beyond);
                    if (found.index != a) {
                        flags[a] = 1;
                        flags[found.index] = 1;
                        assigned[i] = found.index;
                        dirty |= std::uint32_t{1} << ((i - first) / kGroup);
                    }
                }
                order_groups(first, dirty);
            });
            std::fill(changed.begin(), changed.end(), 0);
            for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
                const unsigned char* flags = changed_in_chunk.data() + chunk * count;
                for (std::size_t c = 0; c < count; ++c) changed[c] |= flags[c];
            }
        }
        ++iterations;

        to_sum.clear();
        for (std::size_t c = 0; c < count; ++c) {
            if (changed[c]) to_sum.push_back(static_cast<std::uint32_t>(c));
        }
        // Each job sums a run of the clusters to sum, group by group.
        const std::size_t jobs = std::min<std::size_t>(to_sum.size(), 16);
        spread.run_jobs(jobs, [&](std::size_t job) {
            const std::uint32_t* const mine = to_sum.data() + job * to_sum.size() / jobs;
            const std::uint32_t* const mine_end = to_sum.data() + (job + 1) * to_sum.size() / jobs;
            for (const std::uint32_t* c = mine; c != mine_end; ++c) {
                sums[*c] = Vector3f{};
                counts[*c] = 0;
            }
            constexpr std::size_t kAhead = 4;  // groups fetched ahead of their turn
            for (std::size_t group = 0; group < groups; ++group) {
                const std::uint16_t* start = starts.data() + group * (count + 1);
                const Point3f* ordered = grouped.data() + group * kGroup;
                if (group + kAhead < groups) {
                    // This job's part of a later group lies about where it lies in this one.
                    const Point3f* later = ordered + kAhead * kGroup + start[*mine];
                    __builtin_prefetch(later);
                    __builtin_prefetch(later + 5);
                    __builtin_prefetch(start + kAhead * (count + 1) + *mine);
                }
                for (const std::uint32_t* c = mine; c != mine_end; ++c) {
                    const std::uint32_t from = start[*c];
                    const std::uint32_t to = start[*c + 1];
                    if (from == to) continue;
                    Vector3f& sum = sums[*c];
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
                    counts[*c] += to - from;
                }
            }
        });

        float shift = 0.0f;
        for (std::size_t c = 0; c < count; ++c) {
            updated[c] = !changed[c] || counts[c] == 0 ? centres[c] : mean(sums[c], counts[c]);
            const float d = squared_distance(centres[c], updated[c]);
            if (d > shift) shift = d;
            moved[c] = apart(centres[c], updated[c]);
        }
        std::swap(centres, updated);

        if (shift <= tolerance_squared || iterations >= max_iterations) break;
    }
    return centres;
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

std::vector<Point3f> kmeans(std::span<const Point3f> points, std::size_t k, std::size_t max_iterations, float tolerance,
                            ThreadPool* workers) {
    KmeansGenerator generator(0);
    return kmeans_with(points, k, max_iterations, tolerance, generator, workers);
}

std::vector<Point3f> kmeans_with(std::span<const Point3f> points, std::size_t k, std::size_t max_iterations,
                                 float tolerance, KmeansRandom& random, ThreadPool* workers) {
    const std::size_t n = points.size();
    if (k == 0 || n == 0) return {};
    // No more centres than points can be drawn.
    k = std::min(k, n);

    Spread spread(workers, n);
    std::vector<Point3f> centres;
    centres.reserve(k);
    centres.push_back(points[random.index(n)]);
    seed(points, k, centres, random, spread);
    if (max_iterations == 0) return centres;
    if (!bounded(points)) return iterate_plainly(points, std::move(centres), max_iterations, tolerance);
    return iterate(points, std::move(centres), max_iterations, tolerance, spread);
}

}  // namespace dl
