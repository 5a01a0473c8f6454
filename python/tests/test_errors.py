"""Result codes as exceptions: each kind of failure of the card raises its class with the
library's text."""

import builtins

import pytest
from conftest import Sim

import kestrix


@pytest.fixture
def faulty(request):
    """A simulated card with the faults of the test's parameter."""
    card = Sim(*request.param)
    yield card.env
    card.stop()


def run_of(env):
    with kestrix.open(env["KESTRIX_IP"], ctrl_port=int(env["KESTRIX_CTRL_PORT"]),
                      data_port=int(env["KESTRIX_DATA_PORT"]), timeout=0.05) as dev:
        dev.acquire(kestrix.Config(channels="S0A", period=100, points=10))


@pytest.mark.parametrize("faulty, error, builtin, text", [
    (("--silent",), kestrix.TimeoutError, builtins.TimeoutError,
     "timeout: no answer from 127.0.0.1:{KESTRIX_CTRL_PORT} (register access)"),
    (("--identity", "0x12345678"), kestrix.DeviceError, Exception,
     "device error: ID register 0x12345678, expected 0x51423234"),
    (("--reject-start",), kestrix.BusyError, Exception,
     "busy: START rejected: another acquisition was started in the meantime"),
], indirect=["faulty"])
def test_a_failing_card_raises_the_kind_and_text_of_the_library(faulty, error, builtin, text):
    with pytest.raises(error) as e:
        run_of(faulty)
    assert isinstance(e.value, kestrix.Error) and isinstance(e.value, builtin)
    assert e.value.code == error.code < 0
    assert str(e.value) == e.value.text == text.format(**faulty)


def test_a_file_error_is_an_os_error(dev, tmp_path):
    capture = dev.acquire(kestrix.Config(channels="S0A", period=100, points=10))
    with pytest.raises(kestrix.IoError) as e:
        capture.write_csv(tmp_path / "missing" / "data.csv")
    assert isinstance(e.value, OSError) and e.value.code == -1
    assert str(e.value).startswith("I/O error: ") and "No such file or directory" in str(e.value)


def test_bad_arguments_are_value_errors():
    with pytest.raises(ValueError):
        kestrix.Config(packet_beats=70000)
