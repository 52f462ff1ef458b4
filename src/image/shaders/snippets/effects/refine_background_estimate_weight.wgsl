    let a = sampleMatte(position).a;
    return vec4<f32>(rf_quotient(sampleBgBlur(position)) * (1.0 - a), 1.0 - a);
