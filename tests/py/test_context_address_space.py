"""Contexts under an address-space limit (RLIMIT_AS), each in a child process that lowers
its own soft limit (a hard limit set outside, as by `prlimit --as`, stays): Contexts made
at once are each made or refused, never let past the limit together, and dropping
Contexts makes room for new ones."""
import io
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image

REFUSED = re.compile(r"Out of memory: a new Context needs about \d+ MiB of address space for its workers and GPU "
                     r"device, and \d+ MiB are left under the process's limit")

# Shared by the child scripts: the limit (the soft one lowered to `gib`, the hard one kept)
# and a 2000 x 1500 photo blurred to PNG bytes.
PRELUDE = """
    import gc, resource, sys, threading
    import daubline._py as d

    def limit(gib):
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        soft = gib << 30 if hard == resource.RLIM_INFINITY else min(gib << 30, hard)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    photo = open(sys.argv[1], "rb").read()

    def blur(ctx):
        image = d.image_from_bytes_internal(d.bytes_constant_internal(photo))
        blurred = d.composition_gaussian_blur_internal(d.composition_from_image_internal(image),
                                                       d.float_constant_internal(4.0))
        return blurred.execute(ctx).as_composition().to_image_bytes(ctx)[1:4] == b"PNG"
"""


@pytest.fixture(scope="module")
def photo(tmp_path_factory):
    path = tmp_path_factory.mktemp("photo") / "photo.jpg"
    pixels = np.random.default_rng(5).integers(0, 256, (1500, 2000, 3), dtype=np.uint8)
    buffer = io.BytesIO()
    Image.fromarray(pixels, "RGB").save(buffer, format="JPEG", quality=90)
    path.write_bytes(buffer.getvalue())
    return path


def run_child(script, photo):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(PRELUDE) + textwrap.dedent(script), str(photo)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]  # no signal, no uncaught error
    return done.stdout.strip().split("\n")


@pytest.mark.parametrize("gib", [6, 8])
def test_contexts_made_by_threads_at_once_are_each_made_or_refused(photo, gib):
    """Eight threads each make a Context at once and blur a photo with it: each Context is
    made and renders, or is refused with the out-of-memory error; the process never ends
    by a signal."""
    outcomes = run_child(f"""
        limit({gib})
        start = threading.Barrier(8)
        outcomes, kept = [], []

        def make_and_blur():
            start.wait()
            try:
                ctx = d.Context()
            except RuntimeError as e:
                outcomes.append(str(e))
                return
            kept.append(ctx)
            outcomes.append("rendered" if blur(ctx) else "not a PNG")

        threads = [threading.Thread(target=make_and_blur) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print("\\n".join(outcomes))
    """, photo)
    assert len(outcomes) == 8, outcomes
    assert "rendered" in outcomes, outcomes
    for outcome in outcomes:
        assert outcome == "rendered" or REFUSED.fullmatch(outcome), outcome


# (limit in GiB, modules the process has loaded, Contexts made, whether each blurs the
# photo, how many of them are dropped): the next Context is made and blurs the photo, and
# so do two more, each dropped before the next.
ROOM_CASES = [
    (3, "numpy, PIL.Image", 1, True, 1),
    (3, "", 1, True, 1),
    (4, "", 3, False, 1),
]


@pytest.mark.parametrize("gib, modules, made, blurring, dropped", ROOM_CASES,
                         ids=[f"{g}GiB-{'numpy' if m else 'bare'}-{n}made-{k}dropped" for g, m, n, _, k in ROOM_CASES])
def test_dropping_contexts_makes_room_for_new_ones(photo, gib, modules, made, blurring, dropped):
    outcomes = run_child(f"""
        {"import " + modules if modules else ""}
        limit({gib})
        kept = []
        for _ in range({made}):
            kept.append(d.Context())
            if {blurring}:
                blur(kept[-1])
        del kept[:{dropped}]
        gc.collect()
        for _ in range(3):
            try:
                ctx = d.Context()
                print("rendered" if blur(ctx) else "not a PNG")
                del ctx
                gc.collect()
            except RuntimeError as e:
                print(e)
    """, photo)
    assert outcomes == ["rendered"] * 3, outcomes
