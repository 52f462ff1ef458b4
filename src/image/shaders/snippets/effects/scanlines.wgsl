    let c = sample(position);
    let w = 0.5 + 0.5 * cos(3.14159265 * (position.y / max(size, 0.001) + 2.0 * line_offset));
    let f = (1.0 - intensity) + intensity * pow(w, beam_power);
    return vec4<f32>(c.rgb * f, c.a);
