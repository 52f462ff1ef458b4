fn film_grain_hash(v: vec2<f32>) -> f32 {
    return fract(sin(dot(v, vec2<f32>(12.9898, 78.233))) * 43758.5453);
}

// Smooth value noise: the hashes of the four cell corners, eased, mixed along x then y.
fn film_grain_value_noise(uv: vec2<f32>, frequency: f32) -> f32 {
    let q = uv * frequency;
    let i = floor(q);
    let f = fract(q);
    let u = f * f * (3.0 - 2.0 * f);
    let a = film_grain_hash(i);
    let b = film_grain_hash(i + vec2<f32>(1.0, 0.0));
    let c = film_grain_hash(i + vec2<f32>(0.0, 1.0));
    let d = film_grain_hash(i + vec2<f32>(1.0, 1.0));
    return mix(mix(a, b, u.x), mix(c, d, u.x), u.y);
}
