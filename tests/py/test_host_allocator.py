"""A Context leaves the host's allocator as it was: glibc's malloc raises its threshold
for serving a block straight from the system to the size of the largest such block freed,
so that a program freeing and allocating 8 MiB arrays in turn gets the second from its heap
with no new mapping. The probe runs in a fresh process before a Context is made and after
one has decoded, rendered and written a picture; both times the second array must come
from the heap (mallinfo2's mapped bytes, hblkhd, do not grow by it)."""
import ctypes
import ctypes.util
import subprocess
import sys

import pytest

PROBE = r"""
import ctypes, sys
import numpy as np

class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2

def second_block_is_mapped():
    first = np.empty(8 << 20, np.uint8)
    del first
    before = libc.mallinfo2().hblkhd
    second = np.empty(8 << 20, np.uint8)
    grown = libc.mallinfo2().hblkhd - before
    del second
    return grown >= 8 << 20

print("before", second_block_is_mapped())
import daubline._py as dl
ctx = dl.Context()
source = sys.argv[1]
picture = dl.composition_from_path_internal(dl.string_constant_internal("file://" + source))
shift = dl.transform2_translation_internal(
    dl.transform2_identity_internal(),
    dl.vector2f_from_components_internal(dl.float_constant_internal(0.5), dl.float_constant_internal(0.25)))
moved = dl.composition_transform_internal(picture, shift)
data = moved.execute(ctx).as_composition().to_image_bytes(ctx)
assert data[:8] == b"\x89PNG\r\n\x1a\n"
del data
print("after", second_block_is_mapped())
"""


def glibc_mallinfo2():
    try:
        return hasattr(ctypes.CDLL("libc.so.6"), "mallinfo2")
    except OSError:
        return False


@pytest.mark.skipif(not glibc_mallinfo2(), reason="needs glibc's mallinfo2")
def test_a_context_leaves_the_host_allocator_thresholds_alone(tmp_path):
    import numpy as np
    from PIL import Image

    source = tmp_path / "picture.png"
    rng = np.random.default_rng(7)
    Image.fromarray(rng.integers(0, 256, (600, 700, 3), dtype=np.uint8)).save(source)
    run = subprocess.run([sys.executable, "-c", PROBE, str(source)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = dict(line.split() for line in run.stdout.splitlines())
    assert lines == {"before": "False", "after": "False"}
