"""Draws shapes and styled text over a picture: a painter holds a translucent band, an
outlined ellipse and a line of text, and is blended over the photo. Positions are
Point2f, sizes Vector2f, all in pixels with y down; rotations are in radians.

    .venv/bin/python examples/shapes_and_text.py [OUTPUT_FOLDER]

Writes photo.png (a test picture drawn by ffmpeg) and annotated.png into OUTPUT_FOLDER,
by default a new folder in the system's temporary folder. The font is DejaVu Sans Bold
of the Debian package fonts-dejavu-core.
"""
import pathlib
import subprocess
import sys
import tempfile

import daubline._py as dl

FONT = pathlib.Path("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf")


def main(folder):
    out = pathlib.Path(folder).resolve()  # a file:// URL needs an absolute path
    out.mkdir(parents=True, exist_ok=True)
    photo = out / "photo.png"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240",
                    "-frames:v", "1", str(photo)], check=True)

    ctx = dl.Context()
    f = dl.float_constant_internal
    s = dl.string_constant_internal

    def point(x, y):
        return dl.point2f_from_components_internal(f(x), f(y))

    def size(width, height):
        return dl.vector2f_from_components_internal(f(width), f(height))

    def colour(hex_text):  # "#RRGGBB" or "#RRGGBBAA", sRGB
        return dl.profiled_color_from_srgb_hex_internal(s(hex_text))

    once = dl.object_to_list_internal(dl.transform2_identity_internal())  # draw each shape once, in place
    band = dl.render_style_fill_only_internal(dl.fill_solid_internal(colour("#10204080")))
    # A brush's radius is half the stroke's width: this ring is 6 pixels wide.
    ring = dl.render_style_brush_only_internal(dl.brush_solid_internal(colour("#FFD000"), f(3.0)))

    painter = dl.painter_new_internal()
    # A rectangle by its centre, full width and height, and rotation.
    painter = dl.painter_add_rectangle_with_render_style_internal(painter, point(160, 210), size(320, 60), f(0.0),
                                                                  band, once)
    # An ellipse by its centre and its two diameters, turned 0.3 radians clockwise.
    painter = dl.painter_add_ellipse_with_render_style_internal(painter, point(160, 100), size(180, 90), f(0.3),
                                                                ring, once)

    # Styled text: one styled character per character (a stream body over the text's
    # characters), laid out from the top left of its first line.
    font = dl.font_from_path_internal(s(FONT.as_uri()))
    white = dl.render_style_fill_only_internal(dl.fill_solid_internal(colour("#FFFFFF")))
    character = dl.input_internal(dl.TypeDefinition.from_name("Character"))
    styled = dl.stream_collect_internal(dl.stream_map_internal(
        dl.list_to_stream_internal(dl.string_to_character_list_internal(s("Daubline, 30 px"))),
        character, dl.styled_character_new_internal(character, font, f(30.0), white)))  # size: the em in pixels
    text = dl.styled_string_from_characters_free_internal(styled, point(12, 188))
    painter = dl.painter_add_styled_text_internal(painter, text)

    picture = dl.composition_from_path_internal(s(photo.as_uri()))
    annotated = dl.composition_blend_alpha_internal(dl.composition_painter_internal(painter), picture,
                                                    dl.transform2_identity_internal())
    path = out / "annotated.png"
    path.write_bytes(annotated.execute(ctx).as_composition().to_image_bytes(ctx))
    print("written:", path)
    return {"photo.png": photo, "annotated.png": path}


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="daubline-shapes-"))
