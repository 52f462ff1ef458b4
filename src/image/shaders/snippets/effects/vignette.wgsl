    let o = position - effect_center_point;
    let e = vec2<f32>(o.x / max(radius_x, 0.0001), o.y / max(radius_y, 0.0001));
    let n = length(e);
    let past = (length(o) / max(n, 0.0001)) * (n - 1.0);
    let t = clamp(past / max(softness, 0.0001), 0.0, 1.0);
    let eased = t * t * (3.0 - 2.0 * t);
    let factor = 1.0 - eased * strength;
    let c = sample(position);
    return vec4<f32>(c.rgb * factor, c.a);
