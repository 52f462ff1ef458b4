{# The user's fill and brush of a painter. `bindings` declares their inputs: the fill's in
   group 1, the brush's in group 2 after its radius (named `radius`). `functions` wraps
   their code in render_fill and render_brush (every input named once, so that an unused
   one still keeps its binding) and appends their helpers. #}
{% macro bindings(fill_declarations, brush_declarations, radius) -%}
{% for input in fill_declarations %}
@group(1) @binding({{ loop.index0 }}) {{ input.declaration }};
{% endfor %}
@group(2) @binding(0) var<uniform> {{ radius }}: f32;
{% for input in brush_declarations %}
@group(2) @binding({{ loop.index0 + 1 }}) {{ input.declaration }};
{% endfor %}
{%- endmacro %}

{% macro functions(fill_declarations, fill_function_body, fill_helpers, brush_declarations, brush_function_body, brush_helpers) -%}
fn render_brush(
    line_position: vec2<f32>,
    pressure: f32,
    azimuth_angle: f32,
    altitude_angle: f32,
    time: f32,
    velocity: f32,
    direction: vec2<f32>,
    canvas_position: vec2<f32>,
    distance_along_path: f32,
) -> vec4<f32> {
{% for input in brush_declarations %}
    _ = {{ input.name }};
{% endfor %}
{{ brush_function_body }}
}

fn render_fill(canvas_position: vec2<f32>) -> vec4<f32> {
{% for input in fill_declarations %}
    _ = {{ input.name }};
{% endfor %}
{{ fill_function_body }}
}

{{ fill_helpers }}
{{ brush_helpers }}
{%- endmacro %}
