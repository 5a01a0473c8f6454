"""The card's serial port against kestrix-sim, whose serial side shares the card's state
with its optical side."""

import numpy as np
import pytest
from conftest import Sim

import kestrix

REG_ID, REG_MERGE_DELAY = 0x000, 0x188


@pytest.fixture
def at(card_env):
    with kestrix.AtPort() as port:
        port.ping()
        yield port


def test_versions_and_status(at):
    version = at.version()
    assert (version.channels, version.slots, version.pl_firmware) == (12, 3, "1.4.2")
    status = at.status()
    assert status.sys100_mhz == 100.0 and status.adc_power and status.aligned == (True, True, True)
    assert status.host == at.host_ip == "127.0.0.1"
    first = at.uptime_ms()
    assert 0 < first <= at.uptime_ms()


def test_registers_are_the_cards(at, dev):
    assert at.reg[REG_ID] == dev.reg[REG_ID] == 0x51423234
    at.reg[REG_MERGE_DELAY] = 33
    assert dev.reg[REG_MERGE_DELAY] == 33
    assert at.reg_write(REG_MERGE_DELAY, 16) == 16 and dev.reg[REG_MERGE_DELAY] == 16


def test_lasers_show_on_the_optical_side(at, dev):
    at.set_lasers(True, False)
    assert (dev.board_status().laser_sfp0, dev.board_status().laser_sfp1) == (True, False)
    assert at.status().laser_sfp0
    at.set_lasers(False)
    assert not dev.board_status().laser_sfp0


def test_ranges_by_input_slot_and_all(at, dev):
    try:
        at.set_range("S1", 5)
        at.set_range(2, 5)
        assert at.ranges() == [10, 10, 5, 10, 5, 5, 5, 5, 10, 10, 10, 10]
        # S0C carries 1 V: 1280 codes on the 5 V range.
        assert np.all(np.abs(dev.raw_capture()[2] - 1280) <= 4)
    finally:
        at.set_range("ALL", 10)
    assert at.ranges() == [10] * 12


def test_readings_and_no_data_without_adc_power(at):
    s0c = at.read("S0C", 1)
    assert isinstance(s0c, kestrix.Stats) and s0c.mean == pytest.approx(637, abs=1)
    everything = at.read_all(0)
    assert len(everything) == 12 and everything[11].mean == pytest.approx(-2548, abs=1)
    at.set_adc_power(False)
    try:
        assert at.read(3) is None
        assert at.read_all(2) == [None] * 12
    finally:
        at.set_adc_power(True)


def test_self_test(at):
    report = at.run_selftest()
    assert report.passed and report.failures == 0 and len(report.lines) > 1
    assert at.selftest_result() == kestrix.SelftestResult(True, True, 0)


def test_conv_sources(at):
    try:
        at.set_conv_sources("S0A,S1B")
        assert [s.channel for s in at.conv_sources()] == [0, 5]
        at.add_conv_source(kestrix.ConvSource("S2A", threshold=-300, hysteresis=50, rising=False, falling=True,
                                              group=1))
        added = at.conv_sources()[-1]
        assert added == kestrix.ConvSource(8, -300, 50, False, True, 1)
        at.remove_conv_source("S0A")
        assert [s.channel for s in at.conv_sources()] == [5, 8]
    finally:
        at.set_conv_sources([])
    assert at.conv_sources() == []


def test_commands_pass_through(at):
    assert at.command("AT") == []
    help_lines = at.command("AT+HELP", timeout=2)
    assert any(line.startswith("AT+RANGE") for line in help_lines)


@pytest.mark.parametrize("call, error, message", [
    (lambda at: at.command("AT\nAT"), kestrix.InvalidArgumentError,
     "invalid argument: AT command: one line of at most 158 characters"),
    (lambda at: at.set_range("S3", 5), kestrix.InvalidArgumentError,
     "invalid argument: 'S3' is not an input name (S0A..S2D)"),
    (lambda at: at.set_range(kestrix.slot(3), 5), kestrix.InvalidArgumentError,
     "invalid argument: target: 0..=11, KESTRIX_SLOT(0..=2) or KESTRIX_ALL"),
    (lambda at: at.set_range("S0A", 3), kestrix.InvalidArgumentError, "invalid argument: range 3 V (10, 5 or 2)"),
    (lambda at: at.set_range("S0A", -10), kestrix.InvalidArgumentError, "invalid argument: range: 10, 5 or 2"),
    (lambda at: at.read(12), kestrix.InvalidArgumentError, "invalid argument: channel index 12 (0..=11)"),
    (lambda at: at.read_all(-1), kestrix.InvalidArgumentError, "invalid argument: window 0..=2"),
    (lambda at: at.add_conv_source(kestrix.ConvSource(0, 100, group=None)), kestrix.InvalidArgumentError,
     "invalid argument: CONV source: group 0 or 1"),
    (lambda at: at.add_conv_source(kestrix.ConvSource(0, 100, rising=False)), kestrix.InvalidArgumentError,
     "invalid argument: CONV source: no edge selected"),
    (lambda at: at.add_conv_source(kestrix.ConvSource(0, 1 << 31)), kestrix.InvalidArgumentError,
     "invalid argument: threshold: 2147483648 does not fit in int32_t (-2147483648..=2147483647)"),
    (lambda at: at.set_conv_sources(range(5)), kestrix.InvalidArgumentError,
     "invalid argument: at most 4 CONV sources (4 edge detectors)"),
    (lambda at: setattr(at, "host_ip", "127.1"), kestrix.InvalidArgumentError, "invalid argument: ip: not an IPv4 address"),
])
def test_bad_arguments_raise_the_librarys_checks(at, call, error, message):
    with pytest.raises(error) as e:
        call(at)
    assert str(e.value) == message


def test_opening_needs_a_port(card_env, monkeypatch, tmp_path):
    monkeypatch.delenv("KESTRIX_PORT")
    with pytest.raises(kestrix.InvalidArgumentError, match="^invalid argument: no serial port: pass one or set "):
        kestrix.AtPort()
    with pytest.raises(kestrix.IoError):
        kestrix.AtPort(tmp_path / "no-such-port")
    with kestrix.AtPort(card_env["KESTRIX_PORT"]) as port:
        port.ping()
    with pytest.raises(kestrix.InvalidArgumentError, match=r"^serial port is closed$"):
        port.ping()


@pytest.fixture
def odd_card(request):
    card = Sim(*request.param)
    with kestrix.AtPort(card.env["KESTRIX_PORT"]) as port:
        yield port
    card.stop()


@pytest.mark.parametrize("odd_card", [("--serial-refuse", "AT+RANGE=")], indirect=True)
def test_a_refusal_is_an_at_error(odd_card):
    with pytest.raises(kestrix.AtError) as e:
        odd_card.command("AT+RANGE=S0A,5")
    assert e.value.code == -4 and e.value.lines == []
    assert str(e.value) == "AT+RANGE=S0A,5 -> ERROR"
    with pytest.raises(kestrix.AtError):
        odd_card.set_range("S0A", 5)
    odd_card.ping()


@pytest.mark.parametrize("odd_card", [("--serial-silent",)], indirect=True)
def test_a_silent_card_times_out(odd_card):
    with pytest.raises(kestrix.TimeoutError) as e:
        odd_card.command("AT", timeout=0.3)
    assert e.value.code == -2 and str(e.value).startswith("timeout: ")


@pytest.mark.parametrize("odd_card", [("--serial-late", "AT+UPTIME?", "1.5")], indirect=True)
def test_an_answer_after_its_time_out_is_not_taken_for_the_next_commands(odd_card):
    with pytest.raises(kestrix.TimeoutError):
        odd_card.command("AT+UPTIME?", timeout=0.5)
    assert any("channels in" in line for line in odd_card.command("ATI"))
    assert odd_card.host_ip == "127.0.0.1"


def test_volts_follow_the_range_set_over_the_serial_port(at, card_env):
    cfg = kestrix.Config(channels="S0C,S1A", period=100, points=2000)
    with kestrix.open(at=at) as dev:
        try:
            at.set_range("S1", 5)
            capture = dev.acquire(cfg)
        finally:
            at.set_range("ALL", 10)
        after = dev.acquire(cfg)
    assert capture.ranges == {name: 5 if name.startswith("S1") else 10 for name in kestrix.INPUTS}
    # S1A carries 2.5 V with a 0.5 V sine; S0C 1 V.
    assert np.mean(capture.volts("S1A")) == pytest.approx(2.5, abs=0.02)
    assert np.mean(capture.volts("S0C")) == pytest.approx(1.0, abs=0.01)
    assert np.mean(after.volts("S1A")) == pytest.approx(2.5, abs=0.02) and after.ranges["S1A"] == 10
    with pytest.raises(kestrix.InvalidArgumentError) as e:
        capture.volts("S1A", 10)
    assert str(e.value) == "invalid argument: S1A was recorded on the 5 V range, not 10 V"


def test_a_port_given_by_name_is_opened_and_closed_with_the_device(card_env):
    with kestrix.open(at=card_env["KESTRIX_PORT"]) as dev:
        assert dev.acquire(kestrix.Config(channels="S2D", period=100, points=10)).ranges["S2D"] == 10
        assert repr(dev.at) == f"<kestrix.AtPort {card_env['KESTRIX_PORT']}>"
    assert dev.at.closed
    with kestrix.AtPort() as again:
        again.ping()
