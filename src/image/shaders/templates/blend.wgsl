{% import "shared/tiled_texture.wgsl" as tiled %}
{# Samples an input at an output position: the first tile containing the integer part
   of the texture position is used, its four taps clamped into that tile. #}
{% macro clamped_sampler(name) %}
fn sample{{ name|capitalize }}(p: vec2<f32>) -> vec4<f32> {
    let t = ({{ name }}_tiles.screen_to_texture_transform * vec3<f32>(p, 1.0)).xy;
    let p0 = vec2<i32>(floor(t));
    let f = t - floor(t);
    let count = min({{ name }}_tiles.tile_count, 64u);
    for (var i = 0u; i < count; i = i + 1u) {
        let tile = {{ name }}_tiles.tiles[i];
        let lo = vec2<i32>(tile.origin_x, tile.origin_y);
        if (all(p0 >= lo) && all(p0 < lo + vec2<i32>(tile.width, tile.height))) {
            let hi = lo + vec2<i32>(tile.width, tile.height) - vec2<i32>(1, 1);
            let start = vec2<i32>(i32(tile.texture_start_x), i32(tile.texture_start_y)) - lo;
            let a = load{{ name|capitalize }}(clamp(p0, lo, hi) + start, tile.layer);
            let b = load{{ name|capitalize }}(clamp(p0 + vec2<i32>(1, 0), lo, hi) + start, tile.layer);
            let c = load{{ name|capitalize }}(clamp(p0 + vec2<i32>(0, 1), lo, hi) + start, tile.layer);
            let d = load{{ name|capitalize }}(clamp(p0 + vec2<i32>(1, 1), lo, hi) + start, tile.layer);
            return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
        }
    }
    return vec4<f32>(0.0, 0.0, 0.0, 0.0);
}
{% endmacro %}
// Blend mode: {{ mode }}; output format: {{ output_texture_format }}
{{ tiled.tile_structs() }}
{{ tiled.bindings("background", 0, background_is_array) }}
@group(1) @binding(0) var<uniform> output_tiles: TilesUniform;
@group(1) @binding(1) var<uniform> output_layer: u32;
{{ tiled.bindings("foreground", 2, foreground_is_array) }}
{{ tiled.loader("background", background_is_array) }}
{{ tiled.loader("foreground", foreground_is_array) }}
{{ clamped_sampler("background") }}
{{ clamped_sampler("foreground") }}
{{ tiled.output_origin_lookup() }}
{{ tiled.viewport_quad() }}
{{ tiled.fragment_texel() }}
@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> @builtin(position) vec4<f32> {
    return viewport_quad_position(vertex_index);
}

@fragment
fn fs_main(@builtin(position) fragment_position: vec4<f32>) -> @location(0) vec4<f32> {
    let texel = _dl_fragment_texel(fragment_position);
    // Pixel n of the output is at n: no half-pixel offset.
    let position = vec2<f32>(origin_position_for_output_position(texel, output_layer));
    let fg = sampleForeground(position);
    let bg = sampleBackground(position);
{% if mode == "stencil" %}
    return vec4<f32>(bg.rgb, fg.a * bg.a);
{% else %}
    if (fg.a <= 0.0) {
        return bg;
    }
    if (bg.a <= 0.0) {
        return fg;
    }
{% if mode == "add" %}
    let blended = fg.rgb + bg.rgb;
{% elif mode == "subtract" %}
    let blended = fg.rgb - bg.rgb;
{% elif mode == "max" %}
    let blended = max(fg.rgb, bg.rgb);
{% elif mode == "min" %}
    let blended = min(fg.rgb, bg.rgb);
{% elif mode == "multiply" %}
    let blended = fg.rgb * bg.rgb;
{% else %}
    let blended = fg.rgb;
{% endif %}
    let alpha = fg.a + bg.a * (1.0 - fg.a);
    if (alpha <= 0.0) {
        return vec4<f32>(0.0, 0.0, 0.0, 0.0);
    }
    let color = (fg.rgb * fg.a * (1.0 - bg.a) + bg.rgb * bg.a * (1.0 - fg.a) + blended * fg.a * bg.a) / alpha;
    return vec4<f32>(color, alpha);
{% endif %}
}
