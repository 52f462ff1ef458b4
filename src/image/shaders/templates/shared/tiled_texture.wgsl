{# Macros for reading tiled textures. A tiled texture is a texture (2-D, or a 2-D array
   with one tile layer each) and a TilesUniform listing which rectangle of the image
   lies where in it; positions outside every tile read as transparent black, and the
   first tile containing a position wins. #}
{% macro tile_structs() %}
struct Tile {
    origin_x: i32,
    origin_y: i32,
    width: i32,
    height: i32,
    layer: u32,
    texture_start_x: u32,
    texture_start_y: u32,
    _pad0: u32,
}

struct TilesUniform {
    tile_count: u32,
    _pad0: u32,
    _pad1: u32,
    _pad2: u32,
    tiles: array<Tile, 64>,
    screen_to_texture_transform: mat3x3<f32>,
}
{% endmacro %}

{# `prefix` starts every name a macro declares or reads ("_dl_" in a template that holds
   user code: the tiles a plan laid out, and the texels read through them, are then out of
   its reach, and it reads only what its template hands it). #}
{% macro bindings(name, group, is_array, prefix="") %}
@group({{ group }}) @binding(0) var {{ prefix }}{{ name }}: {% if is_array %}texture_2d_array<f32>{% else %}texture_2d<f32>{% endif %};
@group({{ group }}) @binding(1) var<uniform> {{ prefix }}{{ name }}_tiles: TilesUniform;
{% endmacro %}

{% macro loader(name, is_array, prefix="") %}
fn {{ prefix }}load{{ name|capitalize }}(pos: vec2<i32>, layer: u32) -> vec4<f32> {
{% if is_array %}
    return textureLoad({{ prefix }}{{ name }}, pos, i32(layer), 0);
{% else %}
    return textureLoad({{ prefix }}{{ name }}, pos, 0);
{% endif %}
}
{% endmacro %}

{% macro tile_texture_load(name, prefix="") %}
fn {{ prefix }}textureLoad{{ name|capitalize }}(position: vec2<i32>) -> vec4<f32> {
    let count = min({{ prefix }}{{ name }}_tiles.tile_count, 64u);
    for (var i = 0u; i < count; i = i + 1u) {
        let tile = {{ prefix }}{{ name }}_tiles.tiles[i];
        let origin = vec2<i32>(tile.origin_x, tile.origin_y);
        if (all(position >= origin) && all(position < origin + vec2<i32>(tile.width, tile.height))) {
            let start = vec2<i32>(i32(tile.texture_start_x), i32(tile.texture_start_y));
            return {{ prefix }}load{{ name|capitalize }}(position - origin + start, tile.layer);
        }
    }
    return vec4<f32>(0.0, 0.0, 0.0, 0.0);
}
{% endmacro %}

{# The output side of a per-tile pass: maps an output texel of a layer back to its
   position in the output image through output_tiles (I32_MAX, I32_MAX in a gap). #}
{% macro output_origin_lookup(prefix="") %}
const I32_MAX: i32 = 2147483647;

fn {{ prefix }}origin_position_for_output_position(texel: vec2<i32>, layer: u32) -> vec2<i32> {
    let count = min({{ prefix }}output_tiles.tile_count, 64u);
    for (var i = 0u; i < count; i = i + 1u) {
        let tile = {{ prefix }}output_tiles.tiles[i];
        let start = vec2<i32>(i32(tile.texture_start_x), i32(tile.texture_start_y));
        if (tile.layer == layer && all(texel >= start) && all(texel < start + vec2<i32>(tile.width, tile.height))) {
            return texel - start + vec2<i32>(tile.origin_x, tile.origin_y);
        }
    }
    return vec2<i32>(I32_MAX, I32_MAX);
}
{% endmacro %}

{# The texel a fragment writes: floor of its position, which lies in [0, 2^22) (inside the
   attachment). There floor(p) + 1.5 * 2^23 is exact and its low mantissa bits are floor(p):
   an addition and a subtraction per lane, where a conversion to i32 takes a saturating
   scalar conversion per lane on a software adapter. The same integers. #}
{% macro fragment_texel() %}
fn _dl_fragment_texel(position: vec4<f32>) -> vec2<i32> {
    return bitcast<vec2<i32>>(floor(position.xy) + vec2<f32>(12582912.0)) - vec2<i32>(0x4B400000);
}
{% endmacro %}

{# Vertices 0 to 5: two triangles covering the viewport, which a per-tile pass sets to the
   tiles' rectangle. Vertices 6 to 8: one triangle over the top left half of the viewport,
   which a pass sets to twice the rectangle's size from its corner: the rectangle then lies
   inside one triangle, and no edge between two triangles splits the 2 x 2 quads a shader's
   derivatives are taken over (where one draws only some pixels of a quad, the others,
   drawn by the second triangle, are not what it reads). #}
{% macro viewport_quad() %}
fn viewport_quad_position(vertex_index: u32) -> vec4<f32> {
    var corners = array<vec2<f32>, 9>(
        vec2<f32>(-1.0, -1.0),
        vec2<f32>(1.0, -1.0),
        vec2<f32>(-1.0, 1.0),
        vec2<f32>(-1.0, 1.0),
        vec2<f32>(1.0, -1.0),
        vec2<f32>(1.0, 1.0),
        vec2<f32>(-1.0, 1.0),
        vec2<f32>(1.0, 1.0),
        vec2<f32>(-1.0, -1.0),
    );
    return vec4<f32>(corners[vertex_index], 0.0, 1.0);
}
{% endmacro %}

{# The clip position of a screen position: on the 1/256 grid of the rasterizer's subpixels
   first (when it is a plain point, w = 1), so that the clip space of a draw, a square of
   the screen whose side is a power of two, maps it exactly, and it is rasterized at the
   same place, up to whole pixels, whatever tile, band or crop is drawn. #}
{% macro snapped_clip_position(matrix) %}
fn _dl_clip_position(screen: vec4<f32>) -> vec4<f32> {
    if (screen.z == 0.0 && screen.w == 1.0) {
        return {{ matrix }} * vec4<f32>(round(screen.xy * 256.0) / 256.0, 0.0, 1.0);
    }
    return {{ matrix }} * screen;
}
{% endmacro %}

{# Where a painter's fragments lie, computed from the fragment's place, not interpolated
   (an interpolation's rounding depends on where the tile drawn lies in its texture): the
   sample's screen position (the screen position of texel (0, 0) of the tile drawn is
   `placement`), and the illustration's own coordinates there through the inverse of its
   transform, which the vertex shader hands on when the transform is affine (`exact`). #}
{% macro painter_positions(supports_sample_shading) %}
@group(0) @binding(3) var<uniform> _dl_painter_placement: vec2<f32>;

// The inverse of an affine transform (a 4 x 4 matrix mapping z through) as two rows;
// zero rows for a projective one.
fn _dl_inverse_rows(m: mat4x4<f32>) -> array<vec3<f32>, 2> {
    let det = m[0].x * m[1].y - m[1].x * m[0].y;
    if (m[0].w != 0.0 || m[1].w != 0.0 || m[3].w != 1.0 || det == 0.0) {
        return array<vec3<f32>, 2>(vec3<f32>(0.0), vec3<f32>(0.0));
    }
    return array<vec3<f32>, 2>(
        vec3<f32>(m[1].y, -m[1].x, m[1].x * m[3].y - m[3].x * m[1].y) / det,
        vec3<f32>(-m[0].y, m[0].x, m[3].x * m[0].y - m[0].x * m[3].y) / det,
    );
}

// The screen position of the fragment's sample: the standard 4-sample positions.
fn _dl_sample_screen_position(position: vec4<f32>, sample_index: u32) -> vec2<f32> {
{% if supports_sample_shading %}
    var offsets = array<vec2<f32>, 4>(
        vec2<f32>(0.375, 0.125),
        vec2<f32>(0.875, 0.375),
        vec2<f32>(0.125, 0.625),
        vec2<f32>(0.625, 0.875),
    );
    return floor(position.xy) + offsets[sample_index & 3u] + _dl_painter_placement;
{% else %}
    return _dl_pixel_centre_screen_position(position);
{% endif %}
}

// The screen position of the fragment's pixel centre.
fn _dl_pixel_centre_screen_position(position: vec4<f32>) -> vec2<f32> {
    return floor(position.xy) + vec2<f32>(0.5, 0.5) + _dl_painter_placement;
}
{% endmacro %}
