    let lo = emboss_bounds.xy + vec2<f32>(0.5, 0.5);
    let hi = emboss_bounds.zw - vec2<f32>(0.5, 0.5);
    let toward = sample(clamp(position + emboss_offset, lo, hi));
    let away = sample(clamp(position - emboss_offset, lo, hi));
    let relief = vec3<f32>(0.5, 0.5, 0.5) + (away.rgb - toward.rgb) * emboss_amount;
    return vec4<f32>(clamp(relief, vec3<f32>(0.0, 0.0, 0.0), vec3<f32>(1.0, 1.0, 1.0)), sample(position).a);
