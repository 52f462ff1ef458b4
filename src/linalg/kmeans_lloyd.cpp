/*
 * Alternates between assigning points and moving centres until the largest move is small enough or
 * the passes run out. The first pass compares each point with every centre and records the result
 * in the bounds, if there are any; later passes let the bounds decide which points to compare.
 * Each chunk ends with end_chunk, which readies its groups for clusters.update.
 */
#include "linalg/kmeans_lloyd.h"

#include <cmath>
#include <optional>

#include "linalg/kmeans_bounds.h"
#include "linalg/kmeans_clusters.h"
#include "linalg/kmeans_nearest.h"

namespace dl::clustering {

std::vector<Point3f> lloyd_iterations(std::span<const Point3f> points, std::vector<Point3f> centres,
                                      std::size_t max_iterations, float tolerance, PointPasses& passes) {
    // update returns a squared distance, so the tolerance is squared once: 0.01 is compared as
    // about 0.0001.
    const float tolerance_squared = tolerance * tolerance;
    Clusters clusters(points, centres.size(), passes.chunks());
    // Points too large for the bounds, infinite or NaN are compared with every centre in
    // every pass.
    std::optional<DistanceBounds> bounds;
    if (within_bounds(points)) bounds.emplace(points.size(), centres.size(), passes.chunks());
    CentreColumns columns;
    std::vector<Point3f> before;
    for (std::size_t iterations = 1;; ++iterations) {
        const bool first_pass = iterations == 1;
        columns.fill(centres);
        if (bounds && !first_pass) {
            bounds->prepare(before, centres, passes);
            passes.run([&](std::size_t chunk, std::size_t first, std::size_t end) {
                bounds->assign_chunk(chunk, first, end, points, centres, columns, clusters);
                clusters.end_chunk(chunk, first, end, false);
            });
        } else {
            passes.run([&](std::size_t chunk, std::size_t first, std::size_t end) {
                for (std::size_t i = first; i < end; ++i) {
                    Nearest found = nearest(points[i], columns);
                    if (bounds) {
                        bounds->set(i, found);
                    } else if (std::isnan(squared_distance(points[i], centres[0]))) {
                        found.index = 0;  // compared first, no later centre is strictly nearer
                    }
                    // Calling move for an unchanged point would flag its cluster and have it
                    // summed again for nothing.
                    if (found.index != clusters.of(i)) clusters.move(chunk, first, i, found.index);
                }
                clusters.end_chunk(chunk, first, end, first_pass);
            });
        }
        // Copied before update overwrites the centres, since the next prepare takes both the old
        // and the new positions.
        if (bounds) before = centres;
        const float shift = clusters.update(centres, first_pass, passes);
        // Tested after update, so the returned centres are the means of the last assignment and at
        // least one pass runs.
        if (shift <= tolerance_squared || iterations >= max_iterations) return centres;
    }
}

}  // namespace dl::clustering
