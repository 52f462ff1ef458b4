    if (input.x < threshold) {
        return color_1;
    }
    return color_2;
