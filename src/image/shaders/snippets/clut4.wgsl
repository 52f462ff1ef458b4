// A four-input, three-output lookup table: entry (c, m, y, k) at column y * n + k, row
// c * n + m of clut4_lut; inputs clamped to 0..1; the output is opaque.
fn clut4_load_lut_value(c: u32, m: u32, y: u32, k: u32) -> vec3<f32> {
    let n = u32(max(clut4_size, 1));
    return textureLoad(clut4_lut, vec2<i32>(i32(y * n + k), i32(c * n + m)), 0).rgb;
}

fn clut4_lerp3(a: vec3<f32>, b: vec3<f32>, t: f32) -> vec3<f32> {
    return mix(a, b, t);
}

fn apply_clut4_channel_to_3_channel(color: vec4<f32>) -> vec4<f32> {
    let n = u32(max(clut4_size, 1));
    let last = vec4<u32>(n - 1u);
    let scaled = clamp(color, vec4<f32>(0.0), vec4<f32>(1.0)) * f32(n - 1u);
    let lo = min(vec4<u32>(floor(scaled)), last);
    let hi = min(lo + vec4<u32>(1u), last);
    let f = scaled - vec4<f32>(lo);
    var planes: array<vec3<f32>, 2>;
    for (var i = 0u; i < 2u; i = i + 1u) {
        let c = select(lo.x, hi.x, i == 1u);
        // Along the fourth input, then the third, then the second.
        let v00 = clut4_lerp3(clut4_load_lut_value(c, lo.y, lo.z, lo.w), clut4_load_lut_value(c, lo.y, lo.z, hi.w), f.w);
        let v01 = clut4_lerp3(clut4_load_lut_value(c, lo.y, hi.z, lo.w), clut4_load_lut_value(c, lo.y, hi.z, hi.w), f.w);
        let v10 = clut4_lerp3(clut4_load_lut_value(c, hi.y, lo.z, lo.w), clut4_load_lut_value(c, hi.y, lo.z, hi.w), f.w);
        let v11 = clut4_lerp3(clut4_load_lut_value(c, hi.y, hi.z, lo.w), clut4_load_lut_value(c, hi.y, hi.z, hi.w), f.w);
        planes[i] = clut4_lerp3(clut4_lerp3(v00, v01, f.z), clut4_lerp3(v10, v11, f.z), f.y);
    }
    return vec4<f32>(clut4_lerp3(planes[0], planes[1], f.x), 1.0);
}
