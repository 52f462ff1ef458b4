    let r = clamp(distance_from_center / effect_radius, 0.0, 1.0);
    let r_src = tan(r * fisheye_theta_max) / tan(fisheye_theta_max);
    let u = (position - effect_center_point) / max(distance_from_center, 0.0001);
    return sample(effect_center_point + u * r_src * effect_radius);
