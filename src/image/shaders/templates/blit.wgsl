{% import "shared/tiled_texture.wgsl" as tiled %}
{{ tiled.tile_structs() }}
struct BlitDims {
    width: i32,
    height: i32,
    _pad0: i32,
    _pad1: i32,
}

@group(0) @binding(0) var input_texture: {% if input_is_array %}texture_2d_array<f32>{% else %}texture_2d<f32>{% endif %};
@group(0) @binding(1) var<uniform> input_tiles: TilesUniform;
@group(1) @binding(0) var<uniform> blit_dims: BlitDims;

struct VertexInput {
    @location(0) position: vec2<f32>,
    @location(1) texture_coordinates: vec2<f32>,
}

struct VertexOutput {
    @builtin(position) clip_position: vec4<f32>,
    @location(0) texture_coordinates: vec2<f32>,
}

@vertex
fn vs_main(vertex: VertexInput) -> VertexOutput {
    var out: VertexOutput;
    out.clip_position = vec4<f32>(vertex.position, 0.0, 1.0);
    out.texture_coordinates = vertex.texture_coordinates;
    return out;
}

// The input texel at a position of its content; transparent outside every tile.
fn tileInputTextureLoad(position: vec2<i32>) -> vec4<f32> {
    let count = min(input_tiles.tile_count, 64u);
    for (var i = 0u; i < count; i = i + 1u) {
        let tile = input_tiles.tiles[i];
        let origin = vec2<i32>(tile.origin_x, tile.origin_y);
        if (all(position >= origin) && all(position < origin + vec2<i32>(tile.width, tile.height))) {
            let texel = position - origin + vec2<i32>(i32(tile.texture_start_x), i32(tile.texture_start_y));
{% if input_is_array %}
            return textureLoad(input_texture, texel, i32(tile.layer), 0);
{% else %}
            return textureLoad(input_texture, texel, 0);
{% endif %}
        }
    }
    return vec4<f32>(0.0, 0.0, 0.0, 0.0);
}

@fragment
fn fs_main(fragment: VertexOutput) -> @location(0) vec4<f32> {
    let size = vec2<f32>(f32(blit_dims.width), f32(blit_dims.height));
    return tileInputTextureLoad(vec2<i32>(floor(fragment.texture_coordinates * size)));
}
