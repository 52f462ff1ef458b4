#pragma once
// A point's nearest centre among all of them, four centres at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "linalg/tuple.h"

namespace dl::clustering {

// A point's nearest centre as a pass comparing it with every centre in index order finds
// it (ties to the lowest index), its squared distance, and the smallest squared distance
// to any other centre, in `Distance` precision.
template <typename Distance>
struct NearestOf {
    std::uint32_t index = 0;
    Distance best = std::numeric_limits<Distance>::infinity();
    Distance second = std::numeric_limits<Distance>::infinity();

    // Takes centre `c` at squared distance `d`: the nearest when nearer, or as near with a
    // lower index; equal distances count apart.
    void take(Distance d, std::uint32_t c) {
        if (d < best || (d == best && c < index)) {
            second = best;
            best = d;
            index = c;
        } else if (d < second) {
            second = d;
        }
    }
    // Centres farther than this in squares change nothing.
    Distance bound() const { return second; }
};

// In float squared distances, as the passes over every centre compute them.
using Nearest = NearestOf<float>;

// The centres' coordinates in columns, padded to whole groups of four with centres at
// infinity (whose squared distance from a finite point is infinite or NaN, never nearest).
struct CentreColumns {
    std::vector<float> x, y, z;
    void fill(const std::vector<Point3f>& centres) {
        const std::size_t padded = (centres.size() + 3) / 4 * 4;
        const float far = std::numeric_limits<float>::infinity();
        x.assign(padded, far);
        y.assign(padded, far);
        z.assign(padded, far);
        for (std::size_t c = 0; c < centres.size(); ++c) {
            x[c] = centres[c].x;
            y[c] = centres[c].y;
            z[c] = centres[c].z;
        }
    }
};

// The nearest centre of `p` among the centres of `columns`, comparing the same squared
// distances as `squared_distance`, each the same operations in the same order, in four
// lanes of centres. A NaN distance is never nearest (but may make `second` NaN); when
// every distance is NaN or infinite, centre 0 is.
inline Nearest nearest(const Point3f& p, const CentreColumns& columns) {
    using Lanes = float __attribute__((vector_size(16)));
    using Indices = std::int32_t __attribute__((vector_size(16)));
    const float inf = std::numeric_limits<float>::infinity();
    const Lanes px = Lanes{} + p.x;
    const Lanes py = Lanes{} + p.y;
    const Lanes pz = Lanes{} + p.z;
    // Per lane, the nearest centre and the two smallest distances.
    Lanes first = Lanes{} + inf;
    Lanes second = first;
    Indices index = {0, 1, 2, 3};
    Indices lane_centre = index;
    const std::size_t padded = columns.x.size();
    for (std::size_t c = 0; c < padded; c += 4) {
        Lanes x, y, z;
        std::memcpy(&x, columns.x.data() + c, sizeof x);
        std::memcpy(&y, columns.y.data() + c, sizeof y);
        std::memcpy(&z, columns.z.data() + c, sizeof z);
        const Lanes dx = px - x;
        const Lanes dy = py - y;
        const Lanes dz = pz - z;
        const Lanes d = (dx * dx + dy * dy) + dz * dz;
        index = d < first ? lane_centre : index;
        const Lanes passed = first > d ? first : d;  // NaN when d is
        second = passed < second ? passed : second;
        first = d < first ? d : first;
        lane_centre += 4;
    }
    Nearest found;
    for (int lane = 0; lane < 4; ++lane) found.take(first[lane], static_cast<std::uint32_t>(index[lane]));
    for (int lane = 0; lane < 4; ++lane) {
        if (second[lane] < found.second) found.second = second[lane];
    }
    return found;
}

}  // namespace dl::clustering
