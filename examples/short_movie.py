"""Exports a short movie: a frame graph (the picture at a time, a graph over an Input of
type Float) makes a sequence, written as a looping GIF and as an MP4. Times are in
seconds, frame rates in frames per second.

    .venv/bin/python examples/short_movie.py [OUTPUT_FOLDER]

Writes movie.gif and movie.mp4 (one second at 10 frames per second, 96 x 64 pixels: a
ball rolling right) into OUTPUT_FOLDER, by default a new folder in the system's
temporary folder.
"""
import pathlib
import sys
import tempfile

import daubline._py as dl


def main(folder):
    out = pathlib.Path(folder).resolve()
    out.mkdir(parents=True, exist_ok=True)
    ctx = dl.Context()
    f = dl.float_constant_internal

    def colour(hex_text):
        return dl.render_style_fill_only_internal(
            dl.fill_solid_internal(dl.profiled_color_from_srgb_hex_internal(dl.string_constant_internal(hex_text))))

    once = dl.object_to_list_internal(dl.transform2_identity_internal())
    # The frame at `time`: a ball whose centre moves from x = 16 to x = 80 in one second.
    time = dl.input_internal(dl.TypeDefinition.from_name("Float"))
    x = dl.float_add_internal(f(16.0), dl.float_multiply_internal(time, f(64.0)))
    centre = dl.point2f_from_components_internal(x, f(32.0))
    size = dl.vector2f_from_components_internal
    painter = dl.painter_add_rectangle_with_render_style_internal(  # the background fixes the canvas
        dl.painter_new_internal(), dl.point2f_from_components_internal(f(48.0), f(32.0)), size(f(96.0), f(64.0)),
        f(0.0), colour("#203040"), once)
    painter = dl.painter_add_ellipse_with_render_style_internal(painter, centre, size(f(24.0), f(24.0)), f(0.0),
                                                                colour("#F04020"), once)
    frame = dl.composition_painter_internal(painter)
    movie = dl.sequence_graph_internal(f(1.0), time, frame)  # duration in seconds, the time input, the frame

    gif = out / "movie.gif"
    gif.write_bytes(movie.execute(ctx).as_sequence().export_gif(ctx, 10))  # 10 frames per second
    # Inside a graph: the MP4's bytes, saved to an absolute path.
    mp4 = dl.bytes_save_to_path_internal(dl.sequence_to_mp4_internal(movie, dl.int_constant_internal(10)),
                                         dl.string_constant_internal(str(out / "movie.mp4")))
    saved = pathlib.Path(mp4.execute(ctx).as_string())
    print("written:", gif, saved)
    return {"movie.gif": gif, "movie.mp4": saved}


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="daubline-movie-"))
