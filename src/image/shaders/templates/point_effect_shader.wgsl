{% extends "shared/variant_modifier_base.wgsl" %}
{% block inputs %}
@group(3) @binding(0) var<uniform> effect_center_point: vec2<f32>;
@group(3) @binding(1) var<uniform> effect_radius: f32;
{% for input in pipeline_inputs %}
@group(3) @binding({{ loop.index0 + 2 }}) {{ input.declaration }};
{% endfor %}

// The square about the centre the body samples (min x, min y, max x, max y).
@group(3) @binding({{ pipeline_inputs|length + 2 }}) var<uniform> _dl_sampled_square: vec4<f32>;
{% endblock %}
{% block content %}
{% for input in pipeline_inputs %}
    _ = {{ input.name }};
{% endfor %}
    _ = _dl_sampled_square;
    let d = effect_center_point - position;
    if (dot(d, d) > effect_radius * effect_radius) {
        return _dl_bilinear(_dl_transform_from_working_space_to_screen * vec3<f32>(position, 1.0));
    }
    return execute_point_effect(position, sqrt(dot(d, d)));
{% endblock %}
{% block sample %}
// The body's read of the input at a working-space point, held in the square it samples.
fn sample(p: vec2<f32>) -> vec4<f32> {
    let held = clamp(p, _dl_sampled_square.xy, _dl_sampled_square.zw);
    return _dl_bilinear(_dl_transform_from_working_space_to_screen * vec3<f32>(held, 1.0));
}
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
