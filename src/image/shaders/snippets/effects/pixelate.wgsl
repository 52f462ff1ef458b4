    let s = f32(pixel_size);
    let corner = floor(position / s) * s;
    let centre = clamp(floor(corner + vec2<f32>(s / 2.0, s / 2.0)), image_bounds.xy + vec2<f32>(0.5, 0.5),
                       image_bounds.zw - vec2<f32>(0.5, 0.5));
    return sample(centre);
