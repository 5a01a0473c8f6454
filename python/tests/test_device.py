"""Opening the card, its status, registers, statistics and raw capture."""

import gc
import socket
import threading
import time
import weakref

import numpy as np
import pytest

import kestrix

REG_ID, REG_VERSION, REG_HOST_PORT = 0x000, 0x004, 0x21C
REG_MERGE_DELAY = 0x188


def test_open_takes_the_card_from_the_environment(dev, card_env):
    info = dev.info()
    assert info == kestrix.Info(1, 4, 2, 12, 3, "2025-11-20", "14:30:15")
    assert info.version == "1.4.2"


def test_open_with_explicit_settings(card_env, monkeypatch):
    for name in ("KESTRIX_IP", "KESTRIX_CTRL_PORT", "KESTRIX_DATA_PORT"):
        monkeypatch.setenv(name, "bad")
    with kestrix.open(card_env["KESTRIX_IP"], ctrl_port=int(card_env["KESTRIX_CTRL_PORT"]),
                      data_port=int(card_env["KESTRIX_DATA_PORT"]), timeout=0.5) as dev:
        assert dev.reg[REG_ID] == 0x51423234


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_host_port_from_the_environment_is_where_the_card_sends(card_env, monkeypatch):
    port = free_udp_port()
    monkeypatch.setenv("KESTRIX_HOST_PORT", str(port))
    with kestrix.open() as dev:
        assert dev.reg[REG_HOST_PORT] >> 16 == port
        assert dev.acquire(kestrix.Config(channels="S0A", period=100, points=10))[0].points == 10


@pytest.mark.parametrize("name, value", [("KESTRIX_CTRL_PORT", "50x1"), ("KESTRIX_DATA_PORT", "70000"),
                                         ("KESTRIX_HOST_PORT", "-1")])
def test_a_bad_port_in_the_environment_is_refused(card_env, monkeypatch, name, value):
    monkeypatch.setenv(name, value)
    with pytest.raises(kestrix.InvalidArgumentError) as e:
        kestrix.open()
    assert str(e.value) == f"invalid argument: {name}={value!r} is not a port number (0..=65535)"


@pytest.mark.parametrize("ip, message", [
    ("127.0.0", "ip: not an IPv4 address"),
    (b"127.0.0.\xff", "ip: not UTF-8"),
    ("127.0.0.1\0junk", "ip: contains a NUL character"),
])
def test_open_checks_the_address(ip, message):
    with pytest.raises(kestrix.InvalidArgumentError) as e:
        kestrix.open(ip, ctrl_port=1, data_port=1)
    assert str(e.value) == f"invalid argument: {message}"


def test_status_records(dev):
    board, net, acq = dev.board_status(), dev.net_status(), dev.acq_status()
    assert board.power_ok and board.adc_aligned == (True, True, True) and board.fifo_error == (False,) * 3
    assert net.link_up and isinstance(net.packets_sent, int)
    assert not acq.running
    dev.acquire(kestrix.Config(channels="S0A,S0B", period=100, points=25))
    assert dev.acq_status() == kestrix.AcqStatus(False, True, 25, (25, 0), 0, 0, 0, False)
    assert dev.sample_rate() == pytest.approx(100e6, rel=1e-3)


def test_registers_by_subscript_and_in_blocks(dev):
    dev.reg[REG_MERGE_DELAY] = 40
    assert dev.reg[REG_MERGE_DELAY] == 40
    assert dev.write_reg(REG_MERGE_DELAY, 16) == 16
    block = dev.read_regs(REG_ID, 5)
    assert block.dtype == np.uint32 and block.tolist() == [dev.reg[REG_ID + 4 * i] for i in range(5)]
    assert dev.read_regs(REG_ID, 0).size == 0


def test_statistics_window_of_a_dc_input(dev):
    s0c = dev.read_window(1, "S0C")  # 1.0 V with 2 mV of noise: 637 codes
    assert isinstance(s0c, kestrix.Stats)
    assert s0c.mean == pytest.approx(637, abs=1) and s0c.min >= 635 and s0c.max <= 639
    assert dev.read_window(2, "s2d").mean == pytest.approx(-2548, abs=1)  # names in any case


def test_raw_capture_has_a_row_per_input(dev):
    raw = dev.raw_capture(3)
    assert raw.shape == (12, 1024) and raw.dtype == np.int16
    # DC inputs sit on their own rows: S0C at 1 V, S2A at 3.3 V, S2D at -4 V.
    for row, level in ((2, 637), (8, 2102), (11, -2548)):
        assert np.all(np.abs(raw[row] - level) <= 3), row
    assert np.all(np.abs(np.abs(raw[0]) - 2548) <= 3)  # S0A: the ±4 V square wave


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.read_window(-1, 0), kestrix.InvalidArgumentError, "invalid argument: window 0..=2"),
    (lambda d: d.read_window(3, 0), kestrix.InvalidArgumentError, "invalid argument: window 3 (0..=2)"),
    (lambda d: d.read_window(0, 12), kestrix.InvalidArgumentError, "invalid argument: channel index 12 (0..=11)"),
    (lambda d: d.read_window(0, "S3A"), kestrix.InvalidArgumentError,
     "invalid argument: 'S3A' is not an input name (S0A..S2D)"),
    (lambda d: d.raw_capture(16), kestrix.InvalidArgumentError, "invalid argument: capture decimation 2^16 (0..=15)"),
    (lambda d: d.raw_capture(-1), kestrix.InvalidArgumentError,
     "invalid argument: dec: -1 does not fit in uint8_t (0..=255)"),
    (lambda d: d.reg[0x10000], kestrix.InvalidArgumentError,
     "invalid argument: addr: 65536 does not fit in uint16_t (0..=65535)"),
    (lambda d: d.reg.__setitem__(0x100, -1), kestrix.InvalidArgumentError,
     "invalid argument: value: -1 does not fit in uint32_t (0..=4294967295)"),
    (lambda d: d.reg["0x100"], TypeError, "addr: an integer is needed, not str"),
    (lambda d: d.read_regs(0, -2), kestrix.InvalidArgumentError,
     "invalid argument: count: -2 does not fit in size_t (0..=18446744073709551615)"),
    (lambda d: d.recv(-1), kestrix.InvalidArgumentError, "invalid argument: timeout: -1 s (0..=4294967.295 s)"),
])
def test_bad_arguments_raise_never_crash(dev, call, error, message):
    with pytest.raises(error) as e:
        call(dev)
    assert str(e.value) == message


def test_a_closed_device_says_so(card_env):
    with kestrix.open() as dev:
        pass
    assert dev.closed
    for call in (dev.info, lambda: dev.reg[0], lambda: dev.acquire(kestrix.Config(channels="S0A", period=100))):
        with pytest.raises(kestrix.InvalidArgumentError, match=r"^device is closed$"):
            call()
    dev.close()


def test_two_threads_share_one_device(dev):
    """Register exchanges and whole runs of two threads on one handle keep to their own
    answers: without the lock they would read each other's replies."""
    failures = []

    def registers():
        for _ in range(300):
            block = dev.read_regs(REG_ID, 5)
            if dev.reg[REG_ID] != 0x51423234 or block[0] != 0x51423234 or dev.info().inputs != 12:
                failures.append("register")

    def runs():
        for _ in range(15):
            if dev.acquire(kestrix.Config(channels="S0A,S1B", period=100, points=300))[0].points != 300:
                failures.append("run")

    threads = [threading.Thread(target=f) for f in (registers, registers, runs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert failures == [] and not any(t.is_alive() for t in threads)


def test_close_from_another_thread_stops_a_running_acquire_and_waits(card_env):
    dev = kestrix.open()
    points = 30 * 50_000
    outcome = {}

    def run():
        outcome["capture"] = dev.acquire(kestrix.Config(channels="all", rate=50_000, points=points))

    worker = threading.Thread(target=run)
    worker.start()
    with kestrix.open(program_destination=False) as watcher:
        deadline = time.monotonic() + 30
        # Until the run is under way: running, with points of its own.
        while not ((status := watcher.acq_status()).running and status.points) and time.monotonic() < deadline:
            time.sleep(0.05)
        dev.close()
        assert dev.closed and not watcher.acq_status().running
    worker.join(timeout=30)
    capture = outcome["capture"]
    assert capture.partial and 0 < capture[0].points < points
    assert "(partial)" in repr(capture)


def test_a_dropped_handle_closes_at_once(card_env):
    gc.disable()
    try:
        port = kestrix.AtPort()
        assert port.reg[REG_ID] == 0x51423234
        del port
        with kestrix.AtPort() as again:  # the serial port is free again
            again.ping()
        dev = kestrix.open()
        assert dev.reg[REG_ID] == 0x51423234
        handle = weakref.ref(dev._handle)
        del dev
        assert handle() is None
    finally:
        gc.enable()


def test_repr_names_the_card(dev, card_env):
    assert repr(dev) == (f"<kestrix.Device {card_env['KESTRIX_IP']} ctrl port {card_env['KESTRIX_CTRL_PORT']} "
                         f"data port {card_env['KESTRIX_DATA_PORT']}>")
    with dev.stream(kestrix.Config(channels="S0A", period=100, points=400)) as stream:
        packets = list(stream)
    assert repr(stream) == f"<kestrix.Stream ended: {len(packets)} packets, 400 points read>"


def test_abort_ends_a_run_started_by_anyone(dev, card_env):
    dev.configure(kestrix.Config(channels="S0A", period=100))
    dev.start()
    with kestrix.open(program_destination=False) as other:
        with pytest.raises(kestrix.BusyError, match=r"dev\.stop\(\) then dev\.finish\(\), or dev\.abort\(\)"):
            other.acquire(kestrix.Config(channels="S0A", period=100, points=10))
        other.abort()
    assert not dev.acq_status().running
    dev.abort()  # drops the handle's stream without a word
    assert dev.acquire(kestrix.Config(channels="S0A", period=100, points=10))[0].points == 10


@pytest.mark.parametrize("seconds, message", [
    (0.0004, "timeout: 0.0004 s is below the library's resolution of 1 ms"),
    (10**400, "timeout: " + str(10**400) + " s (0..=4294967.295 s)"),
    (float("inf"), "timeout: inf s (0..=4294967.295 s)"),
])
def test_a_time_the_library_cannot_hold_is_refused(dev, seconds, message):
    with pytest.raises(kestrix.InvalidArgumentError) as e:
        dev.recv(seconds)
    assert str(e.value) == f"invalid argument: {message}"


def test_a_time_out_says_when_another_program_took_the_data(dev, card_env):
    with kestrix.open() as thief:  # opened later: the card now sends to it
        with pytest.raises(kestrix.TimeoutError) as e:
            next(dev.stream(kestrix.Config(channels="S0A", period=100, points=50_000), idle_timeout=0.3))
        ours = thief.read_regs(0x218, 2)
    text = str(e.value)
    assert text.startswith("timeout: no packet for 0.3 s; the run is still active (stop() ends it); the card sends "
                           f"its data to 127.0.0.1:{int(ours[1]) >> 16}, not to this program (127.0.0.1:")
    assert text.endswith("another program opened the card after this one (open it again here to take the data back)")
