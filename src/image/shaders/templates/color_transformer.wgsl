{% extends "shared/input_textures.wgsl" %}
{% block shader_body %}
{% for declaration in declarations %}
@group(2) @binding({{ loop.index0 }}) {{ declaration }};
{% endfor %}

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> @builtin(position) vec4<f32> {
    return viewport_quad_position(vertex_index);
}
{% for transformer in transformers %}

fn _dl_color_transform_fn_pass_{{ loop.index }}(input: vec4<f32>) -> vec4<f32> {
{{ transformer }}
}
{% endfor %}

// The colour through every pass, in order.
fn transform_tex_value(color: vec4<f32>) -> vec4<f32> {
    var value = color;
{% for transformer in transformers %}
    value = _dl_color_transform_fn_pass_{{ loop.index }}(value);
{% endfor %}
    return value;
}

// The input texel at an origin position, without filtering; transparent outside every tile.
// The first tile is tried with constant indices (most inputs have one tile), and only
// then the others in order, as _dl_textureLoadInput would: the same tile wins.
fn _dl_input_color_for_origin_position(origin: vec2<i32>) -> vec4<f32> {
    let count = _dl_input_tiles.tile_count;
    let tile = _dl_input_tiles.tiles[0];
    let tile_origin = vec2<i32>(tile.origin_x, tile.origin_y);
    if (count >= 1u && all(origin >= tile_origin) && all(origin < tile_origin + vec2<i32>(tile.width, tile.height))) {
        let start = vec2<i32>(i32(tile.texture_start_x), i32(tile.texture_start_y));
        return _dl_loadInput(origin - tile_origin + start, tile.layer);
    }
    if (count <= 1u) {
        return vec4<f32>(0.0, 0.0, 0.0, 0.0);
    }
    return _dl_textureLoadInput(origin);
}

// _dl_origin_position_for_output_position, the first output tile tried with constant indices.
fn _dl_origin_for_output_texel(texel: vec2<i32>, layer: u32) -> vec2<i32> {
    let count = _dl_output_tiles.tile_count;
    let tile = _dl_output_tiles.tiles[0];
    let start = vec2<i32>(i32(tile.texture_start_x), i32(tile.texture_start_y));
    if (count >= 1u && tile.layer == layer && all(texel >= start) && all(texel < start + vec2<i32>(tile.width, tile.height))) {
        return texel - start + vec2<i32>(tile.origin_x, tile.origin_y);
    }
    if (count <= 1u) {
        return vec2<i32>(I32_MAX, I32_MAX);
    }
    return _dl_origin_position_for_output_position(texel, layer);
}

@fragment
fn fs_main(@builtin(position) fragment_position: vec4<f32>) -> @location(0) vec4<f32> {
    // Every declaration is used, so the derived layout keeps it even when no pass reads it.
{% for name in declaration_names %}
    _ = {{ name }};
{% endfor %}
    let texel = _dl_fragment_texel(fragment_position);
    let origin = _dl_origin_for_output_texel(texel, _dl_output_layer);
    return transform_tex_value(_dl_input_color_for_origin_position(origin));
}
{% for helper in helpers %}

{{ helper }}
{% endfor %}
{% endblock %}
