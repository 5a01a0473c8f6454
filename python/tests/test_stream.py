"""Streamed runs: packets one by one, copied out of the library's buffers."""

import numpy as np
import pytest
from signal_model import codes, samples_of

import kestrix

CHANNELS = ("S0A", "S1C", "S2D")


def config(points, **settings):
    cfg = kestrix.Config(channels=",".join(CHANNELS), period=100, points=points, **settings)
    cfg.kernel_identity()
    return cfg


def joined(packets, group=0):
    mine = [p for p in packets if p.group == group]
    return np.concatenate([p.samples for p in mine]), np.concatenate([p.times for p in mine if p.times is not None])


def test_a_streamed_run_delivers_every_point_in_order(dev):
    stream = dev.stream(config(5000, packet_beats=64))
    packets = list(stream)
    seqs = [p.seq for p in packets]
    assert seqs == list(range(seqs[0], seqs[0] + len(packets)))
    group0 = [p for p in packets if p.group == 0]
    assert [p.first_point for p in group0] == list(np.cumsum([0] + [p.points for p in group0[:-1]]))
    assert [p.last for p in group0] == [False] * (len(group0) - 1) + [True]
    end1 = [p for p in packets if p.group == 1]
    assert len(end1) == 1 and end1[0].last and end1[0].points == 0 and end1[0].times is None
    # The packets were copied: the first ones still hold their points after the last receive.
    samples, times = joined(packets)
    assert samples.shape == (5000, 3) and group0[0].channels == (0, 6, 11)
    n = samples_of(times)
    for k, channel in enumerate(group0[0].channels):
        assert np.array_equal(samples[:, k], codes(channel, n))
    assert all(np.all(p.sources == 4) and not np.any(p.invalid) for p in group0)
    assert stream.summary.status.group_points == (5000, 0) and stream.summary.packets == len(packets)


def test_a_run_without_point_count_ends_at_stop(dev):
    received, stopped = 0, False
    with dev.stream(config(0)) as stream:
        for packet in stream:
            received += packet.points
            if received >= 2000 and not stopped:
                stream.stop()
                stopped = True
    assert stream.summary.status.points == received >= 2000


def test_leaving_a_stream_early_stops_and_closes_the_run(dev):
    with dev.stream(config(0)) as stream:
        next(stream)
    assert isinstance(stream.summary, kestrix.RunSummary)
    assert not dev.acq_status().running
    assert dev.acquire(config(100))[0].points == 100


def test_a_silent_stream_times_out_and_stays_open(dev):
    cfg = kestrix.Config()
    cfg.detector(0, "S0C", threshold=8000)  # S0C sits at 1 V: never crosses
    cfg.group(0, sources=1, channels="S0C")
    stream = dev.stream(cfg, idle_timeout=0.3)
    with pytest.raises(kestrix.TimeoutError) as e:
        next(stream)
    assert str(e.value) == "timeout: no packet for 0.3 s; the run is still active (stop() ends it)"
    assert dev.acq_status().running
    stream.close()
    assert not dev.acq_status().running


def test_recv_and_finish_without_a_run(dev):
    with pytest.raises(kestrix.InvalidArgumentError) as e:
        dev.recv(0)
    assert str(e.value) == "invalid argument: no acquisition running: call dev.start() first"
    with pytest.raises(kestrix.InvalidArgumentError, match=r"^invalid argument: no acquisition running$"):
        dev.finish()


def test_a_second_start_is_busy_and_keeps_the_run(dev):
    dev.configure(config(0))
    dev.start()
    with pytest.raises(kestrix.BusyError) as e:
        dev.start()
    assert str(e.value) == ("busy: an acquisition is running; wait until it is done or stop it first: dev.stop() then "
                            "dev.finish(), or dev.abort(), which does both")
    assert dev.recv(5.0) is not None
    dev.stop()
    while not dev.stream_finished():
        dev.recv(0.1)
    assert dev.finish().status.done
