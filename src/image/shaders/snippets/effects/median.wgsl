    // The (2k - 1)^2 window, row by row; a sample outside the picture takes its nearest
    // edge pixel. median_of_window, made for the window's size, selects each channel's middle.
    let lo = image_bounds.xy + vec2<f32>(0.5, 0.5);
    let hi = image_bounds.zw - vec2<f32>(0.5, 0.5);
    let reach = kernel_size - 1;
    // Where the input's texels lie on this space's pixels (the two transforms only move by
    // whole pixels, and the picture's edges are whole), the sample at a pixel's centre is
    // the one texel there: it is read alone, not with the three that a bilinear sample
    // weighs by 0.
    let to_screen = _dl_transform_from_working_space_to_screen;
    let to_texture = _dl_input_tiles.screen_to_texture_transform;
    let moves_only = all(to_screen[0] == vec3<f32>(1.0, 0.0, 0.0)) && all(to_screen[1] == vec3<f32>(0.0, 1.0, 0.0)) &&
                     to_screen[2].z == 1.0 && all(to_texture[0] == vec3<f32>(1.0, 0.0, 0.0)) &&
                     all(to_texture[1] == vec3<f32>(0.0, 1.0, 0.0)) && to_texture[2].z == 1.0;
    let centre = (to_texture * (to_screen * vec3<f32>(position, 1.0))).xy;
    let shift = centre - position;
    let on_texels = moves_only && all(fract(centre - vec2<f32>(0.5, 0.5)) == vec2<f32>(0.0, 0.0)) &&
                    all(fract(lo - vec2<f32>(0.5, 0.5)) == vec2<f32>(0.0, 0.0)) &&
                    all(fract(hi - vec2<f32>(0.5, 0.5)) == vec2<f32>(0.0, 0.0));
    // When one tile holds the whole (clamped) window, its texels are read straight from the
    // tile's layer: the texel of image position i lies at i - origin + start there.
    let tile = _dl_input_tiles.tiles[0];
    let origin = vec2<i32>(tile.origin_x, tile.origin_y);
    let to_tile = vec2<i32>(i32(tile.texture_start_x), i32(tile.texture_start_y)) - origin;
    let first = vec2<i32>(floor(clamp(position - f32(reach), lo, hi) + shift));
    let last = vec2<i32>(floor(clamp(position + f32(reach), lo, hi) + shift));
    let in_tile = _dl_input_tiles.tile_count == 1u && all(first >= origin) &&
                  all(last < origin + vec2<i32>(tile.width, tile.height));
    var window: array<vec3<f32>, 81>;
    var count = 0;
    if (!(on_texels && in_tile)) {
        for (var dy = -reach; dy <= reach; dy = dy + 1) {
            for (var dx = -reach; dx <= reach; dx = dx + 1) {
                let p = clamp(position + vec2<f32>(f32(dx), f32(dy)), lo, hi);
                if (on_texels) {
                    window[count] = _dl_textureLoadInput(vec2<i32>(floor(p + shift))).rgb;
                } else {
                    window[count] = sample(p).rgb;
                }
                count = count + 1;
            }
        }
    }
    let corner = vec2<i32>(floor(centre)) - vec2<i32>(reach, reach);
    let middle = median_of_window(window, on_texels && in_tile, corner + to_tile, first + to_tile, last + to_tile,
                                  tile.layer);
    return vec4<f32>(middle, sample(position).a);
