"""kestrix-record against the simulated card in fast mode (run under kestrix-sim --fast).

Prints, all measured in this one run on the same disk:
- recording from the card without compression against a plain sequential write of the
  same number of bytes (large blocks, fdatasync at the end), both timed to the data being
  on the disk. Here the card's link, on the same two cores as the simulated card, may be
  what limits; bench_record_disk measures the write path alone against the same target;
- the fast compression (-z lz4): its ratio on the simulated signal and the rate reached;
- the recorder's resident memory sampled every second of a longer recording, with its
  slope (flat when memory is bounded), target under 300 MB. This one runs against a
  simulated card of its own, paced by its sample clock (1 M points/s of all inputs, 34 MB/s):
  in fast mode the card makes points faster than any disk takes them and keeps them until
  they are taken, so a length in seconds would fill the disk;
- every point of the files checked against the simulated signal.

Usage: bench_record.py KESTRIX-RECORD KESTRIX-SIM FOLDER (the folder on the disk to measure).
BENCH_RECORD_POINTS and BENCH_RECORD_SECONDS change the lengths.
"""

import os
import subprocess
import sys
import time
from pathlib import Path

import h5py
import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python" / "tests"))
from signal_model import code  # noqa: E402

RECORD = sys.argv[1]
SIM = sys.argv[2]
FOLDER = Path(sys.argv[3])
POINTS = int(float(os.environ.get("BENCH_RECORD_POINTS", "2e7")))
SECONDS = float(os.environ.get("BENCH_RECORD_SECONDS", "60"))
# The highest generator rate without filtering (4 samples per point), all twelve inputs.
ARGS = ["--rate", "25e6", "--jumbo"]
ROW_BYTES = 12 * 2 + 10
TABLE = 65536  # fast mode: the signal at sample n is the one at n mod 65536


def synced(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
    finally:
        os.close(fd)


def plain_write(path, size):
    """Seconds for writing `size` bytes in 8 MB blocks, up to their being on the disk."""
    block = np.random.default_rng(1).integers(0, 255, 8 << 20, np.uint8).tobytes()
    t0 = time.perf_counter()
    with open(path, "wb", buffering=0) as f:
        left = size
        while left > 0:
            left -= f.write(block[: min(left, len(block))])
        os.fdatasync(f.fileno())
    return time.perf_counter() - t0


def record(path, *extra, sample_rss=False, paced=False):
    """Runs kestrix-record (paced: under a simulated card of its own, not in fast mode);
    seconds to the file being on the disk, and RSS samples (MB)."""
    t0 = time.perf_counter()
    command = [RECORD, *(["--rate", "1e6"] if paced else ARGS), "-f", "-o", str(path), *extra]
    if paced:
        command = [SIM, "--ctrl-port", "0", "--data-port", "0", "--", *command]
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rss = []
    while proc.poll() is None:
        if sample_rss:
            try:
                pid = proc.pid
                if paced:  # the recorder is the simulated card's child
                    pid = int(Path(f"/proc/{pid}/task/{pid}/children").read_text().split()[0])
                for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                    if line.startswith("VmRSS:"):
                        rss.append(int(line.split()[1]) / 1024)
            except (OSError, IndexError, ValueError):
                pass
        time.sleep(1.0 if sample_rss else 0.01)
    out, err = proc.communicate()
    if proc.returncode != 0:
        sys.exit(f"kestrix-record failed: {err}")
    synced(path)
    return time.perf_counter() - t0, rss, out.strip()


def check_every_point(path):
    """Every code of the file against the simulated signal, chunk by chunk; the point count."""
    table = np.array([[code(c, n) for c in range(12)] for n in range(TABLE)], np.int16)
    with h5py.File(path, "r") as f:
        codes, times = f["group0/codes"], f["group0/times"]
        step = codes.chunks[0] * 16
        for at in range(0, codes.shape[0], step):
            c = codes[at:at + step]
            t = times[at:at + step]
            assert np.all(t % 64 == 0), "points off whole samples"
            bad = np.count_nonzero(c != table[(t // 64) % TABLE])
            assert bad == 0, f"{bad} codes differ from the simulated signal in points {at}.."
        return codes.shape[0]


def spot_check(path, count=20000):
    """Codes of `count` points spread over the file against the exact simulated signal (a
    card not in fast mode); the point count."""
    with h5py.File(path, "r") as f:
        codes, times = f["group0/codes"], f["group0/times"]
        total = codes.shape[0]
        for i in np.linspace(0, total - 1, count).astype(np.int64):
            n = int(times[i]) // 64
            row = codes[i]
            assert all(row[c] == code(c, n) for c in range(12)), f"point {i} differs from the simulated signal"
        return total


def main():
    FOLDER.mkdir(parents=True, exist_ok=True)
    rec_path, plain_path = FOLDER / "bench-record.h5", FOLDER / "bench-plain.bin"
    try:
        print(f"{POINTS} points of 12 inputs with time stamps ({POINTS * ROW_BYTES / 1e6:.0f} MB), in {FOLDER}:")
        seconds, _, summary = record(rec_path, "-n", str(POINTS))
        size = rec_path.stat().st_size
        plain = plain_write(plain_path, size)
        plain_path.unlink()
        points = check_every_point(rec_path)
        assert points == POINTS, f"{points} points in the file"
        print(f"  kestrix-record:   {size / seconds / 1e6:7.0f} MB/s  ({seconds:.2f} s to the disk; {summary})")
        print(f"  plain write:      {size / plain / 1e6:7.0f} MB/s  ({plain:.2f} s, the file's {size / 1e6:.0f} MB)")
        ratio = plain / seconds
        print(f"  ratio to the plain write: {ratio:.2f} (from the card, through the link: see bench_record_disk for "
              "the write path alone)")
        print(f"  every point equals the simulated signal ({points} points)")

        seconds, _, summary = record(rec_path, "-n", str(POINTS), "-z", "lz4")
        packed = rec_path.stat().st_size
        check_every_point(rec_path)
        print(f"  with -z lz4: ratio {POINTS * ROW_BYTES / packed:.2f} ({packed / 1e6:.0f} MB), "
              f"{POINTS * ROW_BYTES / seconds / 1e6:.0f} MB/s of points ({seconds:.2f} s); every point checked")

        seconds, rss, summary = record(rec_path, "-t", str(SECONDS), sample_rss=True, paced=True)
        points = spot_check(rec_path)
        t = np.arange(len(rss), dtype=float)
        # The first seconds fill the block pool and the reorder buffer; the slope is of the rest.
        steady = slice(min(5, len(rss) // 2), None)
        slope = np.polyfit(t[steady], np.asarray(rss)[steady], 1)[0] * 60 if len(rss[steady]) >= 2 else float("nan")
        print(f"  {seconds:.0f} s recording at 1 M points/s, paced ({points} points, {rec_path.stat().st_size / 1e6:.0f} "
              f"MB, 20000 points spread over it checked): resident "
              f"memory max {max(rss):.0f} MB, {len(rss)} samples, slope {slope:+.2f} MB/min after the first "
              f"{steady.start} s; target under 300 MB: {'met' if max(rss) < 300 else 'NOT met'}")
    finally:
        for p in (rec_path, plain_path):
            if p.exists():
                p.unlink()


main()
