"""Blurs and sharpens a picture. Both work in linear light with sizes in pixels: a
Gaussian blur's sigma is its standard deviation, a sharpen adds back `strength` times
the difference from a blur of sigma `radius`.

    .venv/bin/python examples/blur_and_sharpen.py [OUTPUT_FOLDER]

Writes photo.png (a test picture drawn by ffmpeg), blurred.png and sharpened.png into
OUTPUT_FOLDER, by default a new folder in the system's temporary folder.
"""
import pathlib
import subprocess
import sys
import tempfile

import daubline._py as dl


def main(folder):
    out = pathlib.Path(folder).resolve()  # a file:// URL needs an absolute path
    out.mkdir(parents=True, exist_ok=True)
    photo = out / "photo.png"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240",
                    "-frames:v", "1", str(photo)], check=True)

    ctx = dl.Context()
    f = dl.float_constant_internal
    picture = dl.composition_from_path_internal(dl.string_constant_internal(photo.as_uri()))
    frame = dl.composition_bounds_internal(picture)

    # A blur spreads beyond the picture's edges (3 sigma); cropping keeps the photo's frame.
    blurred = dl.composition_crop_internal(dl.composition_gaussian_blur_internal(picture, f(3.0)), frame)
    sharpened = dl.composition_crop_internal(dl.composition_sharpen_internal(picture, f(2.0), f(1.5)), frame)

    written = {"photo.png": photo}
    for name, graph in (("blurred.png", blurred), ("sharpened.png", sharpened)):
        path = out / name
        path.write_bytes(graph.execute(ctx).as_composition().to_image_bytes(ctx))
        written[name] = path
        print("written:", path)
    return written


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="daubline-blur-"))
