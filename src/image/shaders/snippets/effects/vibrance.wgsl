    let chroma = sqrt(input.y * input.y + input.z * input.z);
    let saturation = 1.0 - sqrt(chroma);
    let boost = vibrance_boost + (1.0 - vibrance_boost) * saturation;
    let hue = atan2(input.z, input.y);
    return vec4<f32>(input.x, cos(hue) * chroma * boost, sin(hue) * chroma * boost, input.w);
