{# A one-dimensional convolution as a compute pass from a one-tile, one-layer input into a
   one-tile storage texture, every tap on a texel centre: along the rows of the input for a
   kernel one texel high, down its columns for one texel wide (`vertical`). Each invocation
   computes LINE consecutive outputs along the kernel's axis: the taps of neighbouring
   outputs read the same input texels, so each texel is read once for all of them and
   slides through LINE values, a step of several taps at a time. The invocations of a workgroup lie side by side across the
   axis in the vertical pass (neighbouring columns, so that they read and write
   neighbouring texels of a row together) and along it in the horizontal one. Per output,
   the sum runs over the taps in kernel order from +0 with the same f32 products and
   additions as the per-tile convolution pass: the same values. The weights come from a
   storage buffer, so that a kernel of any length runs here. -#}
// Output format: rgba16float
const LINE: i32 = {{ line }};

struct Uniforms {
    // The output tile's texels: [out_start, out_start + out_size).
    out_start: vec2<i32>,
    out_size: vec2<i32>,
    // The first tap of the output texel t reads the input texel t + shift; tap k the
    // texel k further along the axis.
    shift: vec2<i32>,
    // The input tile's texels [in_min, in_max): the rest reads as transparent black.
    in_min: vec2<i32>,
    in_max: vec2<i32>,
    // The taps run over 2 reach + 1 input texels.
    reach: i32,
    // +0, read at run time: a sum starting from it keeps its first addition.
    zero: f32,
    // 1 when the taps that read only texels outside the input are skipped: with finite
    // weights their products are +0 or -0, which leave a sum that starts from +0 (and so
    // is never -0) as it is.
    skip_outside: i32,
}

@group(0) @binding(0) var input: texture_2d<f32>;
@group(0) @binding(1) var output: texture_storage_2d<rgba16float, write>;
@group(0) @binding(2) var<uniform> uniforms: Uniforms;
// Tap k's weight at index k.
@group(0) @binding(3) var<storage, read> weights: array<f32>;

fn fetch(p: vec2<i32>) -> vec4<f32> {
    let inside = all(p >= uniforms.in_min) && all(p < uniforms.in_max);
    let value = textureLoad(input, clamp(p, uniforms.in_min, uniforms.in_max - vec2<i32>(1, 1)), 0);
    return select(vec4<f32>(0.0, 0.0, 0.0, 0.0), value, inside);
}

@compute @workgroup_size(64, 1, 1)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
{% if vertical %}
    let axis = vec2<i32>(0, 1);
    let across = vec2<i32>(1, 0);
    let first = vec2<i32>(i32(id.x), i32(id.y) * LINE);
{% else %}
    let axis = vec2<i32>(1, 0);
    let across = vec2<i32>(0, 1);
    let first = vec2<i32>(i32(id.x) * LINE, i32(id.y));
{% endif %}
    if (any(first >= uniforms.out_size)) {
        return;
    }
    let base = first + uniforms.out_start + uniforms.shift;
    // The taps from t0 to t1 (excluded): all of them, or those where some output of this
    // invocation reads a texel of the input.
    var t0 = 0;
    var t1 = 2 * uniforms.reach + 1;
    if (uniforms.skip_outside != 0) {
        if (dot(base - uniforms.in_min, across) < 0 || dot(base - uniforms.in_max, across) >= 0) {
            t1 = 0;
        }
        t0 = max(t0, dot(uniforms.in_min - base, axis) - (LINE - 1));
        t1 = min(t1, dot(uniforms.in_max - base, axis));
    }
{% for k in outputs %}
    var s{{ k }} = vec4<f32>(uniforms.zero);
{% endfor %}
{% if not include_alpha %}
    // The centre taps' alphas.
    var a = array<f32, {{ line }}>();
{% endif %}
    // v<k>: the input texel of tap t for the output k; s<k>: its sum.
{% for k in outputs %}
{% if not loop.last %}
    var v{{ k }} = fetch(base + (t0 + {{ k }}) * axis);
{% endif %}
{% endfor %}
    var t = t0;
    // {{ unroll }} taps at a time: their new texels n<j> (tap t + j's for the output
    // LINE - 1) are read first, each output's products are added in tap order, and the
    // texels then move {{ unroll }} places down the v<k>, once for the step.
    for (; t + {{ unroll }} <= t1; t = t + {{ unroll }}) {
{% for j in block %}
        let n{{ j }} = fetch(base + (t + {{ line - 1 + j }}) * axis);
{% endfor %}
{% for j in block %}
        let w{{ j }} = weights[t + {{ j }}];
{% for k in outputs %}
        s{{ k }} = s{{ k }} + {% if j + k <= line - 2 %}v{{ j + k }}{% else %}n{{ j + k - line + 1 }}{% endif %} * w{{ j }};
{% endfor %}
{% if not include_alpha %}
        if (t + {{ j }} == uniforms.reach) {
{% for k in outputs %}
            a[{{ k }}] = {% if j + k <= line - 2 %}v{{ j + k }}{% else %}n{{ j + k - line + 1 }}{% endif %}.a;
{% endfor %}
        }
{% endif %}
{% endfor %}
{% for k in outputs %}
{% if not loop.last %}
        v{{ k }} = {% if k + unroll <= line - 2 %}v{{ k + unroll }}{% else %}n{{ k + unroll - line + 1 }}{% endif %};
{% endif %}
{% endfor %}
    }
    // The last taps, sliding.
    for (; t < t1; t = t + 1) {
        let v{{ line - 1 }} = fetch(base + (t + {{ line - 1 }}) * axis);
        let weight = weights[t];
{% for k in outputs %}
        s{{ k }} = s{{ k }} + v{{ k }} * weight;
{% endfor %}
{% if not include_alpha %}
        if (t == uniforms.reach) {
{% for k in outputs %}
            a[{{ k }}] = v{{ k }}.a;
{% endfor %}
        }
{% endif %}
{% for k in outputs %}
{% if not loop.last %}
        v{{ k }} = v{{ k + 1 }};
{% endif %}
{% endfor %}
    }
    let texel = first + uniforms.out_start;
    let left = dot(uniforms.out_size - first, axis);
{% for k in outputs %}
{% if not include_alpha %}
    s{{ k }}.a = a[{{ k }}];
{% endif %}
{% if loop.first %}
    textureStore(output, texel, s0);
{% else %}
    if (left > {{ k }}) {
        textureStore(output, texel + {{ k }} * axis, s{{ k }});
    }
{% endif %}
{% endfor %}
}
