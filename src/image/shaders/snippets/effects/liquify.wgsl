    let dx = sin(position.x * frequency + sin(position.y * frequency)) * amplitude;
    let dy = cos(position.y * frequency + sin(position.x * frequency)) * amplitude;
    return sample(position + vec2<f32>(dx, dy));
