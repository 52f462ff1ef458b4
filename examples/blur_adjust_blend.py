"""A picture loaded, blurred, adjusted and blended over itself, written as PNG: every
step a composition node, rendered once on the GPU when the bytes are asked for.

    .venv/bin/python examples/blur_adjust_blend.py [OUTPUT_FOLDER]

The files go to OUTPUT_FOLDER, by default a new folder in the system's temporary folder.
"""
import io
import os
import pathlib
import sys
import tempfile

import daubline._py as dl


def main(out_dir):
    out_dir = os.path.abspath(out_dir)  # a file:// URL needs an absolute path
    os.makedirs(out_dir, exist_ok=True)
    # A small gradient picture written as PNG, standing in for a photograph.
    from PIL import Image
    import numpy as np
    y, x = np.mgrid[0:96, 0:128]
    rgb = np.stack([x * 2, y * 2, 255 - x], axis=-1).clip(0, 255).astype(np.uint8)
    source = os.path.join(out_dir, "source.png")
    Image.fromarray(rgb, "RGB").save(source)

    ctx = dl.Context()
    f = dl.float_constant_internal
    picture = dl.composition_from_path_internal(dl.string_constant_internal(pathlib.Path(source).as_uri()))
    blurred = dl.composition_gaussian_blur_internal(picture, f(4.0))
    adjusted = dl.composition_saturation_adjust_internal(dl.composition_exposure_adjust_internal(blurred, f(0.5)), f(1.6))
    # The sharp picture at half opacity over the blurred, brighter one: a soft glow.
    glow = dl.composition_blend_alpha_internal(dl.composition_opacity_scale_internal(picture, f(0.5)), adjusted,
                                               dl.transform2_identity_internal())
    # A blur spreads beyond the picture's edges; keep the picture's own rectangle.
    frame = dl.bounds2f_from_x_y_width_height_internal(f(0.0), f(0.0), f(128.0), f(96.0))
    data = dl.composition_crop_internal(glow, frame).execute(ctx).as_composition().to_image_bytes(ctx)
    out = os.path.join(out_dir, "glow.png")
    with open(out, "wb") as fh:
        fh.write(data)
    print("blurred, adjusted and blended:", out, Image.open(io.BytesIO(data)).size)
    return out


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="daubline-glow-"))
