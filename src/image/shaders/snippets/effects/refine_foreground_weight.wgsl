    let c = sample(position);
    let a = sampleMatte(position).a;
    return vec4<f32>(c.rgb * a, a);
