    // The offset from the centre turned by -(falloff x amount): the point at angle
    // atan2(offset) - falloff x amount and the same distance.
    let c = effect_center_point;
    let t = clamp(distance_from_center / effect_radius, 0.0, 1.0);
    let falloff = (1.0 - t * t) * (1.0 - t * t);
    let turn = -falloff * swirl_amount;
    let o = position - c;
    let cs = cos(turn);
    let sn = sin(turn);
    return sample(c + vec2<f32>(cs * o.x - sn * o.y, sn * o.x + cs * o.y));
