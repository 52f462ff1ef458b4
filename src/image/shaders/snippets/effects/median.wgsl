    var reds: array<f32, 81>;
    var greens: array<f32, 81>;
    var blues: array<f32, 81>;
    let reach = kernel_size - 1;
    var count = 0;
    for (var dy = -reach; dy <= reach; dy = dy + 1) {
        for (var dx = -reach; dx <= reach; dx = dx + 1) {
            let c = sample(position + vec2<f32>(f32(dx), f32(dy)));
            reds[count] = c.r;
            greens[count] = c.g;
            blues[count] = c.b;
            count = count + 1;
        }
    }
    // Each channel sorted on its own (insertion sort, ascending).
    for (var i = 1; i < count; i = i + 1) {
        let r = reds[i];
        var j = i - 1;
        while (j >= 0 && reds[j] > r) {
            reds[j + 1] = reds[j];
            j = j - 1;
        }
        reds[j + 1] = r;
        let g = greens[i];
        j = i - 1;
        while (j >= 0 && greens[j] > g) {
            greens[j + 1] = greens[j];
            j = j - 1;
        }
        greens[j + 1] = g;
        let b = blues[i];
        j = i - 1;
        while (j >= 0 && blues[j] > b) {
            blues[j + 1] = blues[j];
            j = j - 1;
        }
        blues[j + 1] = b;
    }
    let middle = count / 2;
    return vec4<f32>(reds[middle], greens[middle], blues[middle], sample(position).a);
