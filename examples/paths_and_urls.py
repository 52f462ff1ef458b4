"""The path and URL rules in one place.

- The nodes that read a file (`composition_from_path_internal`, `bytes_from_u_r_l_internal`,
  `font_from_path_internal`) take
  - a path relative to the Context's root: the current folder when `Context()` was
    made. Absolute paths and paths with ".." are refused;
  - a file:// URL naming any local file by its absolute path: `Path.as_uri()` makes
    one, percent-encoding spaces and other characters ("file://" + a relative path is
    an invalid URL);
  - an http(s) URL, which is fetched.
- `sequence_from_u_r_l_internal` hands its text to ffprobe and ffmpeg as it is: use an
  absolute path.
- `bytes_save_to_path_internal` writes to a path relative to the process's current
  folder when it runs, or to an absolute path; it makes missing folders and replaces
  the file atomically.

    .venv/bin/python examples/paths_and_urls.py [OUTPUT_FOLDER]

Writes "pictures/photo one.png" (a test picture drawn by ffmpeg), by_path.png, by_url.png
and copies/photo.png into OUTPUT_FOLDER, by default a new folder in the system's
temporary folder, and prints what is refused and why.
"""
import os
import pathlib
import subprocess
import sys
import tempfile

import daubline._py as dl


def main(folder):
    out = pathlib.Path(folder).resolve()
    (out / "pictures").mkdir(parents=True, exist_ok=True)
    photo = out / "pictures" / "photo one.png"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120",
                    "-frames:v", "1", str(photo)], check=True)

    # The Context's root is the current folder when it is made, and stays so.
    previous = os.getcwd()
    os.chdir(out)
    try:
        ctx = dl.Context()
    finally:
        os.chdir(previous)

    s = dl.string_constant_internal
    by_path = dl.composition_from_path_internal(s("pictures/photo one.png"))  # relative to the root
    by_url = dl.composition_from_path_internal(s(photo.as_uri()))  # file:///.../photo%20one.png
    written = {"photo one.png": photo}
    for name, graph in (("by_path.png", by_path), ("by_url.png", by_url)):
        path = out / name
        path.write_bytes(graph.execute(ctx).as_composition().to_image_bytes(ctx))
        written[name] = path
        print("written:", path)

    for text in (str(photo),                            # absolute: refused, use photo.as_uri()
                 "../photo.png",                        # ".." is refused
                 "file://pictures/photo one.png"):      # a URL needs an absolute path
        try:
            dl.composition_from_path_internal(s(text)).execute(ctx)
        except RuntimeError as error:
            print(f"refused: {text!r}: {error}")

    # Saving: an absolute path here (a relative one would be taken from the current folder).
    copy = dl.bytes_save_to_path_internal(dl.bytes_from_u_r_l_internal(s(photo.as_uri())),
                                          s(str(out / "copies" / "photo.png")))
    written["copies/photo.png"] = pathlib.Path(copy.execute(ctx).as_string())
    print("saved:", written["copies/photo.png"])
    return written


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="daubline-paths-"))
