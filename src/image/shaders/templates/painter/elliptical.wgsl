{% import "shared/tiled_texture.wgsl" as tiled %}
{% import "shared/painter_user_code.wgsl" as user -%}
{% if supports_sample_shading %}{% set per_sample = "@interpolate(perspective, sample) " %}{% else %}{% set per_sample = "" %}{% endif %}
{{ tiled.tile_structs() }}
const MODE_STROKE: u32 = 1u;
const MODE_FILL: u32 = 2u;

struct EllipticalInformation {
    center: vec2<f32>,
    a: f32,
    b: f32,
    rotation_radians: f32,
}

{# The placement of the tile drawn carries a "_dl_" name: fill and brush code cannot read it. #}
@group(0) @binding(0) var<uniform> _dl_transform_to_homogeneous_clip_space: mat4x4<f32>;
@group(0) @binding(1) var<uniform> object_transform: mat4x4<f32>;
@group(0) @binding(2) var<uniform> mode: u32;
{{ user.bindings(fill_declarations, brush_declarations, "brush_radius") }}
// The ellipse: its centre, full axis lengths a and b, and rotation. In storage, not
// uniform: no driver builds a variant of the shader for each ellipse's values.
@group(3) @binding(1) var<storage, read> elliptical_information: EllipticalInformation;

struct VertexInput {
    @location(1) position: vec2<f32>,
    @location(2) unit_offset_from_line: vec2<f32>,
    @location(11) instance_transform_c0: vec4<f32>,
    @location(12) instance_transform_c1: vec4<f32>,
    @location(13) instance_transform_c2: vec4<f32>,
    @location(14) instance_transform_c3: vec4<f32>,
}

struct VertexOutput {
    @builtin(position) clip_position: vec4<f32>,
    @location(0) {{ per_sample }}local_position: vec2<f32>,
    @location(1) {{ per_sample }}canvas_position: vec2<f32>,
    @location(2) @interpolate(flat) basis_x: vec2<f32>,
    @location(3) @interpolate(flat) basis_y: vec2<f32>,
    @location(4) @interpolate(flat) mode: u32,
    @location(5) @interpolate(flat) screen_to_local_x: vec3<f32>,
    @location(6) @interpolate(flat) screen_to_local_y: vec3<f32>,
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
    if (mode != MODE_FILL) {
        local = local + vertex.unit_offset_from_line * brush_radius;
    }
    let canvas = transform * vec4<f32>(local, 0.0, 1.0);
    var out: VertexOutput;
    out.clip_position = _dl_clip_position(canvas);
    out.local_position = local;
    out.canvas_position = canvas.xy;
    out.basis_x = (transform * vec4<f32>(1.0, 0.0, 0.0, 0.0)).xy;
    out.basis_y = (transform * vec4<f32>(0.0, 1.0, 0.0, 0.0)).xy;
    out.mode = mode;
    let inverse = _dl_inverse_rows(transform);
    out.screen_to_local_x = inverse[0];
    out.screen_to_local_y = inverse[1];
    return out;
}

fn rotated(v: vec2<f32>, angle: f32) -> vec2<f32> {
    let c = cos(angle);
    let s = sin(angle);
    return vec2<f32>(c * v.x - s * v.y, s * v.x + c * v.y);
}

struct AxisAlignedProjection {
    distance: f32,
    boundary: vec2<f32>,
}

// The nearest point of the axis-aligned ellipse with semi-axes e to p, and the signed
// distance to it (negative inside).
fn project_axis_aligned(p: vec2<f32>, e: vec2<f32>) -> AxisAlignedProjection {
    let length_p = length(p);
    if (length_p <= 0.0001) {
        if (e.x <= e.y) {
            return AxisAlignedProjection(-min(e.x, e.y), vec2<f32>(e.x, 0.0));
        }
        return AxisAlignedProjection(-min(e.x, e.y), vec2<f32>(0.0, e.y));
    }
    if (abs(e.x - e.y) < 0.0001) {
        return AxisAlignedProjection(length_p - e.x, p * e.x / length_p);
    }
    var q = abs(p);
    var axes = e;
    let swapped = q.x > q.y;
    if (swapped) {
        q = q.yx;
        axes = axes.yx;
    }
    let l = axes.y * axes.y - axes.x * axes.x;
    let m = axes.x * q.x / l;
    let n = axes.y * q.y / l;
    let m2 = m * m;
    let n2 = n * n;
    let c = (m2 + n2 - 1.0) / 3.0;
    let c3 = c * c * c;
    let big_q = c3 + 2.0 * m2 * n2;
    let big_d = c3 + m2 * n2;
    let g = m + m * n2;
    var co: f32;
    if (big_d < 0.0) {
        let h = acos(clamp(big_q / c3, -1.0, 1.0)) / 3.0;
        let s = cos(h);
        let t = sin(h) * sqrt(3.0);
        let rx = sqrt(max(-c * (s + t + 2.0) + m2, 0.0));
        let ry = sqrt(max(-c * (s - t + 2.0) + m2, 0.0));
        co = (ry + sign(l) * rx + abs(g) / (rx * ry) - m) / 2.0;
    } else {
        let h = 2.0 * m * n * sqrt(big_d);
        let s = sign(big_q + h) * pow(abs(big_q + h), 1.0 / 3.0);
        let u = sign(big_q - h) * pow(abs(big_q - h), 1.0 / 3.0);
        let rx = -s - u - 4.0 * c + 2.0 * m2;
        let ry = (s - u) * sqrt(3.0);
        let rm = sqrt(rx * rx + ry * ry);
        co = (ry / sqrt(rm - rx) + 2.0 * g / rm - m) / 2.0;
    }
    var r = axes * vec2<f32>(co, sqrt(max(1.0 - co * co, 0.0)));
    let signed_distance = length(r - q) * sign(q.y - r.y);
    if (swapped) {
        r = r.yx;
    }
    let signs = select(vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, 1.0), p >= vec2<f32>(0.0, 0.0));
    return AxisAlignedProjection(signed_distance, r * signs);
}

struct EllipseProjection {
    distance: f32,
    boundary: vec2<f32>,
    tangent: vec2<f32>,
}

fn project_onto_ellipse(local: vec2<f32>) -> EllipseProjection {
    let info = elliptical_information;
    let e = vec2<f32>(info.a / 2.0, info.b / 2.0);
    let p = rotated(local - info.center, -info.rotation_radians);
    let projection = project_axis_aligned(p, e);
    let gradient = normalize(vec2<f32>(projection.boundary.x / (e.x * e.x), projection.boundary.y / (e.y * e.y)));
    let boundary = rotated(projection.boundary, info.rotation_radians) + info.center;
    let tangent = rotated(vec2<f32>(-gradient.y, gradient.x), info.rotation_radians);
    return EllipseProjection(projection.distance, boundary, tangent);
}

fn premultiplied(color: vec4<f32>) -> vec4<f32> {
    return vec4<f32>(color.rgb * color.a, color.a);
}

@fragment
fn fs_main(in: VertexOutput{% if supports_sample_shading %}, @builtin(sample_index) sample_index: u32{% endif %}) -> @location(0) vec4<f32> {
    // The sample's positions from its place where the transform is affine.
    var local_position = in.local_position;
    var canvas_position = in.canvas_position;
    if (any(in.screen_to_local_x != vec3<f32>(0.0, 0.0, 0.0))) {
        canvas_position = _dl_sample_screen_position(in.clip_position, {% if supports_sample_shading %}sample_index{% else %}0u{% endif %});
        let screen = vec3<f32>(canvas_position, 1.0);
        local_position = vec2<f32>(dot(in.screen_to_local_x, screen), dot(in.screen_to_local_y, screen));
    }
    let projection = project_onto_ellipse(local_position);
    if (in.mode == MODE_STROKE && abs(projection.distance) < brush_radius) {
        let offset = projection.boundary - local_position;
        let line_position = canvas_position + in.basis_x * offset.x + in.basis_y * offset.y;
        let direction = in.basis_x * projection.tangent.x + in.basis_y * projection.tangent.y;
        return premultiplied(render_brush(line_position, 1.0, 0.0, 0.0, 0.0, 0.0, direction, canvas_position, 0.0));
    }
    if (in.mode == MODE_FILL && projection.distance <= 0.0) {
        return premultiplied(render_fill(canvas_position));
    }
    return vec4<f32>(0.0, 0.0, 0.0, 0.0);
}

{{ user.functions(fill_declarations, fill_function_body, fill_helpers, brush_declarations, brush_function_body, brush_helpers) }}
