"""Reads a JPEG whose EXIF block says "rotate 90 degrees clockwise to view" and writes the
picture upright as a PNG with its colour profile.

    .venv/bin/python examples/exif_upright.py [OUTPUT_FOLDER]

The camera-style JPEG is made here: ffmpeg draws a test picture, and an EXIF block with
orientation 6 is spliced in after the start-of-image marker. The files go to
OUTPUT_FOLDER, by default a new folder in the system's temporary folder.
"""
import os
import pathlib
import struct
import subprocess
import sys
import tempfile

import daubline._py as dl


def exif_orientation_segment(orientation):
    """An APP1 segment holding "Exif\\0\\0", a big-endian TIFF header and one IFD entry."""
    tiff = b"MM" + struct.pack(">HI", 42, 8) + struct.pack(">H", 1)
    tiff += struct.pack(">HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack(">I", 0)
    payload = b"Exif\0\0" + tiff
    return b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload


def main(folder):
    folder = os.path.abspath(folder)  # a file:// URL needs an absolute path
    os.makedirs(folder, exist_ok=True)
    plain = os.path.join(folder, "camera_plain.jpg")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=1",
                    "-frames:v", "1", "-q:v", "2", plain], check=True)
    data = open(plain, "rb").read()
    # The picture as a sideways camera would store it: pixels as shot, orientation 6.
    rotated = os.path.join(folder, "camera_orientation_6.jpg")
    with open(rotated, "wb") as f:
        f.write(data[:2] + exif_orientation_segment(6) + data[2:])

    ctx = dl.Context()
    composition = dl.composition_from_path_internal(dl.string_constant_internal(pathlib.Path(rotated).as_uri()))
    png = composition.execute(ctx).as_composition().to_image_bytes(ctx)
    upright = os.path.join(folder, "upright.png")
    with open(upright, "wb") as f:
        f.write(png)
    width, height = struct.unpack(">II", png[16:24])
    print(f"EXIF orientation 6 JPEG: {rotated}")
    print(f"written upright as PNG ({width} x {height}): {upright}")
    return upright


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="daubline-exif-"))
