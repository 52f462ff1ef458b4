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
fn input_color_for_origin_position(origin: vec2<i32>) -> vec4<f32> {
    return textureLoadInput(origin);
}

@fragment
fn fs_main(@builtin(position) fragment_position: vec4<f32>) -> @location(0) vec4<f32> {
    // Every declaration is used, so the derived layout keeps it even when no pass reads it.
{% for name in declaration_names %}
    _ = {{ name }};
{% endfor %}
    let texel = _dl_fragment_texel(fragment_position);
    let origin = origin_position_for_output_position(texel, output_layer);
    return transform_tex_value(input_color_for_origin_position(origin));
}
{% for helper in helpers %}

{{ helper }}
{% endfor %}
{% endblock %}
