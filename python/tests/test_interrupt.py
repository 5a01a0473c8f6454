"""Ctrl-C during the calls that wait for a run, as a user at a terminal sends it: the run
stops, the card is idle, what arrived is kept as a partial capture and the memory goes."""

import pytest
from interrupted import SECONDS
from interrupted import interrupt as interrupted_by_ctrl_c

import kestrix


def interrupt(env, call):
    latency, report = interrupted_by_ctrl_c(env, call)
    print(f"{call}: interrupted {latency * 1000:.0f} ms after SIGINT; {report}")
    # The fault is a call that runs on to its end: it ends long before. How fast it ends is
    # bench/bench_interrupt.py's to measure.
    assert latency < SECONDS / 3
    return report


@pytest.mark.parametrize("call, points", [
    ("acquire", "some"), ("acquire_for", "some"), ("trigger_run", "none"), ("trigger_wait", "none"),
])
def test_ctrl_c_stops_the_run_and_keeps_a_partial_capture(sim, call, points):
    report = interrupt(sim.env, call)
    assert report["type"] == "Interrupted" and report["partial"] is True
    # One second of a 30-s run arrived: some points, far from all of them.
    if points == "some":
        assert 0 < report["points"] < 5 * 50_000
    else:
        assert report["points"] == 0
    assert report["running"] is False and report["after"] == 100
    assert report["rss_growth_mb"] < 10


def test_ctrl_c_in_a_stream_ends_its_run(sim):
    report = interrupt(sim.env, "stream")
    assert report["type"] == "KeyboardInterrupt" and report["running"] is False and report["after"] == 100


def test_a_stream_left_by_an_exception_ends_its_run_with_the_traceback_kept(dev):
    cfg = kestrix.Config(channels="S0A", period=100)
    try:
        for _ in dev.stream(cfg):
            raise RuntimeError("left")
    except RuntimeError as e:
        kept = e  # as a notebook keeps the last traceback
    assert kept.__traceback__ is not None
    assert not dev.acq_status().running
    assert dev.acquire(kestrix.Config(channels="S0A", period=100, points=10))[0].points == 10


def test_a_stream_left_by_its_time_out_ends_its_run_once_dropped(dev):
    silent = kestrix.Config()
    silent.detector(0, "S0C", threshold=8000)
    silent.group(0, sources=1, channels="S0C")
    try:
        for _ in dev.stream(silent, idle_timeout=0.2):
            pass
    except kestrix.TimeoutError as e:
        kept = e
    assert kept.__traceback__ is not None
    assert not dev.acq_status().running
