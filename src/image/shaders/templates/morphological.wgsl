{% extends "shared/variant_modifier_base.wgsl" %}
{% block inputs %}
struct Uniforms {
    dimension: i32,
    _pad0: u32,
    _pad1: u32,
    _pad2: u32,
}

@group(3) @binding(0) var<uniform> uniforms: Uniforms;
{% endblock %}
{% block content %}
    return calculate_morphological(position, uniforms.dimension);
{% endblock %}
{% block helpers %}
{% if is_max %}
const INITIAL_COMP: f32 = -99999999.0;
{% else %}
const INITIAL_COMP: f32 = 99999999.0;
{% endif %}

// The per-channel {% if is_max %}maximum{% else %}minimum{% endif %} of the samples at offsets -dimension to +dimension {% if horizontal_pass %}along x{% else %}along y{% endif %}.
fn calculate_morphological(position: vec2<f32>, dimension: i32) -> vec4<f32> {
    var result = vec4<f32>(INITIAL_COMP, INITIAL_COMP, INITIAL_COMP, INITIAL_COMP);
    for (var offset = -dimension; offset <= dimension; offset = offset + 1) {
{% if horizontal_pass %}
        let value = sample(position + vec2<f32>(f32(offset), 0.0));
{% else %}
        let value = sample(position + vec2<f32>(0.0, f32(offset)));
{% endif %}
        result = {% if is_max %}max{% else %}min{% endif %}(value, result);
    }
    return result;
}
{% endblock %}
