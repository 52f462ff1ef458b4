"""Decoded files converted for output, against LittleCMS through Pillow's ImageCms.

The CMYK profile is Ghostscript's default CMYK profile (Debian's libgs-common): a lut16
table from ink amounts to Lab, which the conversion runs as a four-channel lookup pass,
the PCS Lab step and the matrix and curves into sRGB.
"""
import io
import os

import numpy as np
import pytest
from PIL import Image, ImageCms

CMYK_PROFILE = "/usr/share/color/icc/ghostscript/default_cmyk.icc"


def render(dl, ctx, data):
    """`data` decoded, made a composition and written by ImageRecipe.to_image_bytes."""
    image = dl.image_from_bytes_internal(dl.bytes_constant_internal(data))
    composition = dl.composition_from_image_internal(image).execute(ctx).as_composition()
    return composition.to_image_bytes(ctx)


def rgb_of_png(png):
    """The RGB samples of a PNG as floats in 0..1 (8- or 16-bit)."""
    img = Image.open(io.BytesIO(png))
    if img.mode in ("I;16", "I;16B") or "16" in img.mode:
        raise AssertionError(f"unexpected mode {img.mode}")
    return np.asarray(img.convert("RGB"), np.float64) / 255.0


@pytest.mark.skipif(not os.path.exists(CMYK_PROFILE), reason="libgs-common is not installed")
def test_cmyk_jpeg_with_its_profile_comes_out_as_srgb(dl, ctx):
    with open(CMYK_PROFILE, "rb") as f:
        profile = f.read()
    rng = np.random.default_rng(11)
    inks = rng.integers(0, 256, (12, 20, 4), dtype=np.uint8)
    inks[..., 3] //= 2
    buf = io.BytesIO()
    Image.fromarray(inks, "CMYK").save(buf, "JPEG", quality=100, icc_profile=profile)
    data = buf.getvalue()

    got = rgb_of_png(render(dl, ctx, data))
    # Pillow decodes the same file to the same ink amounts; LittleCMS converts them in
    # full precision (no 8-bit shortcut table), colorimetrically.
    want = ImageCms.profileToProfile(Image.open(io.BytesIO(data)), ImageCms.ImageCmsProfile(io.BytesIO(profile)),
                                     ImageCms.createProfile("sRGB"),
                                     renderingIntent=ImageCms.Intent.RELATIVE_COLORIMETRIC, outputMode="RGB",
                                     flags=ImageCms.Flags.NOOPTIMIZE)
    want = np.asarray(want, np.float64) / 255.0
    assert got.shape == want.shape
    # Within 0.05, 0.005 on average: the 9-point grid is interpolated quadrilinearly here
    # and by LittleCMS's own scheme; the largest differences sit near black in one
    # channel, where the sRGB curve multiplies differences in linear light by 12.92.
    diff = np.abs(got - want)
    assert diff.max() <= 0.05, diff.max()
    assert diff.mean() <= 0.005, diff.mean()
