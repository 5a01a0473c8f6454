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


@pytest.mark.parametrize("make", [
    lambda: kestrix.Config(channels="all", rate=1e6, points=100_000),
    lambda: kestrix.Config(channels="S0A,S2D", timestamps=False, period=250, points=10, merge_delay=40, jumbo=True,
                           time_calibration=-3, flush_us=500),
    lambda: kestrix.Config(channels=[0, 11], period=100, bandwidth=1e6, decimation=1),
    lambda: kestrix.Config(groups={1: dict(sources=1, channels="S0A,S1C")},
                           detectors={0: dict(channel="S0A", threshold=1400, edge="falling", hysteresis=200)},
                           points=50, kernel=("sinc", 16, 0.2, 6.0)),
    lambda: kestrix.Config(channels="S1", period=100, kernel=kestrix.kernel_for_bandwidth(1e6).coefficients),
])
def test_repr_rebuilds_the_configuration(dev, make):
    """The rebuilt configuration programs the engine's registers as the original does."""
    engine = (0x100, 0x104, 0x110, 0x114, 0x118, 0x11C, 0x120, 0x188, 0x224, 0x228)
    written = []
    for cfg in (make(), eval(repr(make()), {"kestrix": kestrix})):
        assert repr(cfg).startswith("kestrix.Config(")
        dev.configure(cfg)
        written.append([dev.reg[r] for r in engine])
    assert written[0] == written[1]
    assert repr(eval(repr(make()), {"kestrix": kestrix})) == repr(make())


def test_repr_follows_what_replaces_what():
    cfg = kestrix.Config(channels="all", bandwidth=1e6)
    cfg.kernel_cubic()  # replaces the bandwidth's kernel, keeps its decimation
    assert repr(cfg) == "kestrix.Config(channels='all', decimation=4, kernel='cubic', packet_beats=180)"
    cfg.rate = 1e5
    cfg.period = 200
    cfg.bandwidth = 2e6
    assert repr(cfg) == "kestrix.Config(channels='all', period=200, bandwidth=2000000.0, packet_beats=180)"


def test_channels_read_back_and_default_packets_fit_standard_frames():
    cfg = kestrix.Config(channels="S1,S2D")
    assert cfg.channels == ("S1A", "S1B", "S1C", "S1D", "S2D") and cfg.packet_beats == 180
    cfg.channels = "all"
    assert cfg.channels == kestrix.INPUTS
    assert kestrix.Config().channels is None
    assert kestrix.Config(jumbo=True).packet_beats == kestrix.Trigger(jumbo=True).packet_beats == 1000
    assert kestrix.Trigger().packet_beats == 180
    with pytest.raises(TypeError, match="^packet_beats and jumbo: give one of them$"):
        kestrix.Config(packet_beats=500, jumbo=True)


def test_repr_rebuilds_a_trigger():
    for trigger in (kestrix.Trigger("S0A,S1A", 1000, conv="S0A", raw=True),
                    kestrix.Trigger("all", 5, convs=[dict(channel="S0B", edge="both", threshold=-20, hysteresis=9),
                                                     dict(channel="S2A", threshold=300, param=7)],
                                    bandwidth=1e6, timestamps=False, jumbo=True)):
        again = eval(repr(trigger), {"kestrix": kestrix})
        assert repr(again) == repr(trigger) and again.conv_count == trigger.conv_count
        again.validate()
    assert (trigger.channels, trigger.points) == (kestrix.INPUTS, 5)


@pytest.mark.parametrize("cfg", [kestrix.Config(period=100, points=10),
                                 kestrix.Config(groups={0: dict(sources=0, channels="all")}, period=100)])
def test_a_configuration_without_a_channel_is_refused(cfg):
    with pytest.raises(kestrix.InvalidArgumentError) as e:
        cfg.validate()
    assert str(e.value) == ("invalid argument: no group in use: group 0 and group 1 have no sources "
                            "(set a group's sources and channels)")


@pytest.mark.parametrize("make, message", [
    (lambda: kestrix.Config(rate=10**400), "rate: does not fit in a C double (at most about 1.8e308)"),
    (lambda: kestrix.Trigger(bandwidth=-(10**309)), "hz: does not fit in a C double (at most about 1.8e308)"),
])
def test_a_number_beyond_a_c_double_is_the_packages_error(make, message):
    with pytest.raises(kestrix.InvalidArgumentError) as e:
        make()
    assert str(e.value) == f"invalid argument: {message}"
