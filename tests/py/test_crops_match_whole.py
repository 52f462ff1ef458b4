"""A crop to whole pixels shows exactly the pixels of the uncropped result: cropped to its
own bounds, to a strip, to an offset box and to a box at odd offsets, each result written
with to_image_bytes gives the samples of the same rows and columns of the uncropped result
written the same way, whatever the last step (a colour step that ends in linear or OkLab
values, an edge filter, palette reduction to a palette analysed from the picture). The
crop and the whole are rendered in separate Contexts, so that neither is served from
textures the other left in the cache. Palette reduction to the picture's own palette
writes the same file in bands and whole, on one worker or eight, and a crop of it shows
the whole's pixels, as a fixed palette does. In a picture of two bands, a tall crop
written in bands is the crop rendered whole, and a crop across the bands' seam shows the
pixels of the uncropped result written in bands.

Files wider than 8 bits are read with a decoder of our own (Pillow reads them as 8-bit
only), from the top row down to the last row a comparison needs."""
import io

import numpy as np
import pytest
from PIL import Image

from composition_support import composition, unfiltered_rows

WIDTH, HEIGHT = 300, 200
# The picture's bounds, a strip, an offset box, a box at odd offsets.
RECTS = [(0, 0, WIDTH, HEIGHT), (0, 50, WIDTH, 3), (17, 33, 100, 100), (1, 7, 55, 41)]


def f(dl, v):
    return dl.float_constant_internal(v)


def s(dl, text):
    return dl.string_constant_internal(text)


def noise(width, height, seed):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 256, (height, width, 4), dtype=np.uint8)
    a[..., 3] = rng.integers(1, 256, (height, width), dtype=np.uint8)
    return a


def file_of(dl, graph, context):
    return graph.execute(context).as_composition().to_image_bytes(context)


def origin(dl, graph, context):
    """The top left pixel of a result's file: its bounds' minimum, rounded down."""
    bounds = dl.composition_bounds_internal(graph)
    return (int(np.floor(dl.bounds2f_min_x_internal(bounds).execute(context).as_float())),
            int(np.floor(dl.bounds2f_min_y_internal(bounds).execute(context).as_float())))


def cropped(dl, graph, rect):
    return dl.composition_crop_internal(graph, dl.bounds2f_from_x_y_width_height_internal(*(f(dl, v) for v in rect)))


def oklab(dl):
    return dl.color_representation_ok_lab_a_internal()


def analysed_palette(dl, comp, size=4):
    return dl.composition_palette_reduction_internal(comp, dl.composition_palette_internal(
        comp, dl.int_constant_internal(size)))


STEPS = {
    "exposure by 0 steps": lambda dl, comp: dl.composition_exposure_adjust_internal(comp, f(dl, 0.0)),
    "exposure by 0.7 steps": lambda dl, comp: dl.composition_exposure_adjust_internal(comp, f(dl, 0.7)),
    "identity colour step in OkLabA": lambda dl, comp: dl.composition_color_transformer_shader_internal(
        comp, s(dl, "return input;"), s(dl, ""), oklab(dl), oklab(dl), dl.dictionary_create_internal()),
    "chroma offset": lambda dl, comp: dl.composition_chroma_offset_internal(
        comp, dl.vector2f_from_components_internal(f(dl, 0.03), f(dl, -0.02))),
    "Sobel edges": lambda dl, comp: dl.composition_sobel_edge_detection_internal(comp),
    "gaussian blur, then exposure": lambda dl, comp: dl.composition_exposure_adjust_internal(
        dl.composition_gaussian_blur_internal(comp, f(dl, 1.5)), f(dl, 0.5)),
    "palette reduction to the analysed palette": analysed_palette,
}


@pytest.fixture(scope="module")
def small_picture():
    return noise(WIDTH, HEIGHT, 78)


@pytest.mark.parametrize("step", sorted(STEPS))
def test_a_crop_shows_the_pixels_of_the_uncropped_result(dl, small_picture, step, tmp_path):
    """Each crop rendered before the whole in a Context of its own (no texture of one
    serves the other), rendered whole and written, and rendered after the whole in the
    whole's Context (its textures in the cache): one file, the whole's pixels."""
    results = []
    for rect in RECTS:
        comp = composition(dl, small_picture)
        graph = STEPS[step](dl, comp)
        crop = cropped(dl, graph, rect)
        crop_file = file_of(dl, crop, dl.Context())
        assert whole_render_file(dl, crop, dl.Context(), tmp_path) == crop_file, rect
        context = dl.Context()
        results.append((rect, crop_file, file_of(dl, graph, context), origin(dl, graph, context)))
        assert file_of(dl, crop, context) == crop_file, f"{rect}, after the whole"
    for rect, crop_file, whole_file, (left, top) in results:
        x, y, w, h = rect[0] - left, rect[1] - top, rect[2], rect[3]
        depth, crop = unfiltered_rows(crop_file)
        whole_depth, whole = unfiltered_rows(whole_file, y, y + h)
        assert depth == whole_depth
        differ = np.argwhere((crop != whole[:, x:x + w]).any(axis=2))
        assert len(differ) == 0, f"{rect}: {len(differ)} pixels differ, the first at {differ[0]}"


def whole_render_file(dl, graph, context, tmp_path):
    """The result rendered whole into one image, then written."""
    path = tmp_path / "whole.png"
    dl.bytes_save_to_path_internal(dl.image_to_bytes_internal(dl.composition_render_to_image_internal(graph)),
                                   s(dl, str(path))).execute(context)
    return path.read_bytes()


# About 1000 rows a band: two bands.
BIG_WIDTH, BIG_HEIGHT = 1000, 1300
BIG_STEPS = ["exposure by 0 steps", "identity colour step in OkLabA", "Sobel edges",
             "palette reduction to the analysed palette"]


@pytest.fixture(scope="module")
def big_picture():
    return noise(BIG_WIDTH, BIG_HEIGHT, 79)


@pytest.mark.parametrize("step", BIG_STEPS)
def test_crops_in_bands_show_the_pixels_of_the_uncropped_result_in_bands(dl, big_picture, step, tmp_path):
    """A tall crop written in bands is the file of the crop rendered whole; a crop across
    the seam of the uncropped result's bands shows that result's pixels."""
    tall, seam = (3, 5, 990, 1200), (11, 900, 751, 250)
    files = {}
    for name, rect in (("tall", tall), ("seam", seam)):
        graph = cropped(dl, STEPS[step](dl, composition(dl, big_picture)), rect)
        files[name] = file_of(dl, graph, dl.Context())
        if name == "tall":
            files["tall whole"] = whole_render_file(dl, graph, dl.Context(), tmp_path)
    graph = STEPS[step](dl, composition(dl, big_picture))
    context = dl.Context()
    uncropped = file_of(dl, graph, context)
    left, top = origin(dl, graph, context)
    assert files["tall"] == files["tall whole"]
    x, y, w, h = seam[0] - left, seam[1] - top, seam[2], seam[3]
    _, crop = unfiltered_rows(files["seam"])
    _, whole = unfiltered_rows(uncropped, y, y + h)
    differ = np.argwhere((crop != whole[:, x:x + w]).any(axis=2))
    assert len(differ) == 0, f"{len(differ)} pixels differ, the first at {differ[0]}"


@pytest.mark.parametrize("rect", [None, (3, 5, 990, 1200)], ids=["uncropped", "cropped tall"])
def test_palette_reduction_to_the_analysed_palette_writes_one_file_in_bands_and_whole_on_any_workers(
        dl, big_picture, rect, tmp_path):
    files = {}
    for workers in (1, 8):
        comp = composition(dl, big_picture)
        graph = analysed_palette(dl, comp)
        if rect:
            graph = cropped(dl, graph, rect)
        files["banded", workers] = file_of(dl, graph, dl._context_with_workers(workers))
        files["whole", workers] = whole_render_file(dl, graph, dl._context_with_workers(workers), tmp_path)
    assert all(data == files["banded", 1] for data in files.values()), [
        plan for plan, data in files.items() if data != files["banded", 1]]


def test_the_decoder_reads_8_bit_files_as_pillow_does(small_picture):
    buf = io.BytesIO()
    Image.fromarray(small_picture, "RGBA").save(buf, "PNG")
    depth, rows = unfiltered_rows(buf.getvalue())
    assert depth == 8 and (rows == small_picture).all()
    depth, rows = unfiltered_rows(buf.getvalue(), 77, 130)
    assert depth == 8 and (rows == small_picture[77:130]).all()
