"""Many short executions from several Python threads at once.

Each execution hands its node reports from the worker pool back to the caller's thread;
the caller's loop ends and goes away as soon as the root's value is there. Bounded by a
count and a time limit (a few seconds, also under the sanitizer builds, which run this
file on their own).
"""
import threading
import time


def test_short_executions_from_several_threads(dl, ctx):
    deadline = time.monotonic() + 3.0
    failures = []
    counts = [0] * 4

    def loop(t):
        try:
            for i in range(4000):
                if time.monotonic() > deadline:
                    break
                value = t * 1_000_000 + i
                got = dl.int_add_internal(dl.int_constant_internal(value), dl.int_constant_internal(1)).execute(ctx)
                if got.as_int() != value + 1:
                    failures.append((t, i, got.as_int()))
                counts[t] += 1
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=loop, args=(t,)) for t in range(4)]
    for th in threads:
        th.start()
    # The caller's own thread runs executions meanwhile, as the plain loop does.
    for i in range(2000):
        if time.monotonic() > deadline:
            break
        assert dl.int_add_internal(dl.int_constant_internal(i), dl.int_constant_internal(1)).execute(ctx).as_int() == i + 1
    for th in threads:
        th.join()
    assert failures == []
    assert all(n > 0 for n in counts)
