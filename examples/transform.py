"""Straightens a picture: turned about its centre and enlarged to fill its frame, with
angles in radians, positive clockwise (y points down), and each transform step applied
after the one before; then the exact quarter turn.

    .venv/bin/python examples/transform.py [OUTPUT_FOLDER]

Writes photo.png (a test picture drawn by ffmpeg), turned.png (turned by 30 degrees
about its centre, enlarged 1.6 times and cropped to the photo's frame) and quarter.png
(turned a quarter clockwise) into OUTPUT_FOLDER, by default a new folder in the
system's temporary folder.
"""
import math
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

    def vector(x, y):  # translations and scales are Vector2f, positions Point2f
        return dl.vector2f_from_components_internal(f(x), f(y))

    picture = dl.composition_from_path_internal(dl.string_constant_internal(photo.as_uri()))

    # Rotations and scales act about the origin (0, 0), the picture's top left corner. To
    # act about the centre, move the centre to the origin first and back last: each step
    # applies after the transform it is given, so the chain reads in the order it happens.
    steps = dl.transform2_identity_internal()
    steps = dl.transform2_translation_internal(steps, vector(-160.0, -120.0))
    steps = dl.transform2_rotate_internal(steps, f(math.radians(30)))  # radians; positive is clockwise
    steps = dl.transform2_scale_internal(steps, vector(1.6, 1.6))
    steps = dl.transform2_translation_internal(steps, vector(160.0, 120.0))
    turned = dl.composition_transform_internal(picture, steps)
    # The turned picture reaches beyond the photo's frame: keep the frame.
    turned = dl.composition_crop_internal(turned, dl.composition_bounds_internal(picture))

    # Quarter turns are exact, texel for texel, with their own nodes.
    quarter = dl.composition_rotate90_clockwise_internal(picture)

    written = {"photo.png": photo}
    for name, graph in (("turned.png", turned), ("quarter.png", quarter)):
        path = out / name
        path.write_bytes(graph.execute(ctx).as_composition().to_image_bytes(ctx))
        written[name] = path
        print("written:", path)
    return written


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="daubline-transform-"))
