"""A short tour of daubline: a small numeric graph executed and edited by node identity,
movies and media conversion, image files, styled text, shapes, and composition nodes,
each writing files a person can open."""
import daubline._py as dl

ctx = dl.Context()

# area = pi * radius^2, one node per call; the graphs are immutable and shared.
radius = dl.float_constant_internal(2.0)
area = dl.float_multiply_internal(dl.pi_internal(), dl.float_squared_internal(radius))
print("area of a circle of radius 2:", area.execute(ctx).as_float())

# Every node keeps its persistent id; an edit rebuilds the nodes above it.
bigger = area.replacing(radius.persistent_id(), dl.float_constant_internal(3.0))
print("area of a circle of radius 3:", bigger.execute(ctx).as_float())
print("same root node:", bigger.persistent_id() == area.persistent_id())

# Integers are 32-bit and wrap.
total = dl.int_add_internal(dl.int_constant_internal(2147483647), dl.int_constant_internal(1))
print("2147483647 + 1 =", total.execute(ctx).as_int())
print("result type:", total.execute(ctx).type_name())

# --- Movies, bytes and media conversion -------------------------------------------------
# A short test clip made by ffmpeg, read through the media player, played back at half
# speed by a frame graph (a graph of the time), exported as an animated GIF, encoded as
# MP4 inside a graph, converted to WebM, and a still converted to JPEG.
import os
import subprocess
import tempfile

work = tempfile.mkdtemp(prefix="daubline-demo-")
clip = os.path.join(work, "clip.mp4")
subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=1",
                "-pix_fmt", "yuv420p", clip], check=True)

source = dl.sequence_from_u_r_l_internal(dl.string_constant_internal(clip))
print("clip duration:", source.execute(ctx).as_sequence().duration(), "s")

# The frame graph: the clip's frame at half the requested time, for two seconds.
time = dl.input_internal(dl.TypeDefinition.from_name("Float"))
frame = dl.sequence_composition_at_time_internal(source, dl.float_multiply_internal(time, dl.float_constant_internal(0.5)))
slow = dl.sequence_graph_internal(dl.float_constant_internal(2.0), time, frame)
gif = slow.execute(ctx).as_sequence().export_gif(ctx, 10)
with open(os.path.join(work, "slow.gif"), "wb") as f:
    f.write(gif)
print("animated GIF from a frame graph:", len(gif), "bytes")

# Inside one graph: the movie as MP4 bytes, converted to WebM and saved.
mp4 = dl.sequence_to_mp4_internal(slow, dl.int_constant_internal(10))
webm = dl.bytes_save_to_path_internal(dl.file_convert_video_to_web_m_internal(mp4),
                                      dl.string_constant_internal(os.path.join(work, "slow.webm")))
print("saved:", webm.execute(ctx).as_string())

# A still of the clip (a PNG written by ffmpeg) read by URL and converted to JPEG.
still = os.path.join(work, "still.png")
subprocess.run(["ffmpeg", "-v", "error", "-i", clip, "-frames:v", "1", still], check=True)
jpeg = dl.bytes_save_to_path_internal(
    dl.file_convert_image_to_jpeg_internal(dl.bytes_from_u_r_l_internal(dl.string_constant_internal("file://" + still)),
                                           dl.int_constant_internal(90)),
    dl.string_constant_internal(os.path.join(work, "still.jpg")))
print("saved:", jpeg.execute(ctx).as_string())

# --- Image files ---------------------------------------------------------------------
# A JPEG whose EXIF orientation says "rotate to view" is read, rendered upright on the
# GPU and written as PNG with its ICC profile (see examples/exif_upright.py).
import runpy

runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "exif_upright.py"))["main"](
    os.path.join(work, "exif"))

# --- Styled text -----------------------------------------------------------------------
# DejaVu Sans loaded by URL, one styled character per character of a text (a stream body
# over the characters), wrapped at 360 pixels, drawn into a painter and rendered to PNG.
f = dl.float_constant_internal
font = dl.font_from_path_internal(dl.string_constant_internal("file:///usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
ink = dl.profiled_color_from_rgba_srgb_internal(dl.r_g_b_a_color_from_components_internal(f(0.1), f(0.2), f(0.6), f(1.0)))
style = dl.render_style_fill_only_internal(dl.fill_solid_internal(ink))
character = dl.input_internal(dl.TypeDefinition.from_name("Character"))
styled = dl.stream_collect_internal(dl.stream_map_internal(
    dl.list_to_stream_internal(dl.string_to_character_list_internal(
        dl.string_constant_internal("Shaped with HarfBuzz: office, AVATAR, naïve — wrapped at a width."))),
    character, dl.styled_character_new_internal(character, font, f(36.0), style)))
text = dl.styled_string_from_characters_max_width_internal(
    styled, dl.point2f_from_components_internal(f(12.0), f(8.0)), f(360.0))
picture = dl.composition_painter_internal(dl.painter_add_styled_text_internal(dl.painter_new_internal(), text))
png = picture.execute(ctx).as_composition().to_image_bytes(ctx)
with open(os.path.join(work, "text.png"), "wb") as out:
    out.write(png)
print("styled text rendered:", os.path.join(work, "text.png"), len(png), "bytes")

# --- Shapes, colours and geometry --------------------------------------------------------
# A painter with a rotated rectangle, an ellipse drawn twice and a dashed stroke, drawn
# under the text above; then the picture's bounds, its opaque bounds and its palette.
def point(x, y):
    return dl.point2f_from_components_internal(f(x), f(y))


def srgb(text):
    return dl.profiled_color_from_srgb_hex_internal(dl.string_constant_internal(text))


def at(x, y):
    return dl.transform2_translation_internal(dl.transform2_identity_internal(),
                                              dl.vector2f_from_components_internal(f(x), f(y)))


one = dl.object_to_list_internal(dl.transform2_identity_internal())
shapes = dl.painter_add_rectangle_with_render_style_internal(
    dl.painter_new_internal(), point(200, 300), dl.vector2f_from_components_internal(f(300), f(80)), f(0.2),
    dl.render_style_brush_and_fill_internal(dl.brush_solid_internal(srgb("#202020"), f(3)),
                                            dl.fill_solid_internal(srgb("#F2C14E"))), one)
shapes = dl.painter_add_ellipse_with_render_style_internal(
    shapes, point(0, 0), dl.vector2f_from_components_internal(f(90), f(60)), f(0.0),
    dl.render_style_fill_only_internal(dl.fill_solid_internal(srgb("#3A86FF"))),
    dl.list_append_internal(dl.object_to_list_internal(at(90, 410)), at(300, 410)))
stroke = dl.path_catmull_rom_to_point_internal(
    dl.path_catmull_rom_to_point_internal(dl.path_move_to_point_internal(dl.path_new_internal(), point(20, 490)),
                                    point(200, 450)), point(380, 500))
shapes = dl.painter_add_path_with_render_style_internal(
    shapes, stroke, dl.render_style_brush_only_internal(
        dl.brush_dashed_internal(srgb("#D62828"), f(24), srgb("#2A9D8F"), f(12), f(5))), one)
drawing = dl.composition_painter_internal(dl.painter_add_styled_text_internal(shapes, text))
png = drawing.execute(ctx).as_composition().to_image_bytes(ctx)
with open(os.path.join(work, "shapes.png"), "wb") as out:
    out.write(png)
print("shapes and text rendered:", os.path.join(work, "shapes.png"), len(png), "bytes")
print("bounds:", dl.composition_bounds_internal(drawing).execute(ctx).as_bounds2f())
print("opaque bounds:", dl.composition_opaque_bounds_internal(drawing, f(0.5)).execute(ctx).as_bounds2f())
palette = dl.composition_palette_internal(drawing, dl.int_constant_internal(5)).execute(ctx).as_profiled_color_list()
print("five-colour palette (OkLab L, a, b):",
      [tuple(round(v, 3) for v in c.to_oklaba(ctx)[:3]) for c in palette])

# --- Composition nodes -------------------------------------------------------------------
# A picture loaded, blurred, adjusted and blended into a PNG (examples/blur_adjust_blend.py).
runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "blur_adjust_blend.py"))["main"](
    os.path.join(work, "compositions"))
