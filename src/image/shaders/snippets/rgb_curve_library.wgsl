// Curves of the RGB-curve pass @@PASS_ID@@: each channel's mode and parameters
// (_DlRgbCurveUniforms), the parameters in _dl_params_@@PASS_ID@@.
fn _dl_rgb_curve_read_params_@@PASS_ID@@(i: u32) -> f32 {
    return _dl_params_@@PASS_ID@@.data[i / 4u][i % 4u];
}

// A channel outside [0, 1] is a colour outside its encoding's gamut and passes on: a
// power of a negative number is taken sign-symmetrically, -(|v|^g), and a table of two
// or more samples clamps its input to its domain [0, 1].
fn _dl_rgb_curve_signed_pow_@@PASS_ID@@(v: f32, g: f32) -> f32 {
    return sign(v) * pow(abs(v), g);
}

fn _dl_rgb_curve_evaluate_sampled_@@PASS_ID@@(x: f32, uniforms: _DlRgbCurveUniforms) -> f32 {
    if (uniforms.length == 0u) {
        return x;
    }
    if (uniforms.length == 1u) {
        return _dl_rgb_curve_signed_pow_@@PASS_ID@@(x, _dl_rgb_curve_read_params_@@PASS_ID@@(uniforms.offset));
    }
    let f = clamp(x, 0.0, 1.0) * f32(uniforms.length - 1u);
    let lo = u32(floor(f));
    let hi = lo + 1u;
    if (hi >= uniforms.length) {
        return _dl_rgb_curve_read_params_@@PASS_ID@@(uniforms.offset + uniforms.length - 1u);
    }
    let t = f - f32(lo);
    return (1.0 - t) * _dl_rgb_curve_read_params_@@PASS_ID@@(uniforms.offset + lo)
        + t * _dl_rgb_curve_read_params_@@PASS_ID@@(uniforms.offset + hi);
}

fn _dl_rgb_curve_s_curve_@@PASS_ID@@(x: f32, pivot: f32, slope: f32, toe: f32, shoulder: f32) -> f32 {
    let p = clamp(pivot, 1e-6, 1.0 - 1e-6);
    let d0 = max(1.0 - clamp(toe, 0.0, 1.0), 0.0);
    let d1 = max(1.0 - clamp(shoulder, 0.0, 1.0), 0.0);
    let m = max(slope, 0.0);
    if (x <= 0.0) {
        return d0 * x;
    }
    if (x >= 1.0) {
        return 1.0 + d1 * (x - 1.0);
    }
    var x0 = 0.0;
    var y0 = 0.0;
    var x1 = p;
    var y1 = p;
    var s0 = d0;
    var s1 = m;
    if (x > p) {
        x0 = p;
        y0 = p;
        x1 = 1.0;
        y1 = 1.0;
        s0 = m;
        s1 = d1;
    }
    let dx = x1 - x0;
    if (dx <= 1e-12) {
        return y0;
    }
    let u = (x - x0) / dx;
    let u2 = u * u;
    let u3 = u2 * u;
    let h00 = 2.0 * u3 - 3.0 * u2 + 1.0;
    let h10 = u3 - 2.0 * u2 + u;
    let h01 = -2.0 * u3 + 3.0 * u2;
    let h11 = u3 - u2;
    return h00 * y0 + h10 * dx * s0 + h01 * y1 + h11 * dx * s1;
}

fn _dl_rgb_curve_pivoted_sigmoid_@@PASS_ID@@(x: f32, pivot: f32, k: f32) -> f32 {
    let eps = 1e-6;
    let p = clamp(pivot, eps, 1.0 - eps);
    if (abs(k) < eps) {
        return x;
    }
    let q = abs(k);
    let t0 = tanh(q * p);
    let t1 = tanh(q * (1.0 - p));
    if (abs(t0) < eps || abs(t1) < eps) {
        return x;
    }
    let a = p / t0;
    let b = (1.0 - p) / t1;
    let c0 = cosh(q * (0.0 - p));
    let c1 = cosh(q * (1.0 - p));
    let d0 = q * (1.0 / (c0 * c0)) * a;
    let d1 = q * (1.0 / (c1 * c1)) * b;
    if (k >= 0.0) {
        if (x <= 0.0) {
            return d0 * x;
        }
        if (x >= 1.0) {
            return 1.0 + d1 * (x - 1.0);
        }
        let t = tanh(q * (x - p));
        if (x <= p) {
            return p + t * a;
        }
        return p + t * b;
    }
    if (x <= 0.0) {
        if (abs(d0) >= eps) {
            return x / d0;
        }
        return 0.0;
    }
    if (x >= 1.0) {
        if (abs(d1) >= eps) {
            return 1.0 + (x - 1.0) / d1;
        }
        return 1.0;
    }
    var t: f32;
    if (x <= p) {
        t = clamp((x - p) / a, -1.0 + eps, 1.0 - eps);
    } else {
        t = clamp((x - p) / b, -1.0 + eps, 1.0 - eps);
    }
    return p + atanh(t) / q;
}

// One function per curve mode and direction, reading the mode's parameters from `o` on;
// the dispatching evaluations below call them, and a pass whose modes are known when
// its shader is written calls them directly with constant offsets.
fn _dl_rgb_curve_forward_parametric_1_@@PASS_ID@@(x: f32, o: u32) -> f32 {
    return _dl_rgb_curve_signed_pow_@@PASS_ID@@(x, _dl_rgb_curve_read_params_@@PASS_ID@@(o));
}

fn _dl_rgb_curve_forward_parametric_2_@@PASS_ID@@(x: f32, o: u32) -> f32 {
    let g = _dl_rgb_curve_read_params_@@PASS_ID@@(o);
    let a = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 1u);
    let b = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 2u);
    if (x >= -b / a) {
        return _dl_rgb_curve_signed_pow_@@PASS_ID@@(a * x + b, g);
    }
    return 0.0;
}

fn _dl_rgb_curve_forward_parametric_3_@@PASS_ID@@(x: f32, o: u32) -> f32 {
    let g = _dl_rgb_curve_read_params_@@PASS_ID@@(o);
    let a = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 1u);
    let b = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 2u);
    let c = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 3u);
    if (x >= -b / a) {
        return _dl_rgb_curve_signed_pow_@@PASS_ID@@(a * x + b, g) + c;
    }
    return c;
}

fn _dl_rgb_curve_forward_parametric_4_@@PASS_ID@@(x: f32, o: u32) -> f32 {
    let g = _dl_rgb_curve_read_params_@@PASS_ID@@(o);
    let a = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 1u);
    let b = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 2u);
    let c = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 3u);
    let d = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 4u);
    if (x >= d) {
        return _dl_rgb_curve_signed_pow_@@PASS_ID@@(a * x + b, g);
    }
    return c * x;
}

fn _dl_rgb_curve_forward_parametric_5_@@PASS_ID@@(x: f32, o: u32) -> f32 {
    let g = _dl_rgb_curve_read_params_@@PASS_ID@@(o);
    let a = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 1u);
    let b = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 2u);
    let c = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 3u);
    let d = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 4u);
    let e = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 5u);
    let f = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 6u);
    if (x >= d) {
        return _dl_rgb_curve_signed_pow_@@PASS_ID@@(a * x + b, g) + e;
    }
    return c * x + f;
}

fn _dl_rgb_curve_forward_s_curve_@@PASS_ID@@(x: f32, o: u32) -> f32 {
    return _dl_rgb_curve_s_curve_@@PASS_ID@@(x, _dl_rgb_curve_read_params_@@PASS_ID@@(o),
        _dl_rgb_curve_read_params_@@PASS_ID@@(o + 1u), _dl_rgb_curve_read_params_@@PASS_ID@@(o + 2u),
        _dl_rgb_curve_read_params_@@PASS_ID@@(o + 3u));
}

fn _dl_rgb_curve_forward_pivoted_sigmoid_@@PASS_ID@@(x: f32, o: u32) -> f32 {
    return _dl_rgb_curve_pivoted_sigmoid_@@PASS_ID@@(x, _dl_rgb_curve_read_params_@@PASS_ID@@(o),
        _dl_rgb_curve_read_params_@@PASS_ID@@(o + 1u));
}

fn _dl_rgb_curve_inverse_parametric_1_@@PASS_ID@@(y: f32, o: u32) -> f32 {
    return _dl_rgb_curve_signed_pow_@@PASS_ID@@(y, 1.0 / _dl_rgb_curve_read_params_@@PASS_ID@@(o));
}

fn _dl_rgb_curve_inverse_parametric_2_@@PASS_ID@@(y: f32, o: u32) -> f32 {
    let g = _dl_rgb_curve_read_params_@@PASS_ID@@(o);
    let a = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 1u);
    let b = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 2u);
    if (y > 0.0) {
        return (_dl_rgb_curve_signed_pow_@@PASS_ID@@(y, 1.0 / g) - b) / a;
    }
    return 0.0;
}

fn _dl_rgb_curve_inverse_parametric_3_@@PASS_ID@@(y: f32, o: u32) -> f32 {
    let g = _dl_rgb_curve_read_params_@@PASS_ID@@(o);
    let a = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 1u);
    let b = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 2u);
    let c = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 3u);
    if (y > c) {
        return (_dl_rgb_curve_signed_pow_@@PASS_ID@@(y - c, 1.0 / g) - b) / a;
    }
    return -b / a;
}

fn _dl_rgb_curve_inverse_parametric_4_@@PASS_ID@@(y: f32, o: u32) -> f32 {
    let g = _dl_rgb_curve_read_params_@@PASS_ID@@(o);
    let a = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 1u);
    let b = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 2u);
    let c = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 3u);
    let d = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 4u);
    if (y >= c * d) {
        return (_dl_rgb_curve_signed_pow_@@PASS_ID@@(y, 1.0 / g) - b) / a;
    }
    return y / c;
}

fn _dl_rgb_curve_inverse_parametric_5_@@PASS_ID@@(y: f32, o: u32) -> f32 {
    let g = _dl_rgb_curve_read_params_@@PASS_ID@@(o);
    let a = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 1u);
    let b = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 2u);
    let c = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 3u);
    let d = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 4u);
    let e = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 5u);
    let f = _dl_rgb_curve_read_params_@@PASS_ID@@(o + 6u);
    let u = (_dl_rgb_curve_signed_pow_@@PASS_ID@@(y - e, 1.0 / g) - b) / a;
    if (u >= d) {
        return u;
    }
    return (y - f) / c;
}

fn _dl_rgb_curve_evaluate_forward_@@PASS_ID@@(x: f32, uniforms: _DlRgbCurveUniforms) -> f32 {
    let o = uniforms.offset;
    switch (uniforms.mode) {
        case _DL_RGB_CURVE_MODE_SAMPLED: {
            return _dl_rgb_curve_evaluate_sampled_@@PASS_ID@@(x, uniforms);
        }
        case _DL_RGB_CURVE_MODE_PARAMETRIC_1: {
            return _dl_rgb_curve_forward_parametric_1_@@PASS_ID@@(x, o);
        }
        case _DL_RGB_CURVE_MODE_PARAMETRIC_2: {
            return _dl_rgb_curve_forward_parametric_2_@@PASS_ID@@(x, o);
        }
        case _DL_RGB_CURVE_MODE_PARAMETRIC_3: {
            return _dl_rgb_curve_forward_parametric_3_@@PASS_ID@@(x, o);
        }
        case _DL_RGB_CURVE_MODE_PARAMETRIC_4: {
            return _dl_rgb_curve_forward_parametric_4_@@PASS_ID@@(x, o);
        }
        case _DL_RGB_CURVE_MODE_PARAMETRIC_5: {
            return _dl_rgb_curve_forward_parametric_5_@@PASS_ID@@(x, o);
        }
        case _DL_RGB_CURVE_MODE_S_CURVE: {
            return _dl_rgb_curve_forward_s_curve_@@PASS_ID@@(x, o);
        }
        case _DL_RGB_CURVE_MODE_PIVOTED_SIGMOID: {
            return _dl_rgb_curve_forward_pivoted_sigmoid_@@PASS_ID@@(x, o);
        }
        default: {
            return x;
        }
    }
}

fn _dl_rgb_curve_evaluate_inverse_@@PASS_ID@@(y: f32, uniforms: _DlRgbCurveUniforms) -> f32 {
    let o = uniforms.offset;
    switch (uniforms.mode) {
        case _DL_RGB_CURVE_MODE_SAMPLED: {
            // The inverted samples were uploaded.
            return _dl_rgb_curve_evaluate_sampled_@@PASS_ID@@(y, uniforms);
        }
        case _DL_RGB_CURVE_MODE_PARAMETRIC_1: {
            return _dl_rgb_curve_inverse_parametric_1_@@PASS_ID@@(y, o);
        }
        case _DL_RGB_CURVE_MODE_PARAMETRIC_2: {
            return _dl_rgb_curve_inverse_parametric_2_@@PASS_ID@@(y, o);
        }
        case _DL_RGB_CURVE_MODE_PARAMETRIC_3: {
            return _dl_rgb_curve_inverse_parametric_3_@@PASS_ID@@(y, o);
        }
        case _DL_RGB_CURVE_MODE_PARAMETRIC_4: {
            return _dl_rgb_curve_inverse_parametric_4_@@PASS_ID@@(y, o);
        }
        case _DL_RGB_CURVE_MODE_PARAMETRIC_5: {
            return _dl_rgb_curve_inverse_parametric_5_@@PASS_ID@@(y, o);
        }
        case _DL_RGB_CURVE_MODE_S_CURVE, _DL_RGB_CURVE_MODE_PIVOTED_SIGMOID: {
            return -1.0;
        }
        default: {
            return y;
        }
    }
}
