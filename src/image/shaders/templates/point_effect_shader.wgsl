{% extends "shared/variant_modifier_base.wgsl" %}
{% block inputs %}
@group(3) @binding(0) var<uniform> effect_center_point: vec2<f32>;
@group(3) @binding(1) var<uniform> effect_radius: f32;
{% for input in pipeline_inputs %}
@group(3) @binding({{ loop.index0 + 2 }}) {{ input.declaration }};
{% endfor %}
{% endblock %}
{% block content %}
{% for input in pipeline_inputs %}
    _ = {{ input.name }};
{% endfor %}
    let d = effect_center_point - position;
    if (dot(d, d) > effect_radius * effect_radius) {
        return sample(position);
    }
    return execute_point_effect(position, sqrt(dot(d, d)));
{% endblock %}
{% block helpers %}
fn execute_point_effect(position: vec2<f32>, distance_from_center: f32) -> vec4<f32> {
// MARK: CONTENT
{{ transform_content }}
/// ENDMARK: CONTENT
}

// MARK: HELPERS
{{ helper_content }}
// ENDMARK: HELPERS
{% endblock %}
