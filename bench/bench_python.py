"""The Python package's cost over the C library, on the simulated card in fast mode:
- dev.acquire against the C library's kestrix_acquire called bare, on the same device and
  configuration (10 M points x 12 channels with time stamps); runs alternate, each kind
  first in every other round, and the best and the median of each kind are compared (the
  Python layer adds microseconds per run, so what differs is the shared machine's noise);
- turning a small and a large capture into arrays (every column, times, sources, bad points).

Run under `kestrix-sim --fast --ctrl-port 0 --data-port 0 --` with the package importable;
scripts/bench does so.
"""

import ctypes
import gc
import statistics
import sys
import time

import kestrix
from kestrix import _ffi

POINTS = 10_000_000
ROUNDS = 10
ARRAY_ROUNDS = 200


class Timed:
    """Wall time and the process's CPU time of a with block (dev.acquire makes its call on a thread of its own)."""

    def __enter__(self):
        self.wall, self.cpu = time.perf_counter(), time.process_time()
        return self

    def __exit__(self, *exc):
        self.wall, self.cpu = time.perf_counter() - self.wall, time.process_time() - self.cpu


def config(points):
    cfg = kestrix.Config(channels="all", period=100, points=points)
    cfg.kernel_identity()
    return cfg


def bare(name, restype, *argtypes):
    """A function of the library as a bare ctypes call, apart from the package's declarations."""
    func = _ffi.lib.cdll()[name]
    func.restype, func.argtypes = restype, argtypes
    return func


def c_acquire(dev, cfg):
    acquire = bare("kestrix_acquire", ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p))
    free = bare("kestrix_capture_free", None, ctypes.c_void_p)
    points = bare("kestrix_capture_points", ctypes.c_uint64, ctypes.c_void_p, ctypes.c_uint32)
    dev_ptr = ctypes.cast(dev._ptr, ctypes.c_void_p)
    cfg_ptr = ctypes.cast(cfg._handle.ptr, ctypes.c_void_p)

    def run():
        capture = ctypes.c_void_p()
        with Timed() as t:
            if acquire(dev_ptr, cfg_ptr, ctypes.byref(capture)) != 0:
                sys.exit(f"bench_python: kestrix_acquire: {_ffi.last_error()}")
        assert points(capture, 0) == POINTS
        free(capture)
        gc.collect()  # as after the Python run, so that both leave the same pause before the next
        return t

    return run


def python_acquire(dev, cfg):
    def run():
        with Timed() as t:
            capture = dev.acquire(cfg)
        assert capture[0].points == POINTS
        del capture
        gc.collect()
        return t

    return run


def arrays_us(capture):
    """Microseconds to take every array of group 0, the best of ARRAY_ROUNDS."""
    best = float("inf")
    for _ in range(ARRAY_ROUNDS):
        start = time.perf_counter()
        g = capture[0]
        arrays = [*g.columns().values(), g.times, g.sources, g.bad_points]
        best = min(best, time.perf_counter() - start)
        assert len(arrays[0]) == g.points
    return best * 1e6


def main():
    with kestrix.open() as dev:
        cfg = config(POINTS)
        runs = {"C library kestrix_acquire": c_acquire(dev, cfg), "Python dev.acquire": python_acquire(dev, cfg)}
        times = {name: [] for name in runs}
        for r in range(ROUNDS):
            for name in list(runs)[::1 if r % 2 == 0 else -1]:
                times[name].append(runs[name]())
        small = dev.acquire(config(1000))
        small_us = arrays_us(small)
        large = dev.acquire(cfg)
        large_us = arrays_us(large)

    print(f"{POINTS} points x 12 channels with time stamps per run, simulated card in fast mode, {ROUNDS} runs each")
    for name, runs_of in times.items():
        wall, cpu = min(t.wall for t in runs_of), min(t.cpu for t in runs_of)
        print(f"  {name:28} best {wall:6.3f} s ({POINTS / wall / 1e6:5.1f} M points/s, {cpu * 1e3:.0f} ms CPU), "
              f"median {statistics.median(t.wall for t in runs_of):6.3f} s")
    c, py = times.values()
    print(f"dev.acquire / kestrix_acquire by rate: {min(t.wall for t in c) / min(t.wall for t in py):.3f} best to "
          f"best (target >= 0.95), {statistics.median(t.wall for t in c) / statistics.median(t.wall for t in py):.3f}"
          f" median to median; by CPU time {min(t.cpu for t in c) / min(t.cpu for t in py):.3f}")
    print(f"capture to arrays (12 columns, times, sources, bad points): {small_us:.1f} us for 1000 points, "
          f"{large_us:.1f} us for {POINTS} points (target < 1000 us)")


if __name__ == "__main__":
    main()
