"""Profiled colour sources and conversions, against colour-science (Bradford to D50)."""
import numpy as np
import pytest

import colour

D50 = colour.CCS_ILLUMINANTS["CIE 1931 2 Degree Standard Observer"]["D50"]


def rgba(dl, r, g, b, a):
    f = dl.float_constant_internal
    return dl.r_g_b_a_color_from_components_internal(f(r), f(g), f(b), f(a))


@pytest.mark.parametrize("source,space,decode", [
    ("profiled_color_from_rgba_srgb_internal", "sRGB", True),
    ("profiled_color_from_rgba_srgb_linear_internal", "sRGB", False),
    ("profiled_color_from_rgba_p3_internal", "Display P3", True),
    ("profiled_color_from_rgba_aces_cg_internal", "ACEScg", False),
])
def test_rgb_sources_to_xyz(dl, ctx, run, source, space, decode):
    rgb = np.array([0.8, 0.4, 0.1])
    colour_node = getattr(dl, source)(rgba(dl, *rgb, 0.5))
    got = run(colour_node).as_profiled_color().to_xyza(ctx)
    expected = colour.RGB_to_XYZ(rgb, space, illuminant=D50, chromatic_adaptation_transform="Bradford",
                                 apply_cctf_decoding=decode)
    # The built-in ICC profiles store their matrices and curves in 16-bit fixed point.
    np.testing.assert_allclose(got[:3], expected, atol=2e-3)
    assert got[3] == 0.5


def test_oklab_of_an_srgb_colour(dl, run):
    rgb = np.array([0.2, 0.5, 0.9])
    got = run(dl.profiled_color_to_ok_lab_a_internal(dl.profiled_color_from_rgba_srgb_internal(
        rgba(dl, *rgb, 1.0)))).as_ok_lab_a()  # the node's own value accessor
    np.testing.assert_allclose(got[:3], colour.XYZ_to_Oklab(colour.sRGB_to_XYZ(rgb)), atol=3e-3)


@pytest.mark.parametrize("kelvin", [2000.0, 6500.0, 10000.0])
def test_black_body_chromaticity(dl, ctx, run, kelvin):
    xyz = run(dl.profiled_color_blackbody_internal(dl.float_constant_internal(kelvin))).as_profiled_color() \
        .to_xyza(ctx)
    assert xyz[1] == pytest.approx(1.0, abs=1e-6) and xyz[3] == 1.0
    cmfs = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"]
    sd = colour.sd_blackbody(kelvin, colour.SpectralShape(360, 830, 1))
    expected = colour.sd_to_XYZ(sd, cmfs.copy().align(colour.SpectralShape(360, 830, 1)), method="Integration")
    expected = expected / expected[1]
    np.testing.assert_allclose(xyz[:3], expected, rtol=2e-3)


def test_wavelengths_outside_the_table_are_black(dl, ctx, run):
    def xyza(nm):
        return run(dl.profiled_color_from_wavelength_nm_internal(dl.float_constant_internal(nm))) \
            .as_profiled_color().to_xyza(ctx)
    for nm in (359.9, 830.5):
        assert xyza(nm) == (0.0, 0.0, 0.0, 1.0)
    got = xyza(550.0)
    cmfs = colour.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"]
    np.testing.assert_allclose(got[:3], cmfs[550], atol=1e-4)


def test_rgb_conversions_refuse_other_profiles(dl, ctx):
    colour_node = dl.profiled_color_from_rgba_srgb_internal(rgba(dl, 1, 0, 0, 1))
    with pytest.raises(RuntimeError, match="ProfiledColorToRgbLinearWithColorProfile requires an RGB color profile"):
        dl.profiled_color_to_rgb_linear_with_color_profile_internal(colour_node, dl.color_profile_x_y_z_internal()) \
            .execute(ctx)
    with pytest.raises(RuntimeError, match="ProfiledColorToRgbEncodedWithColorProfile requires an RGB color profile"):
        dl.profiled_color_to_rgb_encoded_with_color_profile_internal(colour_node,
                                                                     dl.color_profile_ok_lab_a_internal()).execute(ctx)
    for to in (dl.profiled_color_to_rgb_linear_with_color_profile_internal,
               dl.profiled_color_to_rgb_encoded_with_color_profile_internal):
        for profile in (dl.color_profile_p_n_g_s_r_g_b_internal(), dl.color_profile_s_r_g_b_internal()):
            to(colour_node, profile).execute(ctx)
    linear = dl.profiled_color_to_rgb_linear_with_color_profile_internal(
        dl.profiled_color_from_rgba_srgb_internal(rgba(dl, 0.5, 0.5, 0.5, 1)), dl.color_profile_s_r_g_b_internal())
    np.testing.assert_allclose(linear.execute(ctx).as_rgba_color()[:3], [colour.cctf_decoding(0.5, "sRGB")] * 3,
                               atol=2e-3)
