// The first palette entry at the strictly smallest squared (L, a, b) distance, with the
// pixel's own alpha; (0, 0, 0) for an empty palette.
fn _dl_palette_reduction_nearest_color(color: vec4<f32>) -> vec4<f32> {
    var best = vec3<f32>(0.0, 0.0, 0.0);
    var best_distance: f32 = 3.4e38;
    let count = min(palette.count, _DL_VECTOR4F_ARRAY_CAPACITY);
    for (var i = 0u; i < count; i = i + 1u) {
        let entry = palette.values[i].xyz;
        let d = color.xyz - entry;
        let distance = d.x * d.x + d.y * d.y + d.z * d.z;
        if (distance < best_distance) {
            best_distance = distance;
            best = entry;
        }
    }
    return vec4<f32>(best, color.w);
}
