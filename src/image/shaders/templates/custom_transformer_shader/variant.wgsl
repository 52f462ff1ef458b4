{% extends "shared/variant_modifier_base.wgsl" %}
{% block inputs %}
{% for input in pipeline_inputs %}
@group(3) @binding({{ loop.index0 }}) {{ input.declaration }};
{% endfor %}
@group(3) @binding({{ pipeline_inputs|length }}) var<uniform> _dl_max_displacement: f32;

// The position of the pixel drawn, about which the body samples.
var<private> _dl_sampled_about: vec2<f32>;
{% endblock %}
{% block content %}
{% for input in pipeline_inputs %}
    _ = {{ input.name }};
{% endfor %}
    _ = _dl_max_displacement;
    _dl_sampled_about = position;
// MARK: CONTENT
{{ transform_content }}
/// ENDMARK: CONTENT
{% endblock %}
{% block sample %}
// The body's read of the input at a working-space point, held within the largest
// displacement of the pixel drawn.
fn sample(p: vec2<f32>) -> vec4<f32> {
    let reach = vec2<f32>(_dl_max_displacement, _dl_max_displacement);
    let held = clamp(p, _dl_sampled_about - reach, _dl_sampled_about + reach);
    return _dl_bilinear(_dl_transform_from_working_space_to_screen * vec3<f32>(held, 1.0));
}
{% endblock %}
{% block helpers %}
// MARK: HELPERS
{{ helper_content }}
// ENDMARK: HELPERS
{% endblock %}
