/*
 * Turns shapes into corners, hash bytes, edges, bounds and triangles. Rectangles and ellipses
 * share one corner and one hash routine, and a rectangle is split into two triangles directly.
 * General outlines go through tessellate_segments, which cleans each segment list into a closed
 * loop, nests the loops by containment and fills them by the even-odd rule. Each filled loop is
 * then wound, joined with its holes and passed to ear_clip. The steps there must run in order:
 * parents before children, and both before depths and holes are used.
 */
#include "draw/shapes.h"

#include <cmath>
#include <cstdint>

#include "draw/ear_clip.h"
#include "linalg/hash_bytes.h"
#include "linalg/transform.h"

namespace dl {

namespace {

// Corners go round the perimeter, which the edge and triangle code below relies on. With centre
// (10, 5), dimensions (4, 2) and no rotation they are (8, 4), (12, 4), (12, 6), (8, 6).
std::array<Point2f, 4> box_corners(Point2f center, Vector2f dimensions, float rotation) {
    const Transform2 r = Transform2::rotation(rotation);
    const float w = dimensions.x / 2.0f, h = dimensions.y / 2.0f;
    const float c = r.forward(0, 0), s = r.forward(1, 0);
    const Point2f offsets[4] = {{-w, -h}, {w, -h}, {w, h}, {-w, h}};
    std::array<Point2f, 4> out;
    for (int k = 0; k < 4; ++k) {
        const float x = c * offsets[k].x - s * offsets[k].y;
        const float y = s * offsets[k].x + c * offsets[k].y;
        out[k] = Point2f(x + center.x, y + center.y);
    }
    return out;
}

// The order of these writes is part of the hash. The centre's stylus values and time are left out,
// so boxes differing only there hash alike; an ellipse and a rectangle of equal geometry also
// write the same bytes, so callers must keep the two kinds apart.
void hash_box(XXH3_state_t* state, const PathPoint& center, Vector2f d, float rotation) {
    hash_bytes::write_f32(state, center.position.x);
    hash_bytes::write_f32(state, center.position.y);
    hash_bytes::write_f32(state, d.x);
    hash_bytes::write_f32(state, d.y);
    hash_bytes::write_f32(state, rotation);
}

constexpr float kNear = 1e-4f;

bool near(Point2f a, Point2f b) { return std::fabs(a.x - b.x) <= kNear && std::fabs(a.y - b.y) <= kNear; }

// The sign gives the winding: (0, 0), (1, 0), (1, 1), (0, 1) yields +1, and the reverse order
// yields -1.
float signed_area(const std::vector<Point2f>& loop) {
    float sum = 0.0f;
    const std::size_t n = loop.size();
    for (std::size_t k = 0; k < n; ++k) {
        const Point2f& a = loop[k];
        const Point2f& b = loop[(k + 1) % n];
        sum += a.x * b.y - b.x * a.y;
    }
    return 0.5f * sum;
}

// Whether the closed loop contains p: on an edge counts; otherwise a ray towards +x.
bool loop_contains(const std::vector<Point2f>& loop, Point2f p) {
    const std::size_t n = loop.size();
    bool inside = false;
    for (std::size_t k = 0; k < n; ++k) {
        const Point2f& a = loop[k];
        const Point2f& b = loop[(k + n - 1) % n];
        const float cross = (b.x - a.x) * (p.y - a.y) - (p.x - a.x) * (b.y - a.y);
        const float dot = (p.x - b.x) * (p.x - a.x) + (p.y - b.y) * (p.y - a.y);
        // A small cross product puts p on the edge's line, and the dot product limits it to the
        // stretch between the ends: for the edge (0, 0) to (2, 0), p = (1, 0) gives -1 and counts,
        // (3, 0) gives 3 and does not.
        if (std::fabs(cross) <= kNear && dot <= kNear) return true;
    }
    for (std::size_t k = 0; k < n; ++k) {
        const Point2f& a = loop[k];
        const Point2f& b = loop[(k + n - 1) % n];
        // Comparing with > at both ends counts a vertex level with p once and skips horizontal
        // edges, which would otherwise divide by zero.
        if ((a.y > p.y) != (b.y > p.y) && p.x < a.x + (b.x - a.x) * (p.y - a.y) / (b.y - a.y)) inside = !inside;
    }
    return inside;
}

// Parent and children are indices into the same node vector, so nodes must not be reordered once
// linked. The area is stored without sign.
struct ContourNode {
    std::optional<std::size_t> parent;
    std::optional<std::size_t> depth;
    std::vector<Point2f> points;
    std::vector<std::size_t> children;
    float area = 0.0f;
};

std::size_t compute_depth(std::vector<ContourNode>& nodes, std::size_t i) {
    // Iterative: walk up to a node with a known depth (or a root), then fill downwards.
    std::vector<std::size_t> chain;
    std::size_t k = i;
    // This ends because a parent is strictly larger than its child, so links cannot form a cycle.
    while (!nodes[k].depth) {
        chain.push_back(k);
        if (!nodes[k].parent) break;
        k = *nodes[k].parent;
    }
    // Going backwards fills parents first: for 2 inside 1 inside 0 the chain is 2, 1, 0 and the
    // depths become 0, 1, 2 from the outermost in. The results stay in the nodes for later calls.
    for (std::size_t j = chain.size(); j-- > 0;) {
        ContourNode& node = nodes[chain[j]];
        node.depth = node.parent ? *nodes[*node.parent].depth + 1 : 0;
    }
    return *nodes[i].depth;
}

void triangulate_polygon(std::vector<Point2f> outer, std::vector<std::vector<Point2f>> holes,
                         std::vector<Triangle>& out) {
    if (outer.size() < 3) return;
    // The outer loop is made positive and the holes negative, whatever direction they were drawn
    // in.
    if (signed_area(outer) < 0.0f) std::reverse(outer.begin(), outer.end());
    for (auto& hole : holes) {
        if (signed_area(hole) >= 0.0f) std::reverse(hole.begin(), hole.end());
    }
    std::vector<Point2f> points = std::move(outer);
    std::vector<std::uint32_t> hole_starts;
    for (auto& hole : holes) {
        // Starts count points, not coordinates: an outer loop of 4 with holes of 3 and 5 gives 4
        // and 7.
        hole_starts.push_back(std::uint32_t(points.size()));
        points.insert(points.end(), hole.begin(), hole.end());
    }
    std::vector<double> flat;
    flat.reserve(points.size() * 2);
    // The coordinates keep the order of points, so the returned indices can look up the original
    // single-precision values.
    for (const Point2f& p : points) {
        flat.push_back(double(p.x));
        flat.push_back(double(p.y));
    }
    auto indices = ear_clip(flat, hole_starts);
    if (!indices.ok()) return;  // a refused polygon is dropped
    for (std::size_t k = 0; k + 2 < indices->size(); k += 3) {
        out.push_back({points[(*indices)[k]], points[(*indices)[k + 1]], points[(*indices)[k + 2]]});
    }
}

}  // namespace

std::array<Point2f, 4> Ellipse::corners() const { return box_corners(center.position, dimensions, rotation); }
std::array<Point2f, 4> Rectangle::corners() const { return box_corners(center.position, dimensions, rotation); }

void Ellipse::hash(XXH3_state_t* state) const { hash_box(state, center, dimensions, rotation); }
void Rectangle::hash(XXH3_state_t* state) const { hash_box(state, center, dimensions, rotation); }

FlattenedPath Rectangle::rasterize() const {
    const auto c = corners();
    LineSegments edges;
    edges.reserve(4);
    for (int k = 0; k < 4; ++k) {
        edges.push_back(
                LineSegment::between(std::nullopt, PathPoint::at(c[k]), PathPoint::at(c[(k + 1) % 4]), false, false));
    }
    FlattenedPath out;
    out.push_back(std::move(edges));
    return out;
}

std::vector<Triangle> Rectangle::tessellate() const {
    const auto c = corners();
    // Both triangles share the diagonal from c[0] to c[2] and have the same winding.
    return {Triangle{c[0], c[1], c[2]}, Triangle{c[0], c[2], c[3]}};
}

std::optional<Bounds2f> Illustration::bounds() const {
    if (const Path* p = path()) return p->bounds();
    // Without a path or a rectangle the ellipse must be present, as it is dereferenced unchecked.
    // Its bounds enclose the rotated corner box, so they can be wider than the curve.
    const auto c = rectangle() ? rectangle()->corners() : ellipse()->corners();
    return Bounds2f::from_points({c[0], c[1], c[2], c[3]});
}

std::vector<Triangle> tessellate_segments(const FlattenedPath& lists) {
    // 1-2. Contours.
    std::vector<ContourNode> nodes;
    for (const LineSegments& list : lists) {
        if (list.empty()) continue;
        std::vector<Point2f> loop;
        auto append = [&](Point2f p) {
            if (!loop.empty() && near(loop.back(), p)) return;
            loop.push_back(p);
        };
        // Adding both ends bridges gaps between segments with a straight edge, while shared ends
        // collapse: A-B, B-C, C-A gives A, B, C, A, and the repeated A is removed below.
        for (const LineSegment& s : list) {
            append(s.start.position);
            append(s.end.position);
        }
        if (loop.size() >= 2 && near(loop.front(), loop.back())) loop.pop_back();
        if (loop.size() < 3) continue;
        const float area = std::fabs(signed_area(loop));
        // Written as a negation so that a NaN area is dropped too.
        if (!(area >= 1e-4f)) continue;
        ContourNode node;
        node.points = std::move(loop);
        node.area = area;
        nodes.push_back(std::move(node));
    }
    // 3. Parents: the smallest strictly larger loop containing the first point.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const Point2f p = nodes[i].points.front();
        std::optional<std::size_t> best;
        for (std::size_t j = 0; j < nodes.size(); ++j) {
            if (j == i || !(nodes[j].area > nodes[i].area)) continue;
            if (best && !(nodes[j].area < nodes[*best].area)) continue;
            if (loop_contains(nodes[j].points, p)) best = j;
        }
        nodes[i].parent = best;
    }
    // 4. Children, in node order.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].parent) nodes[*nodes[i].parent].children.push_back(i);
    }
    // 5-7. Even depths are outer loops, their children holes.
    std::vector<Triangle> out;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // With three nested squares, the outermost is filled with the middle one as its hole, and
        // the innermost, at depth 2, is filled again as an outer loop of its own.
        if (compute_depth(nodes, i) % 2 != 0) continue;
        std::vector<std::vector<Point2f>> holes;
        for (std::size_t c : nodes[i].children) holes.push_back(nodes[c].points);
        triangulate_polygon(nodes[i].points, std::move(holes), out);
    }
    return out;
}

}  // namespace dl
