"""The limits README.md's "What it does not do, and why" states, one row per claim: which
colour profiles a conversion can target (it keeps the composition's pixel encoding), what
a PNG converted to OkLab writes, the scratch files a Context keeps until it goes, and the
line each painter buffer eviction prints on standard output."""
import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image

from composition_support import composition, png, png_chunks, rgba16

REFUSED = "Internal error: Color Profile Does Not Support Encoding"


def picture():
    rng = np.random.default_rng(11)
    a = rng.integers(0, 256, (5, 7, 4), dtype=np.uint8)
    a[..., 3] = 255
    return a


def painter(dl):
    f = dl.float_constant_internal
    fill = dl.render_style_fill_only_internal(
        dl.fill_solid_internal(dl.profiled_color_from_srgb_hex_internal(dl.string_constant_internal("#FF8000"))))
    once = dl.object_to_list_internal(dl.transform2_identity_internal())
    shape = dl.painter_add_rectangle_with_render_style_internal(
        dl.painter_new_internal(), dl.point2f_from_components_internal(f(3), f(2)),
        dl.vector2f_from_components_internal(f(4), f(2)), f(0.0), fill, once)
    return dl.composition_painter_internal(shape)


# Each composition and the pixel encoding the step that made it leaves.
COMPOSITIONS = {
    "a decoded PNG": ("encoded", lambda dl: composition(dl, picture())),
    "a non-linear alpha blend": ("encoded", lambda dl: dl.composition_nonlinear_r_g_b_blend_alpha_internal(
        composition(dl, picture()), composition(dl, picture()), dl.transform2_identity_internal())),
    "an opacity": ("encoded", lambda dl: dl.composition_opacity_scale_internal(
        composition(dl, picture()), dl.float_constant_internal(0.5))),
    "a negative": ("encoded", lambda dl: dl.composition_negative_internal(composition(dl, picture()))),
    "a grayscale": ("encoded", lambda dl: dl.composition_grayscale_internal(composition(dl, picture()))),
    "a painter": ("premultiplied", painter),
    "an alpha blend": ("linear", lambda dl: dl.composition_blend_alpha_internal(
        composition(dl, picture()), composition(dl, picture()), dl.transform2_identity_internal())),
    "a painter over a PNG": ("linear", lambda dl: dl.composition_blend_alpha_internal(
        painter(dl), composition(dl, picture()), dl.transform2_identity_internal())),
    "an add blend": ("linear", lambda dl: dl.composition_blend_add_internal(
        composition(dl, picture()), composition(dl, picture()), dl.transform2_identity_internal())),
    "a box blur": ("linear", lambda dl: dl.composition_box_blur_internal(
        composition(dl, picture()), dl.int_constant_internal(3))),
    "a contrast": ("linear", lambda dl: dl.composition_contrast_adjustment_internal(
        composition(dl, picture()), dl.float_constant_internal(1.5))),
    "a Gaussian blur": ("linear", lambda dl: dl.composition_gaussian_blur_internal(
        composition(dl, picture()), dl.float_constant_internal(1.0))),
    "an exposure": ("linear", lambda dl: dl.composition_exposure_adjust_internal(
        composition(dl, picture()), dl.float_constant_internal(0.5))),
}

# Each target profile and the encodings it holds.
TARGETS = {
    "ok_lab_a": {"encoded"},
    "x_y_z": {"linear", "premultiplied"},
    "a_c_e_scg": {"linear", "premultiplied"},  # an ICC profile with linear curves
    "s_r_g_b": {"encoded", "linear", "premultiplied"},
    "p3": {"encoded", "linear", "premultiplied"},
    "b_t709": {"encoded", "linear", "premultiplied"},
    "p_n_g_s_r_g_b": {"encoded", "linear", "premultiplied"},
}

CONVERSIONS = [(made, target) for made in COMPOSITIONS for target in TARGETS]


@pytest.mark.parametrize("made, target", CONVERSIONS, ids=["%s to %s" % row for row in CONVERSIONS])
def test_a_conversion_targets_the_profiles_that_hold_the_compositions_encoding(dl, ctx, made, target):
    encoding, make = COMPOSITIONS[made]
    converted = dl.composition_color_convert_internal(make(dl), getattr(dl, "color_profile_%s_internal" % target)())
    if encoding in TARGETS[target]:
        assert converted.execute(ctx).as_composition().to_image_bytes(ctx)[:8] == b"\x89PNG\r\n\x1a\n"
    else:
        with pytest.raises(RuntimeError) as info:
            converted.execute(ctx)
        assert str(info.value) == REFUSED


def chunk_names(data):
    """The names of a PNG's chunks, in order."""
    names, pos = [], 8
    while pos < len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        names.append(data[pos + 4:pos + 8].decode())
        pos += 12 + length
    return names


def test_a_png_converted_to_oklab_writes_its_srgb_values_tagged_srgb(dl, ctx):
    """A written image carries an RGB profile: the OkLab values go back to the PNG sRGB
    profile they came from, 16-bit, within a quarter of an 8-bit level."""
    a = picture()
    converted = dl.composition_color_convert_internal(composition(dl, a), dl.color_profile_ok_lab_a_internal())
    data = converted.execute(ctx).as_composition().to_image_bytes(ctx)
    assert png_chunks(data)[0][2] == 16
    assert [n for n in chunk_names(data) if n not in ("IHDR", "IDAT", "IEND")] == ["sRGB"]
    assert np.abs(rgba16(data) - a.astype(np.int64) * 257).max() <= 64


def run_script(script, *args, env=None, timeout=300):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_scratch_files_stay_until_the_context_goes(tmp_path):
    """Each image conversion leaves its input and its output, each movie frame read its PNG
    and each export its movie in the Context's scratch folder; the folder goes with the
    Context."""
    clip = tmp_path / "clip.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=32x16:rate=10:duration=1",
                    "-pix_fmt", "yuv420p", str(clip)], check=True)
    out = run_script("""
        import gc, io, os, sys
        import numpy as np
        from PIL import Image
        import daubline._py as d
        parent, clip = os.path.join(sys.argv[1], "quorvel_scratch"), sys.argv[2]
        ctx = d.Context()
        (folder,) = [p.path for p in os.scandir(parent) if p.is_dir()]
        kept = lambda: sorted(os.path.splitext(n)[1] for n in os.listdir(folder))
        for v in range(3):
            b = io.BytesIO()
            Image.fromarray(np.full((4, 6, 3), v, np.uint8), "RGB").save(b, "PNG")
            d.file_convert_image_to_jpeg_internal(d.bytes_constant_internal(b.getvalue()),
                                                  d.int_constant_internal(90)).execute(ctx)
        print(*kept(), flush=True)
        movie = d.sequence_from_u_r_l_internal(d.string_constant_internal(clip))
        for t in (0.0, 0.3, 0.6, 0.9):
            d.sequence_composition_at_time_internal(movie, d.float_constant_internal(t)).execute(ctx)
        print(kept().count(".png"), flush=True)
        frame = d.sequence_composition_at_time_internal(movie, d.float_constant_internal(0.0))
        still = d.sequence_from_composition_and_duration_internal(frame, d.float_constant_internal(0.3))
        d.sequence_to_mp4_internal(still, d.int_constant_internal(10)).execute(ctx)
        print(kept().count(".mp4"))
        del ctx
        gc.collect()
        print(os.path.exists(folder))
    """, tmp_path, clip, env=dict(os.environ, TMPDIR=str(tmp_path)))
    lines = [line for line in out.splitlines() if not line.startswith("MP4 export frame")]
    assert lines == [".img .img .img .jpg .jpg .jpg", "4", "1", "False"]


def test_painter_buffer_evictions_print_a_line_on_standard_output():
    """A painter's shapes drawn once: their buffers go when 5 000 further renders of the
    Context have not drawn them, each with a line on standard output."""
    out = run_script("""
        import numpy as np
        import daubline._py as d
        from composition_support import composition
        from test_readme_limits import painter
        ctx = d.Context()
        painter(d).execute(ctx).as_composition().to_image_bytes(ctx)
        still = composition(d, np.full((1, 1, 4), 255, np.uint8)).execute(ctx).as_composition()
        for _ in range(4999):
            still.to_image_bytes(ctx)
        print("after 4999", flush=True)
        still.to_image_bytes(ctx)
        print("after 5000", flush=True)
    """, env=dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(__file__))] + os.environ.get("PYTHONPATH", "").split(os.pathsep))))
    lines = out.splitlines()
    assert lines[0] == "after 4999"
    assert lines[-1] == "after 5000"
    evictions = lines[1:-1]
    assert sorted(line.split(":")[0] for line in evictions) == [
        "[painter buffer manager] evicting instance buffer", "[painter buffer manager] evicting rectangle buffer"]
