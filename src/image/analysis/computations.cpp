#include "image/analysis/computations.h"

#include <algorithm>
#include <cmath>

#include "kit/error.h"
#include "linalg/kmeans.h"

namespace dl::computations {

namespace {

// Calls `visit(x, y, rgba)` for every pixel in pixel order.
template <class Visit>
void for_each_pixel(const CPUTexture& texture, Visit&& visit) {
    const auto width = static_cast<std::int32_t>(texture.width());
    const auto height = static_cast<std::int32_t>(texture.height());
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) visit(x, y, texture.rgba(Point2i{x, y}));
    }
}

}  // namespace

VisitedTracker VisitedTracker::create(const CPUTexture& texture) {
    VisitedTracker tracker;
    tracker.width = texture.width();
    tracker.visited.assign(std::size_t(texture.width()) * texture.height(), 0);
    return tracker;
}

bool is_hit(const CPUTexture& texture, Point2i point) {
    return texture.rgba(point)[0] > 0.5f;
}

Bounds2i traverse_lookup(const CPUTexture& texture, VisitedTracker& visited, Point2i seed) {
    const auto width = static_cast<std::int64_t>(texture.width());
    const auto height = static_cast<std::int64_t>(texture.height());
    Bounds2i box(seed, seed);
    std::vector<Point2i> stack{seed};
    while (!stack.empty()) {
        const Point2i p = stack.back();
        stack.pop_back();
        if (!is_hit(texture, p)) continue;
        const Point2i neighbours[8] = {
                {p.x, p.y - 1},     {p.x, p.y + 1},     {p.x - 1, p.y},     {p.x + 1, p.y},
                {p.x + 1, p.y + 1}, {p.x + 1, p.y - 1}, {p.x - 1, p.y + 1}, {p.x - 1, p.y - 1},
        };
        for (const Point2i& n : neighbours) {
            if (n.x < 0 || n.y < 0 || n.x >= width || n.y >= height || visited.is_visited(n)) continue;
            visited.mark(n);
            stack.push_back(n);
        }
        box.min = Point2i{std::min(box.min.x, p.x), std::min(box.min.y, p.y)};
        box.max = Point2i{std::max(box.max.x, p.x), std::max(box.max.y, p.y)};
    }
    return box;
}

std::vector<Bounds2i> connected_component_boxes(const CPUTexture& texture) {
    VisitedTracker visited = VisitedTracker::create(texture);
    std::vector<Bounds2i> boxes;
    const auto width = static_cast<std::int32_t>(texture.width());
    const auto height = static_cast<std::int32_t>(texture.height());
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            const Point2i p{x, y};
            if (visited.is_visited(p)) continue;
            visited.mark(p);
            if (is_hit(texture, p)) boxes.push_back(traverse_lookup(texture, visited, p));
        }
    }
    return boxes;
}

std::optional<Bounds2i> opaque_bounds(const CPUTexture& texture, float alpha_threshold) {
    std::optional<Bounds2i> box;
    for_each_pixel(texture, [&](std::int32_t x, std::int32_t y, const std::array<float, 4>& c) {
        if (c[3] <= alpha_threshold) return;
        if (!box) {
            box = Bounds2i({x, y}, {x, y});
            return;
        }
        box->min = Point2i{std::min(box->min.x, x), std::min(box->min.y, y)};
        box->max = Point2i{std::max(box->max.x, x), std::max(box->max.y, y)};
    });
    return box;
}

Result<std::array<ProfiledColor, 2>> min_max(const CPUTexture& texture) {
    std::optional<std::array<float, 4>> darkest;
    std::optional<std::array<float, 4>> lightest;
    for_each_pixel(texture, [&](std::int32_t, std::int32_t, const std::array<float, 4>& c) {
        if (c[3] <= 0.0f) return;
        if (!darkest || c[0] < (*darkest)[0]) darkest = c;
        if (!lightest || c[0] > (*lightest)[0]) lightest = c;
    });
    if (!darkest) return Error::InternalUnexpected("Expected composition to contain at least one visible pixel");
    const auto& d = *darkest;
    const auto& l = *lightest;
    return std::array<ProfiledColor, 2>{ProfiledColor::new_oklaba(d[0], d[1], d[2], d[3]),
                                        ProfiledColor::new_oklaba(l[0], l[1], l[2], l[3])};
}

std::vector<ProfiledColor> make_palette(const CPUTexture& texture, std::int32_t size) {
    if (size <= 0) return {};
    std::vector<Point3f> points;
    points.reserve(std::size_t(texture.width()) * texture.height());
    for_each_pixel(texture, [&](std::int32_t, std::int32_t, const std::array<float, 4>& c) {
        if (c[3] > 0.0f) points.push_back(Point3f{c[0], c[1], c[2]});
    });
    const std::vector<Point3f> centres = kmeans(points, static_cast<std::size_t>(size), 2000, 1e-6f);
    std::vector<Tuple<3, float>> lab;
    lab.reserve(centres.size());
    for (const Point3f& c : centres) lab.push_back(Tuple<3, float>{c.x, c.y, c.z});
    return ProfiledColor::make_palette(lab);
}

OkLabHist make_ok_lab_histogram(const CPUTexture& texture) {
    OkLabHist histogram = OkLabHist::create(100, 150, 150, 360, 360, 30);
    for_each_pixel(texture, [&](std::int32_t, std::int32_t, const std::array<float, 4>& c) {
        histogram.add_sample(c[0], c[1], c[2], c[3]);
    });
    return histogram;
}

}  // namespace dl::computations
