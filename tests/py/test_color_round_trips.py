"""Colour conversions chained in one graph, against LittleCMS through Pillow's ImageCms.

A picture goes from sRGB into a profile and back to sRGB with two colour conversions in
one graph, which the engine runs in float, without clipping in between. Saturated colours lie outside the
gamut of most of these profiles: on the way they have channels below 0 or above 1, and
tone curves that are powers extend sign-symmetrically, so such a colour comes back as it
was. Curves that are sampled tables clamp to their domain, as a written file would, and
such a colour comes back as through the intermediate written to a PNG. Either way no
pixel is NaN or transparent.

The real profiles are Debian's colord-data and icc-profiles-free, which scripts/setup.sh
installs.
"""
import io
import itertools

import numpy as np
import pytest
from PIL import Image, ImageCms

COLORD = "/usr/share/color/icc/colord/"
FREE = "/usr/share/color/icc/"

# (file, whether its tone curves are sampled tables)
ICC_PROFILES = [
    (COLORD + "AdobeRGB1998.icc", False),
    (COLORD + "AppleRGB.icc", False),
    (COLORD + "NTSC-RGB.icc", False),
    (COLORD + "SMPTE-C-RGB.icc", False),
    (COLORD + "ECI-RGBv1.icc", False),
    (COLORD + "ECI-RGBv2.icc", False),
    (COLORD + "ProPhotoRGB.icc", False),
    (FREE + "compatibleWithAdobeRGB1998.icc", False),
    (FREE + "sRGB.icc", True),
    (FREE + "LStar-RGB.icc", True),
]

# The built-in profiles that take encoded colours (ACEScg and XYZ are linear only).
BUILT_IN = ["p3", "b_t709", "p_n_g_s_r_g_b", "s_r_g_b", "ok_lab_a"]

# The source pictures are tagged with colord's sRGB profile (the sRGB curve as an ICC
# parametric curve), which LittleCMS then reads as well.
SOURCE_PROFILE = COLORD + "sRGB.icc"

LEVELS = (0, 60, 128, 200, 255)


def chart():
    """Every colour with channels in LEVELS (out of the gamut of most profiles), opaque,
    then the same colours half transparent."""
    rgb = np.array(list(itertools.product(LEVELS, repeat=3)), np.uint8)
    opaque = np.concatenate([rgb, np.full((len(rgb), 1), 255, np.uint8)], axis=1)
    half = opaque.copy()
    half[:, 3] = 128
    return np.stack([opaque, half])  # 2 x 125 x 4


def png(array, icc=None):
    buf = io.BytesIO()
    Image.fromarray(np.asarray(array, np.uint8), "RGBA").save(buf, "PNG", **({"icc_profile": icc} if icc else {}))
    return buf.getvalue()


def composition(dl, data):
    return dl.composition_from_image_internal(dl.image_from_bytes_internal(dl.bytes_constant_internal(data)))


def profile_of(dl, comp):
    return dl.color_representation_profile_internal(dl.composition_color_representation_internal(comp))


def rgba(ctx, node):
    data = node.execute(ctx).as_composition().to_image_bytes(ctx)
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGBA"), np.int32)


def icc_profile(dl, path):
    """The profile of a PNG tagged with the ICC profile at `path`."""
    with open(path, "rb") as f:
        return profile_of(dl, composition(dl, png(np.full((1, 1, 4), 255), f.read())))


def lcms(image, source, target):
    return ImageCms.profileToProfile(image, source, target, renderingIntent=ImageCms.Intent.RELATIVE_COLORIMETRIC,
                                     outputMode="RGB", flags=ImageCms.Flags.NOOPTIMIZE)


def source_icc():
    with open(SOURCE_PROFILE, "rb") as f:
        return f.read()


def linear(values):
    """Encoded sRGB levels (0..255) in linear light."""
    v = np.asarray(values, np.float64) / 255.0
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4)


def check_round_trip(dl, ctx, profile, table):
    """Converts the chart into `profile` and back in one graph; returns the node of the
    first step and the result."""
    src = chart()
    comp = composition(dl, png(src, source_icc()))
    srgb = profile_of(dl, comp)
    there = dl.composition_color_convert_internal(comp, profile)
    chained = rgba(ctx, dl.composition_color_convert_internal(there, srgb))
    # The same two steps with the intermediate written to a PNG and read again.
    written = there.execute(ctx).as_composition().to_image_bytes(ctx)
    stepped = rgba(ctx, dl.composition_color_convert_internal(composition(dl, written), srgb))
    assert chained.shape == src.shape
    # Alpha is kept exactly: no colour became transparent black.
    np.testing.assert_array_equal(chained[..., 3], src[..., 3])
    np.testing.assert_array_equal(stepped[..., 3], src[..., 3])
    if table:
        # Sampled curves clamp as the written file does: the chain equals the steps,
        # within 1 level of 255.
        assert np.abs(chained[..., :3] - stepped[..., :3]).max() <= 1
    else:
        # The colours come back, out-of-gamut ones included, within 0.002 in linear light
        # (half a level of 255 at mid-grey; the largest difference, 3 levels, sits near
        # black, where the L* curve of ECI RGB v2 is steepest).
        diff = np.abs(linear(chained[..., :3]) - linear(src[..., :3]))
        assert diff.max() <= 0.002, (diff.max(), src[np.unravel_index(diff.argmax(), diff.shape)[:2]])
    # Colours inside the profile's gamut, which the written intermediate kept, come out
    # of the chain as out of the steps, within 1 level.
    inside = np.all(np.abs(stepped[..., :3] - src[..., :3].astype(np.int32)) <= 1, axis=-1)
    assert inside.sum() >= 25
    assert np.abs(chained[inside][:, :3] - stepped[inside][:, :3]).max() <= 1
    return there


@pytest.mark.parametrize("path,table", ICC_PROFILES, ids=[p.rsplit("/", 1)[1] for p, _ in ICC_PROFILES])
def test_round_trip_through_an_icc_profile(dl, ctx, path, table):
    there = check_round_trip(dl, ctx, icc_profile(dl, path), table)
    # The step into the profile, written (and so clipped to the encoding's range), agrees
    # with LittleCMS within 1 level of 255, out-of-gamut colours included.
    opaque = Image.fromarray(chart()[0, :, :3][None], "RGB")
    want = lcms(opaque, ImageCms.getOpenProfile(SOURCE_PROFILE), ImageCms.getOpenProfile(path))
    step = rgba(ctx, there)[0, :, :3]
    assert np.abs(step - np.asarray(want, np.int32)[0]).max() <= 1


@pytest.mark.parametrize("name", BUILT_IN)
def test_round_trip_through_a_built_in_profile(dl, ctx, name):
    check_round_trip(dl, ctx, getattr(dl, f"color_profile_{name}_internal")(), False)


@pytest.mark.parametrize("name", ["AdobeRGB1998", "AppleRGB", "NTSC-RGB", "SMPTE-C-RGB", "ECI-RGBv1", "ECI-RGBv2"])
def test_saturated_colours_of_an_untagged_picture_come_back(dl, ctx, name):
    # An untagged picture (PNG sRGB) through a profile taken from a tagged PNG and back to
    # its own profile, in one graph: the colours come back opaque, within 2 levels of 255
    # (the largest near black, where the picture's 2.2 power is steepest).
    src = np.array([[[60, 0, 200, 255], [0, 0, 255, 255], [200, 0, 255, 255], [10, 200, 30, 255]]], np.uint8)
    comp = composition(dl, png(src))
    there = dl.composition_color_convert_internal(comp, icc_profile(dl, COLORD + name + ".icc"))
    out = rgba(ctx, dl.composition_color_convert_internal(there, profile_of(dl, comp)))
    np.testing.assert_array_equal(out[..., 3], 255)
    assert np.abs(out - src).max() <= 2, out.tolist()
