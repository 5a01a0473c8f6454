"""A user's script for test_interrupt.py and bench/bench_interrupt.py, run as a process of
its own under the simulated card's environment: starts the blocking call named by its argument,
says "waiting" just before, and on Ctrl-C reports what the interrupted call left as one line of
JSON. `interrupt` is the other side: a user at a terminal pressing Ctrl-C."""

import gc
import json
import os
import signal
import subprocess
import sys
import time

import kestrix

RATE = 50_000  # points per second of the 30-s runs: a capture of about 50 MB at the end
SECONDS = 30


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def config(points):
    return kestrix.Config(channels="all", rate=RATE, points=points)


SILENT = kestrix.Trigger("S0C", 10, conv="S0C", threshold=8000, raw=True)  # S0C sits at 1 V: no edge


def blocking(dev, name):
    if name == "sleep":  # Python's own Ctrl-C, without the card: the benchmark's baseline
        return time.sleep(SECONDS)
    if name == "acquire":
        return dev.acquire(config(RATE * SECONDS))
    if name == "acquire_for":
        return dev.acquire_for(config(0), SECONDS)
    if name == "trigger_run":
        return dev.trigger_run(SILENT, idle_timeout=SECONDS)
    if name == "trigger_wait":
        dev.trigger_start(SILENT)
        return dev.trigger_wait(SECONDS)
    if name == "stream":
        for _ in dev.stream(config(0)):
            pass
    raise SystemExit(f"unknown call {name}")


def main(name):
    with kestrix.open() as dev:
        dev.acquire(config(1000))
        gc.collect()
        before = rss_mb()
        print("waiting", flush=True)
        try:
            blocking(dev, name)
            report = {"interrupted": False}
        except KeyboardInterrupt as e:
            print("interrupted", flush=True)
            capture = getattr(e, "capture", None)
            report = {"interrupted": True, "type": type(e).__name__,
                      "partial": capture.partial if capture is not None else None,
                      "points": capture[0].points if capture is not None else None,
                      "running": dev.acq_status().running, "held_growth_mb": rss_mb() - before}
            del e, capture
        gc.collect()
        report["rss_growth_mb"] = rss_mb() - before
        report["after"] = dev.acquire(config(100))[0].points
    print(json.dumps(report), flush=True)


def interrupt(env, call, after=1.0):
    """Runs this script's call, sends SIGINT `after` seconds into it; the seconds until the
    script reported the interrupt, and its report."""
    proc = subprocess.Popen([sys.executable, __file__, call], env={**os.environ, **env}, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "waiting\n", proc.stderr.read()
        time.sleep(after)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = proc.stdout.readline()
        latency = time.monotonic() - sent
        assert line == "interrupted\n", proc.stderr.read()
        report = json.loads(proc.stdout.readline())
        assert proc.wait(timeout=60) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return latency, report


if __name__ == "__main__":
    main(sys.argv[1])
