"""The card over its optical link: registers, status, runs and triggered runs."""

from __future__ import annotations

import ctypes
import os
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

from . import _args, _ffi, errors, records
from ._ffi import lib
from .capture import Capture
from .config import Config, Trigger

#: The card's factory address, used when neither ip nor KESTRIX_IP is given.
FACTORY_IP = "192.168.1.128"
_CHANNELS = len(_args.INPUTS)
_RAW_POINTS = 1024


class Registers:
    """Register access by subscript: ``regs[0x100]`` reads, ``regs[0x100] = v`` writes."""

    def __init__(self, read: Callable[[int], int], write: Callable[[int, int], int]):
        self._read = read
        self._write = write

    def __getitem__(self, addr: int) -> int:
        return self._read(addr)

    def __setitem__(self, addr: int, value: int) -> None:
        self._write(addr, value)


@dataclass(frozen=True)
class Packet:
    """One point packet with its points, copied out of the library's buffers.

    ``samples`` has one row per point and one column per channel of ``channel_mask``;
    ``times``, ``sources`` and ``invalid`` are None when the packet has no time stamps.
    """

    seq: int
    group: int
    first_point: int
    time0: int
    channel_mask: int
    last: bool
    retransmitted: bool
    aux_byte: int
    samples: np.ndarray
    times: np.ndarray | None
    sources: np.ndarray | None
    invalid: np.ndarray | None

    @property
    def points(self) -> int:
        """The number of points in the packet."""
        return self.samples.shape[0]

    @property
    def channels(self) -> tuple[int, ...]:
        """The channel indices of the columns of ``samples``."""
        return _args.channel_indices(self.channel_mask)


def _copy(pointer, count: int, dtype) -> np.ndarray:
    return np.ctypeslib.as_array(pointer, (count,)).astype(dtype, copy=True)


def _packet(p: _ffi.Packet) -> Packet:
    n, k = p.points, p.channels
    samples = _copy(p.samples, n * k, np.int16).reshape(n, k) if p.samples else np.empty((0, k), np.int16)
    stamped = bool(p.times)
    return Packet(p.seq, p.group, p.first_point, p.time0, p.channel_mask, bool(p.last), bool(p.retransmitted),
                  p.aux_byte, samples, _copy(p.times, n, np.uint64) if stamped else None,
                  _copy(p.sources, n, np.uint8) if stamped else None,
                  _copy(p.invalid, n, np.bool_) if stamped else None)


class Device(_ffi.Connection):
    """An open card. Made by kestrix.open(); a context manager that closes it on exit.

    A device is used by one thread at a time. Closing does not stop a run on the card.
    """

    def __init__(self, pointer):
        super().__init__(pointer, lib.kestrix_close)
        #: The card's registers: ``dev.reg[0x100]`` reads, ``dev.reg[0x100] = v`` writes.
        self.reg = Registers(self.read_reg, self.write_reg)

    # ---- status and registers

    def info(self) -> records.Info:
        """Firmware version, geometry and build date and time."""
        return self._out("kestrix_get_info", _ffi.Info, records.Info)

    def board_status(self) -> records.BoardStatus:
        """Board status, lasers and self-test."""
        return self._out("kestrix_board_status_get", _ffi.BoardStatus, records.BoardStatus)

    def net_status(self) -> records.NetStatus:
        """Link state and data-plane counters."""
        return self._out("kestrix_net_status_get", _ffi.NetStatus, records.NetStatus)

    def acq_status(self) -> records.AcqStatus:
        """The acquisition engine's state and counters."""
        return self._out("kestrix_acq_status_get", _ffi.AcqStatus, records.AcqStatus)

    def sample_rate(self) -> float:
        """The measured sample clock in hertz."""
        return self._scalar("kestrix_sample_rate_hz", ctypes.c_double)

    def read_reg(self, addr: int) -> int:
        """One register."""
        return self._scalar("kestrix_reg_read", ctypes.c_uint32, addr)

    def write_reg(self, addr: int, value: int) -> int:
        """Writes one register; returns the value the card answered with."""
        return self._scalar("kestrix_reg_write", ctypes.c_uint32, addr, value)

    def read_regs(self, addr: int, count: int) -> np.ndarray:
        """count registers at addr, addr + 4, ... (uint32)."""
        values = np.zeros(_ffi.fits(count, ctypes.c_size_t, "count"), np.uint32)
        lib.kestrix_reg_read_many(self._ptr, addr, values.ctypes.data_as(ctypes.POINTER(ctypes.c_uint32)), count)
        return values

    def read_window(self, window: int, channel: int | str) -> records.Stats:
        """Statistics of one input over window 0 (1 ms), 1 (100 ms) or 2 (1 s)."""
        out = self._call_out("kestrix_read_window", _ffi.Stats, window, _args.channel_index(channel))
        return records.from_struct(records.Stats, out)

    def raw_capture(self, dec: int = 0) -> np.ndarray:
        """A raw capture of every 2^dec-th sample (dec 0..15): (12, 1024) int16, a row per input."""
        samples = np.zeros((_CHANNELS, _RAW_POINTS), np.int16)
        lib.kestrix_raw_capture(self._ptr, dec, samples.ctypes.data_as(ctypes.POINTER(ctypes.c_int16)))
        return samples

    # ---- runs

    def configure(self, cfg: Config) -> None:
        """Validates cfg and writes it to the idle engine; nothing is started."""
        lib.kestrix_configure(self._ptr, _settings(cfg, Config, "cfg"))

    def start(self) -> None:
        """Starts a run of the configuration last written; its packets come through recv()."""
        lib.kestrix_start(self._ptr)

    def stop(self) -> None:
        """Ends the run; its remaining packets and end packets still come through recv()."""
        lib.kestrix_stop(self._ptr)

    def recv(self, timeout: float = 1.0) -> Packet | None:
        """The next packet of the running stream in sequence order, or None when none came
        within timeout seconds."""
        packet = _ffi.Packet()
        got = lib.kestrix_recv(self._ptr, _ffi.milliseconds(timeout, "timeout"), ctypes.byref(packet))
        return _packet(packet) if got == 1 else None

    def stream_finished(self) -> bool:
        """True once the end packets of both groups have been delivered."""
        return lib.kestrix_stream_finished(self._ptr) == 1

    def finish(self) -> records.RunSummary:
        """Closes the run and returns its summary; the device has no stream afterwards."""
        return self._out("kestrix_finish", _ffi.RunSummary, records.RunSummary)

    def acquire(self, cfg: Config) -> Capture:
        """A whole run of the configured point count. TimeoutError after 10 s without data."""
        capture = ctypes.POINTER(_ffi.Capture)()
        lib.kestrix_acquire(self._ptr, _settings(cfg, Config, "cfg"), ctypes.byref(capture))
        return Capture(capture)

    def acquire_for(self, cfg: Config, seconds: float) -> Capture:
        """A whole run of the given duration (STOP then), whatever the configured point count."""
        capture = ctypes.POINTER(_ffi.Capture)()
        lib.kestrix_acquire_for(self._ptr, _settings(cfg, Config, "cfg"), _ffi.milliseconds(seconds, "seconds"),
                                ctypes.byref(capture))
        return Capture(capture)

    def stream(self, cfg: Config, idle_timeout: float | None = 10.0) -> Stream:
        """Configures and starts a run and returns its packets as an iterator (see Stream)."""
        return Stream(self, cfg, idle_timeout)

    # ---- triggered runs

    def trigger_start(self, trigger: Trigger) -> None:
        """Programs and starts a triggered run and returns at once; collect it with trigger_wait()."""
        lib.kestrix_trigger_start(self._ptr, _settings(trigger, Trigger, "trigger"))

    def trigger_wait(self, timeout: float) -> Capture | None:
        """Collects the triggered run for at most timeout seconds: its capture once complete, else None."""
        capture = ctypes.POINTER(_ffi.Capture)()
        done = lib.kestrix_trigger_wait(self._ptr, _ffi.milliseconds(timeout, "timeout"), ctypes.byref(capture))
        return Capture(capture) if done == 1 else None

    def trigger_run(self, trigger: Trigger, idle_timeout: float | None = None) -> Capture:
        """Starts a triggered run and collects it until complete. TimeoutError after
        idle_timeout seconds (None: 10 s) without a new point; the run then stays active."""
        capture = ctypes.POINTER(_ffi.Capture)()
        lib.kestrix_trigger_run(self._ptr, _settings(trigger, Trigger, "trigger"),
                                _ffi.milliseconds(idle_timeout, "idle_timeout"), ctypes.byref(capture))
        return Capture(capture)

    def trigger_state(self) -> records.TriggerState:
        """The engine's view of the triggered run and the detector counters."""
        return self._out("kestrix_trigger_get_state", _ffi.TriggerState, records.TriggerState)


def _settings(settings, cls, name: str):
    """The handle of a Config or Trigger; None stays NULL for the library to judge."""
    if settings is None:
        return None
    if not isinstance(settings, cls):
        raise TypeError(f"{name}: a kestrix.{cls.__name__} is needed, not {type(settings).__name__}")
    return settings._handle.ptr


class Stream:
    """The packets of one run, in sequence order, as an iterator; made by Device.stream().

    Iteration ends once both groups' end packets have arrived; ``summary`` then holds the
    run summary. For a run without a point count call stop() to end it. Leaving a ``with``
    block, close() or dropping the stream early stops the run and closes it.
    Raises TimeoutError when no packet comes for ``idle_timeout`` seconds (None: no limit).
    """

    _SLICE = 0.1

    def __init__(self, device: Device, cfg: Config, idle_timeout: float | None):
        self._device = device
        self._idle_timeout = idle_timeout
        #: The run summary, once the run has ended.
        self.summary: records.RunSummary | None = None
        device.configure(cfg)
        device.start()
        self._open = True

    def __iter__(self) -> Stream:
        return self

    def __next__(self) -> Packet:
        last = time.monotonic()
        while self._open:
            if self._device.stream_finished():
                self._open = False
                self.summary = self._device.finish()
                break
            packet = self._device.recv(self._SLICE)
            if packet is not None:
                return packet
            if self._idle_timeout is not None and time.monotonic() - last > self._idle_timeout:
                raise errors.TimeoutError(f"timeout: no packet for {self._idle_timeout} s; the run is still "
                                          "active (stop() ends it)")
        raise StopIteration

    def stop(self) -> None:
        """Ends the run on the card; its remaining packets still come."""
        self._device.stop()

    def close(self) -> None:
        """Stops the run if it has not ended and closes it, dropping packets not yet read."""
        if not self._open:
            return
        self._open = False
        try:
            if not self._device.stream_finished():
                self._device.stop()
        finally:
            self.summary = self._device.finish()

    def __enter__(self) -> Stream:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self):
        if getattr(self, "_open", False) and not self._device.closed:
            try:
                self.close()
            except errors.Error:
                pass


def open(ip: str | None = None, *, ctrl_port: int | None = None, data_port: int | None = None,
         host_port: int | None = None, program_destination: bool = True, timeout: float | None = None) -> Device:
    """Opens the card at ip and checks its identity.

    Each setting not given comes from the environment variable the kestrix tool reads
    (KESTRIX_IP, KESTRIX_CTRL_PORT, KESTRIX_DATA_PORT, KESTRIX_HOST_PORT), else from the
    defaults: the factory address, ports 5001 and 5000, and a host port the system chooses.
    ``timeout`` is the register time-out in seconds (None: 200 ms). A card that does not
    answer raises TimeoutError.
    """
    if ip is None:
        ip = os.environ.get("KESTRIX_IP") or FACTORY_IP
    ports = [port if port is not None else _args.port_from_env(env, default)
             for port, env, default in ((ctrl_port, "KESTRIX_CTRL_PORT", 5001), (data_port, "KESTRIX_DATA_PORT", 5000),
                                        (host_port, "KESTRIX_HOST_PORT", 0))]
    dev = ctypes.POINTER(_ffi.Device)()
    lib.kestrix_open_ex(ip, *ports, bool(program_destination), _ffi.milliseconds(timeout, "timeout"),
                        ctypes.byref(dev))
    return Device(dev)
