    let c = sample(position);
    let a = sampleMatte(position).a;
    return vec4<f32>(c.rgb * (1.0 - a), 1.0 - a);
