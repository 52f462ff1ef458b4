    if (input.x > threshold && input.y > threshold && input.z > threshold) {
        return vec4<f32>(1.0, 1.0, 1.0, 1.0);
    }
    return vec4<f32>(0.0, 0.0, 0.0, 0.0);
