"""Refusals a user meets: settings named as the node's port names them, empty paths,
sequences of a negative or non-finite duration, files over the read limit, failed
allocations reported as out of memory, saves that leave a user's look-alike files alone,
and the external programs run from a host whose standard descriptors are closed."""
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image

from composition_support import composition, png


def f(dl, v):
    return dl.float_constant_internal(v)


def s(dl, text):
    return dl.string_constant_internal(text)


def picture():
    a = np.full((3, 4, 4), 200, np.uint8)
    a[..., 0] = np.arange(4) * 60
    return a


def still(dl, duration):
    return dl.sequence_from_composition_and_duration_internal(composition(dl, picture()), f(dl, duration))


# Each row: a graph that must fail, and the whole message.
MESSAGE_ROWS = [
    ("sharpen radius", lambda dl: dl.composition_sharpen_internal(composition(dl, picture()), f(dl, -3), f(dl, 1)),
     "Invalid input: sharpen radius must be non-negative, got -3"),
    ("sharpen radius NaN", lambda dl: dl.composition_sharpen_internal(composition(dl, picture()), f(dl, math.nan),
                                                                      f(dl, 1)),
     "Invalid input: sharpen radius must be non-negative, got NaN"),
    ("sharpen radius huge", lambda dl: dl.composition_sharpen_internal(composition(dl, picture()), f(dl, 1e9),
                                                                       f(dl, 1)),
     None),  # "sharpen radius must be at most ..., got 1000000000"
    ("bloom sigma", lambda dl: dl.composition_bloom_internal(composition(dl, picture()), f(dl, 0.5), f(dl, -2),
                                                             f(dl, 1)),
     "Invalid input: bloom sigma must be non-negative, got -2"),
    ("gaussian blur sigma", lambda dl: dl.composition_gaussian_blur_internal(composition(dl, picture()), f(dl, -1)),
     "Invalid input: gaussian_blur sigma must be non-negative, got -1"),
    ("opacity scale NaN", lambda dl: dl.composition_opacity_scale_internal(composition(dl, picture()),
                                                                          f(dl, math.nan)),
     "Invalid input: opacity_scale scale must be finite, got NaN"),
    ("opacity scale inf", lambda dl: dl.composition_opacity_scale_internal(composition(dl, picture()),
                                                                          f(dl, math.inf)),
     "Invalid input: opacity_scale scale must be finite, got inf"),
    ("contrast NaN", lambda dl: dl.composition_contrast_adjustment_internal(composition(dl, picture()),
                                                                           f(dl, math.nan)),
     "Invalid input: contrast_adjustment contrast must be finite, got NaN"),
    ("font from empty path", lambda dl: dl.font_from_path_internal(s(dl, "")),
     "Invalid input: font path must not be empty"),
    ("still of negative duration", lambda dl: dl.sequence_duration_internal(still(dl, -1)),
     "Invalid input: sequence duration must be non-negative, got -1"),
    ("still of infinite duration", lambda dl: dl.sequence_duration_internal(still(dl, math.inf)),
     "Invalid input: sequence duration must be finite, got inf"),
    ("still of NaN duration", lambda dl: dl.sequence_duration_internal(still(dl, math.nan)),
     "Invalid input: sequence duration must be finite, got NaN"),
    ("convert to ACEScg", lambda dl: dl.composition_color_convert_internal(composition(dl, picture()),
                                                                          dl.color_profile_a_c_e_scg_internal()),
     "Internal error: Color Profile Does Not Support Encoding"),
    ("convert to XYZ", lambda dl: dl.composition_color_convert_internal(composition(dl, picture()),
                                                                       dl.color_profile_x_y_z_internal()),
     "Internal error: Color Profile Does Not Support Encoding"),
    ("export of negative duration", lambda dl: dl.sequence_to_mp4_internal(still(dl, -1),
                                                                           dl.int_constant_internal(10)),
     "Invalid input: sequence duration must be non-negative, got -1"),
]


@pytest.mark.parametrize("name,graph,message", MESSAGE_ROWS, ids=[r[0] for r in MESSAGE_ROWS])
def test_refusals_name_what_the_user_gave(dl, ctx, capfd, name, graph, message):
    with pytest.raises(RuntimeError) as info:
        graph(dl).execute(ctx)
    if message is None:
        assert str(info.value).startswith("Invalid input: sharpen radius must be at most ")
        assert str(info.value).endswith(", got 1000000000")
    else:
        assert str(info.value) == message
    assert "ffmpeg" not in capfd.readouterr().err  # refused before any program ran


def test_zero_duration_still_is_one_frame(dl, ctx):
    assert dl.sequence_duration_internal(still(dl, 0.0)).execute(ctx).as_float() == 0.0


def test_files_over_the_read_limit_are_refused_before_reading(dl, tmp_path):
    big = tmp_path / "huge.bin"
    with open(big, "wb") as out:
        out.truncate(1 << 40)  # a sparse 1 TiB file
    message = "File too large: %s is 1099511627776 bytes, more than the limit of 2147483648 bytes" % big
    ctx = dl.Context()
    for graph in (dl.bytes_from_u_r_l_internal(s(dl, big.as_uri())),
                  dl.font_from_path_internal(s(dl, big.as_uri())),
                  dl.composition_from_path_internal(s(dl, big.as_uri()))):
        with pytest.raises(RuntimeError) as info:
            graph.execute(ctx)
        assert str(info.value) == message


def run_script(script, *args, timeout=300):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, done.stderr  # no signal, no uncaught error
    return done.stdout


def test_files_holding_more_than_they_state_are_refused_past_the_limit(tmp_path):
    """/proc/self/pagemap states 0 bytes and holds far more than 2 GiB: each reading node
    refuses it once the bytes read pass the limit, by a relative path, a link and a "file"
    URL, and the process's peak memory grows by far less than the limit meanwhile."""
    (tmp_path / "pagemap").symlink_to("/proc/self/pagemap")
    out = run_script("""
        import os
        import resource
        import sys
        import daubline._py as d
        os.chdir(sys.argv[1])
        ctx = d.Context()
        s = d.string_constant_internal
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for graph in (d.bytes_from_u_r_l_internal(s("file:///proc/self/pagemap")),
                      d.font_from_path_internal(s("pagemap")),
                      d.composition_from_path_internal(s("file:///proc/self/pagemap"))):
            try:
                graph.execute(ctx)
                print("read")
            except RuntimeError as e:
                print(e)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) * 1024)
    """, tmp_path)
    *messages, grown = out.strip().split("\n")
    assert len(messages) == 3
    for message, path in zip(messages, ("/proc/self/pagemap", "%s/pagemap" % tmp_path, "/proc/self/pagemap")):
        prefix, _, rest = message.partition(" is ")
        assert prefix == "File too large: " + path, message
        counted, _, tail = rest.partition(" ")
        assert int(counted) > 1 << 31 and tail == "bytes, more than the limit of 2147483648 bytes", message
    assert int(grown) < 256 << 20  # a few chunks of reading, not the 2 GiB read


def test_failed_allocation_in_a_node_run_is_out_of_memory():
    """An Int range of 3e6 items under address-space limits a few hundred MB above what the
    process has mapped: its list is reserved within the budget, then the items' own
    allocations fail inside the run. Each run ends with the list, the budget's refusal or
    an out-of-memory error (at least one of them that), never an internal error, and the
    Context works on afterwards."""
    out = run_script("""
        import resource
        import daubline._py as d
        ctx = d.Context()
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)  # a limit set outside stays
        under_hard = lambda n: n if hard == resource.RLIM_INFINITY else min(n, hard)
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        for extra in range(300, 750, 50):
            resource.setrlimit(resource.RLIMIT_AS, (under_hard(size + (extra << 20)), hard))
            graph = d.int_range_internal(d.int_constant_internal(1), d.int_constant_internal(3000000))
            try:
                graph.execute(ctx)
                print("ran")
            except RuntimeError as e:
                print(e)
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(d.int_range_internal(d.int_constant_internal(1), d.int_constant_internal(3)).execute(ctx).as_int_list())
    """)
    *outcomes, after = out.strip().split("\n")
    budget = "User input error: IntRange asks for 3000000 items, more than memory allows"
    oom = "Out of memory: a node run could not have the memory it needs"
    assert set(outcomes) <= {"ran", budget, oom}, outcomes
    assert oom in outcomes, outcomes
    assert after == "[1, 2, 3]"


def test_a_texture_the_driver_cannot_allocate_is_out_of_memory():
    """A painter far from the origin needs a canvas of 15 000 x 15 000 pixels; under an
    address-space limit 256 MB above what the process has mapped the driver could not map
    its memory. The render ends with an out-of-memory error before the driver is asked (the
    driver would not survive it), and the next one works."""
    out = run_script("""
        import resource
        import daubline._py as d
        ctx = d.Context()
        f = d.float_constant_internal
        fill = d.render_style_fill_only_internal(
            d.fill_solid_internal(d.profiled_color_from_srgb_hex_internal(d.string_constant_internal("#3366CC"))))

        def painter(at):
            return d.composition_painter_internal(d.painter_add_rectangle_with_render_style_internal(
                d.painter_new_internal(), d.point2f_from_components_internal(f(at), f(at)),
                d.vector2f_from_components_internal(f(4), f(2)), f(0), fill,
                d.object_to_list_internal(d.transform2_identity_internal())))
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)  # a limit set outside stays
        under_hard = lambda n: n if hard == resource.RLIM_INFINITY else min(n, hard)
        with open("/proc/self/status") as fh:
            size = next(int(l.split()[1]) * 1024 for l in fh if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (under_hard(size + (256 << 20)), hard))
        try:
            painter(15000).execute(ctx).as_composition().to_image_bytes(ctx)
            print("ran")
        except RuntimeError as e:
            print(e)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        print(len(painter(10).execute(ctx).as_composition().to_image_bytes(ctx)) > 0)
    """)
    first, after = out.strip().split("\n")
    assert first.startswith("Out of memory: a texture of ") and first.endswith("does not fit in the memory left"), first
    assert after == "True"


def test_contexts_past_an_address_space_limit_are_refused():
    """Each Context takes address space (its workers, the GPU driver's threads, memory and
    code). Under a limit 64 MB above what the process has mapped, a new one is refused
    with an out-of-memory error naming what it needs; under one of three times that,
    Contexts are made until one would not fit, which is refused the same way, before the
    driver (which would end the process) is touched. The ones made before work on, and once
    they are dropped a new one is made."""
    out = run_script("""
        import re, resource
        import daubline._py as d
        f = d.float_constant_internal

        def vm_size():
            with open("/proc/self/status") as fh:
                return next(int(l.split()[1]) * 1024 for l in fh if l.startswith("VmSize:"))

        def limit(room):
            hard = resource.getrlimit(resource.RLIMIT_AS)[1]  # kept: it may not be raised
            soft = vm_size() + room
            resource.setrlimit(resource.RLIMIT_AS, (soft if hard == resource.RLIM_INFINITY else min(soft, hard), hard))

        def renders(ctx):
            fill = d.render_style_fill_only_internal(
                d.fill_solid_internal(d.profiled_color_from_srgb_hex_internal(d.string_constant_internal("#3366CC"))))
            painter = d.composition_painter_internal(d.painter_add_rectangle_with_render_style_internal(
                d.painter_new_internal(), d.point2f_from_components_internal(f(2), f(2)),
                d.vector2f_from_components_internal(f(8), f(4)), f(0), fill,
                d.object_to_list_internal(d.transform2_identity_internal())))
            blurred = d.composition_gaussian_blur_internal(painter, f(2))
            return blurred.execute(ctx).as_composition().to_image_bytes(ctx)[1:4] == b"PNG"

        first = d.Context()
        limit(64 << 20)
        try:
            d.Context()
            print("made")
        except RuntimeError as e:
            print(e)
            needed = int(re.search("needs about ([0-9]+) MiB", str(e)).group(1))
        limit(3 * needed << 20)
        made = []
        for _ in range(40):
            try:
                made.append(d.Context())
            except RuntimeError as e:
                print(e)
                break
        print(len(made), all(renders(c) for c in [first] + made))
        del made
        print(renders(d.Context()))
    """)
    refused, refused_again, counts, after = out.strip().split("\n")
    pattern = (r"Out of memory: a new Context needs about \d+ MiB of address space for its workers and GPU device, "
               r"and \d+ MiB are left under the process's limit")
    assert re.fullmatch(pattern, refused), refused
    assert re.fullmatch(pattern, refused_again), refused_again
    made, rendered = counts.split()
    assert 1 <= int(made) < 40 and rendered == "True", counts
    assert after == "True"


def test_saves_leave_look_alike_files_alone(dl, ctx, tmp_path):
    """Files a user named like a save's temporary files, of processes that are gone and
    long unchanged, survive a save into their folder."""
    gone = subprocess.Popen(["true"])
    gone.wait()
    uuid = "0b7a3c1e-2f4d-4e5a-8b6c-7d8e9f0a1b2c"
    look_alikes = [".out.png.%s.%d.tmp" % (uuid, gone.pid), ".out.png.%s.tmp" % uuid]
    for name in look_alikes:
        (tmp_path / name).write_bytes(b"precious")
        os.utime(tmp_path / name, (1, 1))
    target = tmp_path / "out.png"
    dl.bytes_save_to_path_internal(dl.bytes_constant_internal(b"saved"), s(dl, str(target))).execute(ctx)
    assert target.read_bytes() == b"saved"
    for name in look_alikes:
        assert (tmp_path / name).read_bytes() == b"precious"
    assert sorted(os.listdir(tmp_path)) == sorted(look_alikes + ["out.png"])


def test_a_save_over_a_long_name_is_a_rename(dl, ctx, tmp_path):
    target = tmp_path / ("n" * 240)
    target.write_bytes(b"old")
    before = os.stat(target).st_ino
    dl.bytes_save_to_path_internal(dl.bytes_constant_internal(b"new"), s(dl, str(target))).execute(ctx)
    assert target.read_bytes() == b"new"
    assert os.stat(target).st_ino != before
    assert os.listdir(tmp_path) == [target.name]


def test_programs_run_from_a_host_with_its_standard_descriptors_closed(tmp_path):
    """A host that closed fds 0-2 (as a daemon does) runs ImageMagick and ffprobe: the
    conversion's PNG reads back in Pillow and the clip's duration is ffprobe's."""
    pixels = np.zeros((6, 8, 4), np.uint8)
    pixels[..., 0] = 255
    pixels[..., 3] = 255
    source = tmp_path / "in.png"
    source.write_bytes(png(pixels))
    clip = tmp_path / "clip.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=32x16:r=25:d=1", "-pix_fmt",
                    "yuv420p", "-y", str(clip)], check=True)
    converted = tmp_path / "out.bmp"
    report = tmp_path / "report.txt"
    run_script("""
        import os, sys
        import daubline._py as d
        source, clip, converted, report = sys.argv[1:]
        ctx = d.Context()
        data = open(source, "rb").read()
        for fd in (0, 1, 2):
            os.close(fd)
        lines = []
        try:
            d.bytes_save_to_path_internal(d.file_convert_image_to_bmp_internal(d.bytes_constant_internal(data)),
                                          d.string_constant_internal(converted)).execute(ctx)
            lines.append("converted")
        except Exception as e:
            lines.append("conversion failed: %s" % e)
        try:
            duration = d.sequence_duration_internal(
                d.sequence_from_u_r_l_internal(d.string_constant_internal(clip))).execute(ctx).as_float()
            lines.append("duration %.2f" % duration)
        except Exception as e:
            lines.append("probe failed: %s" % e)
        fd = os.open(report, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, "\\n".join(lines).encode())
        os.close(fd)
    """, source, clip.as_uri(), converted, report)
    assert report.read_text().split("\n") == ["converted", "duration 1.00"]
    with Image.open(converted) as image:
        assert image.format == "BMP"
        np.testing.assert_array_equal(np.asarray(image.convert("RGBA")), pixels)
