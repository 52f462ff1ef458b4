const _DL_VECTOR4F_ARRAY_CAPACITY: u32 = 64u;

struct _DlVector4fArray {
    values: array<vec4<f32>, _DL_VECTOR4F_ARRAY_CAPACITY>,
    count: u32,
    padding_1: u32,
    padding_2: u32,
    padding_3: u32,
}
