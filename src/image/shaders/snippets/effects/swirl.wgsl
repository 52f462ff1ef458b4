    let c = effect_center_point;
    let theta = atan2(position.y - c.y, position.x - c.x);
    let t = clamp(distance_from_center / effect_radius, 0.0, 1.0);
    let falloff = (1.0 - t * t) * (1.0 - t * t);
    let source_angle = theta - falloff * swirl_amount;
    return sample(c + distance_from_center * vec2<f32>(cos(source_angle), sin(source_angle)));
