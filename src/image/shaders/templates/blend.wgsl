{% import "shared/tiled_texture.wgsl" as tiled %}
{# Samples an input at an output position: the first tile containing the integer part
   of the texture position is used, its four taps clamped into that tile. The first tile
   is tried with constant indices (most inputs have one tile), and only then the others
   in order: the same tile wins, the same taps are mixed. #}
{% macro clamped_sampler(name) %}
fn sample{{ name|capitalize }}InTile(tile: Tile, p0: vec2<i32>, f: vec2<f32>) -> vec4<f32> {
    let lo = vec2<i32>(tile.origin_x, tile.origin_y);
    let hi = lo + vec2<i32>(tile.width, tile.height) - vec2<i32>(1, 1);
    let start = vec2<i32>(i32(tile.texture_start_x), i32(tile.texture_start_y)) - lo;
    let a = load{{ name|capitalize }}(clamp(p0, lo, hi) + start, tile.layer);
    let b = load{{ name|capitalize }}(clamp(p0 + vec2<i32>(1, 0), lo, hi) + start, tile.layer);
    let c = load{{ name|capitalize }}(clamp(p0 + vec2<i32>(0, 1), lo, hi) + start, tile.layer);
    let d = load{{ name|capitalize }}(clamp(p0 + vec2<i32>(1, 1), lo, hi) + start, tile.layer);
    return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}

fn sample{{ name|capitalize }}(p: vec2<f32>) -> vec4<f32> {
    let t = ({{ name }}_tiles.screen_to_texture_transform * vec3<f32>(p, 1.0)).xy;
    let p0 = vec2<i32>(floor(t));
    let f = t - floor(t);
    let count = min({{ name }}_tiles.tile_count, 64u);
    let first = {{ name }}_tiles.tiles[0];
    let first_lo = vec2<i32>(first.origin_x, first.origin_y);
    if (count >= 1u && all(p0 >= first_lo) && all(p0 < first_lo + vec2<i32>(first.width, first.height))) {
        return sample{{ name|capitalize }}InTile(first, p0, f);
    }
    for (var i = 1u; i < count; i = i + 1u) {
        let tile = {{ name }}_tiles.tiles[i];
        let lo = vec2<i32>(tile.origin_x, tile.origin_y);
        if (all(p0 >= lo) && all(p0 < lo + vec2<i32>(tile.width, tile.height))) {
            return sample{{ name|capitalize }}InTile(tile, p0, f);
        }
    }
    return vec4<f32>(0.0, 0.0, 0.0, 0.0);
}
{% endmacro %}
// Blend mode: {{ mode }}; output format: {{ output_texture_format }}{% if foreground_opaque %}; opaque foreground{% endif %}{% if foreground_coverage %}; coverage mask foreground{% endif %}
{{ tiled.tile_structs() }}
{{ tiled.bindings("background", 0, background_is_array) }}
@group(1) @binding(0) var<uniform> output_tiles: TilesUniform;
@group(1) @binding(1) var<uniform> output_layer: u32;
{% if not foreground_opaque %}
{{ tiled.bindings("foreground", 2, foreground_is_array) }}
{% endif %}
{{ tiled.loader("background", background_is_array) }}
{{ clamped_sampler("background") }}
{% if not foreground_opaque %}
{{ tiled.loader("foreground", foreground_is_array) }}
{{ clamped_sampler("foreground") }}
{% endif %}
{{ tiled.output_origin_lookup() }}
// origin_position_for_output_position, the first output tile tried with constant indices.
fn origin_for_output_texel(texel: vec2<i32>, layer: u32) -> vec2<i32> {
    let count = output_tiles.tile_count;
    let tile = output_tiles.tiles[0];
    let start = vec2<i32>(i32(tile.texture_start_x), i32(tile.texture_start_y));
    if (count >= 1u && tile.layer == layer && all(texel >= start) && all(texel < start + vec2<i32>(tile.width, tile.height))) {
        return texel - start + vec2<i32>(tile.origin_x, tile.origin_y);
    }
    if (count <= 1u) {
        return vec2<i32>(I32_MAX, I32_MAX);
    }
    return origin_position_for_output_position(texel, layer);
}
{% if foreground_alpha_stored %}
// An alpha, as far as its sign goes, as a half-float texture written by this device holds
// it: a positive value below {{ stored_alpha_limit }}{% if not stored_alpha_limit_kept %} or at it{% endif %} is written as zero.
fn _dl_stored_alpha(a: f32) -> f32 {
{% if stored_alpha_limit_kept %}
    if (a > 0.0 && a < {{ stored_alpha_limit }}) {
{% else %}
    if (a > 0.0 && a <= {{ stored_alpha_limit }}) {
{% endif %}
        return 0.0;
    }
    return a;
}
{% endif %}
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
    let position = vec2<f32>(origin_for_output_texel(texel, output_layer));
{% if foreground_opaque %}
    let fg = vec4<f32>(1.0, 1.0, 1.0, 1.0);
{% elif foreground_coverage %}
    // A coverage mask of one channel: its red is what a mask painted in white holds in
    // each of its four.
    let fg = vec4<f32>(sampleForeground(position).r);
{% else %}
    let fg = sampleForeground(position);
{% endif %}
    let bg = sampleBackground(position);
{% if mode == "stencil" %}
    return vec4<f32>(bg.rgb, fg.a * bg.a);
{% else %}
{% if foreground_alpha_stored %}
    if (_dl_stored_alpha(fg.a) <= 0.0) {
{% else %}
    if (fg.a <= 0.0) {
{% endif %}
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
