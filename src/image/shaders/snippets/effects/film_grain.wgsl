    let c = sample(position);
    let size = image_bounds.zw - image_bounds.xy;
    let avg = (size.x + size.y) * 0.5;
    let uv = (position - image_bounds.xy) / size;
    let s = (1.0 - c.x) * grain_params.w * 0.1;
    let fine = film_grain_value_noise(uv, grain_params.x * avg / 1024.0);
    let medium = film_grain_value_noise(uv, grain_params.y * avg / 1024.0);
    let high = film_grain_value_noise(uv, grain_params.z * avg / 1024.0);
    let combined = fine * grain_weights.x + medium * grain_weights.y + high * grain_weights.z - 0.5;
    let g = combined * s;
    return vec4<f32>(clamp(c.x + g, 0.0, 1.0), clamp(c.y + 0.02 * g, -0.4, 0.4), clamp(c.z + 0.02 * g, -0.4, 0.4),
                     c.w);
