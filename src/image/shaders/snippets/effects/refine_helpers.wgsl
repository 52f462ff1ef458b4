// A blurred weighted sum divided by its blurred weight.
fn rf_quotient(v: vec4<f32>) -> vec3<f32> {
    return v.rgb / (v.a + 0.00001);
}

// The blur-fusion foreground estimate; values above 1 survive where the image has them.
fn rf_estimate(image: vec3<f32>, alpha: f32, fg: vec4<f32>, bg: vec4<f32>) -> vec3<f32> {
    let f = rf_quotient(fg);
    let b = rf_quotient(bg);
    return clamp(f + alpha * (image - alpha * f - (1.0 - alpha) * b), vec3<f32>(0.0, 0.0, 0.0),
                 max(vec3<f32>(1.0, 1.0, 1.0), image));
}
