#pragma once
// Painter vertices: stroke quads, round caps and bevel joins of flattened segments,
// fill vertices of triangles and the quad of an ellipse. Pure CPU work.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "draw/flatten.h"
#include "draw/shapes.h"

namespace dl {

inline constexpr std::uint32_t VERTEX_MODE_STROKE = 1;
inline constexpr std::uint32_t VERTEX_MODE_FILL = 2;
inline constexpr std::uint32_t VERTEX_MODE_CAP_START = 3;
inline constexpr std::uint32_t VERTEX_MODE_CAP_END = 4;

// One vertex of the paint pipeline: 17 little-endian words, tightly packed.
struct PainterVertex {
    std::uint32_t mode = 0;                    // location 0
    float position[2] = {0, 0};                // location 1
    float unit_offset_from_line[2] = {0, 0};   // location 2
    float pressure = 0;                        // location 3
    float azimuth_angle = 0;                   // location 4
    float altitude_angle = 0;                  // location 5
    float time = 0;                            // location 6
    float velocity = 0;                        // location 7
    float direction[2] = {0, 0};               // location 8
    float segment_start_position[2] = {0, 0};  // location 9
    float segment_end_position[2] = {0, 0};    // location 10
    float distance_along_path = 0;             // location 15
};
static_assert(sizeof(PainterVertex) == 68, "PainterVertex is 68 bytes");

// The number of stroke vertices of one segment: the quad, a start cap, and an end cap
// or else the three join vertices.
inline std::size_t segment_vertex_count(const LineSegment& s) { return 6 + (s.is_first ? 6 : 0) + (s.is_last ? 6 : 3); }

// The vertex count of create_line_segment_vertices_from with the same arguments.
std::size_t line_segment_vertex_count_from(const FlattenedPath& segments, std::size_t start_subpath,
                                           std::size_t start_segment);

// The stroke vertices of the segments from (start_subpath, start_segment) on, the first
// processed subpath starting at `start_distance` along the path, later ones at 0.
std::vector<PainterVertex> create_line_segment_vertices_from(const FlattenedPath& segments, std::size_t start_subpath,
                                                             std::size_t start_segment, float start_distance);

// Three fill vertices per triangle.
std::vector<PainterVertex> fill_vertices_for_triangles(const std::vector<Triangle>& triangles);

// The six vertices of the quad around a rotated ellipse.
std::vector<PainterVertex> ellipse_vertices(Point2f center, float width, float height, float rotation);

}  // namespace dl
