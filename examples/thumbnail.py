"""Makes a thumbnail a whole number of times smaller than the picture, each of its pixels
the mean of a block of the picture in linear light, as a box reduction gives it, from
the nodes there are: halvings by the transform, a box blur as wide as what is left of
the shrink, each rendered before the next transform reads it.

A transform reads its input at one point per output pixel (bilinear between the texels
around it) and averages nothing beyond them: scaled by 1/4 on its own, a picture keeps
one pixel in four along each axis, and fine detail turns into noise or stripes. A
halving reads each pixel halfway between two texels along each axis, the mean of a
2 x 2 block; a box blur first puts the mean of an odd-sized block into its middle
pixel, which the transform then reads. Each step is rendered to an image
(`composition_render_to_image_internal`) before the next transform: under a transform,
an effect is computed at the transform's output size, where a blur would average the
pixels the shrink kept, not the picture's own.

    .venv/bin/python examples/thumbnail.py [OUTPUT_FOLDER [FACTOR]]

Writes photo.png (a test picture drawn by ffmpeg, 320 x 240), thumbnail.png (80 x 60 at
the default FACTOR of 4: two halvings) and plain.png (the transform alone) into
OUTPUT_FOLDER, by default a new folder in the system's temporary folder. Frames are kept
to whole pixels: at a factor of 3 the thumbnail is 106 x 80, not 106.67 x 80, whose
last column nothing would paint.
"""
import pathlib
import subprocess
import sys
import tempfile

import daubline._py as dl

f = dl.float_constant_internal


def frame(width, height):
    return dl.bounds2f_from_x_y_width_height_internal(f(0.0), f(0.0), f(width), f(height))


def shrink(picture, factor, width, height):
    """`picture` (width x height, its top left at the origin) made `factor` times smaller
    by the transform alone, to width // factor x height // factor whole pixels. Output pixel (i, j) reads the input at the point the inverse
    transform gives for (i, j), input texel (k, l) lying at (k, l): moved by
    -(factor - 1) / 2 first, the point is the middle of the block the pixel stands for."""
    half = (factor - 1) / 2
    steps = dl.transform2_identity_internal()
    steps = dl.transform2_translation_internal(steps, dl.vector2f_from_components_internal(f(-half), f(-half)))
    steps = dl.transform2_scale_internal(steps, dl.vector2f_from_components_internal(f(1 / factor), f(1 / factor)))
    moved = dl.composition_transform_internal(picture, steps)
    # A transformed picture's bounds hold the origin and what reaches left of it: keep
    # the thumbnail's own frame, in whole pixels. A frame ending within a pixel (320 / 3
    # = 106.67) would keep a last column that no block fills: transparent.
    return dl.composition_crop_internal(moved, frame(width // factor, height // factor))


def rendered(picture, width, height):
    """The picture within its frame, rendered at its own size: what a transform reads of
    it then is its pixels. Under a transform, an effect is computed at the transform's
    output size, where a blur would average the pixels the shrink kept."""
    image = dl.composition_render_to_image_internal(dl.composition_crop_internal(picture, frame(width, height)))
    return dl.composition_from_image_internal(image)


def in_linear_light(picture):
    """An exposure of 0 stops changes no value but works in linear light: a transform of
    the result mixes light rather than encoded values."""
    return dl.composition_exposure_adjust_internal(picture, f(0.0))


def thumbnail(picture, factor, width, height):
    """Each pixel the mean, in linear light, of a factor x factor block of `picture`.

    While the factor is even, the picture is halved: the transform alone reads each
    output pixel halfway between two texels along each axis, the mean of a 2 x 2
    block. What is left, an odd factor, is a box blur of radius (factor - 1) / 2, which
    puts the mean of each block into its middle pixel, then the transform, which reads
    that pixel. The thumbnail is width // factor x height // factor pixels, every one
    of them a whole block: the last rows and columns that make no whole block (fewer
    than `factor`) are left out."""
    while factor % 2 == 0:
        picture = rendered(shrink(in_linear_light(picture), 2, width, height), width // 2, height // 2)
        factor, width, height = factor // 2, width // 2, height // 2
    if factor > 1:
        blurred = dl.composition_box_blur_internal(picture, dl.int_constant_internal((factor - 1) // 2))
        picture = shrink(rendered(blurred, width, height), factor, width, height)
    return picture


def main(folder, factor=4):
    out = pathlib.Path(folder).resolve()  # a file:// URL needs an absolute path
    out.mkdir(parents=True, exist_ok=True)
    photo = out / "photo.png"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240",
                    "-frames:v", "1", str(photo)], check=True)

    ctx = dl.Context()
    picture = dl.composition_from_path_internal(dl.string_constant_internal(photo.as_uri()))
    written = {"photo.png": photo}
    for name, graph in (("thumbnail.png", thumbnail(picture, factor, 320, 240)),
                        ("plain.png", shrink(picture, factor, 320, 240))):
        path = out / name
        path.write_bytes(graph.execute(ctx).as_composition().to_image_bytes(ctx))
        written[name] = path
        print("written:", path)
    return written


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="daubline-thumbnail-"),
         int(sys.argv[2]) if len(sys.argv) > 2 else 4)
