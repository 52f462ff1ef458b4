    let c = sample(position);
    let a = sampleMatte(position).a;
    return vec4<f32>(rf_estimate(c.rgb, a, sampleFgBlur(position), sampleBgBlur(position)), 1.0);
