    let a = sampleMatte(position).a;
    return vec4<f32>(sampleCoarse(position).rgb * a, a);
