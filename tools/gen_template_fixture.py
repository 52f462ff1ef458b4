#!/usr/bin/env python3
"""Renders the template test cases with Jinja2, the reference our template engine follows.

    gen_template_fixture.py [--check]

Writes tests/cpp/image/fixtures/template_cases.json: a table of small templates and the
WGSL templates of src/image/shaders/templates/ under representative contexts, each with
the text Jinja2 (default settings) renders. The C++ tests render the same cases with our
engine and compare. With --check, only compares the file with a fresh rendering and
exits 1 when they differ.
"""
import argparse
import json
import os
import sys

import jinja2

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEMPLATES = os.path.join(ROOT, "src", "image", "shaders", "templates")
FIXTURE = os.path.join(ROOT, "tests", "cpp", "image", "fixtures", "template_cases.json")

INPUTS = [
    {"name": "strength", "declaration": "var<uniform> strength: f32"},
    {"name": "offset", "declaration": "var<uniform> offset: vec2<f32>"},
]

# name, templates, template to render, context
SMALL_CASES = [
    ("substitution", {"t": "a{{ x }}b{{ missing }}c"}, "t", {"x": "X"}),
    ("string_compare_stencil", {"t": "{% if mode == 'stencil' %}S{% elif mode != \"add\" %}N{% else %}A{% endif %}"}, "t", {"mode": "stencil"}),
    ("string_compare_add", {"t": "{% if mode == 'stencil' %}S{% elif mode != \"add\" %}N{% else %}A{% endif %}"}, "t", {"mode": "add"}),
    ("string_compare_other", {"t": "{% if mode == 'stencil' %}S{% elif mode != \"add\" %}N{% else %}A{% endif %}"}, "t", {"mode": "max"}),
    ("loop_indexes", {"t": "{% for s in items %}{{ loop.index0 }}:{{ loop.index }}:{{ s }}{% if loop.first %}^{% endif %}{% if not loop.last %}, {% endif %}{% endfor %}/{{ items|length }}"}, "t", {"items": ["a", "b", "c"]}),
    ("loop_records", {"t": "{% for input in inputs %}@group(3) @binding({{ loop.index0 + 2 }}) {{ input.declaration }};\n{% endfor %}{% for input in inputs %}    _ = {{ input.name }};\n{% endfor %}"}, "t", {"inputs": INPUTS}),
    ("loop_else_empty", {"t": "[{% for s in items %}{{ s }}{% else %}none{% endfor %}]"}, "t", {"items": []}),
    ("set_scoping", {"t": "{% set a = 'outer' %}{% for i in items %}{% set a = i %}{{ a }};{% endfor %}{{ a }}{% if true %}{% set a = 'if' %}{% endif %}|{{ a }}"}, "t", {"items": ["x", "y"]}),
    ("extends_three_levels", {
        "base": "<base>{% block outer %}default outer{% endblock %}|{% block tail %}tail{% endblock %}</base>\n",
        "mid": "{% extends 'base' %}{% block outer %}(mid {% block inner %}default inner{% endblock %} mid){% endblock %}",
        "child": "{% extends \"mid\" %}ignored text{% block inner %}child inner {{ x }}{% endblock %}",
    }, "child", {"x": "X"}),
    ("extends_two_levels", {
        "base": "<base>{% block outer %}default outer{% endblock %}|{% block tail %}tail{% endblock %}</base>\n",
        "mid": "{% extends 'base' %}{% block outer %}(mid {% block inner %}default inner{% endblock %} mid){% endblock %}",
    }, "mid", {}),
    ("extends_child_set_and_import", {
        "lib": "{% macro shout(word) %}{{ word|capitalize }}!{% endmacro %}",
        "base": "{% block body %}{% endblock %}",
        "child": "{% extends 'base' %}{% import 'lib' as lib %}{% set greeting = 'hello' %}{% block body %}{{ lib.shout(greeting) }} {{ lib.shout(word=name) }}{% endblock %}",
    }, "child", {"name": "wORLD"}),
    ("macro_arguments", {"t": "{% macro m(a, b='B', c=1) %}[{{ a }}|{{ b }}|{{ c }}]{% endmacro %}{{ m('x') }}{{ m(b='y', a='z') }}{{ m('p', 'q', c=3) }}{{ m() }}"}, "t", {}),
    ("import_namespace", {
        "lib": "{% macro loader(name, is_array) %}fn load{{ name|capitalize }}(){% if is_array %} array{% endif %};{% endmacro %}{% macro both(name) %}{{ loader(name, true) }}{{ loader(name=name, is_array=false) }}{% endmacro %}",
        "t": "{% import 'lib' as tiled %}{{ tiled.loader(name='input', is_array=flag) }}\n{{ tiled.both('fgBlur') }}",
    }, "t", {"flag": True}),
    ("import_without_context", {
        "lib": "{% macro m() %}<{{ x }}>{% endmacro %}",
        "t": "{% import 'lib' as lib %}{{ lib.m() }}{{ x }}",
    }, "t", {"x": "visible"}),
    ("capitalize", {"t": "{{ 'fgBlur'|capitalize }} {{ 'INPUT'|capitalize }} [{{ ''|capitalize }}] {{ s|capitalize }} {{ n|capitalize }}"}, "t", {"s": "éCOLE", "n": "input"}),
    ("trim_markers", {"t": "a  {%- if true -%}  b  {%- endif -%}  c\n  {{- x -}}  \nd {#- note -#}\n e\n{% if true %}\nkept\n{% endif %}\n"}, "t", {"x": "X"}),
    ("no_escaping", {"t": "{{ s }}"}, "t", {"s": "<a href=\"x\">&amp;'</a> \\n"}),
    ("trailing_newline", {"t": "line\n\n"}, "t", {}),
    ("comments", {"t": "a{# c #}b {#- c -#} d{# multi\nline #}"}, "t", {}),
    ("booleans", {"t": "{{ flag }} {{ not flag }} {{ flag == true }} {{ none }}"}, "t", {"flag": True}),
    ("expressions", {"t": "{{ 'a' ~ 1 ~ flag }} {{ 2 + 3 * 4 }} {{ -(1 - 3) }} {{ 'y' if flag else 'n' }} {{ 'y' if not flag else 'n' }} {{ empty or 'default' }} {{ s and 'both' }}"}, "t", {"flag": False, "empty": "", "s": "x"}),
    ("printing_lists", {"t": "{{ items }} {{ inputs[0] }} {{ items[1] }}"}, "t", {"items": ["a", "it's"], "inputs": INPUTS}),
    ("nested_loops", {"t": "{% for a in xs %}{% set outer = loop.index %}{% for b in ys %}{{ outer }}.{{ loop.index }}={{ a }}{{ b }} {% endfor %}{% endfor %}"}, "t", {"xs": ["p", "q"], "ys": ["1", "2"]}),
    ("block_in_loop_context", {
        "base": "{% for s in items %}{% block item %}[{{ s }}]{% endblock %}{% endfor %}",
        "child": "{% extends 'base' %}{% block item %}({{ title }}){% endblock %}",
    }, "child", {"items": ["a", "b"], "title": "T"}),
]

FILL = {"function_body": "return vec4<f32>(fill_color.rgb, 1.0);", "helpers": "fn fill_helper() -> f32 { return 1.0; }",
        "declarations": [{"name": "fill_color", "declaration": "var<uniform> fill_color: vec4<f32>"}]}
BRUSH = {"function_body": "return vec4<f32>(1.0, 0.0, 0.0, pressure * brush_scale);", "helpers": "",
         "declarations": [{"name": "brush_scale", "declaration": "var<uniform> brush_scale: f32"}]}
EMPTY_PART = "return vec4<f32>(0.0, 0.0, 0.0, 0.0);"


def painter_context(fill, brush, sample_shading):
    ctx = {}
    for prefix, part in (("fill", fill), ("brush", brush)):
        ctx[prefix + "_declarations"] = part["declarations"] if part else []
        ctx[prefix + "_function_body"] = part["function_body"] if part else EMPTY_PART
        ctx[prefix + "_helpers"] = part["helpers"] if part else ""
    ctx["supports_sample_shading"] = sample_shading
    return ctx


SHADER_CASES = [
    ("convolution_alpha", "convolution.wgsl", {"output_texture_format": "rgba16float", "include_alpha": True, "input_is_array": False}),
    ("convolution_centre_alpha_array", "convolution.wgsl", {"output_texture_format": "rgba16float", "include_alpha": False, "input_is_array": True}),
    ("morphological_max_horizontal", "morphological.wgsl", {"is_max": True, "output_texture_format": "rgba8unorm", "horizontal_pass": True, "input_is_array": False}),
    ("morphological_min_vertical_array", "morphological.wgsl", {"is_max": False, "output_texture_format": "rgba32float", "horizontal_pass": False, "input_is_array": True}),
    ("convolution_direct", "convolution.wgsl", {"output_texture_format": "rgba16float", "include_alpha": False, "input_is_array": False, "direct": True}),
    ("convolution_direct_sized", "convolution.wgsl", {"output_texture_format": "rgba16float", "include_alpha": True, "input_is_array": False, "direct": True, "kernel_width": 3, "kernel_reach_before_x": 1, "kernel_reach_before_y": 1, "kernel_reach_x": 1, "kernel_reach_y": 1}),
    ("convolution_line_horizontal", "convolution_line.wgsl", {"include_alpha": True, "vertical": False, "line": 2, "outputs": [0, 1], "unroll": 2, "block": [0, 1]}),
    ("convolution_line_vertical_centre_alpha", "convolution_line.wgsl", {"include_alpha": False, "vertical": True, "line": 3, "outputs": [0, 1, 2], "unroll": 2, "block": [0, 1]}),
    ("morphological_min_vertical_direct", "morphological.wgsl", {"is_max": False, "output_texture_format": "rgba16float", "horizontal_pass": False, "input_is_array": False, "direct": True}),
    ("orientation_rotate_90_clockwise", "modify_orientation.wgsl", {"output_texture_format": "rgba16float", "orientation_change": "rotate_90_clockwise", "input_is_array": False}),
    ("orientation_traverse_array", "modify_orientation.wgsl", {"output_texture_format": "rgba8unorm", "orientation_change": "traverse", "input_is_array": True}),
    ("blit", "blit.wgsl", {"input_is_array": False}),
    ("blit_array", "blit.wgsl", {"input_is_array": True}),
    ("blend_stencil", "blend.wgsl", {"mode": "stencil", "background_is_array": True, "foreground_is_array": False, "output_texture_format": "rgba16float"}),
    ("blend_multiply", "blend.wgsl", {"mode": "multiply", "background_is_array": False, "foreground_is_array": True, "output_texture_format": "rgba16float"}),
    ("blend_stencil_opaque", "blend.wgsl", {"mode": "stencil", "background_is_array": False, "foreground_is_array": False, "foreground_opaque": True, "output_texture_format": "rgba16float"}),
    ("blend_stencil_coverage", "blend.wgsl", {"mode": "stencil", "background_is_array": False, "foreground_is_array": False, "foreground_coverage": True, "output_texture_format": "rgba16float"}),
    ("blend_alpha_stored", "blend.wgsl", {"mode": "alpha", "background_is_array": False, "foreground_is_array": False, "foreground_alpha_stored": True, "stored_alpha_limit": "5.9604644775390625e-8", "stored_alpha_limit_kept": True, "output_texture_format": "rgba16float"}),
    ("point_effect", "point_effect_shader.wgsl", {"output_texture_format": "rgba16float", "transform_content": "return sample(position) * strength;", "helper_content": "fn unused() {}", "pipeline_inputs": INPUTS, "input_is_array": False}),
    ("spacial_displacement", "custom_transformer_shader/variant.wgsl", {"output_texture_format": "rgba16float", "transform_content": "return sample(position + offset);", "helper_content": "", "pipeline_inputs": INPUTS, "input_is_array": True}),
    ("color_transformer", "color_transformer.wgsl", {"output_texture_format": "rgba16float", "declarations": ["var<uniform> m_1: mat4x4<f32>", "var<uniform> add_2: vec4<f32>"], "declaration_names": ["m_1", "add_2"], "transformers": ["return m_1 * input;", "return input + add_2;", "return vec4<f32>(1.0) - input;"], "helpers": ["fn h1() {}", "fn h2() {}"], "input_is_array": False}),
    ("color_transformer_empty", "color_transformer.wgsl", {"output_texture_format": "rgba16float", "declarations": [], "declaration_names": [], "transformers": [], "helpers": [], "input_is_array": True}),
    ("freeform", "freeform.wgsl", {"inputs": INPUTS, "function_body": "return vec4<f32>(canvas_position * offset, strength, 1.0);", "helpers": "fn helper() {}"}),
    ("painter_fill_and_brush", "painter.wgsl", painter_context(FILL, BRUSH, True)),
    ("painter_brush_only", "painter.wgsl", painter_context(None, BRUSH, False)),
    ("elliptical_fill_only", "painter/elliptical.wgsl", painter_context(FILL, None, True)),
]


def render_all():
    cases = []
    for name, templates, render, context in SMALL_CASES:
        env = jinja2.Environment(loader=jinja2.DictLoader(templates))
        cases.append({"name": name, "templates": templates, "render": render, "context": context,
                      "expected": env.get_template(render).render(**context)})
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(TEMPLATES))
    shaders = []
    for name, render, context in SHADER_CASES:
        shaders.append({"name": name, "render": render, "context": context,
                        "expected": env.get_template(render).render(**context)})
    return {"jinja2_version": jinja2.__version__, "cases": cases, "shader_renders": shaders}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    text = json.dumps(render_all(), indent=1, ensure_ascii=False, sort_keys=False) + "\n"
    if args.check:
        with open(FIXTURE, encoding="utf-8") as f:
            if f.read() != text:
                print("tests/cpp/image/fixtures/template_cases.json is stale: run tools/gen_template_fixture.py")
                return 1
        return 0
    os.makedirs(os.path.dirname(FIXTURE), exist_ok=True)
    with open(FIXTURE, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
