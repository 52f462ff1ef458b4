"""Adjusts exposure, contrast, brightness and saturation, and shows each setting's
neutral value: exposure in stops (neutral 0), contrast as the steepness of a tanh curve
through linear 0, 0.5 and 1 (neutral 0; 1.5 steepens the middle by 1.2 times),
brightness as an offset to OkLab lightness (neutral 0), saturation as a factor on OkLab
chroma (neutral 1).

    .venv/bin/python examples/tone_and_colour.py [OUTPUT_FOLDER]

Writes photo.png (a test picture drawn by ffmpeg), adjusted.png and neutral.png (every
setting at its neutral value: the photo unchanged) into OUTPUT_FOLDER, by default a new
folder in the system's temporary folder.
"""
import pathlib
import subprocess
import sys
import tempfile

import daubline._py as dl


def adjust(picture, exposure, contrast, brightness, saturation):
    f = dl.float_constant_internal
    picture = dl.composition_exposure_adjust_internal(picture, f(exposure))        # stops: +1 doubles the light
    picture = dl.composition_contrast_adjustment_internal(picture, f(contrast))    # > 0 more, < 0 less contrast
    picture = dl.composition_brightness_adjust_internal(picture, f(brightness))    # added to lightness (0 to 1)
    return dl.composition_saturation_adjust_internal(picture, f(saturation))       # chroma factor: 0 is grey


def main(folder):
    out = pathlib.Path(folder).resolve()  # a file:// URL needs an absolute path
    out.mkdir(parents=True, exist_ok=True)
    photo = out / "photo.png"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240",
                    "-frames:v", "1", str(photo)], check=True)

    ctx = dl.Context()
    picture = dl.composition_from_path_internal(dl.string_constant_internal(photo.as_uri()))
    written = {"photo.png": photo}
    for name, graph in (("adjusted.png", adjust(picture, 0.5, 1.5, 0.03, 1.4)),
                        ("neutral.png", adjust(picture, 0.0, 0.0, 0.0, 1.0))):
        path = out / name
        path.write_bytes(graph.execute(ctx).as_composition().to_image_bytes(ctx))
        written[name] = path
        print("written:", path)
    return written


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="daubline-tone-"))
