{% import "shared/tiled_texture.wgsl" as tiled %}
{# The input and output of a pass over one input. Their names start with "_dl_": user code
   put into a template that extends this one cannot name them, so it reads the input only
   as its template lets it (within the reach its operation states), never through the
   tiles a plan laid out, which differ from one band or crop to another. #}
// Output format: {{ output_texture_format }}
{{ tiled.tile_structs() }}
{{ tiled.bindings("input", 0, input_is_array, "_dl_") }}
@group(1) @binding(0) var<uniform> _dl_output_tiles: TilesUniform;
@group(1) @binding(1) var<uniform> _dl_output_layer: u32;
{{ tiled.loader("input", input_is_array, "_dl_") }}
{{ tiled.tile_texture_load("input", "_dl_") }}
{{ tiled.output_origin_lookup("_dl_") }}
{{ tiled.viewport_quad() }}
{{ tiled.fragment_texel() }}
{% block shader_body %}{% endblock %}
