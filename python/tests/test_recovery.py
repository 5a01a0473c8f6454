"""Runs that end badly leave a card the next run can use: a fast stream left after its first
packet, and a run whose program was killed, stopped from a new program that then gets its
own run whole."""

import os
import signal
import subprocess
import sys
import time

import kestrix

POINTS = 5000


def whole_capture(dev):
    g0, _ = dev.acquire(kestrix.Config(channels="S0A", period=100, points=POINTS)).groups
    return g0.points


def wait_until_idle(dev, seconds=20):
    deadline = time.monotonic() + seconds
    while dev.acq_status().running:
        assert time.monotonic() < deadline, "the run did not end"
        time.sleep(0.01)


def test_breaking_out_of_a_fast_stream_leaves_a_card_that_starts_again(dev):
    for _ in dev.stream(kestrix.Config(channels="all", rate=1e7, points=0)):
        break
    assert whole_capture(dev) == POINTS


KILLED = """
import sys, kestrix
dev = kestrix.open()
dev.configure(kestrix.Config(channels="all", rate=1e6, points=0))
dev.start()
assert dev.recv(10.0) is not None
print("running", flush=True)
sys.stdin.read()
"""


def test_a_run_whose_program_was_killed_is_stopped_by_the_next_one(card_env):
    program = subprocess.Popen([sys.executable, "-c", KILLED], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True, env=dict(os.environ))
    try:
        assert program.stdout.readline() == "running\n"
    finally:
        os.kill(program.pid, signal.SIGKILL)
        program.wait()
    with kestrix.open() as dev:
        assert dev.acq_status().running
        dev.stop()
        wait_until_idle(dev)
        assert whole_capture(dev) == POINTS
