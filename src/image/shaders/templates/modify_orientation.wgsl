{% extends "shared/input_textures.wgsl" %}
{% block shader_body %}
// x: width and y: height of the input; z and w unused.
@group(2) @binding(0) var<uniform> orientation_dims: vec4<i32>;

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> @builtin(position) vec4<f32> {
    return viewport_quad_position(vertex_index);
}

// The input texel shown at output position c ({{ orientation_change }}).
fn input_coordinate(c: vec2<i32>) -> vec2<i32> {
    let w = orientation_dims.x;
    let h = orientation_dims.y;
{% if orientation_change == "flip_horizontal" %}
    return vec2<i32>(w - 1 - c.x, c.y);
{% elif orientation_change == "rotate_180" %}
    return vec2<i32>(w - 1 - c.x, h - 1 - c.y);
{% elif orientation_change == "flip_vertical" %}
    return vec2<i32>(c.x, h - 1 - c.y);
{% elif orientation_change == "transpose" %}
    return vec2<i32>(c.y, c.x);
{% elif orientation_change == "rotate_90_clockwise" %}
    return vec2<i32>(c.y, h - 1 - c.x);
{% elif orientation_change == "traverse" %}
    return vec2<i32>(w - 1 - c.y, h - 1 - c.x);
{% elif orientation_change == "rotate_90_counter_clockwise" %}
    return vec2<i32>(w - 1 - c.y, c.x);
{% endif %}
}

@fragment
fn fs_main(@builtin(position) fragment_position: vec4<f32>) -> @location(0) vec4<f32> {
    let texel = _dl_fragment_texel(fragment_position);
    let origin = _dl_origin_position_for_output_position(texel, _dl_output_layer);
    if (origin.x == I32_MAX) {
        return vec4<f32>(0.0, 0.0, 0.0, 0.0);
    }
    return _dl_textureLoadInput(input_coordinate(origin));
}
{% endblock %}
