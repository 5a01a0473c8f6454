"""Triggered runs on the simulated card's 5 kHz square wave on S0A, and the settings' checks."""

import socket
import time

import numpy as np
import pytest
from signal_model import codes, samples_of

import kestrix

SQUARE_PERIOD = 20000  # samples of the 5 kHz square wave on S0A


def assert_rising_edges_of_s0a(capture, points, channels):
    g = capture[0]
    assert (g.points, g.channels) == (points, channels)
    n = samples_of(g.times)
    assert np.all(n % SQUARE_PERIOD == 0) and np.all(np.diff(n) > 0)
    assert np.all(g.sources == 0)
    for channel in channels:
        assert np.array_equal(g.column(channel), codes(channel, n))
    assert np.all(g.column("S0A") >= kestrix.DEFAULT_THRESHOLD)


def test_trigger_run_takes_a_point_on_every_edge(dev):
    capture = dev.trigger_run(kestrix.Trigger("S0A,S1A", 200, conv="S0A", raw=True))
    assert_rising_edges_of_s0a(capture, 200, (0, 4))
    state = dev.trigger_state()
    assert state.complete and not state.running and state.points == state.target_points == 200
    assert state.channels == 0b10001 and state.counts[0] >= 200


def test_trigger_start_then_wait(dev):
    dev.trigger_start(kestrix.Trigger(["S0A", "S2B"], 300, conv=0, edge=kestrix.Edge.RISING, raw=True))
    deadline = time.monotonic() + 60
    capture = None
    while capture is None and time.monotonic() < deadline:
        capture = dev.trigger_wait(0.05)
    assert_rising_edges_of_s0a(capture, 300, (0, 9))


def test_a_trigger_without_edges_times_out_and_stays_active(dev):
    silent = kestrix.Trigger("S0C", 10, conv="S0C", threshold=8000, raw=True)
    with pytest.raises(kestrix.TimeoutError) as e:
        dev.trigger_run(silent, idle_timeout=0.3)
    assert str(e.value) == ("timeout: no data for 0.3 s; 0 points received (no CONV edges?); the run is still "
                            "active, call dev.trigger_wait() to go on, dev.stop() then dev.trigger_wait() to end it "
                            "with what came, or dev.abort() to end it and drop it")
    assert dev.trigger_wait(0) is None
    with pytest.raises(kestrix.BusyError):
        dev.trigger_start(silent)
    dev.stop()
    deadline = time.monotonic() + 60
    capture = None
    while capture is None and time.monotonic() < deadline:
        capture = dev.trigger_wait(0.1)
    assert capture[0].points == 0


def test_wait_without_a_triggered_run(dev):
    with pytest.raises(kestrix.InvalidArgumentError) as e:
        dev.trigger_wait(0)
    assert str(e.value) == "invalid argument: no trigger started: call dev.trigger_start() first"


@pytest.mark.parametrize("make, error, message", [
    (lambda: kestrix.Trigger("S0A", 0), kestrix.InvalidArgumentError,
     "invalid argument: trigger target: points per channel must be >= 1"),
    (lambda: kestrix.Trigger(0, 5), kestrix.InvalidArgumentError, "invalid argument: trigger target: no channel"),
    (lambda: kestrix.Trigger(0x1000, 5), kestrix.InvalidArgumentError, "invalid argument: channel mask: 12 bits"),
    (lambda: kestrix.Trigger("S0A"), TypeError, "Trigger: channels and points go together"),
    (lambda: kestrix.Trigger(conv="S0A", edge="sideways"), kestrix.InvalidArgumentError,
     "invalid argument: edge 'sideways': 'rising', 'falling' or 'both'"),
    (lambda: kestrix.Trigger(conv="S0A", edge=4), kestrix.InvalidArgumentError,
     "invalid argument: edge: KESTRIX_EDGE_RISING (1), KESTRIX_EDGE_FALLING (2) or KESTRIX_EDGE_BOTH (3)"),
    (lambda: kestrix.Trigger(conv="S0A", threshold=8192), kestrix.InvalidArgumentError,
     "invalid argument: threshold -8192..=8191, hysteresis 0..=8191"),
    (lambda: kestrix.Trigger(conv=12), kestrix.InvalidArgumentError, "invalid argument: channel index 12 (0..=11)"),
    (lambda: kestrix.Trigger(packet_beats=7), kestrix.InvalidArgumentError, "invalid argument: packet beats 8..=1020"),
    (lambda: kestrix.Trigger(bandwidth=25e6), kestrix.InvalidArgumentError,
     "invalid argument: bandwidth 25000000 Hz (0 < B <= 20 MHz)"),
    (lambda: kestrix.Trigger().validate(), kestrix.InvalidArgumentError,
     "invalid argument: no trigger target: set the channels and the number of points first"),
])
def test_settings_are_checked_by_the_library(make, error, message):
    with pytest.raises(error) as e:
        make()
    assert str(e.value) == message


def test_conv_entries(dev):
    trigger = kestrix.Trigger("S0A", 10)
    for channel in ("S0A", "S0B", "S0C", "S0D"):
        trigger.add_conv(channel, "both", threshold=100)
    with pytest.raises(kestrix.InvalidArgumentError, match=r"^invalid argument: at most 4 CONV channels$"):
        trigger.add_conv("S1A")
    trigger.add_conv("S0C", "falling", threshold=-100)
    assert trigger.conv_count == 4
    trigger.remove_conv("S1A")
    trigger.remove_conv(1)
    assert trigger.conv_count == 3
    trigger.conv("S0A")
    assert trigger.conv_count == 1
    trigger.clear_conv()
    assert trigger.conv_count == 0


def test_properties_keep_what_was_set_and_survive_a_refusal():
    trigger = kestrix.Trigger("S0A", 10, conv="S0A", bandwidth=1e6, packet_beats=180, timestamps=False)
    assert (trigger.bandwidth, trigger.packet_beats, trigger.timestamps) == (1e6, 180, False)
    with pytest.raises(kestrix.InvalidArgumentError):
        trigger.packet_beats = 2000
    assert trigger.packet_beats == 180
    trigger.raw()
    assert trigger.bandwidth is None
    trigger.validate()


def test_a_time_out_names_the_program_that_took_the_data(card_env):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with kestrix.open(host_port=port) as dev:
        with kestrix.open() as thief:  # opened later: the card now sends to it
            theirs = int(thief.reg[0x21C]) >> 16
            with pytest.raises(kestrix.TimeoutError) as e:
                dev.trigger_run(kestrix.Trigger("S0A", 100_000, conv="S0A", raw=True), idle_timeout=0.3)
            dev.abort()
        assert not dev.acq_status().running
    assert str(e.value) == (
        "timeout: no data for 0.3 s; 0 points received; the run is still active, call dev.trigger_wait() to go on, "
        "dev.stop() then dev.trigger_wait() to end it with what came, or dev.abort() to end it and drop it; the card "
        f"sends its data to 127.0.0.1:{theirs}, not to this program (127.0.0.1:{port}): another program opened the "
        "card after this one (open it again here to take the data back)")
