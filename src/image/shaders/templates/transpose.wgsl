{# Copies a rectangle of a one-layer texture into the corner of a storage texture with rows
   and columns exchanged: texel (x, y) of the rectangle goes to (y, x). The storage format
   holds every value of the input's format exactly. -#}
struct Uniforms {
    // The rectangle's first texel and its size.
    start: vec2<i32>,
    size: vec2<i32>,
}

@group(0) @binding(0) var input: texture_2d<f32>;
@group(0) @binding(1) var output: texture_storage_2d<{{ storage_format }}, write>;
@group(0) @binding(2) var<uniform> uniforms: Uniforms;

@compute @workgroup_size(8, 8, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let p = vec2<i32>(id.xy);
    if (any(p >= uniforms.size)) {
        return;
    }
    textureStore(output, p.yx, textureLoad(input, uniforms.start + p, 0));
}
