{% import "shared/tiled_texture.wgsl" as tiled %}
{# Tile records are declared so that image inputs (a texture and its TilesUniform) resolve. #}
{{ tiled.tile_structs() }}
{# The placement of the tile drawn carries "_dl_" names: the body cannot read it, so it
   draws the same pixels in every tile, band or crop. #}
@group(0) @binding(0) var<uniform> _dl_transform_to_homogeneous_clip_space: mat4x4<f32>;

// Where a pixel of the tile lies on the canvas: its texel centre moved by the tile's whole
// pixel offset to screen space, then mapped by the screen-to-canvas transform. The same
// arithmetic for a screen pixel whatever the texture, tile or band it is drawn in.
struct FreeformPlacement {
    canvas_from_screen: mat3x3<f32>,
    screen_from_texel: vec2<f32>,
}
@group(0) @binding(1) var<uniform> _dl_freeform_placement: FreeformPlacement;
{% for input in inputs %}
@group(1) @binding({{ loop.index0 }}) {{ input.declaration }};
{% endfor %}

// A corner of the quad drawn: in screen space (on the canvas for a projective placement).
struct VertexInput {
    @location(0) canvas_position: vec2<f32>,
}

{{ tiled.snapped_clip_position("_dl_transform_to_homogeneous_clip_space") }}

struct VertexOutput {
    @builtin(position) clip_position: vec4<f32>,
    @location(0) canvas_position: vec2<f32>,
}

@vertex
fn vs_main(vertex: VertexInput) -> VertexOutput {
    var out: VertexOutput;
    out.clip_position = _dl_clip_position(vec4<f32>(vertex.canvas_position, 0.0, 1.0));
    out.canvas_position = vertex.canvas_position;
    return out;
}

@fragment
fn fs_main(fragment: VertexOutput) -> @location(0) vec4<f32> {
    // Read, never used: a binding that user code declares again under a name of its own
    // then conflicts with this one.
    _ = _dl_transform_to_homogeneous_clip_space;
    let screen = fragment.clip_position.xy + _dl_freeform_placement.screen_from_texel;
    let canvas = _dl_freeform_placement.canvas_from_screen * vec3<f32>(screen, 1.0);
    if (canvas.z != 1.0) {
        return render_freeform(canvas.xy / canvas.z);
    }
    return render_freeform(canvas.xy);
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
