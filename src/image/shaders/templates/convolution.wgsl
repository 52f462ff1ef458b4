{% extends "shared/variant_modifier_base.wgsl" %}
{% block inputs %}
struct Uniforms {
    kernel_width: u32,
    kernel_height: u32,
{% if direct %}
    // From the floor of a working-space point to the input texel under it.
    step_x: i32,
    step_y: i32,
    // Kernel cell (column, row) at index row * kernel_width + column, four to an element.
    weights: array<vec4<f32>, 255>,
{% else %}
    _pad0: u32,
    _pad1: u32,
{% endif %}
}

@group(3) @binding(0) var<uniform> uniforms: Uniforms;
{% if not direct %}
// Weights in the red channel, kernel cell (column, row) at texel (column, row).
@group(3) @binding(1) var kernel_texture: texture_2d<f32>;
{% endif %}
{% endblock %}
{% block content %}
    return perform_convolution(position);
{% endblock %}
{% block helpers %}
{% if direct %}
// Every tap on a texel centre: each reads its texel, with no interpolation.
{% endif %}
fn perform_convolution(position: vec2<f32>) -> vec4<f32> {
    let dx = i32((uniforms.kernel_width - 1u) / 2u);
    let dy = i32((uniforms.kernel_height - 1u) / 2u);
{% if direct %}
    let centre = vec2<i32>(floor(position)) + vec2<i32>(uniforms.step_x, uniforms.step_y);
    let width = i32(uniforms.kernel_width);
{% endif %}
    var sum = vec4<f32>(0.0, 0.0, 0.0, 0.0);
{% if not include_alpha %}
    var centre_alpha = 0.0;
{% endif %}
    for (var row = -dy; row <= dy; row = row + 1) {
        for (var column = -dx; column <= dx; column = column + 1) {
{% if direct %}
            let value = textureLoadInput(centre + vec2<i32>(column, row));
            let index = u32((row + dy) * width + column + dx);
            let weight = uniforms.weights[index / 4u][index % 4u];
{% else %}
            let value = sample(position + vec2<f32>(f32(column), f32(row)));
            let weight = textureLoad(kernel_texture, vec2<i32>(column + dx, row + dy), 0).r;
{% endif %}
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
