"""Converts a picture to another colour profile: the pixels are converted, and the PNG
written from the result carries the new profile, so viewers show the same colours.

    .venv/bin/python examples/convert_profile.py [OUTPUT_FOLDER]

Writes photo.png (a test picture drawn by ffmpeg, in sRGB) and display_p3.png (the same
picture in Display P3) into OUTPUT_FOLDER, by default a new folder in the system's
temporary folder.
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
    picture = dl.composition_from_path_internal(dl.string_constant_internal(photo.as_uri()))
    p3 = dl.composition_color_convert_internal(picture, dl.color_profile_p3_internal())

    path = out / "display_p3.png"
    path.write_bytes(p3.execute(ctx).as_composition().to_image_bytes(ctx))
    print("written:", path)
    return {"photo.png": photo, "display_p3.png": path}


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="daubline-profile-"))
