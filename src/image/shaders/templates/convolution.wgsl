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
{% block helpers %}{#
The taps of the kernel, row by row, each line indented by `pad`: `value` is `read` at the
tap's offset (column, row) from the centre, multiplied by `weight` and added to `sum`
(with `indexed`, `weight` may name the tap's cell `index`, row * width + column); without
alpha, the centre tap's alpha is kept in `centre_alpha`. A kernel of size n reaches
n / 2 before the centre (`lx`, `ly`) and (n - 1) / 2 after it (`dx`, `dy`): every tap is
used, the extra one of an even size on the left and top.
-#}
{% macro tap_loop(pad, read, weight, include_alpha, indexed=false) %}{{ pad }}for (var row = -ly; row <= dy; row = row + 1) {
{{ pad }}    for (var column = -lx; column <= dx; column = column + 1) {
{{ pad }}        let value = {{ read }};
{% if indexed %}{{ pad }}        let index = u32((row + ly) * width + column + lx);
{% endif %}{{ pad }}        let weight = {{ weight }};
{{ pad }}        sum = sum + value * weight;
{% if not include_alpha %}
{{ pad }}        if (column == 0 && row == 0) {
{{ pad }}            centre_alpha = value.a;
{{ pad }}        }
{% endif %}
{{ pad }}    }
{{ pad }}}
{% endmacro %}
{% if direct %}
// Every tap on a texel centre: each reads its texel, with no interpolation. When the whole
// window lies in the first tile (which wins wherever it covers), the taps read that tile's
// texels straight away; otherwise each goes through the tile lookup.
fn perform_convolution(position: vec2<f32>) -> vec4<f32> {
{% if kernel_width %}
    // The kernel's size is part of the pipeline: the loops have fixed bounds.
    let lx = {{ kernel_reach_before_x }};
    let ly = {{ kernel_reach_before_y }};
    let dx = {{ kernel_reach_x }};
    let dy = {{ kernel_reach_y }};
    let width = {{ kernel_width }};
{% else %}
    let lx = i32(uniforms.kernel_width / 2u);
    let ly = i32(uniforms.kernel_height / 2u);
    let dx = i32((uniforms.kernel_width - 1u) / 2u);
    let dy = i32((uniforms.kernel_height - 1u) / 2u);
    let width = i32(uniforms.kernel_width);
{% endif %}
{% if direct_far %}
    let centre = vec2<i32>(floor(position)) + vec2<i32>(uniforms.step_x, uniforms.step_y);
{% else %}
    // The pass keeps every position within 2^22 of the origin: there floor(position) +
    // 1.5 * 2^23 is exact and its low mantissa bits are the floor (the same integers as a
    // conversion, without its saturating scalar conversion per lane).
    let centre = bitcast<vec2<i32>>(floor(position) + vec2<f32>(12582912.0)) - vec2<i32>(0x4B400000) +
                 vec2<i32>(uniforms.step_x, uniforms.step_y);
{% endif %}
{% if kernel_width %}
    // The sum starts from a +0 read from the uniforms (the last weight slot, never used by
    // a kernel this small): from a constant +0, the compiler would drop the first addition
    // of the unrolled taps, and a lone -0 product would stay -0 instead of becoming +0.
    var sum = vec4<f32>(uniforms.weights[254].w);
{% else %}
    var sum = vec4<f32>(0.0, 0.0, 0.0, 0.0);
{% endif %}
{% if not include_alpha %}
    var centre_alpha = 0.0;
{% endif %}
    let tile = _dl_input_tiles.tiles[0];
    let origin = vec2<i32>(tile.origin_x, tile.origin_y);
    if (_dl_input_tiles.tile_count > 0u && all(centre - vec2<i32>(lx, ly) >= origin) &&
        all(centre + vec2<i32>(dx, dy) < origin + vec2<i32>(tile.width, tile.height))) {
        let base = centre - origin + vec2<i32>(i32(tile.texture_start_x), i32(tile.texture_start_y));
{{ tap_loop("        ", "_dl_loadInput(base + vec2<i32>(column, row), tile.layer)", "uniforms.weights[index / 4u][index % 4u]", include_alpha, true) }}    } else {
{{ tap_loop("        ", "_dl_textureLoadInput(centre + vec2<i32>(column, row))", "uniforms.weights[index / 4u][index % 4u]", include_alpha, true) }}    }
{% if include_alpha %}
    return sum;
{% else %}
    return vec4<f32>(sum.rgb, centre_alpha);
{% endif %}
}
{% else %}
fn perform_convolution(position: vec2<f32>) -> vec4<f32> {
    let lx = i32(uniforms.kernel_width / 2u);
    let ly = i32(uniforms.kernel_height / 2u);
    let dx = i32((uniforms.kernel_width - 1u) / 2u);
    let dy = i32((uniforms.kernel_height - 1u) / 2u);
    var sum = vec4<f32>(0.0, 0.0, 0.0, 0.0);
{% if not include_alpha %}
    var centre_alpha = 0.0;
{% endif %}
{{ tap_loop("    ", "sample(position + vec2<f32>(f32(column), f32(row)))", "textureLoad(kernel_texture, vec2<i32>(column + lx, row + ly), 0).r", include_alpha) }}{% if include_alpha %}
    return sum;
{% else %}
    return vec4<f32>(sum.rgb, centre_alpha);
{% endif %}
}
{% endif %}
{% endblock %}
