"""Bytes read by the location rule (relative paths, file URLs, HTTP on loopback), saved to
files and uploaded with PUT; the results are checked by reading the files back."""
import os
import pathlib
import uuid

import pytest

from loopback import Loopback


@pytest.fixture(scope="module")
def root(dl, tmp_path_factory):
    """A temporary root folder and a Context made after changing into it."""
    folder = tmp_path_factory.mktemp("root")
    (folder / "images").mkdir()
    (folder / "images" / "a.png").write_bytes(b"image bytes")
    (folder / "a.png").write_bytes(b"top")
    before = os.getcwd()
    os.chdir(folder)
    try:
        yield folder, dl.Context()
    finally:
        os.chdir(before)


@pytest.fixture(scope="module")
def server():
    s = Loopback()
    yield s
    s.close()


def s(dl, text):
    return dl.string_constant_internal(text)


def read(dl, root, text):
    """The bytes behind `text`, saved through BytesSaveToPath and read back."""
    folder, ctx = root
    out = folder / "saved" / (uuid.uuid4().hex + ".bin")
    graph = dl.bytes_save_to_path_internal(dl.bytes_from_u_r_l_internal(s(dl, text)), s(dl, str(out)))
    assert graph.execute(ctx).as_string() == str(out)
    return out.read_bytes()


def failure(dl, root, text):
    with pytest.raises(RuntimeError) as info:
        read(dl, root, text)
    return str(info.value)


def test_location_rule_on_the_file_system(dl, root):
    folder, _ = root
    absolute = str(folder / "images" / "a.png")
    refused = "Invalid input: File path must be relative and cannot contain '..'"
    cases = [
        ("images/a.png", b"image bytes"),
        ("./images/a.png", b"image bytes"),
        ("images/../a.png", refused),
        (absolute, refused),
        (pathlib.Path(absolute).as_uri(), b"image bytes"),
        ("FILE://" + absolute, b"image bytes"),
        (pathlib.Path(folder / "missing.png").as_uri(), "IO error: No such file or directory"),
        ("", "IO error: Is a directory"),
        ("a:b.png", "Invalid URL"),
    ]
    for text, expected in cases:
        if isinstance(expected, bytes):
            assert read(dl, root, text) == expected, text
        else:
            assert failure(dl, root, text) == expected, text


def test_location_rule_over_http(dl, root, server):
    server.route("/ok", 200, b"served")
    server.route("/empty", 200, b"")
    server.route("/moved", 301, headers={"Location": server.url("/ok")})
    server.route("/moved-nowhere", 301, b"no location")
    server.route("/moved-relative", 301, headers={"Location": "/ok"})
    assert read(dl, root, server.url("/ok")) == b"served"
    assert read(dl, root, server.url("/empty")) == b""
    assert read(dl, root, server.url("/moved")) == b"served"
    assert failure(dl, root, server.url("/gone")) == "Network request failed: 404 at %s" % server.url("/gone")
    assert failure(dl, root, server.url("/moved-nowhere")) == \
        "Network request failed: 301 at %s" % server.url("/moved-nowhere")
    assert failure(dl, root, server.url("/moved-relative")) == "Invalid URL"
    sent = [(m, p) for m, p, _, _ in server.requests]
    assert ("GET", "/ok") in sent and all(m == "GET" for m, _ in sent)


def test_a_cached_read_neither_rereads_the_file_nor_calls_the_server(dl, root, server):
    folder, ctx = root
    (folder / "changing.bin").write_bytes(b"before")
    server.route("/changing", 200, b"first")
    assert read(dl, root, "changing.bin") == b"before"
    assert read(dl, root, server.url("/changing")) == b"first"
    calls = len(server.requests)
    (folder / "changing.bin").write_bytes(b"after")
    server.route("/changing", 200, b"second")
    assert read(dl, root, "changing.bin") == b"before"
    assert read(dl, root, server.url("/changing")) == b"first"
    assert len(server.requests) == calls


def save(dl, ctx, data, path):
    return dl.bytes_save_to_path_internal(dl.bytes_constant_internal(data), s(dl, path)).execute(ctx)


def test_save_to_path(dl, root):
    folder, ctx = root
    assert save(dl, ctx, b"abc", "out/a/b.bin").as_string() == "out/a/b.bin"
    assert (folder / "out" / "a" / "b.bin").read_bytes() == b"abc"
    assert save(dl, ctx, b"replaced", "out/a/b.bin").as_string() == "out/a/b.bin"
    assert (folder / "out" / "a" / "b.bin").read_bytes() == b"replaced"
    assert save(dl, ctx, b"", "out/a/b.bin").as_string() == "out/a/b.bin"
    assert (folder / "out" / "a" / "b.bin").read_bytes() == b""
    assert sorted(os.listdir(folder / "out" / "a")) == ["b.bin"]
    with pytest.raises(RuntimeError) as info:
        save(dl, ctx, b"x", "out/a")
    assert str(info.value) == "IO error: Is a directory"
    # never cached: a second execution writes again
    graph = dl.bytes_save_to_path_internal(dl.bytes_constant_internal(b"again"), s(dl, "again.bin"))
    graph.execute(ctx)
    (folder / "again.bin").unlink()
    graph.execute(ctx)
    assert (folder / "again.bin").read_bytes() == b"again"


def tree(folder):
    """Every path below `folder`, relative to it, folders ending in a separator."""
    out = []
    for base, dirs, files in os.walk(folder):
        rel = os.path.relpath(base, folder)
        out += [os.path.normpath(os.path.join(rel, d)) + "/" for d in dirs]
        out += [os.path.normpath(os.path.join(rel, f)) for f in files]
    return sorted(out)


def test_a_path_naming_a_folder_is_refused_before_anything_is_made(dl, root):
    folder, ctx = root
    work = folder / "failed-saves"
    work.mkdir()
    (work / "kept").mkdir()
    (work / "file.png").write_bytes(b"a file")
    cases = [
        ("failed-saves/name.png/", "IO error: Is a directory"),
        ("failed-saves/sub/name.png/", "IO error: Is a directory"),
        ("failed-saves/sub/deeper/name.png/.", "IO error: Is a directory"),
        ("failed-saves/sub/..", "IO error: Is a directory"),
        ("failed-saves/kept/", "IO error: Is a directory"),
        ("failed-saves/file.png/", "IO error: Not a directory"),
    ]
    before = tree(work)
    assert before == ["file.png", "kept/"]
    for path, message in cases:
        with pytest.raises(RuntimeError) as info:
            save(dl, ctx, b"x", path)
        assert str(info.value) == message, path
        assert tree(work) == before, path
    # A later save to the name the refused one named works.
    assert save(dl, ctx, b"png", "failed-saves/sub/name.png").as_string() == "failed-saves/sub/name.png"
    assert (work / "sub" / "name.png").read_bytes() == b"png"
    assert save(dl, ctx, b"png", str(work / "name.png")).as_string() == str(work / "name.png")
    # Folders made before a later failure stay, and the target is not made.
    long_name = "x" * 300 + ".png"
    with pytest.raises(RuntimeError) as info:
        save(dl, ctx, b"x", f"failed-saves/made/{long_name}")
    assert str(info.value) == "IO error: File name too long"
    assert tree(work) == ["file.png", "kept/", "made/", "name.png", "sub/", "sub/name.png"]


def test_only_regular_files_or_new_paths_are_saved_to(dl, root):
    """A FIFO (no reader), a link to one, a device and a socket are refused at once, by
    the path as given, and stay as they were."""
    import socket
    import stat
    import subprocess
    import sys
    import time
    folder, ctx = root
    special = folder / "special-out"
    special.mkdir()
    os.mkfifo(special / "pipe")
    (special / "to-pipe").symlink_to(special / "pipe")
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(special / "sock"))
    # Should a save ever wait on the FIFO (holding the interpreter lock), a reader in
    # another process comes by and ends it, so the test fails instead of hanging.
    reader = subprocess.Popen([sys.executable, "-c", (
        "import os, time\n"
        "while True:\n"
        "    time.sleep(2)\n"
        "    try:\n"
        "        fd = os.open(%r, os.O_RDONLY | os.O_NONBLOCK)\n"
        "        time.sleep(0.5)\n"
        "        os.close(fd)\n"
        "    except OSError:\n"
        "        pass\n") % str(special / "pipe")])
    cases = [
        ("special-out/pipe", "a FIFO"),
        (str(special / "to-pipe"), "a FIFO"),
        ("special-out/sock", "a socket"),
        ("/dev/null", "a character device"),
    ]
    try:
        for path, kind in cases:
            start = time.monotonic()
            with pytest.raises(RuntimeError) as info:
                save(dl, ctx, b"never written", path)
            assert str(info.value) == f"IO error: {path} is not a regular file ({kind})"
            assert time.monotonic() - start < 1.5, path
    finally:
        reader.kill()
        reader.wait()
        listener.close()
    assert stat.S_ISFIFO(os.stat(special / "pipe").st_mode) and os.path.islink(special / "to-pipe")
    assert stat.S_ISSOCK(os.lstat(special / "sock").st_mode)
    assert sorted(os.listdir(special)) == ["pipe", "sock", "to-pipe"]


def upload(dl, ctx, data, url, content_type):
    return dl.upload_bytes_internal(dl.bytes_constant_internal(data), s(dl, url), s(dl, content_type)).execute(ctx)


def test_upload(dl, root, server):
    _, ctx = root
    server.route("/created", 201, b"ok")
    server.route("/nothing", 204)
    server.route("/forbidden", 403, b"no")
    server.route("/moved", 301, headers={"Location": server.url("/created")})
    server.clear()
    assert upload(dl, ctx, b"\x00payload\xff", server.url("/created"), "image/png").type_name() == "Void"
    assert upload(dl, ctx, b"", server.url("/nothing"), "").type_name() == "Void"
    requests = server.requests
    method, path, headers, body = requests[0]
    assert (method, path, body) == ("PUT", "/created", b"\x00payload\xff")
    assert headers["Content-Type"] == "image/png"
    assert requests[1][2].get("Content-Type") == ""
    for path, status in (("/forbidden", 403), ("/moved", 301)):
        with pytest.raises(RuntimeError) as info:
            upload(dl, ctx, b"x", server.url(path), "text/plain")
        assert str(info.value) == "Network request failed: %d at %s" % (status, server.url(path))
    # the 301 was not followed
    assert [p for _, p, _, _ in server.requests].count("/created") == 1


def test_upload_refuses_a_content_type_with_line_breaks(dl, root, server):
    _, ctx = root
    server.route("/created", 201, b"ok")
    server.clear()
    for bad in ("text/plain\r\nX-Injected: 1", "a\nb", "a\x00b"):
        with pytest.raises(RuntimeError) as info:
            upload(dl, ctx, b"x", server.url("/created"), bad)
        assert str(info.value).startswith("Invalid input:")
    assert server.requests == []


PATH_NODES = ("bytes_from_u_r_l_internal", "font_from_path_internal", "composition_from_path_internal",
              "sequence_from_u_r_l_internal")


def test_only_regular_files_are_read(dl, root):
    """A FIFO, /dev/zero and links to them fail at once, through every reading node."""
    import threading
    folder, ctx = root
    special = folder / "special"
    special.mkdir()
    os.mkfifo(special / "pipe")
    (special / "zero").symlink_to("/dev/zero")
    (special / "to-pipe").symlink_to(special / "pipe")
    # Should a read ever wait on the FIFO, a writer comes by and ends it, so the test fails
    # instead of hanging.
    stop = threading.Event()

    def unblock():
        while not stop.wait(2):
            try:
                fd = os.open(special / "pipe", os.O_WRONLY | os.O_NONBLOCK)
                os.close(fd)
            except OSError:
                pass
    watcher = threading.Thread(target=unblock, daemon=True)
    watcher.start()
    fifo = "is not a regular file (a FIFO)"
    device = "is not a regular file (a character device)"
    cases = [
        ("special/pipe", "IO error: %s/special/pipe %s" % (folder, fifo)),
        ("special/to-pipe", "IO error: %s/special/to-pipe %s" % (folder, fifo)),
        ("special/zero", "IO error: %s/special/zero %s" % (folder, device)),
        ((special / "pipe").as_uri(), "IO error: %s/special/pipe %s" % (folder, fifo)),
        ("file:///dev/zero", "IO error: /dev/zero " + device),
    ]
    try:
        for text, expected in cases:
            assert failure(dl, root, text) == expected, text
            for node in PATH_NODES[1:3]:
                with pytest.raises(RuntimeError) as info:
                    getattr(dl, node)(s(dl, text)).execute(ctx)
                assert str(info.value) == expected, (node, text)
        # The media player refuses them before ffprobe runs.
        for text, expected in ((str(special / "pipe"), "%s/special/pipe %s" % (folder, fifo)),
                               ("special/zero", "special/zero " + device)):
            with pytest.raises(RuntimeError) as info:
                dl.sequence_from_u_r_l_internal(s(dl, text)).execute(ctx)
            assert str(info.value) == "IO error: " + expected
    finally:
        stop.set()


def test_a_path_with_a_nul_is_refused_by_every_node_that_takes_one(dl, root):
    folder, ctx = root
    refused = "Invalid input: path must not contain a NUL character"
    for text in ("a.png\0.txt", "images/\0", str(folder / "a\0b")):
        for node in PATH_NODES:
            with pytest.raises(RuntimeError) as info:
                getattr(dl, node)(s(dl, text)).execute(ctx)
            assert str(info.value) == refused, (node, text)
        with pytest.raises(RuntimeError) as info:
            dl.bytes_save_to_path_internal(dl.bytes_constant_internal(b"x"), s(dl, text)).execute(ctx)
        assert str(info.value) == refused, text
    # Nothing was written under the shortened names.
    assert not (folder / "a.png.txt").exists() and not (folder / "a").exists()
    assert (folder / "a.png").read_bytes() == b"top"
