{% extends "shared/variant_modifier_base.wgsl" %}
{% block inputs %}
struct Uniforms {
    dimension: i32,
{% if direct %}
    // From the floor of a working-space point to the input texel under it.
    step_x: i32,
    step_y: i32,
{% else %}
    _pad0: u32,
    _pad1: u32,
{% endif %}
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
{% if direct %}
    // Every tap on a texel centre: each reads its texel, with no interpolation. When the
    // whole window lies in the first tile (which wins wherever it covers), the taps read
    // that tile's texels straight away; otherwise each goes through the tile lookup.
    let centre = vec2<i32>(floor(position)) + vec2<i32>(uniforms.step_x, uniforms.step_y);
{% if horizontal_pass %}
    let step = vec2<i32>(1, 0);
{% else %}
    let step = vec2<i32>(0, 1);
{% endif %}
    let tile = _dl_input_tiles.tiles[0];
    let origin = vec2<i32>(tile.origin_x, tile.origin_y);
    let reach = step * dimension;
    if (_dl_input_tiles.tile_count > 0u && all(centre - reach >= origin) &&
        all(centre + reach < origin + vec2<i32>(tile.width, tile.height))) {
        let base = centre - origin + vec2<i32>(i32(tile.texture_start_x), i32(tile.texture_start_y));
        for (var offset = -dimension; offset <= dimension; offset = offset + 1) {
            let value = _dl_loadInput(base + step * offset, tile.layer);
            result = {% if is_max %}max{% else %}min{% endif %}(value, result);
        }
    } else {
        for (var offset = -dimension; offset <= dimension; offset = offset + 1) {
            let value = _dl_textureLoadInput(centre + step * offset);
            result = {% if is_max %}max{% else %}min{% endif %}(value, result);
        }
    }
{% else %}
    for (var offset = -dimension; offset <= dimension; offset = offset + 1) {
{% if horizontal_pass %}
        let value = sample(position + vec2<f32>(f32(offset), 0.0));
{% else %}
        let value = sample(position + vec2<f32>(0.0, f32(offset)));
{% endif %}
        result = {% if is_max %}max{% else %}min{% endif %}(value, result);
    }
{% endif %}
    return result;
}
{% endblock %}
