{% import "shared/tiled_texture.wgsl" as tiled %}
{% import "shared/painter_user_code.wgsl" as user -%}
{% if supports_sample_shading %}{% set per_sample = "@interpolate(perspective, sample) " %}{% else %}{% set per_sample = "" %}{% endif %}
{{ tiled.tile_structs() }}
const VERTEX_MODE_STROKE: u32 = 1u;
const VERTEX_MODE_FILL: u32 = 2u;
const VERTEX_MODE_CAP_START: u32 = 3u;
const VERTEX_MODE_CAP_END: u32 = 4u;
const TIME_EPS: f32 = 1e-6;

{# The placement of the tile drawn carries a "_dl_" name: fill and brush code cannot read it. #}
@group(0) @binding(0) var<uniform> _dl_transform_to_homogeneous_clip_space: mat4x4<f32>;
@group(0) @binding(1) var<uniform> object_transform: mat4x4<f32>;
{{ user.bindings(fill_declarations, brush_declarations, "stroke_radius") }}

struct VertexInput {
    @location(0) mode: u32,
    @location(1) position: vec2<f32>,
    @location(2) unit_offset_from_line: vec2<f32>,
    @location(3) pressure: f32,
    @location(4) azimuth_angle: f32,
    @location(5) altitude_angle: f32,
    @location(6) time: f32,
    @location(7) velocity: f32,
    @location(8) direction: vec2<f32>,
    @location(9) segment_start_position: vec2<f32>,
    @location(10) segment_end_position: vec2<f32>,
    @location(11) instance_transform_c0: vec4<f32>,
    @location(12) instance_transform_c1: vec4<f32>,
    @location(13) instance_transform_c2: vec4<f32>,
    @location(14) instance_transform_c3: vec4<f32>,
    @location(15) distance_along_path: f32,
}

{# `velocity` and `direction` are the same at every vertex of a segment: handed on as they
   are, not interpolated (an interpolation's rounding depends on where the tile drawn lies). #}
struct VertexOutput {
    @builtin(position) clip_position: vec4<f32>,
    @location(0) @interpolate(flat) mode: u32,
    @location(1) line_position: vec2<f32>,
    @location(2) pressure: f32,
    @location(3) azimuth_angle: f32,
    @location(4) altitude_angle: f32,
    @location(5) time: f32,
    @location(6) @interpolate(flat) velocity: f32,
    @location(7) @interpolate(flat) direction: vec2<f32>,
    @location(8) {{ per_sample }}canvas_position: vec2<f32>,
    @location(9) {{ per_sample }}local_canvas_position: vec2<f32>,
    @location(10) @interpolate(flat) segment_start_position: vec2<f32>,
    @location(11) @interpolate(flat) segment_end_position: vec2<f32>,
    @location(12) @interpolate(linear) distance_along_path: f32,
    @location(13) @interpolate(flat) screen_to_local_x: vec3<f32>,
    @location(14) @interpolate(flat) screen_to_local_y: vec3<f32>,
    // The segment's direction in the illustration's own coordinates and the distance along
    // the path at its start: the distance at a place is then exact wherever it is drawn.
    @location(15) @interpolate(flat) path_at_segment_start: vec3<f32>,
}

{{ tiled.painter_positions(supports_sample_shading) }}

{{ tiled.snapped_clip_position("_dl_transform_to_homogeneous_clip_space") }}

@vertex
fn vs_main(vertex: VertexInput) -> VertexOutput {
    let instance_transform = mat4x4<f32>(
        vertex.instance_transform_c0,
        vertex.instance_transform_c1,
        vertex.instance_transform_c2,
        vertex.instance_transform_c3,
    );
    let transform = object_transform * instance_transform;
    var local = vertex.position;
    if (vertex.mode != VERTEX_MODE_FILL) {
        local = local + vertex.unit_offset_from_line * stroke_radius;
    }
    let canvas = transform * vec4<f32>(local, 0.0, 1.0);

    var out: VertexOutput;
    out.clip_position = _dl_clip_position(canvas);
    out.canvas_position = canvas.xy;
    out.local_canvas_position = local;
    out.line_position = (transform * vec4<f32>(vertex.position, 0.0, 1.0)).xy;
    out.direction = (transform * vec4<f32>(vertex.direction, 0.0, 0.0)).xy;
    var time = vertex.time;
    let is_cap = vertex.mode == VERTEX_MODE_CAP_START || vertex.mode == VERTEX_MODE_CAP_END;
    if (is_cap && vertex.velocity > TIME_EPS) {
        time = vertex.time
            + dot(vertex.unit_offset_from_line, normalize(vertex.direction)) * stroke_radius / vertex.velocity;
    }
    out.time = time;
    var distance_along_path = vertex.distance_along_path;
    if (vertex.mode != VERTEX_MODE_FILL) {
        distance_along_path = distance_along_path + dot(vertex.unit_offset_from_line, vertex.direction) * stroke_radius;
    }
    out.distance_along_path = distance_along_path;
    out.path_at_segment_start = vec3<f32>(vertex.direction,
        vertex.distance_along_path - dot(vertex.position - vertex.segment_start_position, vertex.direction));
    out.mode = vertex.mode;
    out.pressure = vertex.pressure;
    out.azimuth_angle = vertex.azimuth_angle;
    out.altitude_angle = vertex.altitude_angle;
    out.velocity = vertex.velocity;
    out.segment_start_position = vertex.segment_start_position;
    out.segment_end_position = vertex.segment_end_position;
    let inverse = _dl_inverse_rows(transform);
    out.screen_to_local_x = inverse[0];
    out.screen_to_local_y = inverse[1];
    return out;
}

fn premultiplied(color: vec4<f32>) -> vec4<f32> {
    return vec4<f32>(color.rgb * color.a, color.a);
}

fn brush_at(in: VertexOutput, canvas_position: vec2<f32>, distance_along_path: f32) -> vec4<f32> {
    return premultiplied(render_brush(in.line_position, in.pressure, in.azimuth_angle, in.altitude_angle, in.time,
                                      in.velocity, in.direction, canvas_position, distance_along_path));
}

@fragment
fn fs_main(in: VertexOutput{% if supports_sample_shading %}, @builtin(sample_index) sample_index: u32{% endif %}) -> @location(0) vec4<f32> {
    // The sample's positions from its place where the transform is affine.
    // The distance along the path is linear along the segment: at the pixel's centre, as an
    // interpolation at the centre gives it.
    var canvas_position = in.canvas_position;
    var local_canvas_position = in.local_canvas_position;
    var distance_along_path = in.distance_along_path;
    if (any(in.screen_to_local_x != vec3<f32>(0.0, 0.0, 0.0))) {
        canvas_position = _dl_sample_screen_position(in.clip_position, {% if supports_sample_shading %}sample_index{% else %}0u{% endif %});
        let screen = vec3<f32>(canvas_position, 1.0);
        local_canvas_position = vec2<f32>(dot(in.screen_to_local_x, screen), dot(in.screen_to_local_y, screen));
        let centre = vec3<f32>(_dl_pixel_centre_screen_position(in.clip_position), 1.0);
        let local_centre = vec2<f32>(dot(in.screen_to_local_x, centre), dot(in.screen_to_local_y, centre));
        distance_along_path = in.path_at_segment_start.z
            + dot(local_centre - in.segment_start_position, in.path_at_segment_start.xy);
    }
    if (in.mode == VERTEX_MODE_STROKE) {
        return brush_at(in, canvas_position, distance_along_path);
    }
    if (in.mode == VERTEX_MODE_FILL) {
        return premultiplied(render_fill(canvas_position));
    }
    if (in.mode == VERTEX_MODE_CAP_START || in.mode == VERTEX_MODE_CAP_END) {
        let end = select(in.segment_end_position, in.segment_start_position, in.mode == VERTEX_MODE_CAP_START);
        if (distance(end, local_canvas_position) <= stroke_radius) {
            return brush_at(in, canvas_position, distance_along_path);
        }
        return vec4<f32>(0.0, 0.0, 0.0, 0.0);
    }
    return vec4<f32>(1.0, 0.0, 1.0, 1.0);
}

{{ user.functions(fill_declarations, fill_function_body, fill_helpers, brush_declarations, brush_function_body, brush_helpers) }}
