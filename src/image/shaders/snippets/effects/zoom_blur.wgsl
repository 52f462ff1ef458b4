    let v = position - effect_center_point;
    let scale = 1.0 - exp(-length(v) * falloff);
    let s = strength * scale;
    let h = fract(sin(dot(position, vec2<f32>(12.9898, 78.233))) * 43758.5453);
    var sum = vec4<f32>(0.0, 0.0, 0.0, 0.0);
    var total: f32 = 0.0;
    for (var i = 0; i < 32; i = i + 1) {
        let t = clamp((f32(i) + 0.5) / 32.0 + (h - 0.5) / 32.0, 0.0, 1.0);
        let e = t * t * (3.0 - 2.0 * t);
        let weight = 1.0 - 0.65 * e;
        sum = sum + weight * sample(position - v * e * s);
        total = total + weight;
    }
    return sum / total;
