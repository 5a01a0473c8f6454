"""Configurations and kernel designs: the library's checks reach Python as exceptions,
and values C cannot hold never reach the library."""

import numpy as np
import pytest

import kestrix

NOT_Q116 = "invalid argument: coefficient exceeds the Q1.16 range"
ROWS = "invalid argument: {} rows of {} taps (need 64 rows, taps 4..=32 in steps of 4)"


@pytest.mark.parametrize("settings, error, message", [
    (dict(points=-1), kestrix.InvalidArgumentError,
     "invalid argument: points: -1 does not fit in uint32_t (0..=4294967295)"),
    (dict(points=1 << 32), kestrix.InvalidArgumentError,
     "invalid argument: points: 4294967296 does not fit in uint32_t (0..=4294967295)"),
    (dict(points=1.5), TypeError, "points: an integer is needed, not float"),
    (dict(rate="fast"), TypeError, "rate: a number is needed, not str"),
    (dict(rate=0), kestrix.InvalidArgumentError, "invalid argument: generator rate > 0"),
    (dict(period=float("nan")), kestrix.InvalidArgumentError, "invalid argument: generator period > 0"),
    (dict(bandwidth=0), kestrix.InvalidArgumentError, "invalid argument: bandwidth 0 Hz (0 < B <= 20 MHz)"),
    (dict(decimation=5), kestrix.InvalidArgumentError, "invalid argument: decimation r = 0..=4"),
    (dict(merge_delay=65536), kestrix.InvalidArgumentError, "invalid argument: merge delay 16..=65535"),
    (dict(packet_beats=65536), kestrix.InvalidArgumentError, "invalid argument: packet beats 8..=1020"),
    (dict(time_calibration=40000), kestrix.InvalidArgumentError,
     "invalid argument: value: 40000 does not fit in int16_t (-32768..=32767)"),
    (dict(channels=0x1000), kestrix.InvalidArgumentError,
     "invalid argument: group 0..=1, sources 5 bits, channel mask 12 bits"),
    (dict(channels="S0A,S9Z"), kestrix.InvalidArgumentError,
     "invalid argument: 'S9Z' is not an input name (S0A..S2D)"),
    (dict(channels=[0, 12]), kestrix.InvalidArgumentError, "invalid argument: channel index 12 (0..=11)"),
    (dict(channels=" , "), kestrix.InvalidArgumentError, "invalid argument: channel list ' , ' names no input"),
])
def test_a_refused_setting_raises(settings, error, message):
    with pytest.raises(error) as e:
        kestrix.Config(**settings)
    assert str(e.value) == message


@pytest.mark.parametrize("settings, message", [
    (dict(packet_beats=7), "7 payload beats per packet (8..=1020)"),
    (dict(merge_delay=15), "merge delay 15 samples (>= 16)"),
    (dict(channels="all"), "group 0 uses the generator, but no period is set"),
    (dict(channels="all", period=6, bandwidth=1e6), "generator period 6.000 samples is shorter than the engine "
                                                    "needs for 32 taps (11 samples per point)"),
])
def test_validate_reports_the_first_broken_rule(settings, message):
    cfg = kestrix.Config(**settings)
    with pytest.raises(kestrix.InvalidArgumentError) as e:
        cfg.validate()
    assert str(e.value) == f"invalid argument: {message}"


def test_group_and_detector_checks():
    cfg = kestrix.Config()
    cfg.group(1, sources=31, channels=0xFFF)
    with pytest.raises(kestrix.InvalidArgumentError, match="group 0..=1, sources 5 bits, channel mask 12 bits"):
        cfg.group(2, sources=kestrix.GENERATOR, channels="all")
    with pytest.raises(kestrix.InvalidArgumentError, match=r"^invalid argument: detector 0..=3, edges 1..=3, "):
        cfg.detector(0, "S0A", threshold=100, edge=0)
    with pytest.raises(kestrix.InvalidArgumentError, match=r"^invalid argument: channel index 0..=11$"):
        cfg.detector(0, -1, threshold=100)
    with pytest.raises(kestrix.InvalidArgumentError, match=r"^invalid argument: channel index 12 \(0..=11\)$"):
        cfg.detector(0, 12, threshold=100)


def test_properties_keep_what_was_set():
    cfg = kestrix.Config(points=10, rate=1e6, packet_beats=180)
    assert (cfg.points, cfg.rate, cfg.period, cfg.packet_beats, cfg.merge_delay) == (10, 1e6, None, 180, None)
    with pytest.raises(kestrix.InvalidArgumentError):
        cfg.points = -1
    assert cfg.points == 10
    cfg.period = 50  # the same setting as the rate
    assert (cfg.rate, cfg.period) == (None, 50)
    cfg.bandwidth = 1e6
    cfg.decimation = 2
    cfg.kernel_cubic()
    assert (cfg.bandwidth, cfg.decimation) == (None, 2)


def test_kernel_for_bandwidth():
    k = kestrix.kernel_for_bandwidth(10e6)
    assert (k.decimation, k.taps) == (1, 32)
    assert k.coefficients.shape == (64, 32) and k.coefficients.dtype == np.int32
    assert np.all(k.coefficients.sum(axis=1) == 65536)
    assert 0 < k.noise_gain < 1
    assert kestrix.kernel_for_bandwidth(1000).decimation == 4
    with pytest.raises(kestrix.InvalidArgumentError, match=r"^invalid argument: bandwidth 0 Hz \(0 < B <= 20 MHz\)$"):
        kestrix.kernel_for_bandwidth(0)


def test_kernel_rows_round_trip_and_checks():
    cfg = kestrix.Config(channels="all", period=100, points=10)
    cfg.kernel_rows(kestrix.kernel_for_bandwidth(1e6).coefficients)
    cfg.kernel_rows(np.tile(np.array([0, 65536, 0, 0], np.int64), (64, 1)))
    cfg.validate()


@pytest.mark.parametrize("rows, error, message", [
    (np.zeros((63, 4), np.int32), kestrix.InvalidArgumentError, ROWS.format(63, 4)),
    (np.zeros(256, np.int32), kestrix.InvalidArgumentError, ROWS.format(256, 0)),
    (np.zeros((64, 6), np.int32), kestrix.InvalidArgumentError, ROWS.format(64, 6)),
    (np.zeros((64, 36), np.int32), kestrix.InvalidArgumentError,
     "invalid argument: coef: null pointer, or taps not in 4..=32"),
    (np.full((64, 4), 131072), kestrix.InvalidArgumentError, NOT_Q116),
    (np.full((64, 4), 1 << 40), kestrix.InvalidArgumentError, NOT_Q116),
    (np.zeros((64, 4)), TypeError, "coefficients: integers (Q1.16) are needed, not float64"),
])
def test_kernel_rows_are_checked(rows, error, message):
    with pytest.raises(error) as e:
        kestrix.Config().kernel_rows(rows)
    assert str(e.value) == message
