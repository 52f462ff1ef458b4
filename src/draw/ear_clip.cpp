/*
 * Turns a polygon with holes into triangles that name input points by index. The loops become
 * circular rings of nodes kept in one vector, the outer one turning positive and the holes
 * negative, and bridges then splice the holes into the outer ring so that clipping starts from a
 * single ring. Ears are cut off one by one; a ring that offers no more is cleaned, then untangled,
 * then split in two. The searches draw on one shared step budget, and running out sets a failure
 * flag that is never cleared and turns the result into an error.
 */
#include "draw/ear_clip.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dl {

namespace {

// The loops live in one circular doubly linked list of nodes; bridges and splits add
// copies of existing points.
struct Node {
    double x = 0, y = 0;
    std::uint32_t index = 0;  // the input point
    // Links are positions in the node vector rather than pointers, so they survive the vector
    // growing in split. A removed node keeps its own links, and filter and
    // cure_local_intersections read them after the removal.
    int prev = -1, next = -1;
    // Large rings also keep their nodes in z-order (a Morton curve over the bounding box),
    // so an ear test looks only at the nodes near the triangle.
    std::uint32_t z = 0;
    // Unlike the ring, this list has two ends, marked by -1. Copies made by split stay out of it
    // until index_curve runs on their ring.
    int prev_z = -1, next_z = -1;
};

class Clipper {
public:
    // Only a view of the coordinates is kept, so the caller's array must outlive the clipper.
    Clipper(std::span<const double> coords, std::size_t point_count) : coords_(coords) {
        nodes_.reserve(point_count + point_count / 2 + 16);
        const double n = double(point_count);
        // The budget grows with the square of the point count: 100 points get 24 * 10000 + 2000000
        // = 2240000 steps. From roughly 12900 points on, the cap of 4e9 applies; it is tested as a
        // double, before the conversion to an integer.
        const double budget = 24.0 * n * n + 2e6;
        budget_ = budget > 4e9 ? std::uint64_t(4e9) : std::uint64_t(budget);
    }

    std::vector<std::uint32_t> triangles;
    bool failed = false;

    // A loop of points [start, end) as a ring; `positive` asks for a positive signed
    // area (outer loops), else negative (holes). Returns a node of the ring or -1.
    int make_ring(std::size_t start, std::size_t end, bool positive) {
        // The shoelace sum, twice the signed area: the square (0,0), (1,0), (1,1), (0,1) gives 2.
        // The range must not be empty, since j starts at end - 1. If the sign is not the one asked
        // for, the points are inserted backwards.
        double sum = 0;
        for (std::size_t i = start, j = end - 1; i < end; j = i++) {
            sum += coords_[2 * j] * coords_[2 * i + 1] - coords_[2 * i] * coords_[2 * j + 1];
        }
        int last = -1;
        auto add = [&](std::size_t i) { last = insert(std::uint32_t(i), coords_[2 * i], coords_[2 * i + 1], last); };
        if ((sum > 0) == positive) {
            for (std::size_t i = start; i < end; ++i) add(i);
        } else {
            for (std::size_t i = end; i-- > start;) add(i);
        }
        // The input may repeat its first point at the end. That copy is dropped, and the first
        // node is returned in its place.
        if (last >= 0 && same(last, nodes_[last].next)) {
            const int n = nodes_[last].next;
            remove(last);
            last = n;
        }
        return last;
    }

    int eliminate_holes(int outer, std::span<const std::uint32_t> hole_starts, std::size_t point_count) {
        std::vector<int> leftmost;
        for (std::size_t h = 0; h < hole_starts.size(); ++h) {
            const std::size_t start = hole_starts[h];
            const std::size_t end = h + 1 < hole_starts.size() ? hole_starts[h + 1] : point_count;
            if (start >= end) continue;
            int ring = make_ring(start, end, false);
            if (ring < 0) continue;
            leftmost.push_back(leftmost_of(ring));
        }
        // Bridges run to the left, so holes are joined from left to right. A hole can then bridge
        // to one already merged into the outer ring.
        std::sort(leftmost.begin(), leftmost.end(), [&](int a, int b) {
            if (nodes_[a].x != nodes_[b].x) return nodes_[a].x < nodes_[b].x;
            return nodes_[a].y < nodes_[b].y;
        });
        for (int hole : leftmost) {
            const int bridge = find_bridge(hole, outer);
            if (bridge < 0) continue;  // a hole outside the outer loop is ignored
            const int reverse = split(bridge, hole);
            // A bridge can make its end points collinear with their neighbours, so both sides are
            // filtered. The node held in `outer` may be among those removed, hence the new value
            // from the second call.
            filter(reverse, nodes_[reverse].next);
            outer = filter(bridge, nodes_[bridge].next);
        }
        return outer;
    }

    // Clips ears from the ring, with the passes that cure degenerate rings, until one
    // triangle is left or the work budget is used up.
    void run(int start) {
        struct Job {
            int node;
            int pass;
        };
        // An explicit stack holds the rings still to be clipped, so repeated splitting does not
        // deepen the call stack.
        std::vector<Job> jobs{{start, 0}};
        while (!jobs.empty() && !failed) {
            Job job = jobs.back();
            jobs.pop_back();
            int ear = job.node;
            if (ear < 0) continue;
            // Later passes work on the same ring, whose z-order list remove keeps up to date.
            // Rings made by a split come back at pass 0 and are sorted afresh.
            if (job.pass == 0 && hashed_) index_curve(ear);
            int stop = ear;
            // Equal neighbours mean that one or two nodes are left, which hold no triangle.
            while (nodes_[ear].prev != nodes_[ear].next) {
                if (!spend(1)) return;
                const int prev = nodes_[ear].prev, next = nodes_[ear].next;
                if (is_ear(ear)) {
                    emit(prev, ear, next);
                    remove(ear);
                    // Skipping one node past the cut avoids a fan of thin triangles around one
                    // point. Moving `stop` too means that a full turn without an ear is needed
                    // before the next pass.
                    ear = nodes_[next].next;
                    stop = ear;
                    continue;
                }
                ear = next;
                if (ear == stop) {
                    // The cures go from cheap to costly: pass 0 drops duplicate and collinear
                    // points, pass 1 removes small self-crossings, and pass 2 looks for a diagonal
                    // to split along.
                    if (job.pass == 0) {
                        jobs.push_back({filter(ear, -1), 1});
                    } else if (job.pass == 1) {
                        jobs.push_back({cure_local_intersections(filter(ear, -1)), 2});
                    } else {
                        split_and_queue(ear, jobs);
                    }
                    break;
                }
            }
        }
    }

private:
    std::span<const double> coords_;
    std::vector<Node> nodes_;
    std::uint64_t budget_ = 0;
    bool hashed_ = false;
    double min_x_ = 0, min_y_ = 0, inv_size_ = 0;

    // Callers may ignore the result, as index_curve does: the budget is then zero, so the next
    // call fails too, and `failed` stops run.
    bool spend(std::uint64_t steps) {
        if (steps > budget_) {
            budget_ = 0;
            failed = true;
            return false;
        }
        budget_ -= steps;
        return true;
    }

    Node& n(int i) { return nodes_[std::size_t(i)]; }

    int insert(std::uint32_t index, double x, double y, int last) {
        const int id = int(nodes_.size());
        // A new node links to itself, which already makes it a valid ring of one.
        nodes_.push_back(Node{x, y, index, id, id});
        if (last >= 0) {
            n(id).next = n(last).next;
            n(id).prev = last;
            n(n(last).next).prev = id;
            n(last).next = id;
        }
        return id;
    }

    void remove(int i) {
        n(n(i).next).prev = n(i).prev;
        n(n(i).prev).next = n(i).next;
        if (n(i).prev_z >= 0) n(n(i).prev_z).next_z = n(i).next_z;
        if (n(i).next_z >= 0) n(n(i).next_z).prev_z = n(i).prev_z;
    }

    // The Morton code of a point, 15 bits per axis over the polygon's bounding box.
    std::uint32_t z_order(double x, double y) const {
        // Moves the bits of v to the even positions, so 3 (binary 11) becomes 5 (binary 101). With
        // y shifted up by one, cell (3, 1) gets 5 | 2 = 7.
        auto spread = [](std::uint32_t v) {
            v = (v | (v << 8)) & 0x00FF00FF;
            v = (v | (v << 4)) & 0x0F0F0F0F;
            v = (v | (v << 2)) & 0x33333333;
            v = (v | (v << 1)) & 0x55555555;
            return v;
        };
        const double fx = std::clamp((x - min_x_) * inv_size_, 0.0, 32767.0);
        const double fy = std::clamp((y - min_y_) * inv_size_, 0.0, 32767.0);
        return spread(std::uint32_t(fx)) | (spread(std::uint32_t(fy)) << 1);
    }

    // Sorts the ring's nodes into the z-order list.
    void index_curve(int start) {
        std::vector<int> ring;
        int p = start;
        do {
            n(p).z = z_order(n(p).x, n(p).y);
            ring.push_back(p);
            p = n(p).next;
        } while (p != start);
        spend(ring.size());
        std::stable_sort(ring.begin(), ring.end(), [&](int a, int b) { return n(a).z < n(b).z; });
        for (std::size_t k = 0; k < ring.size(); ++k) {
            n(ring[k]).prev_z = k > 0 ? ring[k - 1] : -1;
            n(ring[k]).next_z = k + 1 < ring.size() ? ring[k + 1] : -1;
        }
    }

public:
    // Turns on z-order hashing over the bounding box of all points.
    void enable_hashing() {
        const std::size_t count = coords_.size() / 2;
        double x0 = coords_[0], y0 = coords_[1], x1 = x0, y1 = y0;
        for (std::size_t i = 1; i < count; ++i) {
            x0 = std::min(x0, coords_[2 * i]);
            x1 = std::max(x1, coords_[2 * i]);
            y0 = std::min(y0, coords_[2 * i + 1]);
            y1 = std::max(y1, coords_[2 * i + 1]);
        }
        const double size = std::max(x1 - x0, y1 - y0);
        // When all points coincide there is no scale to divide by; hashing stays off and ears are
        // tested by the plain scan.
        if (!(size > 0)) return;
        min_x_ = x0;
        min_y_ = y0;
        inv_size_ = 32767.0 / size;
        hashed_ = true;
    }

private:
    bool same(int a, int b) { return n(a).x == n(b).x && n(a).y == n(b).y; }

    // Twice the signed area of the triangle a, b, c: positive when it turns left.
    double cross(int a, int b, int c) {
        return (n(b).x - n(a).x) * (n(c).y - n(a).y) - (n(b).y - n(a).y) * (n(c).x - n(a).x);
    }

    static bool in_triangle(double ax, double ay, double bx, double by, double cx, double cy, double px, double py) {
        // Expects a triangle of positive area and counts its edges as inside. For (0,0), (4,0),
        // (0,4) and the point (1,1) the three products are 4, 8 and 4, so the point is in.
        return (ax - px) * (by - py) - (bx - px) * (ay - py) >= 0 &&
               (bx - px) * (cy - py) - (cx - px) * (by - py) >= 0 && (cx - px) * (ay - py) - (ax - px) * (cy - py) >= 0;
    }

    void emit(int a, int b, int c) {
        triangles.push_back(n(a).index);
        triangles.push_back(n(b).index);
        triangles.push_back(n(c).index);
    }

    // Removes duplicate and collinear points from start up to end (the whole ring for -1).
    int filter(int start, int end) {
        // The start node may itself be removed, so callers must go on with the returned node,
        // which is still linked.
        if (start < 0) return start;
        if (end < 0) end = start;
        int p = start;
        bool again;
        do {
            if (!spend(1)) return p;
            again = false;
            if (same(p, n(p).next) || cross(n(p).prev, p, n(p).next) == 0) {
                remove(p);
                // Steps back, because the removal can leave the previous point collinear with its
                // new neighbours. `end` moves along, since the old one may no longer be in the
                // ring and the loop would then miss it.
                p = end = n(p).prev;
                if (p == n(p).next) break;
                again = true;
            } else {
                p = n(p).next;
            }
        } while (again || p != end);
        return end;
    }

    bool is_ear(int ear) { return hashed_ ? is_ear_hashed(ear) : is_ear_scan(ear); }

    bool blocks(int p, double ax, double ay, double bx, double by, double cx, double cy) {
        const Node& q = n(p);
        // A point at a corner's position does not block: bridges and splits put copies of a point
        // at the same place. Otherwise only a reflex or flat vertex counts.
        if ((q.x == ax && q.y == ay) || (q.x == bx && q.y == by) || (q.x == cx && q.y == cy)) return false;
        return in_triangle(ax, ay, bx, by, cx, cy, q.x, q.y) && cross(q.prev, p, q.next) <= 0;
    }

    bool is_ear_hashed(int ear) {
        const int a = n(ear).prev, b = ear, c = n(ear).next;
        if (cross(a, b, c) <= 0) return false;
        const double ax = n(a).x, ay = n(a).y, bx = n(b).x, by = n(b).y, cx = n(c).x, cy = n(c).y;
        const double x0 = std::min({ax, bx, cx}), x1 = std::max({ax, bx, cx});
        const double y0 = std::min({ay, by, cy}), y1 = std::max({ay, by, cy});
        // The code never falls when x or y grows, so a point inside the box has a code between
        // those of its lower and upper corners. The reverse does not hold, which is why `test`
        // still compares coordinates.
        const std::uint32_t min_z = z_order(x0, y0), max_z = z_order(x1, y1);
        auto test = [&](int p) {
            const Node& q = n(p);
            return q.x >= x0 && q.x <= x1 && q.y >= y0 && q.y <= y1 && p != a && p != c &&
                   blocks(p, ax, ay, bx, by, cx, cy);
        };
        int p = n(ear).prev_z, q = n(ear).next_z;
        // Walks outward from the ear both ways at once, as a blocking point is often near it on
        // the curve. The two loops below finish whichever side is left.
        while (p >= 0 && n(p).z >= min_z && q >= 0 && n(q).z <= max_z) {
            if (!spend(2)) return false;
            if (test(p) || test(q)) return false;
            p = n(p).prev_z;
            q = n(q).next_z;
        }
        for (; p >= 0 && n(p).z >= min_z; p = n(p).prev_z) {
            if (!spend(1)) return false;
            if (test(p)) return false;
        }
        for (; q >= 0 && n(q).z <= max_z; q = n(q).next_z) {
            if (!spend(1)) return false;
            if (test(q)) return false;
        }
        return true;
    }

    bool is_ear_scan(int ear) {
        const int a = n(ear).prev, b = ear, c = n(ear).next;
        if (cross(a, b, c) <= 0) return false;  // reflex or flat
        const double ax = n(a).x, ay = n(a).y, bx = n(b).x, by = n(b).y, cx = n(c).x, cy = n(c).y;
        const double x0 = std::min({ax, bx, cx}), x1 = std::max({ax, bx, cx});
        const double y0 = std::min({ay, by, cy}), y1 = std::max({ay, by, cy});
        for (int p = n(c).next; p != a; p = n(p).next) {
            // Running out of steps reports "not an ear", so no triangle is emitted from an
            // unfinished test.
            if (!spend(1)) return false;
            const Node& q = n(p);
            if (q.x < x0 || q.x > x1 || q.y < y0 || q.y > y1) continue;
            if (blocks(p, ax, ay, bx, by, cx, cy)) return false;
        }
        return true;
    }

    static int sign(double v) { return (v > 0) - (v < 0); }

    // Only a box test: it holds for a q already known to lie on the line through p and r.
    bool on_segment(int p, int q, int r) {
        return n(q).x <= std::max(n(p).x, n(r).x) && n(q).x >= std::min(n(p).x, n(r).x) &&
               n(q).y <= std::max(n(p).y, n(r).y) && n(q).y >= std::min(n(p).y, n(r).y);
    }

    bool intersects(int p1, int q1, int p2, int q2) {
        // Two segments cross when each has its ends on different sides of the other. For
        // (0,0)-(2,2) and (0,2)-(2,0) the signs are 1, -1, -1, 1. A zero means a collinear end,
        // which the box tests below settle.
        const int o1 = sign(cross(p1, q1, p2)), o2 = sign(cross(p1, q1, q2));
        const int o3 = sign(cross(p2, q2, p1)), o4 = sign(cross(p2, q2, q1));
        if (o1 != o2 && o3 != o4) return true;
        if (o1 == 0 && on_segment(p1, p2, q1)) return true;
        if (o2 == 0 && on_segment(p1, q2, q1)) return true;
        if (o3 == 0 && on_segment(p2, p1, q2)) return true;
        if (o4 == 0 && on_segment(p2, q1, q2)) return true;
        return false;
    }

    // Whether the diagonal from a towards b starts inside the polygon's angle at a.
    bool locally_inside(int a, int b) {
        // At a convex corner b must lie between both edges; at a reflex or flat one it is enough
        // to be inside of either. With previous (0,4), a (0,0) and next (4,0), b at (1,1) passes
        // and b at (-1,1) does not.
        if (cross(n(a).prev, a, n(a).next) > 0) {
            return cross(a, b, n(a).next) <= 0 && cross(a, n(a).prev, b) <= 0;
        }
        return cross(a, b, n(a).prev) > 0 || cross(a, n(a).next, b) > 0;
    }

    bool middle_inside(int a, int b) {
        // Casts a ray to the right from the diagonal's midpoint and flips at each edge it meets,
        // so an odd count means inside. The strict comparison on both ends counts a shared vertex
        // once and skips horizontal edges.
        const double px = (n(a).x + n(b).x) / 2, py = (n(a).y + n(b).y) / 2;
        bool inside = false;
        int p = a;
        do {
            const Node& u = n(p);
            const Node& v = n(u.next);
            if ((u.y > py) != (v.y > py) && v.y != u.y && px < (v.x - u.x) * (py - u.y) / (v.y - u.y) + u.x) {
                inside = !inside;
            }
            p = u.next;
        } while (p != a);
        return inside;
    }

    bool crosses_polygon(int a, int b) {
        int p = a;
        do {
            if (!spend(1)) return true;
            const int q = n(p).next;
            // Edges that touch either end of the diagonal are skipped. The comparison is by input
            // point, not by node, because a bridged point has several nodes.
            if (n(p).index != n(a).index && q != a && n(p).index != n(b).index && n(q).index != n(b).index &&
                n(q).index != n(a).index && intersects(p, q, a, b)) {
                return true;
            }
            p = q;
        } while (p != a);
        return false;
    }

    bool valid_diagonal(int a, int b) {
        // The ends must not already be neighbours, again by input point. The remaining tests run
        // only if this one passes, since crosses_polygon and middle_inside walk the whole ring.
        return n(n(a).next).index != n(b).index && n(n(a).prev).index != n(b).index && !crosses_polygon(a, b) &&
               locally_inside(a, b) && locally_inside(b, a) && middle_inside(a, b);
    }

    // Links a to b by two new edges; returns the copy of b on the other ring.
    int split(int a, int b) {
        const int a2 = int(nodes_.size());
        nodes_.push_back(Node{n(a).x, n(a).y, n(a).index, -1, -1});
        const int b2 = int(nodes_.size());
        nodes_.push_back(Node{n(b).x, n(b).y, n(b).index, -1, -1});
        // Both neighbours are read before any link changes. Within one ring this makes two:
        // 0-1-2-3 split at 0 and 2 gives 0-2-3 and 2'-0'-1. Between two rings, as for a hole, the
        // same links join them into one.
        const int an = n(a).next, bp = n(b).prev;
        n(a).next = b;
        n(b).prev = a;
        n(a2).next = an;
        n(an).prev = a2;
        n(b2).next = a2;
        n(a2).prev = b2;
        n(bp).next = b2;
        n(b2).prev = bp;
        return b2;
    }

    int leftmost_of(int start) {
        int p = start, best = start;
        do {
            if (n(p).x < n(best).x || (n(p).x == n(best).x && n(p).y < n(best).y)) best = p;
            p = n(p).next;
        } while (p != start);
        return best;
    }

    // The outer node a bridge from the hole's leftmost point can reach: cast a ray to
    // the left, take the nearer end of the edge it meets, then prefer a reflex point
    // inside the triangle so formed at the smallest angle from the ray.
    int find_bridge(int hole, int outer) {
        const double hx = n(hole).x, hy = n(hole).y;
        double qx = -std::numeric_limits<double>::infinity();
        int m = -1;
        int p = outer;
        do {
            if (!spend(1)) return -1;
            const int q = n(p).next;
            // Only edges that run downwards count, which on a positive ring have the interior to
            // their right. Horizontal ones are left out, so the division is by a nonzero height.
            if (hy <= n(p).y && hy >= n(q).y && n(q).y != n(p).y) {
                const double x = n(p).x + (hy - n(p).y) * (n(q).x - n(p).x) / (n(q).y - n(p).y);
                if (x <= hx && x > qx) {
                    qx = x;
                    // With the end of smaller x, the triangle of hole point, hit point and m spans
                    // mx to hx, the range searched below.
                    m = n(p).x < n(q).x ? p : q;
                    if (x == hx) return m;
                }
            }
            p = q;
        } while (p != outer);
        if (m < 0) return -1;

        const int stop = m;
        const double mx = n(m).x, my = n(m).y;
        double tan_min = std::numeric_limits<double>::infinity();
        p = m;
        do {
            if (!spend(1)) return -1;
            const double px = n(p).x, py = n(p).y;
            // The corner order depends on whether m is above or below the ray, because in_triangle
            // needs a positive turn. Excluding hx == px keeps the slope finite.
            if (hx >= px && px >= mx && hx != px &&
                in_triangle(hy < my ? hx : qx, hy, mx, my, hy < my ? qx : hx, hy, px, py)) {
                const double tan = std::fabs(hy - py) / (hx - px);
                // The flattest candidate wins: from (5,0), the point (1,1) with slope 0.25 beats
                // (3,1) with 0.5. On equal slopes the one nearer the hole is taken, and for
                // coinciding nodes the sector test decides.
                if (locally_inside(p, hole) &&
                    (tan < tan_min ||
                     (tan == tan_min && (px > n(m).x || (px == n(m).x && sector_contains_sector(m, p)))))) {
                    m = p;
                    tan_min = tan;
                }
            }
            p = n(p).next;
        } while (p != stop);
        return m;
    }

    bool sector_contains_sector(int m, int p) {
        return cross(n(m).prev, m, n(p).prev) > 0 && cross(n(p).next, m, n(m).next) > 0;
    }

    int cure_local_intersections(int start) {
        if (start < 0) return start;
        int p = start;
        do {
            if (!spend(1)) return start;
            // If the edge into p crosses the edge that leaves its successor, the triangle a, p, b
            // is emitted and both middle nodes go, which links a straight to b.
            const int a = n(p).prev, b = n(n(p).next).next;
            if (!same(a, b) && intersects(a, p, n(p).next, b) && locally_inside(a, b) && locally_inside(b, a)) {
                emit(a, p, b);
                remove(p);
                remove(n(p).next);
                p = start = b;
            }
            p = n(p).next;
        } while (p != start);
        return filter(p, -1);
    }

    // Splits the ring along a valid diagonal and queues both halves.
    template <class Jobs>
    void split_and_queue(int start, Jobs& jobs) {
        int a = start;
        do {
            for (int b = n(n(a).next).next; b != n(a).prev; b = n(b).next) {
                if (!spend(1)) return;
                if (n(a).index != n(b).index && valid_diagonal(a, b)) {
                    int c = split(a, b);
                    a = filter(a, n(a).next);
                    c = filter(c, n(c).next);
                    // Both halves restart at pass 0, since the split's new nodes are in no z-order
                    // list yet.
                    jobs.push_back({a, 0});
                    jobs.push_back({c, 0});
                    return;
                }
            }
            a = n(a).next;
        } while (a != start);
        failed = true;  // no diagonal: the ring cannot be finished
    }
};

}  // namespace

Result<std::vector<std::uint32_t>> ear_clip(std::span<const double> coordinates,
                                            std::span<const std::uint32_t> hole_starts) {
    const std::size_t points = coordinates.size() / 2;
    for (double v : coordinates) {
        if (!std::isfinite(v)) return Error::InvalidInput("polygon coordinates must be finite");
    }
    // Computed before the hole starts are checked, hence the limit to the point count.
    const std::size_t outer_end = hole_starts.empty() ? points : std::min<std::size_t>(hole_starts[0], points);
    for (std::size_t h = 0; h < hole_starts.size(); ++h) {
        if (hole_starts[h] > points || (h > 0 && hole_starts[h] < hole_starts[h - 1])) {
            return Error::InvalidInput("hole start indices must be ascending and within the points");
        }
    }
    Clipper clipper(coordinates, points);
    if (outer_end < 3) return std::vector<std::uint32_t>{};
    int outer = clipper.make_ring(0, outer_end, true);
    if (outer < 0) return std::vector<std::uint32_t>{};
    if (!hole_starts.empty()) outer = clipper.eliminate_holes(outer, hole_starts, points);
    // Small polygons are scanned directly, which saves sorting them.
    if (points > 80) clipper.enable_hashing();
    clipper.run(outer);
    if (clipper.failed) return Error::InvalidInput("polygon could not be triangulated within its work budget");
    return std::move(clipper.triangles);
}

}  // namespace dl
