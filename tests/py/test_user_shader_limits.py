"""User WGSL that would crash the process, exhaust its memory or reach the input texture
directly: refused with a clear error, in every kind of user code, and the process renders
normally afterwards. Input names are plain WGSL identifiers."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from composition_support import composition, pixels


def s(dl, text):
    return dl.string_constant_internal(text)


def picture():
    a = np.zeros((4, 4, 4), dtype=np.uint8)
    a[..., 0] = 200
    a[..., 3] = 255
    return a


def calls(k):
    helpers = "fn g0(x: f32) -> f32 { return x + 1.0; }\n"
    helpers += "".join(f"fn g{i}(x: f32) -> f32 {{ return g{i - 1}(x) + g{i - 1}(x * 0.5); }}\n"
                       for i in range(1, k + 1))
    return f"return vec4<f32>(g{k}(0.0) / 1e9);", helpers


# (name, body, helpers, error kind, text in the message)
REPRODUCERS = [
    ("20 000 nested parentheses", "return vec4<f32>(" + "(" * 20000 + "1.0" + ")" * 20000 + ");", "",
     "WGSL parse error", "nests brackets, parentheses and blocks 20001 deep"),
    ("a million-element array", "var a: array<f32, 1000000>;\na[1] = 1.0;\nreturn vec4<f32>(a[1]);", "",
     "WGSL validation error", "hold 1000000 values"),
    ("a hundred-million-element array", "var a: array<f32, 100000000>;\nreturn vec4<f32>(a[1]);", "",
     "WGSL validation error", "hold 100000000 values"),
    ("18 doubling calls", *calls(18), "WGSL validation error", "with every call to its functions inlined"),
    ("20 doubling calls", *calls(20), "WGSL validation error", "with every call to its functions inlined"),
    ("64 000 lines", "var x = 0.0;\n" + "x = x + 1.0;\n" * 64000 + "return vec4<f32>(x);", "",
     "WGSL parse error", "user code is limited to 65536 bytes"),
]

FORBIDDEN = [
    "return textureLoad (t, vec2<i32>(0), 0);",
    "return textureLoad\t(t, vec2<i32>(0), 0);",
    "return textureLoad\n(t, vec2<i32>(0), 0);",
    "return textureLoad/* c */(t, vec2<i32>(0), 0);",
    "return textureLoad // c\n(t, vec2<i32>(0), 0);",
]


@pytest.fixture
def kinds(dl):
    """Every kind of user code as a graph builder: (body, helpers, inputs) -> graph."""
    comp = composition(dl, picture())
    rep = dl.composition_color_representation_internal(comp)
    f = dl.float_constant_internal
    empty = dl.dictionary_create_internal()
    bounds = dl.bounds2f_from_x_y_width_height_internal(f(0.0), f(0.0), f(4.0), f(4.0))

    def painted(style):
        painter = dl.painter_add_rectangle_with_render_style_internal(
            dl.painter_new_internal(), dl.point2f_from_components_internal(f(2.0), f(2.0)),
            dl.vector2f_from_components_internal(f(3.0), f(3.0)), f(0.0), style,
            dl.object_to_list_internal(dl.transform2_identity_internal()))
        return dl.composition_painter_internal(painter)

    return {
        "freeform": lambda b, h, i=empty: dl.composition_freeform_shader_internal(
            s(dl, b), s(dl, h), bounds, dl.color_representation_s_r_g_b_internal(), i),
        "point": lambda b, h, i=empty: dl.composition_point_effect_shader_internal(
            comp, s(dl, b), s(dl, h), dl.point2f_from_components_internal(f(2.0), f(2.0)), f(3.0), i, rep),
        "spatial": lambda b, h, i=empty: dl.composition_spacial_effect_shader_internal(
            comp, s(dl, b), s(dl, h), f(0.0), i, rep),
        "colour": lambda b, h, i=empty: dl.composition_color_transformer_shader_internal(
            comp, s(dl, b), s(dl, h), rep, rep, i),
        "fill": lambda b, h, i=empty: painted(dl.render_style_fill_only_internal(
            dl.fill_custom_internal(s(dl, b), s(dl, h), i))),
        "brush": lambda b, h, i=empty: painted(dl.render_style_brush_only_internal(
            dl.brush_custom_internal(s(dl, b), s(dl, h), i, f(1.0)))),
    }


def render(ctx, graph):
    return pixels(ctx, graph)


def plain_body(kind):
    return "return input;" if kind == "colour" else "return vec4<f32>(0.5, 0.25, 1.0, 1.0);"


@pytest.mark.parametrize("name,body,helpers,kind_text,message", REPRODUCERS, ids=[r[0] for r in REPRODUCERS])
def test_reproducers_fail_clearly_and_the_next_render_works(dl, ctx, kinds, name, body, helpers, kind_text, message):
    with pytest.raises(RuntimeError) as raised:
        render(ctx, kinds["freeform"](body, helpers))
    text = str(raised.value)
    assert text.startswith(kind_text + ":\n"), text[:200]
    assert message in text, text[:300]
    out = render(ctx, kinds["freeform"]("return vec4<f32>(0.25, 0.5, 1.0, 1.0);", ""))
    assert np.abs(out - np.array([64, 128, 255, 255])).max() <= 1


def test_every_kind_of_user_code_is_checked(dl, ctx, kinds):
    deep = "return " + "(" * 5000 + "vec4<f32>(1.0)" + ")" * 5000 + ";"
    for kind, build in kinds.items():
        with pytest.raises(RuntimeError, match="^WGSL parse error:\n the function body nests brackets, "
                                               "parentheses and blocks 5001 deep; user code may nest them at "
                                               "most 64 deep"):
            render(ctx, build(deep, ""))
        for body in FORBIDDEN:
            with pytest.raises(RuntimeError, match=r"^Custom shader uses forbidden function: textureLoad\($"):
                render(ctx, build(body, ""))
        with pytest.raises(RuntimeError, match=r"^Custom shader uses forbidden function: textureDimensions\($"):
            render(ctx, build(plain_body(kind), "fn g() -> vec2<u32> { return textureDimensions /**/ (t); }"))
        # A comment naming the function, and a longer name, behave as before.
        assert render(ctx, build(plain_body(kind) + " // no textureLoad here", "")).shape[2] == 4
        # The process goes on rendering.
        assert render(ctx, build(plain_body(kind), "fn my_textureLoad (x: f32) -> f32 { return x; }")).shape[2] == 4


def test_input_names_are_identifiers(dl, ctx, kinds):
    injected = "gain: f32;\nfn injected() -> f32 { return 1.0; }\n@group(3) @binding(9) var<uniform> other"
    for key, why in [(injected, "is not a WGSL identifier"), ("__gain", 'starts with "__"'),
                     ("fn", "is a WGSL keyword or reserved word"), ("2x", "is not a WGSL identifier"),
                     ("max", "is the name of a WGSL built-in function"),
                     ("u32", "is the name of a WGSL built-in type"),
                     ("storage", "is the name of a WGSL predeclared enumerant")]:
        inputs = dl.dictionary_add_internal(dl.dictionary_create_internal(), s(dl, key), dl.float_constant_internal(0.5))
        for kind, build in kinds.items():
            body = "return vec4<f32>(gain);" if kind != "colour" else "return input * gain;"
            with pytest.raises(RuntimeError) as raised:
                render(ctx, build(body, "", inputs))
            text = str(raised.value)
            assert text.startswith("Invalid input: custom shader input name \""), (kind, text)
            assert why in text, (kind, text)
    # The injected key as the message names it.
    inputs = dl.dictionary_add_internal(dl.dictionary_create_internal(), s(dl, injected), dl.float_constant_internal(1))
    with pytest.raises(RuntimeError, match=r'name "gain: f32;\\nfn injected\(\) -> f32'):
        render(ctx, kinds["spatial"]("return sample(position);", "", inputs))
    # A valid name renders as before.
    inputs = dl.dictionary_add_internal(dl.dictionary_create_internal(), s(dl, "gain"), dl.float_constant_internal(0.5))
    out = render(ctx, kinds["colour"]("return vec4<f32>(input.rgb * gain, input.a);", "", inputs))
    assert np.abs(out[..., 0] - 100).max() <= 1


# (kind, key, what the kind's template has by that name): keys that once broke the shader
# (a bind group error, or a parse error placed in the generated code), refused by name.
TAKEN_KEYS = [
    ("freeform", "canvas_position", "freeform shader's template, where it is a parameter of render_freeform"),
    ("freeform", "_dl_transform_to_homogeneous_clip_space", "freeform shader's template, where it is a variable"),
    ("point", "position", "point effect shader's template, where it is a parameter of execute_point_effect"),
    ("point", "sample", "point effect shader's template, where it is a function"),
    ("point", "effect_radius", "point effect shader's template, where it is a variable"),
    ("spatial", "position", "spatial displacement shader's template, where it is a parameter of transform_tex_value"),
    ("spatial", "sample", "spatial displacement shader's template, where it is a function"),
    ("spatial", "_dl_input_tiles", "spatial displacement shader's template, where it is a variable"),
    ("colour", "input", "colour transformer shader's template, where it is a parameter of "
                        "_dl_color_transform_fn_pass_1"),
    ("colour", "fragment_position", "colour transformer shader's template, where it is a parameter of fs_main"),
    ("fill", "canvas_position", "custom fill's template, where it is a parameter of render_fill"),
    ("fill", "stroke_radius", "custom fill's template, where it is a variable"),
    ("brush", "pressure", "custom brush's template, where it is a parameter of render_brush"),
    ("brush", "mode", "custom brush's template, where it is a variable"),
]


@pytest.mark.parametrize("kind,key,where", TAKEN_KEYS, ids=[f"{k}-{n}" for k, n, _ in TAKEN_KEYS])
def test_input_names_the_templates_take_are_refused(dl, ctx, kinds, kind, key, where):
    inputs = dl.dictionary_add_internal(dl.dictionary_create_internal(), s(dl, key), dl.float_constant_internal(0.5))
    with pytest.raises(RuntimeError) as raised:
        render(ctx, kinds[kind](plain_body(kind), "", inputs))
    assert str(raised.value) == f'Invalid input: custom shader input name "{key}" is taken by the {where}'
    # The next render of that kind works.
    assert render(ctx, kinds[kind](plain_body(kind), "")).shape[2] == 4


def test_the_names_an_image_input_gives_its_helpers_are_checked_too(dl, ctx, kinds):
    picture_input = composition(dl, picture())
    inputs = dl.dictionary_add_internal(dl.dictionary_create_internal(), s(dl, "_dl_output"), picture_input)
    with pytest.raises(RuntimeError) as raised:
        render(ctx, kinds["spatial"]("return sample_dl_output(position);", "", inputs))
    assert str(raised.value) == ('Invalid input: custom shader input name "_dl_output" gives its image the name '
                                 '"_dl_output_tiles", which is taken by the spatial displacement shader\'s '
                                 'template, where it is a variable')
    inputs = dl.dictionary_add_internal(dl.dictionary_create_internal(), s(dl, "output"), picture_input)
    inputs = dl.dictionary_add_internal(inputs, s(dl, "sampleOutput"), dl.float_constant_internal(0.5))
    with pytest.raises(RuntimeError, match='^Invalid input: custom shader input name "sampleOutput" is taken by '
                                           'the input "output"\'s image$'):
        render(ctx, kinds["freeform"]("return sampleOutput(canvas_position);", "", inputs))
    # Where nothing else has its names, the image reads as before.
    inputs = dl.dictionary_add_internal(dl.dictionary_create_internal(), s(dl, "output"), picture_input)
    out = render(ctx, kinds["freeform"]("return sampleOutput(canvas_position);", "", inputs))
    assert np.abs(out[..., 0] - 200).max() <= 1
    out = render(ctx, kinds["spatial"]("return sampleOutput(position);", "", inputs))
    assert np.abs(out[..., 0] - 200).max() <= 1


def test_names_another_template_takes_are_free(dl, ctx, kinds):
    """A name is refused only where the kind's template takes it."""
    for kind, key in [("freeform", "sample"), ("freeform", "position"), ("colour", "position"),
                      ("spatial", "canvas_position"), ("point", "canvas_position"), ("brush", "position")]:
        inputs = dl.dictionary_add_internal(dl.dictionary_create_internal(), s(dl, key),
                                            dl.float_constant_internal(0.5))
        body = f"return vec4<f32>({key}, {key}, {key}, 1.0);" if kind != "colour" else f"return input * {key};"
        out = render(ctx, kinds[kind](body, "", inputs))
        assert out.shape[2] == 4, (kind, key)


def test_reproducers_stay_within_a_gigabyte(tmp_path):
    """The reproducers in a fresh process: each refused, then a render, in bounded memory."""
    script = tmp_path / "run.py"
    script.write_text(textwrap.dedent("""
        import sys
        sys.path.insert(0, sys.argv[1])
        import daubline._py as dl
        import test_user_shader_limits as t
        ctx = dl.Context()
        f = dl.float_constant_internal
        bounds = dl.bounds2f_from_x_y_width_height_internal(f(0.0), f(0.0), f(4.0), f(4.0))
        def freeform(body, helpers):
            return dl.composition_freeform_shader_internal(
                dl.string_constant_internal(body), dl.string_constant_internal(helpers), bounds,
                dl.color_representation_s_r_g_b_internal(), dl.dictionary_create_internal())
        for name, body, helpers, kind, message in t.REPRODUCERS:
            try:
                freeform(body, helpers).execute(ctx).as_composition().to_image_bytes(ctx)
                print("rendered", name)
            except RuntimeError as e:
                assert message in str(e), name
        freeform("return vec4<f32>(1.0);", "").execute(ctx).as_composition().to_image_bytes(ctx)
        # The peak resident size of this process's own memory (ru_maxrss would also count
        # the parent's size at fork).
        with open("/proc/self/status") as status:
            print([line.split()[1] for line in status if line.startswith("VmHWM:")][0])
    """))
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, str(script), here], capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")])))
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.split()
    assert "rendered" not in lines
    assert int(lines[-1]) < 1024 * 1024  # kilobytes


# Code that never ends, as each kind of user code reads its position; in the body, in a
# helper, and with each kind of loop.
def endless(kind, loop="loop { x = x * 1.0000001 + 1.0; if (x < -1.0) { break; } }"):
    start = {"colour": "input.r", "point": "position.x", "spatial": "position.x"}.get(kind, "canvas_position.x")
    return f"var x = {start};\n{loop}\nreturn vec4<f32>(x);"


ENDLESS_LOOPS = [
    "loop { x = x * 1.0000001 + 1.0; if (x < -1.0) { break; } }",
    "for (var i = 0; i < 1; i += 0) { x += 1.0; }",
    "while x > -1.0 { x = abs(x) + 1.0; }",
    "loop { x += 1.0; continuing { break if x < -1.0; } }",
]

ITERATIONS = "user shader code ran more than 1048576 loop iterations in one pixel"


def test_code_that_never_ends_fails_clearly_and_the_next_render_works(dl, ctx, kinds):
    for kind, build in kinds.items():
        with pytest.raises(RuntimeError, match="^Invalid input: " + ITERATIONS):
            render(ctx, build(endless(kind), ""))
        assert render(ctx, build(plain_body(kind), "")).shape[2] == 4, kind
    for loop in ENDLESS_LOOPS[1:]:
        with pytest.raises(RuntimeError, match=ITERATIONS):
            render(ctx, kinds["freeform"](endless("freeform", loop), ""))
    # In a helper the body calls, with a loop of the body around the call.
    helper = "fn spin(v: f32) -> f32 { var x = v; loop { x = x + 1.0; if (x < -1.0) { break; } } return x; }"
    with pytest.raises(RuntimeError, match=ITERATIONS):
        render(ctx, kinds["freeform"]("var y = 0.0;\nfor (var i = 0; i < 2; i++) { y += spin(canvas_position.x); }\n"
                                      "return vec4<f32>(y);", helper))
    out = render(ctx, kinds["freeform"]("return vec4<f32>(0.25, 0.5, 1.0, 1.0);", ""))
    assert np.abs(out - np.array([64, 128, 255, 255])).max() <= 1


def test_code_that_never_ends_at_64_by_64(dl, ctx):
    f = dl.float_constant_internal
    bounds = dl.bounds2f_from_x_y_width_height_internal(f(0.0), f(0.0), f(64.0), f(64.0))

    def freeform(body):
        return dl.composition_freeform_shader_internal(s(dl, body), s(dl, ""), bounds,
                                                       dl.color_representation_s_r_g_b_internal(),
                                                       dl.dictionary_create_internal())

    graph = freeform(endless("freeform"))
    for _ in range(2):  # the failed result is not kept for the second render
        with pytest.raises(RuntimeError, match=ITERATIONS):
            render(ctx, graph)
    out = render(ctx, freeform("return vec4<f32>(0.25, 0.5, 1.0, 1.0);"))
    assert out.shape == (64, 64, 4)
    assert np.abs(out - np.array([64, 128, 255, 255])).max() <= 1


# (outer iterations, inner iterations of each, whether the total passes the limit)
@pytest.mark.parametrize("outer,inner,fails", [(1, 1048575, False), (1, 1048576, True), (4, 262143, False),
                                               (4, 262144, True), (32, 32, False)])
def test_loops_run_every_iteration_up_to_the_limit(dl, ctx, kinds, outer, inner, fails):
    """Nested loops count every iteration of each; the count comes out in three bytes."""
    body = (f"var n = 0u;\nfor (var i = 0u; i < {outer}u; i++) {{ var j = 0u; while j < {inner}u {{ n += 1u; j++; }} }}\n"
            "return vec4<f32>(f32(n & 255u), f32((n >> 8u) & 255u), f32(n >> 16u), 255.0) / 255.0;")
    if fails:
        with pytest.raises(RuntimeError, match=ITERATIONS):
            render(ctx, kinds["freeform"](body, ""))
        return
    n = outer * inner
    out = render(ctx, kinds["freeform"](body, ""))
    assert (out == np.array([n & 255, (n >> 8) & 255, n >> 16, 255])).all(), out[0, 0]


def test_messages_quote_a_short_prefix(dl, ctx, kinds):
    long_body = "var x = 0.0;\n" + "x = x + 1.0;\n" * 20000 + "return vec4<f32>(x);"
    cases = [(long_body, "", "user code is limited to 65536 bytes"),
             ("return vec4<f32>(1.0);", "// " + "c" * 70000, "the helper code is"),
             ("var a: array<f32, 2000>;\n" + "//\n" * 1000 + "return vec4<f32>(a[1]);", "", "hold 2000 values")]
    for kind, build in kinds.items():
        for body, helpers, message in cases:
            with pytest.raises(RuntimeError) as raised:
                render(ctx, build(body, helpers))
            text = str(raised.value)
            assert message in text, (kind, text[:300])
            assert len(text) < 800, (kind, len(text))
            assert "more bytes)" in text, (kind, text)


def indexed(vectors, indexes):
    """An array of `vectors` vec4 values read and written at `indexes` computed indices."""
    n = vectors
    body = f"var a: array<vec4<f32>, {n}>;\nlet k = u32(canvas_position.x * 7.0);\na[k % {n}u] = vec4<f32>(0.5);\n"
    body += "".join(f"a[(k * {i}u + {i}u) % {n}u] += a[(k + {i}u) % {n}u] * 0.5;\n" for i in range(1, indexes // 2))
    return body + f"return a[u32(canvas_position.y) % {n}u];"


@pytest.mark.parametrize("vectors,indexes,message", [
    (256, 64, None),  # the most expensive code accepted
    (256, 66, "indexes values by computed indices 66 times"),
    (257, 64, "hold 1028 values"),
])
def test_array_code_at_its_limits(dl, ctx, kinds, vectors, indexes, message):
    graph = kinds["freeform"](indexed(vectors, indexes), "")
    if message is None:
        assert render(ctx, graph).shape[2] == 4
        return
    with pytest.raises(RuntimeError, match="^WGSL validation error:\n the ") as raised:
        render(ctx, graph)
    assert message in str(raised.value)


def test_array_copies_count(dl, ctx, kinds):
    for body, helpers, values in [
        ("var a: array<f32, 600>;\nvar b = a;\nreturn vec4<f32>(b[1]);", "", 1200),
        ("var a: array<f32, 400>;\nvar b = g(a);\nreturn vec4<f32>(b[0]);",
         "fn g(p: array<f32, 400>) -> array<f32, 400> { return p; }", 1600),
    ]:
        with pytest.raises(RuntimeError, match=f"hold {values} values"):
            render(ctx, kinds["freeform"](body, helpers))
    out = render(ctx, kinds["freeform"]("var a = array<f32, 4>(0.25, 0.5, 1.0, 1.0);\nlet b = a;\n"
                                        "return vec4<f32>(b[0], b[1], b[2], b[3]);", ""))
    assert np.abs(out - np.array([64, 128, 255, 255])).max() <= 1


def test_colour_steps_run_in_one_pass_each_with_its_own_count(dl, ctx):
    """Two colour steps of user code fused into one pass may each run close to the limit."""
    comp = composition(dl, picture())
    rep = dl.composition_color_representation_internal(comp)
    body = ("var n = 0u;\nfor (var i = 0u; i < 600000u; i++) { n += 1u; }\n"
            "return vec4<f32>(input.r * f32(n) / 600000.0, input.gba);")

    def step(c):
        return dl.composition_color_transformer_shader_internal(c, s(dl, body), s(dl, ""), rep, rep,
                                                                dl.dictionary_create_internal())

    out = render(ctx, step(step(comp)))
    assert np.abs(out[..., 0].astype(int) - 200).max() <= 1 and (out[..., 3] == 255).all(), out[0, 0]


def test_a_fill_and_a_brush_with_loops_share_one_guard(dl, ctx):
    f = dl.float_constant_internal
    empty = dl.dictionary_create_internal()
    counted = ("var n = 0u;\nfor (var i = 0u; i < 1000u; i++) { n += 1u; }\n"
               "return vec4<f32>(f32(n) / 4000.0, 0.5, 1.0, 1.0);")

    def painted(fill_body, brush_body):
        style = dl.render_style_brush_and_fill_internal(
            dl.brush_custom_internal(s(dl, brush_body), s(dl, ""), empty, f(1.0)),
            dl.fill_custom_internal(s(dl, fill_body), s(dl, ""), empty))
        painter = dl.painter_add_rectangle_with_render_style_internal(
            dl.painter_new_internal(), dl.point2f_from_components_internal(f(4.0), f(4.0)),
            dl.vector2f_from_components_internal(f(6.0), f(6.0)), f(0.0), style,
            dl.object_to_list_internal(dl.transform2_identity_internal()))
        return dl.composition_painter_internal(painter)

    # The loops run all their iterations: the same picture as the constant they make.
    constant = "return vec4<f32>(0.25, 0.5, 1.0, 1.0);"
    assert (render(ctx, painted(counted, counted)) == render(ctx, painted(constant, constant))).all()
    for fill_body, brush_body in [(counted, endless("brush")), (endless("fill"), counted)]:
        with pytest.raises(RuntimeError, match=ITERATIONS):
            render(ctx, painted(fill_body, brush_body))


RENDER_ITERATIONS = "user shader code ran more than 4294967296 loop iterations in one render"

# A helper of 400 calls: an iteration that calls it costs about 400 units.
HEAVY = ("fn w(v: f32) -> f32 { return v * 0.5 + 0.25; }\n"
         "fn heavy(v: f32) -> f32 {\n    var a = v;\n" + "    a = w(a);\n" * 400 + "    return a;\n}\n")


def padded(start, out):
    """1 000 iterations whose 30 000 empty statements cost 938 units each but do nothing:
    938 000 units per invocation, under its budget of 1 048 576; 4 096 invocations spend
    less than the render's budget (4 294 967 296), 16 384 more."""
    return (f"var x = {start};\nvar n = 0u;\nfor (var i = 0u; i < 1000u; i++) {{{';' * 30000} n += 1u; }}\n"
            f"return {out};")


PADDED_COLOUR = padded("0.0", "vec4<f32>(input.rgb * f32(n) / 1000.0, input.a)")
PADDED_FILL = padded("canvas_position.x", "vec4<f32>(0.25, 0.5, f32(n) / 1000.0, 1.0)")

# (name, kind, size, instances, body, helpers, message (None: renders the loop's result))
LOOP_BUDGETS = [
    ("a heavy while condition", "freeform", 16, 1,
     "var x = canvas_position.x;\nwhile (heavy(x) + x) != -1.5 { x += 1.0; }\nreturn vec4<f32>(x);", HEAVY, ITERATIONS),
    ("a heavy for update", "freeform", 16, 1,
     "var x = 0.0;\nfor (var i = canvas_position.x; i != -1.5; i = heavy(i) + 1.0) { x += 1.0; }\n"
     "return vec4<f32>(x);", HEAVY, ITERATIONS),
    ("a heavy continuing block", "freeform", 16, 1,
     "var x = canvas_position.x;\nloop { continuing { x = heavy(x) + 1.0; break if x == -1.5; } }\n"
     "return vec4<f32>(x);", HEAVY, ITERATIONS),
    ("an endless fill drawn 16 times over", "fill", 32, 16, endless("fill"), "", ITERATIONS),
    ("a fill drawn 16 times over, past the render's budget", "fill", 32, 16, PADDED_FILL, "", RENDER_ITERATIONS),
    ("a colour step within both budgets", "colour", 64, 1, PADDED_COLOUR, "", None),
    ("a colour step past the render's budget", "colour", 128, 1, PADDED_COLOUR, "", RENDER_ITERATIONS),
    ("a colour step past the render's budget, its locals named as the guard's built-ins", "colour", 128, 1,
     PADDED_COLOUR.replace("n += 1u;", "let max = 0u; let min = 0u; let atomicAdd = 0u; let u32 = 0.0; n += 1u;"),
     "", RENDER_ITERATIONS),
    ("an endless colour step over 512 x 512", "colour", 512, 1, endless("colour"), "", ITERATIONS),
]


@pytest.mark.parametrize("name,kind,size,instances,body,helpers,message", LOOP_BUDGETS,
                         ids=[c[0] for c in LOOP_BUDGETS])
def test_loops_are_bounded_per_invocation_and_per_render(dl, ctx, name, kind, size, instances, body, helpers,
                                                         message):
    """Conditions, updates and continuing blocks count like bodies; every invocation of a
    render, over all its instances, spends from one budget."""
    f = dl.float_constant_internal
    a = np.zeros((size, size, 4), dtype=np.uint8)
    a[..., 0] = 200
    a[..., 3] = 255
    if kind == "colour":
        comp = composition(dl, a)
        rep = dl.composition_color_representation_internal(comp)
        graph = dl.composition_color_transformer_shader_internal(comp, s(dl, body), s(dl, helpers), rep, rep,
                                                                 dl.dictionary_create_internal())
    elif kind == "fill":
        items = dl.object_to_list_internal(dl.transform2_identity_internal())
        for _ in range(instances - 1):
            items = dl.list_append_internal(items, dl.transform2_identity_internal())
        style = dl.render_style_fill_only_internal(
            dl.fill_custom_internal(s(dl, body), s(dl, helpers), dl.dictionary_create_internal()))
        graph = dl.composition_painter_internal(dl.painter_add_rectangle_with_render_style_internal(
            dl.painter_new_internal(), dl.point2f_from_components_internal(f(size / 2), f(size / 2)),
            dl.vector2f_from_components_internal(f(size), f(size)), f(0.0), style, items))
    else:
        bounds = dl.bounds2f_from_x_y_width_height_internal(f(0.0), f(0.0), f(size), f(size))
        graph = dl.composition_freeform_shader_internal(s(dl, body), s(dl, helpers), bounds,
                                                        dl.color_representation_s_r_g_b_internal(),
                                                        dl.dictionary_create_internal())
    if message is None:
        out = render(ctx, graph)
        assert out.shape == (size, size, 4)
        assert np.abs(out - a).max() <= 1, out[0, 0]
        return
    with pytest.raises(RuntimeError, match="^Invalid input: " + message):
        render(ctx, graph)
    # The next render of the same context runs as usual.
    assert render(ctx, composition(dl, a)).shape == (size, size, 4)


# Every name the loop guard's code uses that user code could declare, each in one of the
# forms a declaration at module scope takes.
GUARD_NAME_DECLARATIONS = [
    ("max", "fn max(a: u32, b: u32) -> u32 { return 0u; }"),
    ("min", "fn min(a: u32, b: u32) -> u32 { return 0u; }"),
    ("atomicAdd", "fn atomicAdd(p: ptr<function, u32>, v: u32) -> u32 { return 0u; }"),
    ("atomicLoad", "fn atomicLoad(p: ptr<function, u32>) -> u32 { return 0u; }"),
    ("atomicOr", "fn atomicOr(p: ptr<function, u32>, v: u32) {}"),
    ("u32", "alias u32 = i32;"),
    ("bool", "struct bool { b: u32 }"),
    ("array", "alias array = f32;"),
    ("atomic", "alias atomic = u32;"),
    ("private", "const private = 1;"),
    ("storage", "var<private> storage: u32;"),
    ("read_write", "override read_write: u32 = 1u;"),
    ("max", "const max = 0u;"),
    ("min", "var<private> min: u32 = 0u;"),
]


def test_helpers_cannot_take_the_names_the_loop_guard_uses(dl, ctx, kinds):
    """A helper `max` that always returns 0 would have let every pixel take nothing of the
    render's budget: 2^19 iterations per pixel at 256 x 256 then ran for tens of seconds."""
    f = dl.float_constant_internal
    bounds = dl.bounds2f_from_x_y_width_height_internal(f(0.0), f(0.0), f(256.0), f(256.0))
    body = ("var n = 0u;\nfor (var i = 0u; i < 524288u; i++) { n += 1u; }\n"
            "return vec4<f32>(f32(n & 255u) / 255.0, 0.0, 0.0, 1.0);")
    graph = dl.composition_freeform_shader_internal(s(dl, body), s(dl, GUARD_NAME_DECLARATIONS[0][1]), bounds,
                                                    dl.color_representation_s_r_g_b_internal(),
                                                    dl.dictionary_create_internal())
    with pytest.raises(RuntimeError, match='^WGSL validation error:\n the helper code declares "max", the name '
                                           'of a WGSL built-in function; user code may not declare the names '
                                           'WGSL predeclares\nshader:\nfn max\\('):
        render(ctx, graph)
    for kind, build in kinds.items():
        for name, helpers in GUARD_NAME_DECLARATIONS:
            with pytest.raises(RuntimeError) as raised:
                render(ctx, build(endless(kind), helpers))
            text = str(raised.value)
            assert text.startswith(f'WGSL validation error:\n the helper code declares "{name}", the name of a '
                                   'WGSL '), (kind, helpers, text[:300])
        # Names of WGSL built-ins declared inside functions shadow nothing of the guard's.
        local = "let max = 1.0;\nlet u32 = 2.0;\n" + plain_body(kind)
        assert render(ctx, build(local, "fn h(min: f32, atomicAdd: f32) -> f32 { let bool = min; return bool; }"))\
            .shape[2] == 4, kind


TYPO_HELPERS = "fn h(v: f32) -> f32 {\n    return v +* 2.0;\n}"


def typo_body(kind):
    return "var x = 1.0;\nlet y = x +* 2.0;\n" + plain_body(kind)


def test_errors_name_the_place_in_the_users_text(dl, ctx, kinds):
    """A typo in the body or the helpers: the message names its line and column in the
    user's own text and quotes that line ahead of the compiler's diagnostic, which counts
    the lines of the whole shader."""
    for kind, build in kinds.items():
        whose = {"fill": "the fill's ", "brush": "the brush's "}.get(kind, "the ")
        for body, helpers, lead in [
            (typo_body(kind), "", whose + "function body, line 2, column 12: let y = x +* 2.0;\n"),
            (plain_body(kind), TYPO_HELPERS, whose + "helper code, line 2, column 15: return v +* 2.0;\n"),
        ]:
            with pytest.raises(RuntimeError) as raised:
                render(ctx, build(body, helpers))
            text = str(raised.value)
            assert text.startswith("WGSL parse error:\n " + lead + "Shader '"), (kind, text[:400])
            diagnostic, shader = text.split("\nshader:\n", 1)
            assert "\u250c\u2500 wgsl:" in diagnostic and body in shader and helpers in shader, (kind, text[:400])


# (name, kind, body, helpers, the place named)
PLACES = [
    ("after a loop's count on the same line", "freeform",
     "var x = 0.0;\nfor (var i = 0; i < 3; i++) { x += 1.0; y = 2; }\nreturn vec4<f32>(x);", "",
     "the function body, line 2, column 41: for (var i = 0; i < 3; i++) { x += 1.0; y = 2; }"),
    ("a colour step with loops", "colour",
     "var x = input.r + y;\nfor (var i = 0; i < 3; i++) { x += 1.0; }\nreturn vec4<f32>(x);", "",
     "the function body, line 1, column 19: var x = input.r + y;"),
    ("characters before it that take two bytes", "spatial",
     "return sample(position);", "fn h() -> f32 {\n\tlet \u00e9\u00e9 = 1.0; return \u00e9\u00e9 +* 2.0;\n}",
     "the helper code, line 2, column 27: let \u00e9\u00e9 = 1.0; return \u00e9\u00e9 +* 2.0;"),
    ("a last statement without its semicolon", "point",
     "let c = sample(position);\nreturn c  \n\n", "", "the function body, line 2, column 9: return c"),
    ("a helper recursive", "freeform", "return vec4<f32>(1.0);",
     "\n\nfn g(x: f32) -> f32 {\n    return g(x);\n}", "the helper code, line 3, column 4: fn g(x: f32) -> f32 {"),
]


@pytest.mark.parametrize("name,kind,body,helpers,place", PLACES, ids=[p[0] for p in PLACES])
def test_the_place_named_in_the_users_text(dl, ctx, kinds, name, kind, body, helpers, place):
    with pytest.raises(RuntimeError) as raised:
        render(ctx, kinds[kind](body, helpers))
    text = str(raised.value)
    assert text.startswith("WGSL parse error:\n " + place + "\nShader '"), text[:400]


# A median of 81 samples that sorts each channel by insertion: loops of a few thousand
# iterations a pixel.
SORTING_MEDIAN = """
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
"""


def test_built_in_loops_count_against_no_user_budget(dl, ctx):
    """A median that sorts 81 samples a pixel over 512 x 512 pixels runs about 8 000 counted
    units a pixel: past the render's budget for user code, which the engine's own snippets
    (the built-in median among them) do not spend."""
    from scipy import ndimage
    rng = np.random.default_rng(7)
    a = rng.integers(0, 256, (512, 512, 4), dtype=np.uint8)
    a[..., 3] = 255
    got = render(ctx, dl.composition_median_internal(composition(dl, a), dl.int_constant_internal(5)))
    expected = np.stack([ndimage.median_filter(a[..., c].astype(np.int32), size=9, mode="nearest")
                         for c in range(3)], axis=-1)
    assert np.abs(got[..., :3] - expected).max() <= 1
    assert (got[..., 3] == 255).all()
    # The same loops as user code still count.
    comp = composition(dl, a)
    rep = dl.composition_color_representation_internal(comp)
    inputs = dl.dictionary_add_internal(dl.dictionary_create_internal(), s(dl, "kernel_size"),
                                        dl.int_constant_internal(5))
    median = SORTING_MEDIAN
    with pytest.raises(RuntimeError, match=RENDER_ITERATIONS):
        render(ctx, dl.composition_spacial_effect_shader_internal(comp, s(dl, median), s(dl, ""), dl.float_constant_internal(4.0),
                                                                  inputs, rep))
