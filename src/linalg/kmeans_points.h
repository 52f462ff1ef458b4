#pragma once
// What the steps of k-means share: the distances they compare points by, and the passes
// over the points, spread over workers.

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "kit/shared_jobs.h"
#include "linalg/tuple.h"

namespace dl::clustering {

// ((p.x - q.x)^2 + (p.y - q.y)^2) + (p.z - q.z)^2 in single precision, added in that order.
inline float squared_distance(const Point3f& p, const Point3f& q) {
    const float dx = p.x - q.x;
    const float dy = p.y - q.y;
    const float dz = p.z - q.z;
    return (dx * dx + dy * dy) + dz * dz;
}

// The true (not squared) distance between two points, in double precision: within a few
// units of 2^-53 of it, relative, for finite coordinates.
inline double true_distance(const Point3f& a, const Point3f& b) {
    const double dx = static_cast<double>(a.x) - static_cast<double>(b.x);
    const double dy = static_cast<double>(a.y) - static_cast<double>(b.y);
    const double dz = static_cast<double>(a.z) - static_cast<double>(b.z);
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Points per chunk of a pass spread over workers.
inline constexpr std::size_t kChunk = 4096;

// At most this many threads work on one pass at once, the caller's included.
inline constexpr std::size_t kPassThreads = 8;

// Passes over the points, in chunks of kChunk, or over other jobs: spread over the
// workers with the calling thread when there is more than one chunk, or run on the
// calling thread alone.
class PointPasses {
public:
    PointPasses(ThreadPool* workers, std::size_t n)
        : n_(n), chunks_((n + kChunk - 1) / kChunk), spread_(chunks_ > 1 ? workers : nullptr, kPassThreads) {}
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
        spread_.run(jobs, work);
    }

private:
    std::size_t n_;
    std::size_t chunks_;
    JobSpread spread_;
};

}  // namespace dl::clustering
