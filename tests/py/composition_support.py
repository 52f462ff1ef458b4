"""Helpers of the composition tests: tiny pictures made with numpy and Pillow, read in as
compositions, and rendered compositions read back as arrays."""
import io

import numpy as np
from PIL import Image


def png(array):
    buf = io.BytesIO()
    Image.fromarray(np.asarray(array, dtype=np.uint8), "RGBA").save(buf, "PNG")
    return buf.getvalue()


def composition(dl, array):
    return dl.composition_from_image_internal(dl.image_from_bytes_internal(dl.bytes_constant_internal(png(array))))


def pixels(ctx, graph):
    data = graph.execute(ctx).as_composition().to_image_bytes(ctx)
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGBA"), dtype=np.int32)
