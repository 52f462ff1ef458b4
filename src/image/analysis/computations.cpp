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

// One byte per pixel, 1 where `test` holds for the pixel's RGBA, in pixel order: the
// format is dispatched once, not per pixel.
template <class Test>
std::vector<std::uint8_t> pixel_mask(const CPUTexture& texture, Test&& test) {
    return std::visit(
            [&](const auto& rows) {
                std::vector<std::uint8_t> mask(rows.pixels.size());
                for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = test(rows.pixels[i].rgba()) ? 1 : 0;
                return mask;
            },
            texture.pixels());
}

}  // namespace

VisitedTracker VisitedTracker::create(const CPUTexture& texture) {
    VisitedTracker tracker;
    tracker.width = texture.width();
    tracker.visited.assign(std::size_t(texture.width()) * texture.height(), 0);
    return tracker;
}

bool is_hit(const CPUTexture& texture, Point2i point) { return texture.rgba(point)[0] > 0.5f; }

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
    // The hits found in one pass (the red channel alone is read), then the same scan and
    // traversal as traverse_lookup over them.
    const std::vector<std::uint8_t> hits =
            pixel_mask(texture, [](const std::array<float, 4>& c) { return c[0] > 0.5f; });
    const auto width = static_cast<std::int32_t>(texture.width());
    const auto height = static_cast<std::int32_t>(texture.height());
    auto at = [&](std::int32_t x, std::int32_t y) { return std::size_t(std::int64_t(y) * width + x); };
    std::vector<std::uint8_t> visited(hits.size(), 0);
    std::vector<Bounds2i> boxes;
    std::vector<Point2i> stack;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            if (visited[at(x, y)]) continue;
            visited[at(x, y)] = 1;
            if (!hits[at(x, y)]) continue;
            Bounds2i box(Point2i{x, y}, Point2i{x, y});
            stack.assign(1, Point2i{x, y});
            while (!stack.empty()) {
                const Point2i p = stack.back();
                stack.pop_back();
                if (!hits[at(p.x, p.y)]) continue;
                for (std::int32_t dy = -1; dy <= 1; ++dy) {
                    for (std::int32_t dx = -1; dx <= 1; ++dx) {
                        const std::int32_t nx = p.x + dx, ny = p.y + dy;
                        if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= width || ny >= height ||
                            visited[at(nx, ny)])
                            continue;
                        visited[at(nx, ny)] = 1;
                        stack.push_back(Point2i{nx, ny});
                    }
                }
                box.min = Point2i{std::min(box.min.x, p.x), std::min(box.min.y, p.y)};
                box.max = Point2i{std::max(box.max.x, p.x), std::max(box.max.y, p.y)};
            }
            boxes.push_back(box);
        }
    }
    return boxes;
}

std::optional<Bounds2i> opaque_bounds(const CPUTexture& texture, float alpha_threshold) {
    const std::vector<std::uint8_t> opaque =
            pixel_mask(texture, [&](const std::array<float, 4>& c) { return !(c[3] <= alpha_threshold); });
    const auto width = static_cast<std::int32_t>(texture.width());
    const auto height = static_cast<std::int32_t>(texture.height());
    std::optional<Bounds2i> box;
    for (std::int32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = opaque.data() + std::int64_t(y) * width;
        const std::uint8_t* first = std::find(row, row + width, 1);
        if (first == row + width) continue;
        const std::int32_t x0 = std::int32_t(first - row);
        std::int32_t x1 = width - 1;
        while (!row[x1]) --x1;
        if (!box) {
            box = Bounds2i({x0, y}, {x1, y});
            continue;
        }
        box->min = Point2i{std::min(box->min.x, x0), box->min.y};
        box->max = Point2i{std::max(box->max.x, x1), y};
    }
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
