// A three-input colour lookup table: entry (r, g, b) at column g * n + b, row r of
// clut_lut; inputs from clut_domain_min to clut_domain_max map onto the grid.
fn clut_load_lut_value(r: u32, g: u32, b: u32) -> vec3<f32> {
    let n = u32(max(clut_size, 1));
    return textureLoad(clut_lut, vec2<i32>(i32(g * n + b), i32(r)), 0).rgb;
}

fn apply_clut(color: vec4<f32>) -> vec4<f32> {
    let n = u32(max(clut_size, 1));
    let last = vec3<u32>(n - 1u);
    let span = clut_domain_max.rgb - clut_domain_min.rgb;
    let normalised = clamp((color.rgb - clut_domain_min.rgb) / span, vec3<f32>(0.0), vec3<f32>(1.0));
    let scaled = normalised * f32(n - 1u);
    let lo = min(vec3<u32>(floor(scaled)), last);
    let hi = min(lo + vec3<u32>(1u), last);
    let f = scaled - vec3<f32>(lo);
    // Along the third input, then the second, then the first.
    let c00 = mix(clut_load_lut_value(lo.x, lo.y, lo.z), clut_load_lut_value(lo.x, lo.y, hi.z), f.z);
    let c01 = mix(clut_load_lut_value(lo.x, hi.y, lo.z), clut_load_lut_value(lo.x, hi.y, hi.z), f.z);
    let c10 = mix(clut_load_lut_value(hi.x, lo.y, lo.z), clut_load_lut_value(hi.x, lo.y, hi.z), f.z);
    let c11 = mix(clut_load_lut_value(hi.x, hi.y, lo.z), clut_load_lut_value(hi.x, hi.y, hi.z), f.z);
    let c0 = mix(c00, c01, f.y);
    let c1 = mix(c10, c11, f.y);
    return vec4<f32>(mix(c0, c1, f.x), color.a);
}
