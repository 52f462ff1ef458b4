const _DL_RGB_CURVE_MODE_SAMPLED: u32 = 0u;
const _DL_RGB_CURVE_MODE_PARAMETRIC_1: u32 = 1u;
const _DL_RGB_CURVE_MODE_PARAMETRIC_2: u32 = 2u;
const _DL_RGB_CURVE_MODE_PARAMETRIC_3: u32 = 3u;
const _DL_RGB_CURVE_MODE_PARAMETRIC_4: u32 = 4u;
const _DL_RGB_CURVE_MODE_PARAMETRIC_5: u32 = 5u;
const _DL_RGB_CURVE_MODE_S_CURVE: u32 = 6u;
const _DL_RGB_CURVE_MODE_IDENTITY: u32 = 7u;
const _DL_RGB_CURVE_MODE_PIVOTED_SIGMOID: u32 = 8u;
const _DL_RGB_CURVE_PARAMS_VEC4_LENGTH: u32 = 1024u;

struct _DlRgbCurveUniforms {
    mode: u32,
    offset: u32,
    length: u32,
    padding: u32,
}

struct _DlRgbCurveParams {
    data: array<vec4<f32>, _DL_RGB_CURVE_PARAMS_VEC4_LENGTH>,
}
