"""Every program in examples/ runs with its defaults from a folder of its own, and the
pictures it writes are checked: their size, and pixels against numpy, scipy and Pillow.

Each example writes into a new folder under the system's temporary folder, which the
tests point at a folder of their own (TMPDIR). Pictures from PNG files without colour
chunks are read with the PNG sRGB profile (a plain 2.2 power curve), and results written
with an sRGB chunk are encoded with it; results written with the ICC sRGB profile use
the sRGB curve."""
import io
import math
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image, ImageCms
from scipy import ndimage

from composition_support import png_decode, png_encode, srgb_decode, srgb_encode
from conftest import ROOT

EXAMPLES = pathlib.Path(ROOT) / "examples"


def rgba(path):
    return np.asarray(Image.open(path).convert("RGBA")).astype(np.float64)


def icc_description(path):
    profile = Image.open(path).info.get("icc_profile")
    assert profile, "%s carries no ICC profile" % path
    return ImageCms.getProfileDescription(ImageCms.ImageCmsProfile(io.BytesIO(profile))).strip()


def run_example(name, cwd, tmp, *args):
    """Runs examples/<name>.py from `cwd` with TMPDIR at `tmp`; its standard output."""
    cwd.mkdir(exist_ok=True)
    tmp.mkdir(exist_ok=True)
    env = dict(os.environ, TMPDIR=str(tmp))
    done = subprocess.run([sys.executable, str(EXAMPLES / (name + ".py")), *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, "%s failed:\n%s\n%s" % (name, done.stdout, done.stderr[-4000:])
    return done.stdout


def default_folder(tmp, prefix):
    found = sorted(tmp.glob(prefix + "*"))
    assert len(found) == 1, "expected one %s* folder in %s, found %s" % (prefix, tmp, found)
    return found[0]


# ----------------------------------------------------------------------------- checks, one per example


def check_exif_upright(out, stdout):
    upright = rgba(out / "upright.png")
    assert upright.shape == (320, 180, 4)
    # Orientation 6: the stored pixels turned a quarter clockwise. Same decoder family,
    # so within 3 levels.
    plain = np.asarray(Image.open(out / "camera_plain.jpg").convert("RGB").transpose(Image.Transpose.ROTATE_270))
    assert np.abs(upright[..., :3] - plain).max() <= 3
    assert icc_description(out / "upright.png")


def check_transform(out, stdout):
    photo = Image.open(out / "photo.png").convert("RGBA")
    turned = rgba(out / "turned.png")
    assert turned.shape == (240, 320, 4)
    assert turned[..., 3].min() == 255  # enlarged enough to fill the frame

    def turned_by(degrees):  # Pillow's affine map takes each output pixel to its source
        t, s = math.radians(degrees), 1.6
        a, b, d, e = math.cos(t) / s, math.sin(t) / s, -math.sin(t) / s, math.cos(t) / s
        data = (a, b, 160 - (a * 160 + b * 120), d, e, 120 - (d * 160 + e * 120))
        return np.asarray(photo.transform((320, 240), Image.Transform.AFFINE, data, Image.Resampling.BILINEAR))

    inner = np.s_[20:-20, 20:-20, :3]
    clockwise = np.abs(turned_by(30)[inner] - turned[inner]).mean()
    counter = np.abs(turned_by(-30)[inner] - turned[inner]).mean()
    assert clockwise < 2.0 and counter > 20.0, (clockwise, counter)  # mean levels

    quarter = rgba(out / "quarter.png")
    assert np.array_equal(quarter, np.rot90(np.asarray(photo, np.float64), -1))  # exact


def check_thumbnail(out, stdout):
    photo, thumbnail, plain = rgba(out / "photo.png"), rgba(out / "thumbnail.png"), rgba(out / "plain.png")
    assert thumbnail.shape == plain.shape == (60, 80, 4)
    assert thumbnail[..., 3].min() == 255
    # Pillow's box reduction of the linear values, 4 x 4 blocks: within 1 level.
    linear = png_decode(photo[..., :3]).astype(np.float32)
    boxed = np.stack([np.asarray(Image.fromarray(linear[..., c], "F").reduce(4)) for c in range(3)], axis=-1)
    expected = png_encode(boxed)
    assert np.abs(thumbnail[..., :3] - expected).max() <= 1
    # The transform alone keeps one pixel in 16: far off where the picture has detail.
    assert np.abs(plain[..., :3] - expected).max() > 50


@pytest.mark.parametrize("factor", range(2, 8))
def test_thumbnail_keeps_to_whole_pixels(tmp_path, factor):
    # 320 x 240 is no multiple of 3, 6 or 7: the thumbnail leaves out the rows and
    # columns that make no whole block, so every pixel is painted and opaque.
    run_example("thumbnail", tmp_path / "cwd", tmp_path / "tmp", str(tmp_path / "out"), str(factor))
    thumbnail = rgba(tmp_path / "out" / "thumbnail.png")
    assert thumbnail.shape == (240 // factor, 320 // factor, 4)
    assert thumbnail[..., 3].min() == 255


def check_crop(out, stdout):
    cropped = rgba(out / "cropped.png")
    assert cropped.shape == (120, 160, 4)
    assert np.abs(cropped - rgba(out / "photo.png")[60:180, 80:240]).max() <= 1
    assert "Bounds(x=80, y=60, width=160, height=120)" in stdout


def check_tone_and_colour(out, stdout):
    photo, adjusted = rgba(out / "photo.png"), rgba(out / "adjusted.png")
    assert np.abs(rgba(out / "neutral.png") - photo).max() <= 1  # neutral settings change nothing
    assert adjusted.shape == photo.shape
    # Brighter on the whole; where the photo is neither clipped nor grey, more colourful.
    assert adjusted[..., :3].mean() > photo[..., :3].mean() + 3
    rgb = photo[..., :3]
    spread = np.ptp(rgb, axis=-1)
    inside = (rgb.max(axis=-1) <= 200) & (spread > 20)
    assert inside.sum() > 1000
    assert np.ptp(adjusted[..., :3], axis=-1)[inside].mean() > spread[inside].mean() * 1.2


def check_blur_and_sharpen(out, stdout):
    photo = rgba(out / "photo.png")
    blurred = rgba(out / "blurred.png")
    assert blurred.shape == photo.shape
    expected = np.stack([ndimage.gaussian_filter(png_decode(photo[..., c]), 3.0, truncate=3.0) for c in range(3)], -1)
    inner = np.s_[12:-12, 12:-12]
    assert np.abs(png_decode(blurred[..., :3])[inner] - expected[inner]).max() <= 0.01  # linear light
    # Cropped to the frame, the blur leaves a border about 3 sigma wide partly transparent:
    # alpha about 0.57 along the edges and 0.32 in the corners (of 1), opaque within.
    alpha = blurred[..., 3] / 255
    assert alpha[9:-9, 9:-9].min() == 1 and alpha[0, 0] == pytest.approx(0.32, abs=0.02)
    assert alpha[120, 0] == alpha[0, 160] == pytest.approx(0.57, abs=0.02)
    # Blurred extended at its edges: opaque everywhere, and scipy's mode "nearest" up to
    # the edges, within 0.01 in linear light.
    opaque = rgba(out / "blurred_opaque.png")
    assert opaque.shape == photo.shape and opaque[..., 3].min() == 255
    nearest = np.stack([ndimage.gaussian_filter(png_decode(photo[..., c]), 3.0, truncate=3.0, mode="nearest")
                        for c in range(3)], -1)
    assert np.abs(png_decode(opaque[..., :3]) - nearest).max() <= 0.01
    sharpened = rgba(out / "sharpened.png")
    assert sharpened.shape == photo.shape

    def detail(a):
        return np.abs(ndimage.laplace(a[..., :3].mean(-1)))[inner].mean()

    assert detail(sharpened) > detail(photo) * 1.3


# Linear sRGB to linear Display P3, both with a D65 white.
SRGB_TO_P3 = np.array([[0.8224621, 0.1775380, 0.0000000],
                       [0.0331941, 0.9668058, 0.0000000],
                       [0.0170827, 0.0723974, 0.9105199]])


def check_convert_profile(out, stdout):
    p3 = rgba(out / "display_p3.png")
    photo = rgba(out / "photo.png")
    assert p3.shape == photo.shape
    assert "P3" in icc_description(out / "display_p3.png")
    expected = srgb_encode(png_decode(photo[..., :3]) @ SRGB_TO_P3.T)  # Display P3 uses the sRGB curve
    assert np.abs(p3[..., :3] - expected).max() <= 2


def check_shapes_and_text(out, stdout):
    photo, annotated = rgba(out / "photo.png"), rgba(out / "annotated.png")
    assert annotated.shape == photo.shape
    # The band: #102040 at alpha 128/255 over the photo, blended in linear light.
    band, alpha = srgb_decode([0x10, 0x20, 0x40]), 128 / 255
    y, x = 235, 310
    expected = png_encode(band * alpha + png_decode(photo[y, x, :3]) * (1 - alpha))
    assert np.abs(annotated[y, x, :3] - expected).max() <= 2
    # The ring at the end of the ellipse's long axis, turned 0.3 radians clockwise.
    x, y = round(160 + 90 * math.cos(0.3)), round(100 + 90 * math.sin(0.3))
    assert np.abs(annotated[y, x, :3] - png_encode(srgb_decode([255, 208, 0]))).max() <= 3
    # The text: white glyphs in the band.
    text = annotated[185:230, 10:300, :3]
    assert (text.min(axis=-1) > 235).sum() > 400


def check_short_movie(out, stdout):
    gif = Image.open(out / "movie.gif")
    assert gif.size == (96, 64) and gif.n_frames == 10
    frames = []
    for i in range(gif.n_frames):
        gif.seek(i)
        frames.append(np.asarray(gif.convert("RGB")).astype(np.float64))

    def ball(pixel):  # #F04020 against the background #203040, within palette error
        return np.abs(pixel - [0xF0, 0x40, 0x20]).max() <= 12

    assert ball(frames[0][32, 16]) and not ball(frames[0][32, 74])
    assert ball(frames[9][32, 74]) and not ball(frames[9][32, 16])  # x = 16 + 0.9 * 64
    assert (out / "movie.mp4").read_bytes()[4:8] == b"ftyp"


def check_custom_colour_step(out, stdout):
    photo, warmer = rgba(out / "photo.png"), rgba(out / "warmer.png")
    assert warmer.shape == photo.shape
    assert icc_description(out / "warmer.png")  # written with the ICC sRGB profile
    expected = srgb_encode(png_decode(photo[..., :3]) * [1.25, 1.0, 0.8])
    assert np.abs(warmer[..., :3] - expected).max() <= 2


def check_paths_and_urls(out, stdout):
    assert (out / "by_path.png").read_bytes() == (out / "by_url.png").read_bytes()
    assert (out / "copies" / "photo.png").read_bytes() == (out / "pictures" / "photo one.png").read_bytes()
    assert rgba(out / "by_path.png").shape == (120, 160, 4)
    refused = re.findall(r"^refused: '(.*)': (.*)$", stdout, re.M)
    relative = "Invalid input: File path must be relative and cannot contain '..'"
    assert [why for _, why in refused] == [relative, relative, "Invalid URL"]


def check_blur_adjust_blend(out, stdout):
    glow = rgba(out / "glow.png")
    assert glow.shape == (96, 128, 4)
    # Opaque inside (the blur thins the edges), and brighter than the source there.
    inner = np.s_[16:-16, 16:-16]
    assert glow[inner][..., 3].min() == 255
    assert glow[inner][..., :3].mean() > rgba(out / "source.png")[inner][..., :3].mean() + 5


def check_demo(out, stdout):
    assert Image.open(out / "shapes.png").size == (385, 505)
    assert Image.open(out / "exif" / "upright.png").size == (180, 320)
    assert rgba(out / "text.png")[..., 3].max() == 255


CASES = [
    ("exif_upright", "daubline-exif-", check_exif_upright),
    ("transform", "daubline-transform-", check_transform),
    ("thumbnail", "daubline-thumbnail-", check_thumbnail),
    ("crop", "daubline-crop-", check_crop),
    ("tone_and_colour", "daubline-tone-", check_tone_and_colour),
    ("blur_and_sharpen", "daubline-blur-", check_blur_and_sharpen),
    ("convert_profile", "daubline-profile-", check_convert_profile),
    ("shapes_and_text", "daubline-shapes-", check_shapes_and_text),
    ("short_movie", "daubline-movie-", check_short_movie),
    ("custom_colour_step", "daubline-colour-step-", check_custom_colour_step),
    ("paths_and_urls", "daubline-paths-", check_paths_and_urls),
    ("blur_adjust_blend", "daubline-glow-", check_blur_adjust_blend),
    ("demo", "daubline-demo-", check_demo),
]


def test_every_example_has_a_case():
    assert sorted(p.stem for p in EXAMPLES.glob("*.py")) == sorted(name for name, _, _ in CASES)


@pytest.mark.parametrize("name, prefix, check", CASES, ids=[c[0] for c in CASES])
def test_example_runs_with_its_defaults(tmp_path, name, prefix, check):
    tmp = tmp_path / "tmp"
    stdout = run_example(name, tmp_path / "cwd", tmp)
    check(default_folder(tmp, prefix), stdout)


def test_example_writes_into_a_relative_folder(tmp_path):
    cwd = tmp_path / "cwd"
    stdout = run_example("blur_adjust_blend", cwd, tmp_path / "tmp", "out")
    check_blur_adjust_blend(cwd / "out", stdout)
