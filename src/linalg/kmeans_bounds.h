#pragma once
// Bounds on the distances between the points and the centres that let an assignment pass
// skip the points whose nearest centre cannot have changed (Hamerly's: one above the
// distance to a point's centre, one below the distance to every other, and half the gap
// between its centre and the nearest other centre), for bounded finite points.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "linalg/kmeans_clusters.h"
#include "linalg/kmeans_nearest.h"
#include "linalg/kmeans_points.h"
#include "linalg/tuple.h"

namespace dl::clustering {

// True when every coordinate is small enough for the bounds: far from overflow in every
// squared distance, sum and mean of the iterations (and so neither infinite nor NaN).
bool within_bounds(std::span<const Point3f> points);

// Another centre and a lower bound on its true distance from a centre.
struct Neighbour {
    float distance;
    std::uint32_t index;
};

class DistanceBounds {
public:
    DistanceBounds(std::size_t points, std::size_t centres, std::size_t chunks);

    // The bounds of point i from its comparison with every centre.
    void set(std::size_t i, const Nearest& found);
    // Before a pass: how far each centre moved from `before`, and each centre's others by
    // distance from it.
    void prepare(const std::vector<Point3f>& before, const std::vector<Point3f>& centres, PointPasses& passes);
    // The pass over one chunk of points [first, end): the points whose bounds leave their
    // nearest centre in doubt are compared again, and moved in `clusters` when it changed;
    // the result is the same as comparing every point with every centre.
    void assign_chunk(std::size_t chunk, std::size_t first, std::size_t end, std::span<const Point3f> points,
                      const std::vector<Point3f>& centres, const CentreColumns& columns, Clusters& clusters);

private:
    void list_neighbours(std::size_t c, const std::vector<Point3f>& centres);

    std::size_t count_;
    std::vector<float> upper_;
    std::vector<float> lower_;
    // Per chunk, room for the points it leaves in doubt.
    std::vector<std::uint32_t> doubtful_in_chunk_;
    // Per centre: how far it moved in the last update, how far at most its own and every
    // other centre moved, as bounds take them, the gap to its nearest other centre and its
    // others by distance.
    std::vector<double> moved_;
    std::vector<float> own_move_;
    std::vector<float> other_move_;
    std::vector<float> gap_;
    std::vector<Neighbour> neighbours_;
};

}  // namespace dl::clustering
