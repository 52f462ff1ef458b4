#pragma once
// A tree of many centres for finding a point's two nearest: memory linear in the centres,
// a look-up in about the logarithm of their number.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "linalg/kmeans_nearest.h"
#include "linalg/kmeans_points.h"
#include "linalg/tuple.h"

namespace dl::clustering {

// A point's nearest centre and the nearest other, in double precision.
using NearestTwo = NearestOf<double>;

// A k-d tree of the centres (finite coordinates), and each centre's nearest others. Centres
// may move after it is built: the look-ups stay exact, widening their search by how far
// any centre strayed from where it was built, and `strayed_far` says when building it
// again pays.
class CentreTree {
public:
    // Builds the tree, and with `neighbours` each centre's list of nearest others (over
    // `passes`), which pays when points are looked up many times more often than centres.
    void build(const std::vector<Point3f>& centres, PointPasses& passes, bool neighbours);
    // Centre c is now at p.
    void move(std::uint32_t c, const Point3f& p);
    // True when the centres strayed far from where the tree was built, compared with the
    // usual distance between neighbouring centres.
    bool strayed_far() const { return stray_ > rebuild_stray_; }
    NearestTwo nearest_two(const Point3f& p) const;
    // The same for a point whose centre is `own` at a distance of at most `upper`, except
    // that `second` may be any lower bound on the squared distance of every centre but the
    // nearest: looks only among own's nearest others when they hold every centre that could
    // be nearer than own, else (or without the lists) in the whole tree.
    NearestTwo nearest_two_near(const Point3f& p, std::uint32_t own, double upper) const;

private:
    struct Slot {
        float x, y, z;
        std::uint32_t centre;
        // The squared distance from q, in double precision.
        double squared_from(const double q[3]) const {
            const double dx = q[0] - x;
            const double dy = q[1] - y;
            const double dz = q[2] - z;
            return dx * dx + dy * dy + dz * dz;
        }
    };
    void build_range(std::size_t lo, std::size_t hi);
    template <class Found>
    void search(std::size_t lo, std::size_t hi, const double q[3], Found& found) const;
    void list_neighbours(std::uint32_t c, const Point3f& at);

    // The centres in tree order, at their current positions.
    std::vector<Slot> slots_;
    // Per inner slot: the axis across which it splits its range, and where (as built).
    std::vector<std::uint8_t> axis_;
    std::vector<float> split_;
    std::vector<std::uint32_t> slot_of_;
    std::vector<Point3f> built_;
    // Per centre, its nearest others where the tree was built, and a lower bound on the
    // distance (as built) of every other centre not listed.
    std::vector<std::uint32_t> neighbours_;
    std::vector<double> reach_;
    double stray_ = 0.0;
    double rebuild_stray_ = 0.0;
};

}  // namespace dl::clustering
