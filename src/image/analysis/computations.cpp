#include "image/analysis/computations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>

#include "kit/async/thread_pool.h"
#include "kit/error.h"
#include "linalg/kmeans.h"

namespace dl::computations {

namespace {

// Every half's value, indexed by its bits: the same floats as `PixelRGBAF16::rgba`.
const float* half_values() {
    static const std::vector<float> table = [] {
        std::vector<float> values(65536);
        for (std::uint32_t h = 0; h < 65536; ++h) values[h] = half_to_float(static_cast<std::uint16_t>(h));
        return values;
    }();
    return table.data();
}

// A pixel's channels as normalised floats, equal to its `rgba()`: half floats through
// the table, the rest through `rgba()` (inline, so unused channels cost nothing).
template <class P>
struct Channels {
    explicit Channels(const float*) {}
    bool hit(const P& p) const { return p.rgba()[0] > 0.5f; }
    float alpha(const P& p) const { return p.rgba()[3]; }
    std::array<float, 4> rgba(const P& p) const { return p.rgba(); }
};

template <>
struct Channels<PixelRGBAF16> {
    const float* halves;
    explicit Channels(const float* table) : halves(table) {}
    // Red above 0.5 by the bits: positive, past 0.5 and not a NaN (infinity is a hit).
    bool hit(const PixelRGBAF16& p) const { return p.r > 0x3800u && p.r <= 0x7C00u; }
    float alpha(const PixelRGBAF16& p) const { return halves[p.a]; }
    std::array<float, 4> rgba(const PixelRGBAF16& p) const {
        return {halves[p.r], halves[p.g], halves[p.b], halves[p.a]};
    }
};

// Calls `fn(rows, channels)` with the typed rows: the format is dispatched once per
// analysis, not per pixel.
template <class Fn>
decltype(auto) with_rows(const CPUPixelsView& pixels, Fn&& fn) {
    return std::visit(
            [&](const auto& rows) -> decltype(auto) {
                using P = typename std::decay_t<decltype(rows)>::Pixel;
                const float* table = std::is_same_v<P, PixelRGBAF16> ? half_values() : nullptr;
                return fn(rows, Channels<P>(table));
            },
            pixels);
}

// Calls `visit(pixel)` for every pixel in pixel order.
template <class Rows, class Visit>
void for_each_pixel(const Rows& rows, Visit&& visit) {
    for (std::uint32_t y = 0; y < rows.height; ++y) {
        const auto* row = rows.row(y);
        for (std::uint32_t x = 0; x < rows.width; ++x) visit(row[x]);
    }
}

std::uint32_t width_of(const CPUPixelsView& pixels) {
    return std::visit([](const auto& rows) { return rows.width; }, pixels);
}
std::uint32_t height_of(const CPUPixelsView& pixels) {
    return std::visit([](const auto& rows) { return rows.height; }, pixels);
}

// At most this many bands of work run at once.
constexpr std::size_t kMaxBands = 8;

// Splits [0, count) into up to one band per core (at most kMaxBands) of at least
// `per_band` items each and runs `work(first, end, band)` for each, on threads of their
// own besides the caller's; then, on the caller's thread and in band order, `joined(first,
// end, band)` for each band as soon as that band's work is done. Returns the number of
// bands. Every use joins the bands' results in band order, so no result depends on the
// number of bands.
template <class Work, class Joined>
std::size_t for_bands(std::uint64_t count, std::uint64_t per_band, Work&& work, Joined&& joined) {
    static const std::uint64_t cores = std::clamp<std::uint64_t>(usable_processor_count(), 1, kMaxBands);
    const std::uint64_t bands = std::clamp<std::uint64_t>(count / per_band, 1, cores);
    const std::uint64_t size = (count + bands - 1) / bands;
    auto first = [&](std::uint64_t b) { return std::min(count, b * size); };
    auto end = [&](std::uint64_t b) { return std::min(count, (b + 1) * size); };
    std::vector<std::thread> threads;
    std::uint64_t started = 1;
    try {
        for (; started < bands; ++started) {
            threads.emplace_back([&, b = started] { work(first(b), end(b), static_cast<std::size_t>(b)); });
        }
    } catch (const std::system_error&) {
        // The remaining bands run on this thread below.
    }
    for (std::uint64_t b = 0; b < bands; ++b) {
        if (b == 0 || b >= started)
            work(first(b), end(b), static_cast<std::size_t>(b));
        else
            threads[b - 1].join();
        joined(first(b), end(b), static_cast<std::size_t>(b));
    }
    return static_cast<std::size_t>(bands);
}

// A horizontal run of hits in one row, both ends inclusive.
struct Run {
    std::int32_t x0;
    std::int32_t x1;
    std::int32_t y;
};

// The runs of hits of rows [first, end), row by row, left to right.
template <class Rows, class C>
void hit_runs(const Rows& rows, const C& channels, std::uint32_t first, std::uint32_t end, std::vector<Run>& out) {
    const auto width = static_cast<std::int32_t>(rows.width);
    for (std::uint32_t y = first; y < end; ++y) {
        const auto* row = rows.row(y);
        std::int32_t x = 0;
        while (x < width) {
            while (x < width && !channels.hit(row[x])) ++x;
            if (x == width) break;
            const std::int32_t x0 = x;
            while (x < width && channels.hit(row[x])) ++x;
            out.push_back(Run{x0, x - 1, static_cast<std::int32_t>(y)});
        }
    }
}

// Eight bytes of a mask row, in memory order.
std::uint64_t load8(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Whether one of the eight bytes is 0.
bool has_zero_byte(std::uint64_t v) { return ((v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull) != 0; }

// The index of the first non-zero byte of row[x, width), or width.
std::uint32_t next_set(const std::uint8_t* row, std::uint32_t x, std::uint32_t width) {
    while (x + 8 <= width && load8(row + x) == 0) x += 8;
    while (x < width && row[x] == 0) ++x;
    return x;
}

// The index of the first zero byte of row[x, width), or width.
std::uint32_t next_clear(const std::uint8_t* row, std::uint32_t x, std::uint32_t width) {
    while (x + 8 <= width && !has_zero_byte(load8(row + x))) x += 8;
    while (x < width && row[x] != 0) ++x;
    return x;
}

// The runs of set bytes of mask rows [first, end), row by row, left to right.
void mask_runs(const PixelMaskView& mask, std::uint32_t first, std::uint32_t end, std::vector<Run>& out) {
    for (std::uint32_t y = first; y < end; ++y) {
        const std::uint8_t* row = mask.row(y);
        std::uint32_t x = 0;
        while (true) {
            x = next_set(row, x, mask.width);
            if (x == mask.width) break;
            const std::uint32_t x0 = x;
            x = next_clear(row, x, mask.width);
            out.push_back(
                    Run{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(x) - 1, static_cast<std::int32_t>(y)});
        }
    }
}

// Union-find over run indices; every root is the smallest index of its set.
std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

void unite(std::vector<std::uint32_t>& parent, std::uint32_t a, std::uint32_t b) {
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a < b)
        parent[b] = a;
    else if (b < a)
        parent[a] = b;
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
    return connected_component_boxes(texture.view());
}

namespace {

// The boxes of the eight-connected components of the runs of every band (bands in row
// order, each band's runs in scan order).
std::vector<Bounds2i> boxes_of_runs(const std::vector<std::vector<Run>>& band_runs, std::size_t bands) {
    std::vector<Run> runs;
    {
        std::size_t total = 0;
        for (std::size_t b = 0; b < bands; ++b) total += band_runs[b].size();
        runs.reserve(total);
        for (std::size_t b = 0; b < bands; ++b) runs.insert(runs.end(), band_runs[b].begin(), band_runs[b].end());
    }
    const auto count = static_cast<std::uint32_t>(runs.size());
    std::vector<std::uint32_t> parent(count);
    for (std::uint32_t i = 0; i < count; ++i) parent[i] = i;

    // [above, above_end) are the runs of the row above the current run's row.
    std::uint32_t above = 0, above_end = 0, row_begin = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const Run& run = runs[i];
        if (i == 0 || run.y != runs[i - 1].y) {
            const bool adjacent = i > 0 && runs[i - 1].y == run.y - 1;
            above = adjacent ? row_begin : i;
            above_end = i;
            row_begin = i;
        }
        while (above < above_end && runs[above].x1 < run.x0 - 1) ++above;
        for (std::uint32_t k = above; k < above_end && runs[k].x0 <= run.x1 + 1; ++k) unite(parent, i, k);
    }

    std::vector<Bounds2i> boxes;
    std::vector<std::uint32_t> box_of(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const Run& run = runs[i];
        const std::uint32_t root = find_root(parent, i);
        if (root == i) {
            box_of[i] = static_cast<std::uint32_t>(boxes.size());
            boxes.push_back(Bounds2i(Point2i{run.x0, run.y}, Point2i{run.x1, run.y}));
            continue;
        }
        Bounds2i& box = boxes[box_of[root]];
        box.min.x = std::min(box.min.x, run.x0);
        box.max.x = std::max(box.max.x, run.x1);
        box.max.y = run.y;
    }
    return boxes;
}

// Rows per band of a run search over rows `width` pixels wide.
std::uint64_t rows_per_band(std::uint32_t width) {
    return std::max<std::uint64_t>(1, (1u << 18) / std::max<std::uint32_t>(width, 1));
}

}  // namespace

std::vector<Bounds2i> connected_component_boxes(const CPUPixelsView& texture) {
    // The same components as the flood fill from each unvisited hit in scan order,
    // found over runs of hits instead of pixels: the runs of each band of rows in
    // parallel, then one pass joining every run to the runs it touches (eight-connected:
    // overlapping or diagonally adjacent) in the row above. A component's root is its
    // first run in scan order, which holds its first pixel, so the boxes come out in
    // the order of their first pixels.
    std::vector<std::vector<Run>> band_runs(kMaxBands);
    const std::size_t bands = with_rows(texture, [&](const auto& rows, const auto& channels) {
        return for_bands(
                rows.height, rows_per_band(rows.width),
                [&](std::uint64_t first, std::uint64_t end, std::size_t band) {
                    hit_runs(rows, channels, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end),
                             band_runs[band]);
                },
                [](std::uint64_t, std::uint64_t, std::size_t) {});
    });
    return boxes_of_runs(band_runs, bands);
}

std::vector<Bounds2i> connected_component_boxes(const PixelMaskView& hits) {
    std::vector<std::vector<Run>> band_runs(kMaxBands);
    const std::size_t bands = for_bands(
            hits.height, rows_per_band(hits.width),
            [&](std::uint64_t first, std::uint64_t end, std::size_t band) {
                mask_runs(hits, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end), band_runs[band]);
            },
            [](std::uint64_t, std::uint64_t, std::size_t) {});
    return boxes_of_runs(band_runs, bands);
}

namespace {

// Widens `box` to the span [x0, x1] of row y, rows coming in increasing order.
void widen_by_row(std::optional<Bounds2i>& box, std::int32_t x0, std::int32_t x1, std::int32_t y) {
    if (!box) {
        box = Bounds2i({x0, y}, {x1, y});
        return;
    }
    box->min = Point2i{std::min(box->min.x, x0), box->min.y};
    box->max = Point2i{std::max(box->max.x, x1), y};
}

}  // namespace

std::optional<Bounds2i> mask_bounds(const PixelMaskView& mask) {
    // As opaque_bounds, over the set bytes.
    const std::uint32_t width = mask.width;
    std::optional<Bounds2i> box;
    for (std::uint32_t y = 0; y < mask.height; ++y) {
        const std::uint8_t* row = mask.row(y);
        const std::uint32_t x0 = next_set(row, 0, width);
        if (x0 == width) continue;
        const std::uint32_t stop = box ? std::max<std::uint32_t>(x0, static_cast<std::uint32_t>(box->max.x)) : x0;
        std::uint32_t x1 = width - 1;
        while (x1 >= stop + 8 && load8(row + x1 - 7) == 0) x1 -= 8;
        while (x1 > stop && row[x1] == 0) --x1;
        widen_by_row(box, static_cast<std::int32_t>(x0), static_cast<std::int32_t>(x1), static_cast<std::int32_t>(y));
    }
    return box;
}

std::optional<Bounds2i> opaque_bounds(const CPUTexture& texture, float alpha_threshold) {
    return opaque_bounds(texture.view(), alpha_threshold);
}

std::optional<Bounds2i> opaque_bounds(const CPUPixelsView& texture, float alpha_threshold) {
    // Per row: the first opaque pixel from the left, and the last from the right down to
    // the box's current right edge (no pixel left of it can widen the box there).
    return with_rows(texture, [&](const auto& rows, const auto& channels) {
        const auto width = static_cast<std::int32_t>(rows.width);
        const auto height = static_cast<std::int32_t>(rows.height);
        auto opaque = [&](const auto& p) { return !(channels.alpha(p) <= alpha_threshold); };
        std::optional<Bounds2i> box;
        for (std::int32_t y = 0; y < height; ++y) {
            const auto* row = rows.row(y);
            std::int32_t x0 = 0;
            while (x0 < width && !opaque(row[x0])) ++x0;
            if (x0 == width) continue;
            const std::int32_t stop = box ? std::max(x0, box->max.x) : x0;
            std::int32_t x1 = width - 1;
            while (x1 > stop && !opaque(row[x1])) --x1;
            widen_by_row(box, x0, x1, y);
        }
        return box;
    });
}

Result<std::array<ProfiledColor, 2>> min_max(const CPUTexture& texture) { return min_max(texture.view()); }

Result<std::array<ProfiledColor, 2>> min_max(const CPUPixelsView& texture) {
    std::optional<std::array<float, 4>> darkest;
    std::optional<std::array<float, 4>> lightest;
    with_rows(texture, [&](const auto& rows, const auto& channels) {
        for_each_pixel(rows, [&](const auto& p) {
            const std::array<float, 4> c = channels.rgba(p);
            if (c[3] <= 0.0f) return;
            if (!darkest || c[0] < (*darkest)[0]) darkest = c;
            if (!lightest || c[0] > (*lightest)[0]) lightest = c;
        });
    });
    if (!darkest) return Error::InternalUnexpected("Expected composition to contain at least one visible pixel");
    const auto& d = *darkest;
    const auto& l = *lightest;
    return std::array<ProfiledColor, 2>{ProfiledColor::new_oklaba(d[0], d[1], d[2], d[3]),
                                        ProfiledColor::new_oklaba(l[0], l[1], l[2], l[3])};
}

std::vector<ProfiledColor> make_palette(const CPUTexture& texture, std::int32_t size, ThreadPool* workers) {
    return make_palette(texture.view(), size, workers);
}

std::vector<ProfiledColor> make_palette(const CPUPixelsView& texture, std::int32_t size, ThreadPool* workers) {
    if (size <= 0) return {};
    std::vector<Point3f> points;
    points.reserve(std::size_t(width_of(texture)) * height_of(texture));
    with_rows(texture, [&](const auto& rows, const auto& channels) {
        for_each_pixel(rows, [&](const auto& p) {
            const std::array<float, 4> c = channels.rgba(p);
            if (c[3] > 0.0f) points.push_back(Point3f{c[0], c[1], c[2]});
        });
    });
    const std::vector<Point3f> centres = kmeans(points, static_cast<std::size_t>(size), 2000, 1e-6f, workers);
    std::vector<Tuple<3, float>> lab;
    lab.reserve(centres.size());
    for (const Point3f& c : centres) lab.push_back(Tuple<3, float>{c.x, c.y, c.z});
    return ProfiledColor::make_palette(lab);
}

OkLabHist make_ok_lab_histogram(const CPUTexture& texture) { return make_ok_lab_histogram(texture.view()); }

OkLabHist make_ok_lab_histogram(const CPUPixelsView& texture) {
    // The bins of the pixels are found in parallel, a chunk of rows at a time; each
    // band's are added as soon as the band is done and those before it are added, so the
    // sums run in pixel order, the same as sample by sample.
    OkLabHist histogram = OkLabHist::create(100, 150, 150, 360, 360, 30);
    constexpr std::size_t kChunk = 1u << 20;
    with_rows(texture, [&](const auto& rows, const auto& channels) {
        const std::size_t width = rows.width;
        if (width == 0) return;
        const std::uint32_t chunk_rows = static_cast<std::uint32_t>(std::max<std::size_t>(1, kChunk / width));
        const auto bins = std::make_unique_for_overwrite<OkLabHist::SampleBins[]>(
                width * std::min<std::size_t>(chunk_rows, rows.height));
        for (std::uint32_t top = 0; top < rows.height; top += chunk_rows) {
            const std::uint32_t count = std::min(chunk_rows, rows.height - top);
            for_bands(
                    count, std::max<std::size_t>(1, (1u << 15) / width),
                    [&](std::uint64_t first, std::uint64_t end, std::size_t) {
                        for (std::uint64_t r = first; r < end; ++r) {
                            const auto* row = rows.row(top + static_cast<std::uint32_t>(r));
                            OkLabHist::SampleBins* out = bins.get() + r * width;
                            for (std::size_t x = 0; x < width; ++x) {
                                const std::array<float, 4> c = channels.rgba(row[x]);
                                histogram.sample_bins(c[0], c[1], c[2], out[x]);
                            }
                        }
                    },
                    [&](std::uint64_t first, std::uint64_t end, std::size_t) {
                        for (std::uint64_t r = first; r < end; ++r) {
                            const auto* row = rows.row(top + static_cast<std::uint32_t>(r));
                            const OkLabHist::SampleBins* in = bins.get() + r * width;
                            for (std::size_t x = 0; x < width; ++x)
                                histogram.add_to_bins(in[x], channels.alpha(row[x]));
                        }
                    });
        }
    });
    return histogram;
}

}  // namespace dl::computations
