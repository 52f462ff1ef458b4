"""Recipes benchmark: the edits users write most, in daubline and its peers.

    .venv/bin/python bench/recipes_bench.py [--size 2000] [--runs 3] [--recipes brightness,blur10]
                                            [--cpus N] [--batch-count 40]
                                            [--before-pythonpath FOLDER]

Each recipe runs over a photo-like JPEG made once per size (smooth shapes, texture and
noise, quality 90; the photo recipe's copy is stored on its side with EXIF orientation 6).
Every tool reads the JPEG, edits it and writes a PNG at zlib level 6, each run in a
process of its own, so that os.wait4 gives its peak memory; per tool: wall time, CPU time
and peak RSS, the median of --runs runs taken in rounds (every tool once per round), and
the size of what it wrote (into /dev/shm when there is one). daubline runs every recipe
two ways from the same graph of composition nodes: "banded", the composition written with
`to_image_bytes` (rendered and compressed in bands), and "whole", the composition rendered
into one image with `composition_render_to_image` and then written with `image_to_bytes`.
daubline writes 16-bit RGBA (its results are float textures); the peers write 8-bit RGB,
and pyvips writes the same 16-bit RGBA once more ("pyvips 16-bit RGBA": the result scaled
to 16 bits with an opaque alpha) so that the compressed bytes match.

The recipes, as each tool does them (our colour steps work in OkLab or linear RGB; where a
peer has no such step it does its nearest one, which costs the same kind of work: one
pass over every pixel):

  brightness   daubline: brightness_adjust 0.05 (OkLab L + 0.05). pyvips: to CIELAB, L + 5,
               back to sRGB. Pillow: ImageEnhance.Brightness 1.05.
  contrast     daubline: contrast_adjustment 1.0 (a sigmoid about 0.5 in linear RGB).
               pyvips and Pillow: the same sigmoid in linear light as a 256-entry table
               (maplut, Image.point).
  saturation   daubline: saturation_adjust 1.2 (OkLab chroma x 1.2). pyvips: to CIELCh,
               C x 1.2, back to sRGB. Pillow: ImageEnhance.Color 1.2.
  blur1/10/40  daubline: gaussian_blur sigma 1, 10, 40 (exact kernel of radius ceil(3
               sigma)). pyvips: gaussblur sigma with min_ampl 0.011 (the same radius).
               Pillow: GaussianBlur(sigma) (three box passes). OpenCV: GaussianBlur with the
               same odd kernel size and sigma, in float32 (the same exact kernel, not its
               8-bit fixed-point one), on as many threads as --cpus gives it.
  column241    a mean over a column of 241 pixels, the kernel 1 wide and 241 high, every
               weight 1/241. daubline: convolution (in linear RGB, the result grown by the
               kernel's 120 rows above and below, written in bands it is the band-vs-whole
               case of a tall kernel). pyvips: conv with the same mask in float. OpenCV:
               filter2D with the same kernel in float32, zero outside. Pillow has no kernel
               larger than 5 x 5: left out.
  sharpen      daubline: sharpen radius 2, strength 1 (unsharp mask: x + (x - blur_2(x))).
               pyvips: the same from gaussblur 2. Pillow: UnsharpMask(2, 100 %, 0).
  rotate2      daubline: a 2-degree rotation (bilinear, the canvas grown to the turned
               bounds). pyvips: rotate 2 with a bilinear interpolator. Pillow:
               rotate(-2, BILINEAR, expand=True): all three turn clockwise.
  p3           daubline: color_convert to Display P3. pyvips: icc_transform to its built-in
               P3 profile. Pillow: ImageCms from sRGB to that same profile (written once
               by pyvips; Pillow is left out without pyvips).
  caption      a line of DejaVu Sans, 5 % of the side high, white, over the photo near its
               foot. daubline: the styled text in a painter, blended over the photo by its
               alpha. pyvips: text() with the font file, composited over. Pillow:
               ImageDraw.text.
  photo        the JPEG stored on its side, uprighted from its EXIF orientation, levelled
               by 2 degrees (bilinear), sharpened (radius 2, strength 1), cropped to the
               middle 90 % (no turned corners left), contrast 1.0 and saturation 1.2 as
               above, and a vignette (an ellipse of half-axes 35 % of the sides fading over
               30 % of the width to half brightness). pyvips: autorot, rotate, the same
               sharpen, crop, maplut, LCh, times a mask built from xyz(). Pillow:
               exif_transpose, rotate, UnsharpMask, crop, point, Color, times a numpy mask.

  batch        --batch-count photo-like 2000 x 1500 JPEGs (made once, each its own), each
               halved (bilinear), sharpened (radius 2, strength 1) and written as PNG.
               daubline: one graph of all the saves (the list of their paths), executed
               once. Pillow: one picture after another, resize to half with BILINEAR,
               UnsharpMask(2, 100 %, 0). Reported with the peak memory of each.

The peers (Pillow, OpenCV, pyvips) are taken from the running environment or installed
once into build/bench-deps, as bench/pipeline_bench.py does. With --cpus N every tool runs
on the first N of the processors this process may use. On a software adapter only the
ratios mean anything: the adapter line says which one ran.
"""
import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pipeline_bench as pb  # noqa: E402  (run, Measure, peer_env, has_module, OUTPUT_DIR)

ROOT = pb.ROOT
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
CAPTION = "Evening light over the harbour, 2026"
RECIPES = ["brightness", "contrast", "saturation", "blur1", "blur10", "blur40", "column241", "sharpen", "rotate2",
           "p3", "caption", "photo", "batch"]
CONTRAST = 1.0
SATURATION = 1.2

# daubline: argv = recipe, source, output, mode ("banded" or "whole"); the font is
# font.ttf in the working folder.
DAUBLINE = r"""
import math, sys
import daubline._py as dl
recipe, src, dst, mode = sys.argv[1:5]
CONTRAST, SATURATION, CAPTION = float(sys.argv[5]), float(sys.argv[6]), sys.argv[7]
ctx = dl.Context()
f = dl.float_constant_internal
def vec(x, y):
    return dl.vector2f_from_components_internal(f(x), f(y))
def rotated(c, degrees):
    t = dl.transform2_rotate_internal(dl.transform2_identity_internal(), f(math.radians(degrees)))
    return dl.composition_transform_internal(c, t)
picture = dl.composition_from_path_internal(dl.string_constant_internal("file://" + src))
bounds = dl.composition_bounds_internal(picture).execute(ctx).as_bounds2f()
w, h = bounds.width, bounds.height
if recipe == "brightness":
    out = dl.composition_brightness_adjust_internal(picture, f(0.05))
elif recipe == "contrast":
    out = dl.composition_contrast_adjustment_internal(picture, f(CONTRAST))
elif recipe == "saturation":
    out = dl.composition_saturation_adjust_internal(picture, f(SATURATION))
elif recipe.startswith("blur"):
    out = dl.composition_gaussian_blur_internal(picture, f(float(recipe[4:])))
elif recipe.startswith("column"):
    taps = int(recipe[6:])
    weights = dl.float_list_empty_internal()
    for _ in range(taps):
        weights = dl.list_append_internal(weights, f(1.0 / taps))
    out = dl.composition_convolution_internal(picture, weights, dl.int_constant_internal(1),
                                              dl.int_constant_internal(taps))
elif recipe == "sharpen":
    out = dl.composition_sharpen_internal(picture, f(2.0), f(1.0))
elif recipe == "rotate2":
    out = rotated(picture, 2.0)
elif recipe == "p3":
    out = dl.composition_color_convert_internal(picture, dl.color_profile_p3_internal())
elif recipe == "caption":
    size = round(0.05 * h)
    font = dl.font_from_path_internal(dl.string_constant_internal("font.ttf"))
    white = dl.profiled_color_from_rgba_srgb_internal(dl.r_g_b_a_color_from_components_internal(f(1), f(1), f(1), f(1)))
    style = dl.render_style_fill_only_internal(dl.fill_solid_internal(white))
    item = dl.input_internal(dl.TypeDefinition.from_name("Character"))
    body = dl.styled_character_new_internal(item, font, f(size), style)
    chars = dl.string_to_character_list_internal(dl.string_constant_internal(CAPTION))
    styled = dl.stream_collect_internal(dl.stream_map_internal(dl.list_to_stream_internal(chars), item, body))
    string = dl.styled_string_from_characters_max_width_internal(
        styled, dl.point2f_from_components_internal(f(0.05 * w), f(h - 2.5 * size)), f(0.9 * w))
    text = dl.composition_painter_internal(dl.painter_add_styled_text_internal(dl.painter_new_internal(), string))
    out = dl.composition_blend_alpha_internal(text, picture, dl.transform2_identity_internal())
elif recipe == "photo":
    level = rotated(picture, 2.0)
    sharp = dl.composition_sharpen_internal(level, f(2.0), f(1.0))
    # The rotation turns about the origin; the crop takes the middle of the turned bounds.
    turned = dl.composition_bounds_internal(sharp).execute(ctx).as_bounds2f()
    cw, ch = 0.9 * w, 0.9 * h
    x0 = turned.x + (turned.width - cw) / 2
    y0 = turned.y + (turned.height - ch) / 2
    crop = dl.composition_crop_internal(sharp, dl.bounds2f_from_x_y_width_height_internal(f(x0), f(y0), f(cw), f(ch)))
    toned = dl.composition_saturation_adjust_internal(dl.composition_contrast_adjustment_internal(crop, f(CONTRAST)),
                                                      f(SATURATION))
    out = dl.composition_vignette_internal(toned, vec(x0 + cw / 2, y0 + ch / 2), f(0.35 * cw), f(0.35 * ch),
                                           f(0.3 * cw), f(0.5))
else:
    raise SystemExit("unknown recipe " + recipe)
if mode == "banded":
    data = out.execute(ctx).as_composition().to_image_bytes(ctx)
    open(dst, "wb").write(data)
else:
    dl.bytes_save_to_path_internal(dl.image_to_bytes_internal(dl.composition_render_to_image_internal(out)),
                                   dl.string_constant_internal(dst)).execute(ctx)
"""

# The contrast curve, as a table of 256 entries: sRGB in, daubline's sigmoid about 0.5 in
# linear light, sRGB out.
LUT = r"""
def to_linear(v):
    return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
def to_srgb(v):
    return v * 12.92 if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
def sigmoid(x, k):  # through (0, 0), (0.5, 0.5) and (1, 1), slope k about 0.5
    return 0.5 + 0.5 / math.tanh(0.5 * k) * math.tanh(k * (x - 0.5)) if k > 0 else x
def contrast_table(k):
    return [max(0, min(255, round(255 * to_srgb(sigmoid(to_linear(i / 255), k))))) for i in range(256)]
"""

PYVIPS = r"""
import math, sys
import pyvips
recipe, src, dst, depth, CONTRAST, SATURATION, CAPTION, FONT = sys.argv[1:9]
CONTRAST, SATURATION = float(CONTRAST), float(SATURATION)
""" + LUT + r"""
def lut():
    return pyvips.Image.new_from_array([contrast_table(CONTRAST)]).cast("uchar")
def lch_scale(im, k):
    lch = im.colourspace("lch")
    return (lch * [1, k, 1]).copy(interpretation="lch").colourspace("srgb").cast("uchar")
def sharpen(im):
    x = im.cast("float")
    return (x + (x - x.gaussblur(2.0, min_ampl=0.011))).cast("uchar")
def rotate(im, degrees):
    return im.rotate(degrees, interpolate=pyvips.Interpolate.new("bilinear"))
im = pyvips.Image.new_from_file(src, access="random" if recipe in ("rotate2", "photo") else "sequential")
if recipe == "brightness":
    lab = im.colourspace("lab")
    im = (lab + [5, 0, 0]).copy(interpretation="lab").colourspace("srgb").cast("uchar")
elif recipe == "contrast":
    im = im.maplut(lut())
elif recipe == "saturation":
    im = lch_scale(im, SATURATION)
elif recipe.startswith("blur"):
    im = im.gaussblur(float(recipe[4:]), min_ampl=0.011)
elif recipe.startswith("column"):
    taps = int(recipe[6:])
    im = im.conv(pyvips.Image.new_from_array([[1.0 / taps]] * taps), precision="float").cast("uchar")
elif recipe == "sharpen":
    im = sharpen(im)
elif recipe == "rotate2":
    im = rotate(im, 2.0)
elif recipe == "p3":
    im = im.icc_transform("p3", input_profile="srgb")
elif recipe == "caption":
    size = round(0.05 * im.height)
    text = pyvips.Image.text(CAPTION, fontfile=FONT, font="DejaVu Sans " + str(size), dpi=72)
    overlay = text.new_from_image([255, 255, 255]).bandjoin(text).copy(interpretation="srgb")
    im = im.composite2(overlay, "over", x=round(0.05 * im.width), y=round(im.height - 2.5 * size)).flatten()
elif recipe == "photo":
    im = im.autorot()
    w, h = im.width, im.height
    im = sharpen(rotate(im, 2.0))
    cw, ch = round(0.9 * w), round(0.9 * h)
    im = im.crop((im.width - cw) // 2, (im.height - ch) // 2, cw, ch)
    im = lch_scale(im.maplut(lut()), SATURATION)
    xy = pyvips.Image.xyz(cw, ch).cast("float") - [cw / 2, ch / 2]
    d = ((xy[0] / (0.35 * cw)) ** 2 + (xy[1] / (0.35 * ch)) ** 2) ** 0.5
    t = (d - 1) * (0.35 * cw) / (0.3 * cw)
    t = (t < 0).ifthenelse(0, t)
    mask = 1 - 0.5 * (t > 1).ifthenelse(1, t)
    im = (im * mask).cast("uchar")
if depth == "16":
    im = (im.cast("float") * 257).cast("ushort").copy(interpretation="rgb16")
    if im.bands == 3:
        im = im.bandjoin(65535)
im.write_to_file(dst, compression=6)
"""

PILLOW = r"""
import math, sys
import numpy as np
from PIL import Image, ImageCms, ImageDraw, ImageEnhance, ImageFilter, ImageFont, ImageOps
recipe, src, dst, CONTRAST, SATURATION, CAPTION, FONT, P3 = sys.argv[1:9]
CONTRAST, SATURATION = float(CONTRAST), float(SATURATION)
""" + LUT + r"""
im = Image.open(src)
if recipe == "photo":
    im = ImageOps.exif_transpose(im)
im = im.convert("RGB")
unsharp = ImageFilter.UnsharpMask(radius=2, percent=100, threshold=0)
if recipe == "brightness":
    im = ImageEnhance.Brightness(im).enhance(1.05)
elif recipe == "contrast":
    im = im.point(contrast_table(CONTRAST) * 3)
elif recipe == "saturation":
    im = ImageEnhance.Color(im).enhance(SATURATION)
elif recipe.startswith("blur"):
    im = im.filter(ImageFilter.GaussianBlur(float(recipe[4:])))
elif recipe == "sharpen":
    im = im.filter(unsharp)
elif recipe == "rotate2":
    im = im.rotate(-2, resample=Image.Resampling.BILINEAR, expand=True)  # clockwise, as the others
elif recipe == "p3":
    im = ImageCms.profileToProfile(im, ImageCms.createProfile("sRGB"), ImageCms.getOpenProfile(P3))
elif recipe == "caption":
    size = round(0.05 * im.height)
    ImageDraw.Draw(im).text((round(0.05 * im.width), round(im.height - 2.5 * size)), CAPTION, fill=(255, 255, 255),
                            font=ImageFont.truetype(FONT, size))
elif recipe == "photo":
    w, h = im.size
    im = im.rotate(-2, resample=Image.Resampling.BILINEAR, expand=True).filter(unsharp)
    cw, ch = round(0.9 * w), round(0.9 * h)
    x0, y0 = (im.width - cw) // 2, (im.height - ch) // 2
    im = im.crop((x0, y0, x0 + cw, y0 + ch)).point(contrast_table(CONTRAST) * 3)
    im = ImageEnhance.Color(im).enhance(SATURATION)
    y, x = np.mgrid[0:ch, 0:cw].astype(np.float32)
    d = np.hypot((x - cw / 2) / (0.35 * cw), (y - ch / 2) / (0.35 * ch))
    mask = 1 - 0.5 * np.clip((d - 1) * (0.35 * cw) / (0.3 * cw), 0, 1)
    im = Image.fromarray((np.asarray(im) * mask[..., None]).astype(np.uint8))
im.save(dst, compress_level=6)
"""

# The batch: argv = folder of the pictures, their count, folder of the outputs.
DAUBLINE_BATCH = r"""
import os, sys
import daubline._py as dl
src, count, dst = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ctx = dl.Context()
f = dl.float_constant_internal
half = dl.transform2_scale_internal(dl.transform2_identity_internal(), dl.vector2f_from_components_internal(f(0.5), f(0.5)))
saved = dl.string_list_empty_internal()
for k in range(count):
    picture = dl.composition_from_path_internal(dl.string_constant_internal("file://" + os.path.join(src, f"batch_{k}.jpg")))
    sharp = dl.composition_sharpen_internal(dl.composition_transform_internal(picture, half), f(2.0), f(1.0))
    png = dl.image_to_bytes_internal(dl.composition_render_to_image_internal(sharp))
    saved = dl.list_append_internal(saved, dl.bytes_save_to_path_internal(
        png, dl.string_constant_internal(os.path.join(dst, f"batch_{k}.png"))))
saved.execute(ctx)
"""

PILLOW_BATCH = r"""
import os, sys
from PIL import Image, ImageFilter
src, count, dst = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for k in range(count):
    im = Image.open(os.path.join(src, f"batch_{k}.jpg")).convert("RGB")
    im = im.resize((im.width // 2, im.height // 2), Image.Resampling.BILINEAR)
    im.filter(ImageFilter.UnsharpMask(radius=2, percent=100, threshold=0)).save(
        os.path.join(dst, f"batch_{k}.png"), compress_level=6)
"""

OPENCV = r"""
import math, sys
import cv2
recipe, src, dst = sys.argv[1:4]
import numpy as np
im = cv2.imread(src, cv2.IMREAD_COLOR).astype(np.float32)
if recipe.startswith("column"):
    taps = int(recipe[6:])
    im = cv2.filter2D(im, -1, np.full((taps, 1), 1.0 / taps, np.float32), borderType=cv2.BORDER_CONSTANT)
else:
    sigma = float(recipe[4:])
    size = 2 * max(1, math.ceil(3 * sigma)) + 1
    im = cv2.GaussianBlur(im, (size, size), sigma, borderType=cv2.BORDER_CONSTANT)
cv2.imwrite(dst, np.clip(np.rint(im), 0, 255).astype(np.uint8), [cv2.IMWRITE_PNG_COMPRESSION, 6])
"""


def make_inputs(folder, size):
    """The plain JPEG and its copy stored on its side with EXIF orientation 6 (shown
    turned 90 degrees clockwise), both quality 90."""
    import numpy as np
    from PIL import Image

    plain = os.path.join(folder, f"recipes_{size}.jpg")
    sideways = os.path.join(folder, f"recipes_{size}_exif6.jpg")
    if os.path.exists(plain) and os.path.exists(sideways):
        return plain, sideways
    rng = np.random.default_rng(0)
    y, x = np.mgrid[0:size, 0:size].astype(np.float32) / size
    sky = np.stack([120 + 80 * y, 160 + 60 * y, 230 - 40 * y], -1)
    ground = np.stack([90 + 60 * np.sin(9 * x) * np.cos(5 * y), 110 + 40 * x, 60 + 30 * y], -1)
    horizon = 0.55 + 0.05 * np.sin(6 * x)
    picture = np.where((y > horizon)[..., None], ground, sky)
    for k in range(12):  # soft discs: things in the scene
        cx, cy, r = rng.uniform(0.1, 0.9), rng.uniform(0.2, 0.9), rng.uniform(0.02, 0.12)
        inside = np.clip(1.5 - np.hypot(x - cx, y - cy) / r, 0, 1)[..., None]
        picture = picture * (1 - inside) + inside * rng.uniform(30, 240, 3)
    picture += rng.normal(0, 6, picture.shape)  # grain
    pixels = np.clip(picture, 0, 255).astype(np.uint8)
    Image.fromarray(pixels).save(plain, quality=90)
    exif = Image.Exif()
    exif[0x0112] = 6
    # Stored turned 90 degrees counter-clockwise, so that orientation 6 shows it upright.
    Image.fromarray(np.ascontiguousarray(np.rot90(pixels, 1))).save(sideways, quality=90, exif=exif)
    return plain, sideways


def make_batch_inputs(folder, count):
    """`count` photo-like 2000 x 1500 JPEGs, each its own (quality 90); the folder."""
    import numpy as np
    from PIL import Image

    folder = os.path.join(folder, "recipes_batch")
    os.makedirs(folder, exist_ok=True)
    y, x = np.mgrid[0:1500, 0:2000].astype(np.float32) / 2000
    for k in range(count):
        path = os.path.join(folder, f"batch_{k}.jpg")
        if os.path.exists(path):
            continue
        rng = np.random.default_rng(k)
        picture = np.stack([120 + 80 * y, 160 + 60 * np.sin(4 * x + k), 230 - 90 * x], -1)
        for _ in range(8):
            cx, cy, r = rng.uniform(0.1, 0.9), rng.uniform(0.1, 0.7), rng.uniform(0.02, 0.1)
            inside = np.clip(1.5 - np.hypot(x - cx, y - cy) / r, 0, 1)[..., None]
            picture = picture * (1 - inside) + inside * rng.uniform(30, 240, 3)
        picture += rng.normal(0, 6, picture.shape).astype(np.float32)
        Image.fromarray(np.clip(picture, 0, 255).astype(np.uint8)).save(path, quality=90)
    return folder


def batch_case(args, peers_env, inputs, work):
    """The batch: daubline's one graph and Pillow one picture at a time, in rounds."""
    subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r});"
                    f" import recipes_bench as r; r.make_batch_inputs({inputs!r}, {args.batch_count})"], check=True)
    src = os.path.join(inputs, "recipes_batch")
    measures = []
    missing = []
    tools = [("daubline one graph", DAUBLINE_BATCH, None), ("Pillow one at a time", PILLOW_BATCH, peers_env)]
    if args.before_pythonpath:
        tools.insert(1, ("before one graph", DAUBLINE_BATCH, pb.with_path(args.before_pythonpath)))
    for name, script, env in tools:
        if env is not None and not pb.has_module("PIL", env):
            missing.append("Pillow")
            continue
        dst = os.path.join(work, name.split()[0])
        os.makedirs(dst, exist_ok=True)
        command = [sys.executable, "-c", script, src, str(args.batch_count), dst]
        measures.append(pb.Measure(name, lambda command=command, env=env: pb.run(command, env)))
    pb.run_rounds(measures, args.runs)
    print(f"\nbatch: {args.batch_count} photo-like 2000 x 1500 JPEGs halved, sharpened and written as PNG")
    print(f"{'tool':<24}{'wall s':>9}{'CPU s':>9}{'peak MiB':>10}")
    walls = {}
    for m in measures:
        if m.failed:
            missing.append(f"{m.name} failed: {m.failed}")
            continue
        wall, cpu, rss = (statistics.median(r[i] for r in m.records) for i in range(3))
        walls[m.name] = wall
        print(f"{m.name:<24}{wall:9.2f}{cpu:9.2f}{rss:10.0f}")
    if "daubline one graph" in walls and "Pillow one at a time" in walls:
        print(f"daubline wall time / Pillow {walls['daubline one graph'] / walls['Pillow one at a time']:.2f}")
    for m in missing:
        print(f"missing: {m}")


def p3_profile(folder, peers_env):
    """pyvips' built-in Display P3 profile as a file, for Pillow; None without pyvips."""
    path = os.path.join(folder, "p3.icc")
    if os.path.exists(path):
        return path
    script = ("import sys, pyvips\nim = pyvips.Image.black(1, 1, bands=3).cast('uchar').copy(interpretation='srgb')\n"
              "open(sys.argv[1], 'wb').write(im.icc_transform('p3', input_profile='srgb').get('icc-profile-data'))\n")
    done = subprocess.run([sys.executable, "-c", script, path], env=peers_env, capture_output=True)
    return path if done.returncode == 0 else None


def one_recipe(recipe, args, plain, sideways, p3, peers_env, work):
    source = sideways if recipe == "photo" else plain
    params = [str(CONTRAST), str(SATURATION), CAPTION]
    measures = []  # Measure, output path

    def output(name):
        return os.path.join(work, f"{recipe}-{name}.png")

    for mode in ("banded", "whole"):
        command = [sys.executable, "-c", DAUBLINE, recipe, source, output(mode), mode] + params
        measures.append((pb.Measure(f"daubline {mode}", lambda command=command: run_in(work, command)), output(mode)))
        if args.before_pythonpath:
            env = pb.with_path(args.before_pythonpath)
            command = [sys.executable, "-c", DAUBLINE, recipe, source, output(f"before-{mode}"), mode] + params
            measures.append((pb.Measure(f"before {mode}", lambda command=command, env=env: run_in(work, command, env)),
                             output(f"before-{mode}")))
    missing = []
    if pb.has_module("pyvips", peers_env):
        for depth, name in (("8", "pyvips"), ("16", "pyvips 16-bit RGBA")):
            command = [sys.executable, "-c", PYVIPS, recipe, source, output(name), depth] + params + [FONT]
            measures.append((pb.Measure(name, lambda command=command: pb.run(command, peers_env)), output(name)))
    else:
        missing.append("pyvips (pip install -r bench/requirements-pipeline.txt)")
    if recipe.startswith("column"):
        pass  # Pillow has no kernel of this size
    elif pb.has_module("PIL", peers_env) and (recipe != "p3" or p3):
        command = [sys.executable, "-c", PILLOW, recipe, source, output("Pillow")] + params + [FONT, p3 or ""]
        measures.append((pb.Measure("Pillow", lambda command=command: pb.run(command, peers_env)), output("Pillow")))
    else:
        missing.append("Pillow")
    if recipe in ("blur1", "blur10", "blur40") or recipe.startswith("column"):
        if pb.has_module("cv2", peers_env):
            command = [sys.executable, "-c", OPENCV, recipe, source, output("OpenCV")]
            measures.append((pb.Measure("OpenCV", lambda command=command: pb.run(command, peers_env)),
                             output("OpenCV")))
        else:
            missing.append("OpenCV")

    pb.run_rounds([m for m, _ in measures], args.runs)

    rows = []
    for m, dst in measures:
        if m.failed:
            missing.append(f"{m.name} failed: {m.failed}")
            continue
        rows.append((m.name,) + tuple(statistics.median(r[i] for r in m.records) for i in range(3)) +
                    (os.path.getsize(dst),))
    return rows, missing


def run_in(folder, command, env=None):
    """pb.run with `folder` as the working folder (daubline reads font.ttf from it)."""
    here = os.getcwd()
    os.chdir(folder)
    try:
        return pb.run(command, env)
    finally:
        os.chdir(here)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=2000, help="side of the square input")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--recipes", default=",".join(RECIPES), help="comma-separated, of: " + ", ".join(RECIPES))
    parser.add_argument("--cpus", type=int, help="run every tool on this many of the processors this one may use")
    parser.add_argument("--batch-count", type=int, default=40, help="pictures in the batch")
    parser.add_argument("--before-pythonpath",
                        help="where an older build's daubline package is: run beside this one, in the same rounds")
    args = parser.parse_args()
    recipes = [r for r in args.recipes.split(",") if r]
    unknown = [r for r in recipes if r not in RECIPES]
    if unknown:
        parser.error("unknown recipes: " + ", ".join(unknown))
    if args.cpus is not None:
        allowed = sorted(os.sched_getaffinity(0))
        if not 1 <= args.cpus <= len(allowed):
            parser.error(f"--cpus takes 1 to {len(allowed)} here")
        os.sched_setaffinity(0, allowed[: args.cpus])
    print(f"processors: {len(os.sched_getaffinity(0))} of {os.cpu_count()}")
    inputs = os.path.join(ROOT, "build", "bench")
    os.makedirs(inputs, exist_ok=True)
    # Made in a process of its own: Linux counts the memory of the process a child was
    # forked from in the child's peak.
    subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r});"
                    f" import recipes_bench as r; r.make_inputs({inputs!r}, {args.size})"], check=True)
    plain, sideways = make_inputs(inputs, args.size)
    peers_env = pb.peer_env(["PIL", "cv2", "pyvips"])
    p3 = p3_profile(inputs, peers_env) if pb.has_module("pyvips", peers_env) else None
    work = tempfile.mkdtemp(prefix="recipes_bench_", dir=pb.OUTPUT_DIR)
    shutil.copy(FONT, os.path.join(work, "font.ttf"))
    adapter = subprocess.run([sys.executable, "-c", "import daubline._py as d; d.Context()"], capture_output=True,
                             text=True)
    print(next((l for l in adapter.stderr.splitlines() if "adapter" in l), "adapter: unknown"))
    print(f"{args.size} x {args.size} JPEG, median of {args.runs} runs taken in rounds")
    summary = []
    for recipe in recipes:
        if recipe == "batch":
            batch_case(args, peers_env, inputs, work)
            continue
        rows, missing = one_recipe(recipe, args, plain, sideways, p3, peers_env, work)
        print(f"\n{recipe}")
        print(f"{'tool':<24}{'wall s':>9}{'CPU s':>9}{'peak MiB':>10}{'output MB':>11}")
        for name, wall, cpu, rss, size in rows:
            print(f"{name:<24}{wall:9.2f}{cpu:9.2f}{rss:10.0f}{size / 1e6:11.1f}")
        walls = {name: wall for name, wall, *_ in rows}
        banded, whole = walls.get("daubline banded"), walls.get("daubline whole")
        if banded and whole:
            ratios = [f"banded / whole {banded / whole:.2f}"]
            for peer in ("pyvips", "pyvips 16-bit RGBA", "Pillow", "OpenCV"):
                if peer in walls:
                    ratios.append(f"/ {peer} {banded / walls[peer]:.2f}")
            print("daubline banded wall time: " + ", ".join(ratios))
            summary.append((recipe, banded, whole, walls.get("pyvips 16-bit RGBA"), walls.get("Pillow")))
        for m in missing:
            print(f"missing: {m}")
    if summary:
        print(f"\n{'recipe':<12}{'banded s':>10}{'whole s':>10}{'b / w':>7}{'b / vips16':>12}{'b / Pillow':>12}")
        for recipe, banded, whole, vips16, pillow in summary:
            v = f"{banded / vips16:12.2f}" if vips16 else f"{'-':>12}"
            p = f"{banded / pillow:12.2f}" if pillow else f"{'-':>12}"
            print(f"{recipe:<12}{banded:10.2f}{whole:10.2f}{banded / whole:7.2f}{v}{p}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
