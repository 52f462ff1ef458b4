// Pixel analyses of a rendered composition, run on the CPU over a read-back texture.
//
// Every analysis reads pixels only as normalised RGBA floats (a pixel's `rgba()`,
// whatever the texture's format) and gives the results of visiting them in pixel order:
// rows from the top, columns from the left. None allocates per pixel; none can fail
// except where a function says so. Each takes a texture or borrowed rows of pixels (a
// readback's mapped rows, for one): the results are the same. The region analyses also
// take a mask of the pixels their rule selects (see pixel_mask.h), with the same results
// as over pixels that the rule selects exactly there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "color/oklab_hist.h"
#include "image/analysis/pixel_mask.h"
#include "image/textures/cpu_texture.h"
#include "image/profiled_color.h"
#include "kit/result.h"
#include "linalg/bounds.h"

namespace dl {
class ThreadPool;
}

namespace dl::computations {

// One visited flag per pixel for one component search, indexed by y * width + x.
struct VisitedTracker {
    std::vector<std::uint8_t> visited;
    std::int64_t width = 0;

    static VisitedTracker create(const CPUTexture& texture);
    bool is_visited(Point2i p) const { return visited[index(p)] != 0; }
    void mark(Point2i p) { visited[index(p)] = 1; }

private:
    std::size_t index(Point2i p) const { return static_cast<std::size_t>(std::int64_t(p.y) * width + p.x); }
};

// Whether the pixel's red channel is strictly greater than 0.5 (a NaN red is no hit).
bool is_hit(const CPUTexture& texture, Point2i point);

// The inclusive box of the eight-connected component of hits around `seed`, found with
// an explicit stack. The caller has marked the seed visited and found it a hit; every
// neighbour considered is marked visited when it is pushed, hit or not.
Bounds2i traverse_lookup(const CPUTexture& texture, VisitedTracker& visited, Point2i seed);

// The inclusive boxes (texture pixels, origin top-left, y down) of the eight-connected
// regions of hits, in the order of each region's first pixel in the scan.
std::vector<Bounds2i> connected_component_boxes(const CPUTexture& texture);
std::vector<Bounds2i> connected_component_boxes(const CPUPixelsView& texture);
// The same over a mask whose set bytes are the hits.
std::vector<Bounds2i> connected_component_boxes(const PixelMaskView& hits);

// The inclusive box of the pixels whose alpha is not <= `alpha_threshold` (a NaN alpha
// counts, a NaN threshold selects every pixel); none when there is no such pixel.
std::optional<Bounds2i> opaque_bounds(const CPUTexture& texture, float alpha_threshold);
std::optional<Bounds2i> opaque_bounds(const CPUPixelsView& texture, float alpha_threshold);
// The inclusive box of the set bytes of a mask; none when no byte is set.
std::optional<Bounds2i> mask_bounds(const PixelMaskView& mask);

// The darkest and the lightest visible pixel (alpha not <= 0) of an OkLabA read-back by
// L alone: ties keep the earlier pixel and a NaN L never replaces a found one. Both
// come back as OkLabA colours with their own a, b and alpha. A texture without a
// visible pixel fails with InternalUnexpected
// "Expected composition to contain at least one visible pixel".
Result<std::array<ProfiledColor, 2>> min_max(const CPUTexture& texture);
Result<std::array<ProfiledColor, 2>> min_max(const CPUPixelsView& texture);

// A palette of opaque OkLabA colours: k-means (2000 iterations at most, tolerance 1e-6)
// over the (L, a, b) of the pixels whose alpha is greater than 0, with k = `size`, the
// colours in the order `kmeans` gives them. Equal pixels give one colour: a `size` at
// least the number of distinct such colours gives each of them once, however large.
// Empty only without such pixels. `size` must be at least 1 (the caller checks). Given
// workers, the clustering spreads its passes over them; the colours are the same to the
// bit either way.
std::vector<ProfiledColor> make_palette(const CPUTexture& texture, std::int32_t size, ThreadPool* workers = nullptr);
std::vector<ProfiledColor> make_palette(const CPUPixelsView& texture, std::int32_t size, ThreadPool* workers = nullptr);

// The OkLab histogram of an OkLabA read-back (100 lightness bins, 150 x 150 a-by-b
// cells, 360 hue bins, 360 x 30 hue-by-chroma cells), every pixel weighed by its alpha.
OkLabHist make_ok_lab_histogram(const CPUTexture& texture);
OkLabHist make_ok_lab_histogram(const CPUPixelsView& texture);

}  // namespace dl::computations
