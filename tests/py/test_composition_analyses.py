"""Region and colour analyses of compositions made from tiny PNGs, and single-colour
adjustments, against numpy, scipy.ndimage and colour-science."""
import numpy as np
import pytest

from composition_support import composition, photo_like


def xywh(b):
    return (b.x, b.y, b.width, b.height)


def test_opaque_bounds_with_thresholds(dl, run, ctx):
    pixels = np.zeros((8, 10, 4), np.uint8)
    pixels[5, 3] = (255, 0, 0, 255)
    pixels[2, 7] = (0, 255, 0, 100)
    comp = composition(dl, pixels)
    f = dl.float_constant_internal
    assert xywh(run(dl.composition_opaque_bounds_internal(comp, f(0.0))).as_bounds2f()) == (3, 2, 5, 4)
    assert xywh(run(dl.composition_opaque_bounds_internal(comp, f(0.5))).as_bounds2f()) == (3, 5, 1, 1)
    assert xywh(run(dl.composition_opaque_bounds_internal(comp, f(-1.0))).as_bounds2f()) == (0, 0, 10, 8)
    with pytest.raises(RuntimeError, match="composition has no pixels above the alpha threshold"):
        dl.composition_opaque_bounds_internal(comp, f(1.0)).execute(ctx)


def test_component_boxes_against_scipy(dl, run):
    from scipy import ndimage
    rng = np.random.default_rng(5)
    mask = rng.random((24, 30)) > 0.8
    mask[10, 10] = mask[11, 11] = True  # corner neighbours join
    pixels = np.zeros((24, 30, 4), np.uint8)
    pixels[..., 0] = np.where(mask, 255, 0)
    pixels[..., 3] = 255
    boxes = run(dl.composition_connected_component_boxes_internal(composition(dl, pixels))).as_bounds2i_list()
    labels, _ = ndimage.label(mask, structure=np.ones((3, 3)))
    expected = []
    for sl in ndimage.find_objects(labels):
        expected.append((sl[1].start, sl[0].start, sl[1].stop - 1 - sl[1].start, sl[0].stop - 1 - sl[0].start))
    # Listed by the first pixel of each component in row order.
    first = [np.argwhere(labels == i + 1)[0] for i in range(len(expected))]
    order = sorted(range(len(expected)), key=lambda i: (first[i][0], first[i][1]))
    assert [xywh(b) for b in boxes] == [expected[i] for i in order]


def test_composition_bounds_do_no_rendering(dl, run):
    bounds = run(dl.composition_bounds_internal(composition(dl, np.zeros((3, 5, 4))))).as_bounds2f()
    assert xywh(bounds) == (0, 0, 5, 3)


def test_min_max_and_palette(dl, run, ctx):
    import colour
    pixels = np.zeros((2, 3, 4), np.uint8)
    pixels[0, 0] = (10, 10, 10, 255)
    pixels[0, 1] = (10, 10, 10, 128)   # ties keep the first
    pixels[1, 2] = (250, 250, 250, 64)
    comp = composition(dl, pixels)
    darkest, lightest = run(dl.composition_min_max_colors_internal(comp)).as_profiled_color_list()
    oklab = lambda c: c.to_oklaba(ctx)
    assert oklab(darkest)[3] == 1.0 and oklab(lightest)[3] == pytest.approx(64 / 255, abs=1e-3)
    expected = colour.XYZ_to_Oklab(colour.sRGB_to_XYZ(np.array([250, 250, 250]) / 255))
    np.testing.assert_allclose(oklab(lightest)[0], expected[0], atol=3e-3)
    low = run(dl.composition_min_color_internal(comp)).as_profiled_color()
    assert oklab(low) == oklab(darkest)
    i = dl.int_constant_internal
    palette = run(dl.composition_palette_internal(comp, i(2))).as_profiled_color_list()
    assert len(palette) == 2 and all(oklab(c)[3] == 1.0 for c in palette)
    # Three visible pixels of two colours: equal pixels give one colour, however many asked.
    colours = lambda size: [oklab(c) for c in
                            run(dl.composition_palette_internal(comp, i(size))).as_profiled_color_list()]
    assert colours(4) == colours(3) == colours(2) == [oklab(c) for c in palette]
    for bad in (0, -3):
        with pytest.raises(RuntimeError, match="palette size must be greater than zero"):
            dl.composition_palette_internal(comp, i(bad)).execute(ctx)
    clear = composition(dl, np.zeros((2, 2, 4)))
    with pytest.raises(RuntimeError, match="Expected composition to contain at least one visible pixel"):
        dl.composition_max_color_internal(clear).execute(ctx)
    assert run(dl.composition_palette_internal(clear, i(1))).as_profiled_color_list() == []


def test_palette_larger_than_the_picture(dl, run, ctx):
    # A palette asked larger than the visible pixels has one colour per pixel, as one
    # asked exactly that large; and reducing the picture to it gives the picture back.
    from composition_support import pixels
    rng = np.random.default_rng(3)
    full = rng.integers(0, 256, (32, 48, 4), dtype=np.uint8)
    full[..., 3] = 255
    sparse = full.copy()
    sparse[..., 3] = np.where(rng.random((32, 48)) < 40 / 1536, 255, 0)
    visible = int((sparse[..., 3] > 0).sum())
    assert 0 < visible <= 64  # within what palette reduction takes
    i = dl.int_constant_internal
    for picture, count in ((full, 48 * 32), (sparse, visible)):
        comp = composition(dl, picture)
        palettes = {size: [c.to_oklaba(ctx) for c in
                           run(dl.composition_palette_internal(comp, i(size))).as_profiled_color_list()]
                    for size in (count, count + 1, 1_000_000)}
        assert [len(p) for p in palettes.values()] == [count] * 3
        assert palettes[count + 1] == palettes[count] and palettes[1_000_000] == palettes[count]
    palette = dl.composition_palette_internal(comp, i(visible + 1))
    reduced = pixels(ctx, dl.composition_palette_reduction_internal(comp, palette))
    shown = sparse[..., 3] > 0
    # Every visible pixel's colour is in the palette: it comes back through OkLab in half
    # floats (read back for the palette, rendered for the reduction), within 12 levels in
    # these saturated colours.
    np.testing.assert_allclose(reduced[shown][:, :3], sparse[shown][:, :3], atol=12)
    np.testing.assert_array_equal(reduced[..., 3], sparse[..., 3])


# The palettes of photo_like(200, 300), colour for colour in order: each colour's L, a
# and b as big-endian single-precision bits.
PINNED_PALETTES = {
    4: """
        3f110935bc72d8773d95b6bd 3f462b6dbd88b79a3de163c6 3f249f663e281a253c74d9e0 3f0a72813e1ddc6fbda6d8f3
    """.split(),
    8: """
        3ef65b723db4898dbcbb979d 3f16e953bd1a397e3db5b8cc 3f1881753e2c58b93d39b54b 3f24d2723e448af9bd2cafc1
        3f3a508f3dc13fa83ce502a5 3f12b28c3e319a0dbe037130 3f3db92abe0f082a3e12f39d 3f542c8bbae2a0cd3d9d3fdd
    """.split(),
    16: """
        3ef787643c91382b3c2d6566 3f52c833bd637b3f3e0160a9 3f1516163d8f41c53da85939 3f2065723e415eb7bdaf7048
        3f3a8df93df98b10bcdb49e3 3f103e003e2b0dc2be16714c 3f45478bbe2aae1f3e1d7877 3f5525773cf960093d1e966f
        3f10ddc2bd83876d3da47db5 3f220af83e51f445bbd4f7dc 3f32a3913a04cb783de54ba2 3eef8b513de93712bd93ab87
        3f1a37633e3a36383d44085b 3f302bbf3ddd33613d7cd7fc 3f06bbcb3e1ad6c33c307966 3f2a6bd8bdfe728d3dfdf03d
    """.split(),
    64: """
        3f0193fc3dc86be73d05f2fb 3f40edfa3cd26dac3dc37dea 3f19bf5b3dea7ad23da28dbb 3f1dcfe33e5d088dbcff7f7e
        3f461ca53db1d27dbc9a3458 3f0eee5d3e270a6dbe1deb7c 3f4c78edbe44dfab3e257597 3f5b05efbd7d1a473e02ad15
        3ef91156bcdcbede3c391f97 3f106a3b3e4321633c951c91 3f2e8af33bb2a90c3de7e233 3eee287c3dfdc37dbde2ef39
        3f08532e3e1ea93d3cd79ab4 3f1f79883e26ffc53d77eefb 3efe011e3e1be6c6bd94f1c2 3f26f11abd80c1a53df8f6b7
        3f249d8ebe089c1e3ded166a 3f25f59c3e4aa3b5bbca2a4f 3ef1e9eb3d74e842bb77b72f 3f1038a43c248cb43dae5b22
        3f346fa23de420d23d5470eb 3f2141503e2d19c5bde0634c 3efd2bad3e0a35d7bc369b1b 3f2714cc3dee7dd73d99ab78
        3f0989d7bda1a9723d640bbe 3f05cd3cbccdb9e13d693063 3f0ce4df3df29d813d759048 3f3a85e8bd1365f43e025bc4
        3f46db45bdb8ca353e14a0e2 3f17f1fe3e4d2402bdd4ae94 3f2dbf493e15ee89bda42b98 3f3a3f1b3dfb5d633b85410c
        3f20fdcc3d7100a93dc60ff2 3f5358d9be055ddd3e23cf83 3f63fc67bc89d87d3d8f0a6f 3f1382053e27f3d33d66efa6
        3f17be31bde2ee203dbcb3d0 3f18ef673e49e9bd3d3115ab 3f5dcd973c9bd5723cd25674 3edfeae13d8e92febda21db3
        3f3258983d82b1803db61416 3f26c89a3e42fafebd785f0d 3f1040223d8a196a3da0d9a3 3f0736913e339b75bcd50b9c
        3f1d0c343e5c239e3c32cf96 3ee832113c820384bd067861 3f21e76c3e4ec1583d2263c5 3f029a533d18ae003d44895c
        3f300ab53e282d17bccc021a 3f151c73bd5f28933dc688ca 3f529b8e3c9d7a443d8e8587 3f3582aabdd22f003e0df76c
        3f3fd25bbe305f363e19124f 3eee8fb23dd6f32ebd419240 3f158ac73e37edd5be0972ea 3f31c7b7be22d8373e087d6a
        3f50bccb3d59b9d33c1a509d 3f2b969a3e20ad713d013723 3f1c32a03e574884bd912134 3f42b3e13d98dec63d379966
        3f3a15553df9cc28bd474780 3f4c8ba6bcc61d453dec2466 3f070dd43e0f2473be35feed 3f1f15eab9ce74893ddbdb0e
    """.split(),
}



@pytest.mark.parametrize("size", sorted(PINNED_PALETTES))
def test_palette_colours_are_pinned(dl, run, ctx, size):
    import struct
    comp = composition(dl, photo_like(200, 300))
    palette = run(dl.composition_palette_internal(comp, dl.int_constant_internal(size))).as_profiled_color_list()
    colours = [c.to_oklaba(ctx) for c in palette]
    assert all(c[3] == 1.0 for c in colours)
    assert [struct.pack(">3f", *c[:3]).hex() for c in colours] == PINNED_PALETTES[size]


def stripes(height, width):
    """Five colours in vertical stripes, every seventh column transparent."""
    colours = np.array([(200, 30, 40), (20, 160, 90), (250, 250, 250), (10, 10, 10), (90, 60, 220)], np.uint8)
    pixels = np.empty((height, width, 4), np.uint8)
    pixels[..., :3] = colours[(np.arange(width) // 3) % 5]
    pixels[..., 3] = np.where(np.arange(width) % 7 == 6, 0, 255)
    return pixels


@pytest.mark.parametrize("picture", [stripes(90, 140), photo_like(100, 150)], ids=["stripes", "photo"])
def test_palette_of_every_distinct_colour(dl, run, ctx, picture):
    # Equal pixels give one colour: a size at least the number of distinct visible colours
    # gives each of them once, the same colours in the same order however large the size.
    # (Here distinct sRGB pixels stay distinct in the OkLab read-back.)
    comp = composition(dl, picture)
    palette = lambda size: [c.to_oklaba(ctx) for c in
                            run(dl.composition_palette_internal(comp, dl.int_constant_internal(size)))
                            .as_profiled_color_list()]
    visible = picture[picture[..., 3] > 0][:, :3]
    distinct = len(np.unique(visible, axis=0))
    everything = palette(10**9)
    assert len(everything) == distinct == len(set(map(tuple, everything)))
    for size in (distinct, distinct + 1, len(visible), 2**31 - 1):
        assert palette(size) == everything, size


def test_palettes_of_any_size_in_bounded_memory():
    # Sizes far beyond the pixels of small and medium pictures take about the memory of a
    # small palette of the same pictures: each picture's peak resident memory is measured
    # in a fresh process, after a palette of 4 colours and after one of 10^9.
    import subprocess
    import sys
    import textwrap
    script = textwrap.dedent("""
        import resource, sys
        import numpy as np
        sys.path[:0] = sys.argv[1:2]
        import daubline._py as dl
        from composition_support import composition, photo_like
        from test_composition_analyses import photo_like
        ctx = dl.Context()
        for height, width in ((100, 100), (200, 200), (400, 600)):
            comp = composition(dl, photo_like(height, width))
            palette = lambda size: dl.composition_palette_internal(comp, dl.int_constant_internal(size)).execute(ctx)
            assert len(palette(4).as_profiled_color_list()) == 4
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            colours = len(palette(10**9).as_profiled_color_list())
            grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
            print(height, width, colours, grown * 1024)
    """)
    import os
    done = subprocess.run([sys.executable, "-c", script, os.path.dirname(os.path.abspath(__file__))],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    for line in done.stdout.split("\n")[:-1]:
        height, width, colours, grown = map(int, line.split())
        assert height * width // 2 < colours <= height * width
        # The clustering holds a few tens of bytes a pixel; each colour of the result, as a
        # value and as a Python object, a few hundred. A table of centre pairs would hold
        # 8 bytes for every pair: 800 MB at 100 x 100.
        assert grown <= 64 * 2**20 + 512 * height * width, line


def srgb_colour(dl, r, g, b):
    f = dl.float_constant_internal
    return dl.profiled_color_from_rgba_srgb_internal(dl.r_g_b_a_color_from_components_internal(f(r), f(g), f(b), f(1)))


def test_colour_adjustments(dl, run, ctx):
    import colour
    f = dl.float_constant_internal
    c = srgb_colour(dl, 0.8, 0.3, 0.2)
    grey = run(dl.profiled_color_grayscale_internal(c)).as_profiled_color().to_oklaba(ctx)
    desaturated = run(dl.profiled_color_saturation_adjust_internal(c, f(0.0))).as_profiled_color().to_oklaba(ctx)
    np.testing.assert_allclose(grey, desaturated, atol=1e-6)
    assert grey[1] == 0 and grey[2] == 0
    lab = colour.XYZ_to_Oklab(colour.sRGB_to_XYZ(np.array([0.8, 0.3, 0.2])))
    np.testing.assert_allclose(grey[0], lab[0], atol=3e-3)
    brighter = run(dl.profiled_color_brightness_adjust_internal(c, f(-2.0))).as_profiled_color().to_oklaba(ctx)
    assert brighter[0] == pytest.approx(lab[0] - 2.0, abs=3e-3)
    same = run(dl.profiled_color_exposure_adjust_internal(c, f(0.0))).as_profiled_color()
    doubled = run(dl.profiled_color_exposure_adjust_internal(c, f(1.0))).as_profiled_color()
    np.testing.assert_allclose(np.array(doubled.to_xyza(ctx)[:3]), 2 * np.array(same.to_xyza(ctx)[:3]), rtol=1e-5)
    with pytest.raises(RuntimeError, match="expected type ProfiledColor"):
        dl.profiled_color_saturation_adjust_internal(f(1), dl.int_constant_internal(1)).execute(ctx)


def test_histogram_lightness_quantiles(dl, run):
    import colour
    pixels = np.zeros((4, 4, 4), np.uint8)
    pixels[..., :3] = 40
    pixels[:, 3, :3] = 220  # a quarter of the pixels are light
    pixels[..., 3] = 255
    pixels[0, 0, 3] = 0     # a transparent pixel weighs nothing
    hist = dl.composition_to_ok_lab_hist_internal(composition(dl, pixels))
    # A PNG without colour chunks is PNG sRGB: a pure 2.199978 gamma over the sRGB primaries.
    lightness = [colour.XYZ_to_Oklab(colour.RGB_to_XYZ((np.array([v] * 3) / 255) ** 2.199978, "sRGB"))[0]
                 for v in (40, 220)]
    f = dl.float_constant_internal
    low = run(dl.ok_lab_hist_lightness_quantile_internal(hist, f(0.5))).as_float()
    high = run(dl.ok_lab_hist_lightness_quantile_internal(hist, f(0.95))).as_float()
    assert abs(low - lightness[0]) <= 0.011 and abs(high - lightness[1]) <= 0.011
