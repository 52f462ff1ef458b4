"""Writes a custom colour step in WGSL: the function body gets each pixel as `input`
(a vec4<f32> in the input colour representation) and returns the new colour, which is
taken as the output representation. The entries of a dictionary become named inputs.

    .venv/bin/python examples/custom_colour_step.py [OUTPUT_FOLDER]

Writes photo.png (a test picture drawn by ffmpeg) and warmer.png (red raised and blue
lowered in linear light) into OUTPUT_FOLDER, by default a new folder in the system's
temporary folder.
"""
import pathlib
import subprocess
import sys
import tempfile

import daubline._py as dl

WARM = """
let scale = vec3<f32>(warmth, 1.0, 1.0 / warmth);
return vec4<f32>(input.rgb * scale, input.a);
"""


def main(folder):
    out = pathlib.Path(folder).resolve()  # a file:// URL needs an absolute path
    out.mkdir(parents=True, exist_ok=True)
    photo = out / "photo.png"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240",
                    "-frames:v", "1", str(photo)], check=True)

    ctx = dl.Context()
    picture = dl.composition_from_path_internal(dl.string_constant_internal(photo.as_uri()))
    # Linear light with straight alpha, in sRGB's primaries: the step scales light itself.
    linear_srgb = dl.color_representation_from_color_profile_and_pixel_encoding_internal(
        dl.color_profile_s_r_g_b_internal(), dl.pixel_encoding_linear_internal())
    # A Float entry is an f32 in the code; Int, Vector2f, Vector2i, Bounds2f and
    # ProfiledColor entries work as well.
    inputs = dl.dictionary_add_internal(dl.dictionary_create_internal(), dl.string_constant_internal("warmth"),
                                        dl.float_constant_internal(1.25))
    warmer = dl.composition_color_transformer_shader_internal(
        picture, dl.string_constant_internal(WARM), dl.string_constant_internal(""),  # body, helper functions
        linear_srgb, linear_srgb, inputs)

    path = out / "warmer.png"
    path.write_bytes(warmer.execute(ctx).as_composition().to_image_bytes(ctx))
    print("written:", path)
    return {"photo.png": photo, "warmer.png": path}


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="daubline-colour-step-"))
