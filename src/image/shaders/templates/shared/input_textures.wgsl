{% import "shared/tiled_texture.wgsl" as tiled %}
// Output format: {{ output_texture_format }}
{{ tiled.tile_structs() }}
{{ tiled.bindings("input", 0, input_is_array) }}
@group(1) @binding(0) var<uniform> output_tiles: TilesUniform;
@group(1) @binding(1) var<uniform> output_layer: u32;
{{ tiled.loader("input", input_is_array) }}
{{ tiled.tile_texture_load("input") }}
{{ tiled.output_origin_lookup() }}
{{ tiled.viewport_quad() }}
{{ tiled.fragment_texel() }}
{% block shader_body %}{% endblock %}
