"""Blurs and sharpens a picture. Both work in linear light with sizes in pixels: a
Gaussian blur's sigma is its standard deviation, a sharpen adds back `strength` times
the difference from a blur of sigma `radius`.

A blur spreads the picture beyond its edges (3 sigma) and thins it there: cropped back
to the picture's frame, a border about 3 sigma wide stays partly transparent (alpha
about 0.57 along the edges and 0.32 in the corners). To keep the edges opaque, blur the
picture extended at its edges: a freeform shader draws the frame grown by 3 sigma,
each pixel the picture's nearest pixel, so the blur reads the edge colours beyond the
edges (scipy's mode "nearest").

    .venv/bin/python examples/blur_and_sharpen.py [OUTPUT_FOLDER]

Writes photo.png (a test picture drawn by ffmpeg), blurred.png (edges partly
transparent), blurred_opaque.png (edges opaque) and sharpened.png into OUTPUT_FOLDER, by
default a new folder in the system's temporary folder.
"""
import pathlib
import subprocess
import sys
import tempfile

import daubline._py as dl

f = dl.float_constant_internal
s = dl.string_constant_internal


def extended(picture, margin):
    """`picture` grown by `margin` pixels on every side, each new pixel a copy of the
    picture's nearest one. The shader reads the picture at the pixel's centre clamped to
    the centres of the picture's outer pixels, exactly on a texel: no mixing."""
    frame = dl.composition_bounds_internal(picture)
    grown = dl.bounds2f_from_x_y_width_height_internal(
        dl.float_subtract_internal(dl.bounds2f_min_x_internal(frame), f(margin)),
        dl.float_subtract_internal(dl.bounds2f_min_y_internal(frame), f(margin)),
        dl.float_add_internal(dl.bounds2f_width_internal(frame), f(2 * margin)),
        dl.float_add_internal(dl.bounds2f_height_internal(frame), f(2 * margin)))
    inputs = dl.dictionary_create_internal()
    inputs = dl.dictionary_add_internal(inputs, s("photo"), picture)  # read as samplePhoto(p)
    inputs = dl.dictionary_add_internal(inputs, s("frame"), frame)  # (min x, min y, max x, max y)
    body = "return samplePhoto(clamp(canvas_position, frame.xy + vec2<f32>(0.5), frame.zw - vec2<f32>(0.5)));"
    return dl.composition_freeform_shader_internal(s(body), s(""), grown,
                                                   dl.composition_color_representation_internal(picture), inputs)


def blurred_with_opaque_edges(picture, sigma):
    """A Gaussian blur of `picture` within its frame, opaque to the edges."""
    frame = dl.composition_bounds_internal(picture)
    return dl.composition_crop_internal(dl.composition_gaussian_blur_internal(extended(picture, 3 * sigma), f(sigma)),
                                        frame)


def main(folder):
    out = pathlib.Path(folder).resolve()  # a file:// URL needs an absolute path
    out.mkdir(parents=True, exist_ok=True)
    photo = out / "photo.png"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240",
                    "-frames:v", "1", str(photo)], check=True)

    ctx = dl.Context()
    picture = dl.composition_from_path_internal(s(photo.as_uri()))
    frame = dl.composition_bounds_internal(picture)

    # A blur spreads beyond the picture's edges (3 sigma); cropping keeps the photo's frame.
    blurred = dl.composition_crop_internal(dl.composition_gaussian_blur_internal(picture, f(3.0)), frame)
    opaque = blurred_with_opaque_edges(picture, 3.0)
    sharpened = dl.composition_crop_internal(dl.composition_sharpen_internal(picture, f(2.0), f(1.5)), frame)

    written = {"photo.png": photo}
    for name, graph in (("blurred.png", blurred), ("blurred_opaque.png", opaque), ("sharpened.png", sharpened)):
        path = out / name
        path.write_bytes(graph.execute(ctx).as_composition().to_image_bytes(ctx))
        written[name] = path
        print("written:", path)
    return written


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="daubline-blur-"))
