"""The simulated card for the Python tests: one kestrix-sim per test module, on ports the
system chooses, and the environment a user's script would see under it."""

import os
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import kestrix

ROOT = Path(__file__).resolve().parents[2]
SIM = os.environ.get("KESTRIX_SIM", str(ROOT / "build" / "sim" / "kestrix-sim"))
CLI = os.environ.get("KESTRIX_CLI", str(ROOT / "build" / "cli" / "kestrix"))


def png_size(path):
    """(width, height) of a PNG file."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


class Sim:
    """A running kestrix-sim; ``env`` holds the KESTRIX_* variables it announces."""

    def __init__(self, *options):
        self._log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([SIM, "--ctrl-port", "0", "--data-port", "0", *options], stdout=self._log,
                                     stderr=subprocess.STDOUT, text=True)
        self.env = self._announced()

    def _announced(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self._log.seek(0)
            for line in self._log:
                if line.startswith("export "):
                    return dict(word.split("=", 1) for word in line.split()[1:])
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        raise RuntimeError(f"kestrix-sim did not announce its endpoints: {self.output()}")

    def output(self):
        self._log.seek(0)
        return self._log.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=30)
        self._log.close()


@pytest.fixture(scope="module")
def sim(request):
    """The module's simulated card, started with the module's SIM_OPTIONS."""
    card = Sim(*getattr(request.module, "SIM_OPTIONS", ()))
    yield card
    card.stop()


@pytest.fixture
def card_env(sim, monkeypatch):
    """The environment kestrix-sim gives the command it runs."""
    for name, value in sim.env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("KESTRIX_HOST_PORT", raising=False)
    return sim.env


@pytest.fixture
def dev(card_env):
    """The simulated card, opened from the environment."""
    with kestrix.open() as device:
        yield device
