    return _dl_palette_reduction_nearest_color(input);
