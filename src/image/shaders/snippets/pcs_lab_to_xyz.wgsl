// ICC profile-connection-space Lab (channels 0..2 as fractions) to XYZ relative to the
// PCS white point; alpha kept.
const LAB_EPSILON: f32 = 216.0 / 24389.0;
const LAB_KAPPA: f32 = 24389.0 / 27.0;
const PCS_WHITEPOINT: vec3<f32> = vec3<f32>(0.96421199, 1.0, 0.82518828);

fn inverse_lab_f(f: f32) -> f32 {
    let f3 = f * f * f;
    if (f3 > LAB_EPSILON) {
        return f3;
    }
    return (116.0 * f - 16.0) / LAB_KAPPA;
}

fn transform_pcs_lab_to_xyz(color: vec4<f32>) -> vec4<f32> {
    let l = color.r * 100.0;
    let a = color.g * 255.0 - 128.0;
    let b = color.b * 255.0 - 128.0;
    let fy = (l + 16.0) / 116.0;
    let fx = fy + a / 500.0;
    let fz = fy - b / 200.0;
    var yr: f32;
    if (l > LAB_KAPPA * LAB_EPSILON) {
        yr = fy * fy * fy;
    } else {
        yr = l / LAB_KAPPA;
    }
    let xyz = vec3<f32>(inverse_lab_f(fx), yr, inverse_lab_f(fz)) * PCS_WHITEPOINT;
    return vec4<f32>(xyz, color.a);
}
