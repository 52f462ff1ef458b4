{% extends "shared/input_textures.wgsl" %}
{% block shader_body %}
@group(2) @binding(0) var<uniform> _dl_transform_from_screen_to_working_space: mat3x3<f32>;
@group(2) @binding(1) var<uniform> _dl_transform_from_working_space_to_screen: mat3x3<f32>;
{% block inputs %}{% endblock %}

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> @builtin(position) vec4<f32> {
    // Read, never used: keeps these bindings in the derived layout for every child.
    let _input_dimensions = textureDimensions(_dl_input);
    let _input_tile_count = _dl_input_tiles.tile_count;
    let _to_working_space = _dl_transform_from_screen_to_working_space;
    let _to_screen = _dl_transform_from_working_space_to_screen;
    return viewport_quad_position(vertex_index);
}

fn transform_tex_value(position: vec2<f32>) -> vec4<f32> {
{% block content %}{% endblock %}
}

@fragment
fn fs_main(@builtin(position) fragment_position: vec4<f32>) -> @location(0) vec4<f32> {
    // Read, never used: a binding that user code declares again under a name of its own
    // (to read the input's tiles past its template's readers) then conflicts with these.
    _ = _dl_input;
    _ = _dl_input_tiles;
    let texel = _dl_fragment_texel(fragment_position);
    let origin = _dl_origin_position_for_output_position(texel, _dl_output_layer);
    let screen = vec3<f32>(vec2<f32>(origin) + vec2<f32>(0.5, 0.5), 1.0);
    let working = (_dl_transform_from_screen_to_working_space * screen).xy;
    return transform_tex_value(working);
}

{% block helpers %}{% endblock %}

{% block sample %}
// Bilinear read of the input at a working-space point; texel n is centred at n + 0.5.
fn sample(p: vec2<f32>) -> vec4<f32> {
    return _dl_bilinear(_dl_transform_from_working_space_to_screen * vec3<f32>(p, 1.0));
}
{% endblock %}

// Bilinear read of the input at a screen-space point.
fn _dl_bilinear(screen: vec3<f32>) -> vec4<f32> {
    let q = (_dl_input_tiles.screen_to_texture_transform * screen).xy;
    let r = q - vec2<f32>(0.5, 0.5);
    let i = vec2<i32>(floor(r));
    let f = r - floor(r);
    let top = mix(_dl_textureLoadInput(i), _dl_textureLoadInput(i + vec2<i32>(1, 0)), f.x);
    let bottom = mix(_dl_textureLoadInput(i + vec2<i32>(0, 1)), _dl_textureLoadInput(i + vec2<i32>(1, 1)), f.x);
    return mix(top, bottom, f.y);
}
{% endblock %}
