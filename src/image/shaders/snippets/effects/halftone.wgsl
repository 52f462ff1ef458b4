    let lo = image_bounds.xy;
    let hi = image_bounds.zw;
    if (position.x < lo.x || position.y < lo.y || position.x > hi.x || position.y > hi.y) {
        return vec4<f32>(0.0, 0.0, 0.0, 0.0);
    }
    let s = f32(pixel_size);
    let cell = floor((position - lo) / s);
    let m = lo + (cell + vec2<f32>(0.5, 0.5)) * s;
    let l = sample(clamp(m, lo + vec2<f32>(0.5, 0.5), hi - vec2<f32>(0.5, 0.5))).x;
    let dot_radius = (s / 2.0) * (1.0 - l);
    if (length(position - m) < dot_radius) {
        return foreground_color;
    }
    return background_color;
