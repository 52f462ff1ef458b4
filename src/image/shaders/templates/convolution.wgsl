{% extends "shared/variant_modifier_base.wgsl" %}
{% block inputs %}
struct Uniforms {
    kernel_width: u32,
    kernel_height: u32,
    _pad0: u32,
    _pad1: u32,
}

@group(3) @binding(0) var<uniform> uniforms: Uniforms;
// Weights in the red channel, kernel cell (column, row) at texel (column, row).
@group(3) @binding(1) var kernel_texture: texture_2d<f32>;
{% endblock %}
{% block content %}
    return perform_convolution(position);
{% endblock %}
{% block helpers %}
fn perform_convolution(position: vec2<f32>) -> vec4<f32> {
    let dx = i32((uniforms.kernel_width - 1u) / 2u);
    let dy = i32((uniforms.kernel_height - 1u) / 2u);
    var sum = vec4<f32>(0.0, 0.0, 0.0, 0.0);
{% if not include_alpha %}
    var centre_alpha = 0.0;
{% endif %}
    for (var row = -dy; row <= dy; row = row + 1) {
        for (var column = -dx; column <= dx; column = column + 1) {
            let value = sample(position + vec2<f32>(f32(column), f32(row)));
            let weight = textureLoad(kernel_texture, vec2<i32>(column + dx, row + dy), 0).r;
            sum = sum + value * weight;
{% if not include_alpha %}
            if (column == 0 && row == 0) {
                centre_alpha = value.a;
            }
{% endif %}
        }
    }
{% if include_alpha %}
    return sum;
{% else %}
    return vec4<f32>(sum.rgb, centre_alpha);
{% endif %}
}
{% endblock %}
