// Folds x into 0..1 and back, as a mirror would.
fn mirror01(x: f32) -> f32 {
    return 1.0 - abs(2.0 * fract(x) - 1.0);
}

fn rotate2(v: vec2<f32>, theta: f32) -> vec2<f32> {
    let c = cos(theta);
    let s = sin(theta);
    return vec2<f32>(c * v.x - s * v.y, s * v.x + c * v.y);
}
