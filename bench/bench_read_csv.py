"""kestrix.read_csv on a capture's CSV file of 500 000 points x 12 inputs with time stamps,
against the reader it replaced (split every line into Python strings, then numpy converts
the strings), measured in the same run: the processor time and the peak memory each
adds, every reading in a fresh process of its own, the best of ROUNDS. Processor time, not
wall time, since the machines these run on are shared; reading a file in the page cache
waits for nothing else.

Needs the package importable (PYTHONPATH); no C library, no card. scripts/bench runs it.
"""

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

POINTS = 500_000
ROUNDS = 2
INPUTS = [f"S{slot}{letter}" for slot in range(3) for letter in "ABCD"]


def write_file(path):
    """The columns `kestrix acquire -o` writes, with codes over the whole 14-bit range."""
    rng = np.random.default_rng(7)
    times = 1_000_000_007 + 6400 * np.arange(POINTS, dtype=np.uint64)
    columns = [np.zeros(POINTS, np.int64), np.arange(POINTS), times.astype(np.int64), np.full(POINTS, 4)]
    columns += list(rng.integers(-8192, 8192, size=(len(INPUTS), POINTS)))
    with open(path, "w") as f:
        f.write("group,index,time,source," + ",".join(INPUTS) + "\n")
        np.savetxt(f, np.column_stack(columns), fmt="%d", delimiter=",")


def old_reader(path):
    """The reader read_csv replaced, kept here as the baseline."""
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\r\n").split(",")
        lines = f.read().splitlines()
    rows = np.array([line.split(",") for line in lines], dtype=str).reshape(-1, len(header))
    arrays = []
    for g in (0, 1):
        mine = rows[rows[:, 0] == str(g)]
        if len(mine):
            arrays += [mine[:, 2].astype(np.uint64), mine[:, 3].astype(np.uint8)]
            arrays += [mine[:, 4 + k].astype(np.int16) for k in range(len(header) - 4)]
    return arrays


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mb():
    """The process's peak resident memory. Not getrusage's, which after a fork also counts
    what the parent held."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


def measure(reader, path):
    """In this process: seconds of one reading and the peak memory it added (MB)."""
    import kestrix

    read = kestrix.read_csv if reader == "new" else old_reader
    before = rss_mb()
    start = time.process_time()
    data = read(path)
    seconds = time.process_time() - start
    peak = peak_mb()
    del data
    print(seconds, peak - before)


def run(reader, path):
    done = subprocess.run([sys.executable, __file__, reader, path], capture_output=True, text=True, check=True)
    seconds, added = map(float, done.stdout.split())
    return seconds, added


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "capture.csv")
        write_file(path)
        size = os.path.getsize(path) / 2**20
        best = {"old": (float("inf"), 0.0), "new": (float("inf"), 0.0)}
        for r in range(ROUNDS):
            for reader in (("old", "new") if r % 2 == 0 else ("new", "old")):
                seconds, added = run(reader, path)
                if seconds < best[reader][0]:
                    best[reader] = (seconds, added)
    (old_s, old_mb), (new_s, new_mb) = best["old"], best["new"]
    print(f"read_csv, {POINTS} points x {len(INPUTS)} inputs, {size:.1f} MB of text (best of {ROUNDS}, "
          "each in a fresh process):")
    print(f"  old reader  {old_s:7.3f} s of processor time  {old_mb:7.1f} MB added at the peak ({old_mb / size:5.2f} x the file)")
    print(f"  read_csv    {new_s:7.3f} s of processor time  {new_mb:7.1f} MB added at the peak ({new_mb / size:5.2f} x the file)")
    print(f"  read_csv is {old_s / new_s:.1f} x faster and needs {old_mb / new_mb:.1f} x less memory")


if __name__ == "__main__":
    if len(sys.argv) == 3:
        measure(sys.argv[1], sys.argv[2])
    else:
        main()
