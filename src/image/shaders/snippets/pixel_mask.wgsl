// One byte per source pixel: 1 where the pixel is selected, 0 elsewhere. Output texel
// (x, y) holds, in its four channels, source pixels 4x to 4x + 3 of row y (columns past
// the source's width read 0). Every test is made on the bits of the loaded floats, so
// that no float comparison (with its NaN and denormal rules) is involved.
@group(0) @binding(0) var source: texture_2d<f32>;
@group(0) @binding(1) var<uniform> mask_params: PixelMaskParams;

struct PixelMaskParams {
    // The source's width in pixels.
    width: u32,
    // The alpha threshold's order key (see order_key).
    threshold_key: i32,
    _pad0: u32,
    _pad1: u32,
}

// 0: red above 0.5; 1: alpha not at or below the threshold.
const RULE: u32 = @@RULE@@u;

// The float's place in the order of floats, for a value that is not a NaN: -0 and +0
// both give 0.
fn order_key(bits: u32) -> i32 {
    if ((bits & 0x80000000u) != 0u) {
        return -i32(bits & 0x7fffffffu);
    }
    return i32(bits);
}

fn selected(color: vec4<f32>) -> bool {
    if (RULE == 0u) {
        // Positive, above 0.5 and not a NaN (infinity counts).
        let red = bitcast<u32>(color.r);
        return red > 0x3f000000u && red <= 0x7f800000u;
    }
    let alpha = bitcast<u32>(color.a);
    // A NaN alpha counts.
    return (alpha & 0x7fffffffu) > 0x7f800000u || order_key(alpha) > mask_params.threshold_key;
}

@vertex
fn vs_main(@builtin(vertex_index) vertex_index: u32) -> @builtin(position) vec4<f32> {
    var corners = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
    return vec4<f32>(corners[vertex_index], 0.0, 1.0);
}

// 1 when source pixel (x, y) exists and is selected, else 0.
fn mask_value(x: u32, y: u32) -> f32 {
    if (x < mask_params.width && selected(textureLoad(source, vec2<u32>(x, y), 0))) {
        return 1.0;
    }
    return 0.0;
}

@fragment
fn fs_main(@builtin(position) position: vec4<f32>) -> @location(0) vec4<f32> {
    let texel = vec2<u32>(floor(position.xy));
    let x = texel.x * 4u;
    return vec4<f32>(mask_value(x, texel.y), mask_value(x + 1u, texel.y), mask_value(x + 2u, texel.y),
                     mask_value(x + 3u, texel.y));
}
