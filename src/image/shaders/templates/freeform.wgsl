{% import "shared/tiled_texture.wgsl" as tiled %}
{# Tile records are declared so that image inputs (a texture and its TilesUniform) resolve. #}
{{ tiled.tile_structs() }}
@group(0) @binding(0) var<uniform> transform_to_homogeneous_clip_space: mat4x4<f32>;
{% for input in inputs %}
@group(1) @binding({{ loop.index0 }}) {{ input.declaration }};
{% endfor %}

struct VertexInput {
    @location(0) canvas_position: vec2<f32>,
}

struct VertexOutput {
    @builtin(position) clip_position: vec4<f32>,
    @location(0) canvas_position: vec2<f32>,
}

@vertex
fn vs_main(vertex: VertexInput) -> VertexOutput {
    var out: VertexOutput;
    out.clip_position = transform_to_homogeneous_clip_space * vec4<f32>(vertex.canvas_position, 0.0, 1.0);
    out.canvas_position = vertex.canvas_position;
    return out;
}

@fragment
fn fs_main(fragment: VertexOutput) -> @location(0) vec4<f32> {
    return render_freeform(fragment.canvas_position);
}

fn render_freeform(canvas_position: vec2<f32>) -> vec4<f32> {
{% for input in inputs %}
    _ = {{ input.name }};
{% endfor %}
// MARK: CONTENT
{{ function_body }}
/// ENDMARK: CONTENT
}

// MARK: HELPERS
{{ helpers }}
// ENDMARK: HELPERS
