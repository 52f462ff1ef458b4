"""Crops a picture to a rectangle given in pixels: x and y of its top left corner, then
its width and height.

    .venv/bin/python examples/crop.py [OUTPUT_FOLDER]

Writes photo.png (a test picture drawn by ffmpeg) and cropped.png (its 160 x 120 middle)
into OUTPUT_FOLDER, by default a new folder in the system's temporary folder.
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
    rect = dl.bounds2f_from_x_y_width_height_internal(f(80.0), f(60.0), f(160.0), f(120.0))
    cropped = dl.composition_crop_internal(picture, rect)
    # The crop stays where it was cut: its bounds start at (80, 60). The PNG holds just them.
    print("cropped bounds:", dl.composition_bounds_internal(cropped).execute(ctx).as_bounds2f())

    path = out / "cropped.png"
    path.write_bytes(cropped.execute(ctx).as_composition().to_image_bytes(ctx))
    print("written:", path)
    return {"photo.png": photo, "cropped.png": path}


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="daubline-crop-"))
