"""The card over its optical link: registers, status, runs and triggered runs."""

from __future__ import annotations

import ctypes
import os
import threading
import time
import warnings
import weakref
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import NamedTuple

import numpy as np

from . import _args, _ffi, errors, records
from ._base import Registers
from ._ffi import lib
from .at import AtPort
from .capture import Capture
from .config import Config, Trigger

#: The card's factory address, used when neither ip nor KESTRIX_IP is given.
FACTORY_IP = "192.168.1.128"
_CHANNELS = len(_args.INPUTS)
_RAW_POINTS = 1024
# The card's data destination: its address, then its port in the upper half of the next register.
_REG_HOST_IP = 0x218
#: How long a waiting call sleeps between looks at signals and at close() from another thread.
_SLICE = 0.05
_RECV_SLICE_MS = 100
#: How often STOP is sent again while a stopped run has not ended (it may have been sent
#: between the configuration and the start).
_STOP_AGAIN = 0.5
#: How long abort() and an interrupted trigger_wait() wait for the card to end its run.
_END_TIMEOUT = 10.0

Ranges = int | Iterable[int] | Mapping[int | str, int]

# The library's advice in its texts, in the words of this package.
_PYTHON_WORDS = (
    ("call kestrix_trigger_wait until it returns 1, or kestrix_finish to drop it",
     "call dev.trigger_wait() until it returns the capture, or dev.abort() to stop the run and drop it"),
    ("call kestrix_trigger_wait to take its capture, or kestrix_finish to drop it",
     "call dev.trigger_wait() to take its capture, or dev.finish() to drop it"),
    ("call kestrix_trigger_wait to go on or kestrix_stop to end it",
     "call dev.trigger_wait() to go on, dev.stop() then dev.trigger_wait() to end it with what came, or "
     "dev.abort() to end it and drop it"),
    ("call kestrix_trigger_start first", "call dev.trigger_start() first"),
    ("call kestrix_start first", "call dev.start() first"),
    ("wait until it is done or stop it first",
     "wait until it is done or stop it first: dev.stop() then dev.finish(), or dev.abort(), which does both"),
)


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


class _Endpoint(NamedTuple):
    ip: str
    ctrl_port: int
    data_port: int
    timeout_ms: int


def _ipv4(value: int) -> str:
    return ".".join(str(value >> shift & 0xFF) for shift in (24, 16, 8, 0))


class Device(_ffi.Connection):
    """An open card. Made by kestrix.open(); a context manager that closes it on exit.

    Threads may share a device: its calls are serialised. Ctrl-C interrupts every call
    that waits for a run (acquire, acquire_for, trigger_run, trigger_wait, a stream's
    iteration) within a fraction of a second: the run is stopped, the card left idle and
    kestrix.Interrupted raised with what arrived as a partial capture. close() from another
    thread stops such a call, which then returns its partial capture, and waits for it.
    """

    _what = "device"

    def __init__(self, pointer, endpoint: _Endpoint):
        super().__init__(pointer, lib.kestrix_close)
        self._endpoint = endpoint
        self._closing = False
        self._stream: weakref.ref[Stream] | None = None
        self._trigger_ranges: dict[str, int] = {}
        #: The card's serial port, if given to open(): each capture records the input
        #: ranges read over it when its run starts.
        self.at: AtPort | None = None
        self._owns_at = False
        # Where the card sent its data once this device had opened it, when it did.
        self._destination: tuple[int, int] | None = None

    @property
    def reg(self) -> Registers:
        """The card's registers: ``dev.reg[0x100]`` reads, ``dev.reg[0x100] = v`` writes."""
        return Registers(self.read_reg, self.write_reg)

    def _c(self, function: str, *args):
        try:
            return super()._c(function, *args)
        except errors.Error as e:
            raise self._explained(e)

    def _explained(self, error: errors.Error) -> errors.Error:
        """The error in this package's words, with its cause where the card shows it."""
        text = error.text
        for c_words, python_words in _PYTHON_WORDS:
            text = text.replace(c_words, python_words)
        if isinstance(error, errors.TimeoutError) and text.startswith("timeout: no data for "):
            cause = self._silence_cause(running="still active" not in text)
            if cause.startswith("; the card sends its data to "):
                text = text.replace(" (no CONV events?)", "").replace(" (no CONV edges?)", "")
            text += cause
        error.text = text
        error.args = (text,)
        return error

    def _read_destination(self) -> tuple[int, int]:
        ip, port = self.read_regs(_REG_HOST_IP, 2)
        return int(ip), int(port) >> 16

    def _silence_cause(self, running: bool = True) -> str:
        """Why a run sent nothing, where the card shows it: another program has taken its
        data since this device opened it; and (running) that the run is still active."""
        cause = ""
        try:
            now = self._read_destination()
            if self._destination is not None and now != self._destination:
                (ours_ip, ours_port), (ip, port) = self._destination, now
                cause = (f"; the card sends its data to {_ipv4(ip)}:{port}, not to this program "
                         f"({_ipv4(ours_ip)}:{ours_port}): another program opened the card after this one "
                         "(open it again here to take the data back)")
            if running and self.acq_status().running:
                cause += "; the run is still active on the card: dev.abort() ends it"
        except errors.Error:
            pass
        return cause

    def __repr__(self) -> str:
        ip, ctrl, data, _ = self._endpoint
        return f"<kestrix.Device {ip} ctrl port {ctrl} data port {data}{' (closed)' if self.closed else ''}>"

    def close(self) -> None:
        """Closes the card's handle. A call that another thread is waiting in is stopped
        first (it returns a partial capture) and waited for; an open stream is ended.
        A run started with start() or trigger_start() goes on on the card."""
        self._closing = True
        with self._lock:
            stream = self._stream() if self._stream else None
            if stream is not None and not self.closed:
                try:
                    stream.close()
                except errors.Error:
                    pass
            self._handle.release()
            if self._owns_at and self.at is not None:
                self.at.close()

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
        self._c("kestrix_reg_read_many", addr, values.ctypes.data_as(ctypes.POINTER(ctypes.c_uint32)), count)
        return values

    def read_window(self, window: int, channel: int | str) -> records.Stats:
        """Statistics of one input over window 0 (1 ms), 1 (100 ms) or 2 (1 s)."""
        out = self._call_out("kestrix_read_window", _ffi.Stats, window, _args.channel_index(channel))
        return records.from_struct(records.Stats, out)

    def raw_capture(self, dec: int = 0) -> np.ndarray:
        """A raw capture of every 2^dec-th sample (dec 0..15): (12, 1024) int16, a row per input."""
        samples = np.zeros((_CHANNELS, _RAW_POINTS), np.int16)
        self._c("kestrix_raw_capture", dec, samples.ctypes.data_as(ctypes.POINTER(ctypes.c_int16)))
        return samples

    # ---- runs

    def configure(self, cfg: Config) -> None:
        """Validates cfg and writes it to the idle engine; nothing is started."""
        self._c("kestrix_configure", _settings(cfg, Config, "cfg"))

    def start(self) -> None:
        """Starts a run of the configuration last written; its packets come through recv()."""
        self._c("kestrix_start")

    def stop(self) -> None:
        """Ends the run; its remaining packets and end packets still come through recv()."""
        self._c("kestrix_stop")

    def recv(self, timeout: float = 1.0) -> Packet | None:
        """The next packet of the running stream in sequence order, or None when none came
        within timeout seconds (waited in slices, so that Ctrl-C is seen at once)."""
        deadline = time.monotonic() + _ffi.milliseconds(timeout, "timeout") / 1000
        packet = _ffi.Packet()
        while True:
            remaining = max(0, round((deadline - time.monotonic()) * 1000))
            if self._c("kestrix_recv", min(remaining, _RECV_SLICE_MS), ctypes.byref(packet)) == 1:
                return _packet(packet)
            if remaining <= _RECV_SLICE_MS:
                return None

    def stream_finished(self) -> bool:
        """True once the end packets of both groups have been delivered."""
        return self._c("kestrix_stream_finished") == 1

    def finish(self) -> records.RunSummary:
        """Closes the run and returns its summary; the device has no stream afterwards."""
        return self._out("kestrix_finish", _ffi.RunSummary, records.RunSummary)

    def abort(self) -> None:
        """Ends whatever run the card has: sends STOP, drops this device's unfinished run
        (a stream, a triggered run) and waits until the card's engine is idle."""
        with self._lock:
            self.stop()
            stream = self._stream() if self._stream else None
            if stream is not None:
                stream._open = False
            try:
                self._c("kestrix_finish", None)
            except errors.InvalidArgumentError:
                pass  # this device had no run of its own
            deadline = time.monotonic() + _END_TIMEOUT
            while self.acq_status().running:
                if time.monotonic() > deadline:
                    raise errors.TimeoutError(f"timeout: the card's run has not ended {_END_TIMEOUT:.0f} s after STOP")
                time.sleep(_SLICE / 5)

    def acquire(self, cfg: Config, *, ranges: Ranges | None = None) -> Capture:
        """A whole run of the configured point count. TimeoutError after 10 s without data.

        ``ranges`` gives the input ranges in force (one for all, one per input, or by
        input), recorded with the capture; without it they are read over the serial port
        given to open(), if any."""
        handle = _settings(cfg, Config, "cfg")
        return self._whole_run("kestrix_acquire", (handle,), ranges, cfg._point_rates())

    def acquire_for(self, cfg: Config, seconds: float, *, ranges: Ranges | None = None) -> Capture:
        """A whole run of the given duration (STOP then), whatever the configured point count."""
        handle = _settings(cfg, Config, "cfg")
        duration = _ffi.milliseconds(seconds, "seconds")
        return self._whole_run("kestrix_acquire_for", (handle, duration), ranges, cfg._point_rates())

    def stream(self, cfg: Config, idle_timeout: float | None = 10.0) -> Stream:
        """Configures and starts a run and returns its packets as an iterator (see Stream)."""
        stream = Stream(self, cfg, idle_timeout)
        self._stream = weakref.ref(stream)
        return stream

    # ---- triggered runs

    def trigger_start(self, trigger: Trigger, *, ranges: Ranges | None = None) -> None:
        """Programs and starts a triggered run and returns at once; collect it with trigger_wait()."""
        with self._lock:
            known = self._ranges(ranges)
            self._c("kestrix_trigger_start", _settings(trigger, Trigger, "trigger"))
            self._trigger_ranges = known

    def trigger_wait(self, timeout: float) -> Capture | None:
        """Collects the triggered run for at most timeout seconds: its capture once complete, else None."""
        total = _ffi.milliseconds(timeout, "timeout") / 1000
        with self._lock:
            deadline = time.monotonic() + total
            try:
                while True:
                    remaining = max(0.0, deadline - time.monotonic())
                    capture = self._collect(min(remaining, _SLICE))
                    if capture is not None:
                        return capture
                    if self._closing:
                        return self._stopped_trigger()
                    if remaining == 0:
                        return None
            except KeyboardInterrupt:
                raise errors.Interrupted(self._stopped_trigger()) from None

    def _collect(self, seconds: float) -> Capture | None:
        capture = ctypes.POINTER(_ffi.Capture)()
        done = self._c("kestrix_trigger_wait", round(seconds * 1000), ctypes.byref(capture))
        return Capture(capture, ranges=self._trigger_ranges) if done == 1 else None

    def _stopped_trigger(self) -> Capture | None:
        """Stops the triggered run and collects what came, as a partial capture."""
        self.stop()
        deadline = time.monotonic() + _END_TIMEOUT
        while time.monotonic() < deadline:
            try:
                capture = self._collect(_SLICE)
            except KeyboardInterrupt:
                continue
            if capture is not None:
                capture.partial = True
                return capture
        return None

    def trigger_run(self, trigger: Trigger, idle_timeout: float | None = None, *,
                    ranges: Ranges | None = None) -> Capture:
        """Starts a triggered run and collects it until complete. TimeoutError after
        idle_timeout seconds (None: 10 s) without a new point; the run then stays active."""
        handle = _settings(trigger, Trigger, "trigger")
        idle = _ffi.milliseconds(idle_timeout, "idle_timeout")
        return self._whole_run("kestrix_trigger_run", (handle, idle), ranges, (None, None))

    def trigger_state(self) -> records.TriggerState:
        """The engine's view of the triggered run and the detector counters."""
        return self._out("kestrix_trigger_get_state", _ffi.TriggerState, records.TriggerState)

    # ---- waiting for a run

    def _ranges(self, given: Ranges | None) -> dict[str, int]:
        if given is not None:
            return _args.ranges(given)
        return _args.ranges(self.at.ranges()) if self.at is not None else {}

    def _whole_run(self, function: str, args: tuple, ranges: Ranges | None,
                   rates: tuple[float | None, float | None]) -> Capture:
        """One of the library's calls that run a whole acquisition, made on a thread of its
        own (the library releases the interpreter meanwhile) while this thread waits in
        short slices, so that Ctrl-C and close() from another thread are seen at once:
        either sends STOP, after which the call collects the end packets and returns the
        points that came, as a partial capture."""
        with self._lock:
            pointer = self._ptr
            known = self._ranges(ranges)
            outcome: dict[str, object] = {}
            done = threading.Event()

            def run() -> None:
                out = ctypes.POINTER(_ffi.Capture)()
                try:
                    getattr(lib, function)(pointer, *args, ctypes.byref(out))
                    outcome["capture"] = Capture(out, ranges=known, rates=rates)
                except BaseException as e:  # handed to the waiting thread
                    outcome["error"] = e
                finally:
                    done.set()

            # An event rather than join(): a join() that Ctrl-C interrupts can take the
            # thread for ended while it still runs.
            threading.Thread(target=run, name=f"kestrix {function}", daemon=True).start()
            try:
                stopped = self._wait(done, stop=lambda: self._closing)
            except KeyboardInterrupt:
                # The call may have ended by itself meanwhile: then its capture is whole.
                stopped = self._wait(done, stop=lambda: True)
                error = outcome.get("error")
                capture = outcome.get("capture")
                if isinstance(capture, Capture):
                    capture.partial = stopped
                raise errors.Interrupted(capture, error if isinstance(error, BaseException) else None) from None
            error = outcome.get("error")
            if isinstance(error, errors.Error):
                raise self._explained(error)
            if isinstance(error, BaseException):
                raise error
            capture = outcome["capture"]
            assert isinstance(capture, Capture)
            capture.partial = stopped
            return capture

    def _wait(self, done: threading.Event, stop) -> bool:
        """Waits until done in slices; sends STOP (again every half second) once stop()
        says so. True when STOP was sent. After the first STOP a further Ctrl-C is held
        back until the call has returned, since the call still uses the handle."""
        sent: float | None = None
        while not done.is_set():
            if stop() and (sent is None or time.monotonic() - sent > _STOP_AGAIN):
                self._send_stop()
                sent = time.monotonic()
            try:
                done.wait(_SLICE)
            except KeyboardInterrupt:
                if sent is None:
                    raise
        return sent is not None

    def _send_stop(self) -> None:
        """STOP through a second handle on the same card, opened without taking the card's
        data, while this handle is busy in a call."""
        ip, ctrl_port, data_port, timeout_ms = self._endpoint
        other = ctypes.POINTER(_ffi.Device)()
        try:
            lib.kestrix_open_ex(ip, ctrl_port, data_port, 0, False, timeout_ms, ctypes.byref(other))
            try:
                lib.kestrix_stop(other)
            finally:
                lib.kestrix_close(other)
        except errors.Error as e:
            warnings.warn(f"kestrix: STOP could not be sent ({e}); the call ends when its run does", stacklevel=3)


def _settings(settings, cls, name: str):
    """The handle of a Config that records a channel, or of a Trigger."""
    if not isinstance(settings, cls):
        raise TypeError(f"{name}: a kestrix.{cls.__name__} is needed, not {type(settings).__name__}")
    if isinstance(settings, Config):
        settings._check_channels()
    return settings._handle.ptr


class Stream:
    """The packets of one run, in sequence order, as an iterator; made by Device.stream().

    Iteration ends once both groups' end packets have arrived; ``summary`` then holds the
    run summary. For a run without a point count call stop() to end it. Leaving a ``with``
    block, close(), Ctrl-C during the iteration, or dropping the stream (as a ``for``
    loop left by an exception does) stops the run and closes it.
    Raises TimeoutError when no packet comes for ``idle_timeout`` seconds (None: no
    limit); the run then stays active.
    """

    _SLICE = 0.1

    def __init__(self, device: Device, cfg: Config, idle_timeout: float | None):
        self._device = device
        self._idle_timeout = idle_timeout
        self._packets = 0
        self._points = 0
        #: The run summary, once the run has ended.
        self.summary: records.RunSummary | None = None
        with device._lock:
            device.configure(cfg)
            device.start()
        self._open = True

    def __iter__(self) -> Stream:
        return self

    def __next__(self) -> Packet:
        device = self._device
        last = time.monotonic()
        try:
            while self._open:
                if device.stream_finished():
                    self._open = False
                    self.summary = device.finish()
                    break
                packet = device.recv(self._SLICE)
                if packet is not None:
                    self._packets += 1
                    self._points += packet.points
                    return packet
                if self._idle_timeout is not None and time.monotonic() - last > self._idle_timeout:
                    raise errors.TimeoutError(f"timeout: no packet for {self._idle_timeout} s; the run is still "
                                              f"active (stop() ends it){device._silence_cause(running=False)}")
        except KeyboardInterrupt:
            try:
                self.close()
            except errors.Error:
                pass
            raise
        except BaseException:
            # A traceback kept (as notebooks keep the last one) holds this frame: without
            # self in it, a stream that nothing else holds is dropped, and ends its run.
            del self
            raise
        raise StopIteration

    def stop(self) -> None:
        """Ends the run on the card; its remaining packets still come."""
        self._device.stop()

    def close(self) -> None:
        """Stops the run if it has not ended and closes it, dropping packets not yet read."""
        if not self._open:
            return
        self._open = False
        device = self._device
        with device._lock:
            try:
                if not device.stream_finished():
                    device.stop()
            finally:
                self.summary = device.finish()

    def __enter__(self) -> Stream:
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "open" if self._open else "ended"
        return f"<kestrix.Stream {state}: {self._packets} packets, {self._points} points read>"

    def __del__(self):
        if getattr(self, "_open", False) and not self._device.closed:
            try:
                self.close()
            except errors.Error:
                pass


def open(ip: str | None = None, *, ctrl_port: int | None = None, data_port: int | None = None,
         host_port: int | None = None, program_destination: bool = True, timeout: float | None = None,
         at: AtPort | str | os.PathLike | None = None) -> Device:
    """Opens the card at ip and checks its identity.

    Each setting not given comes from the environment variable the kestrix tool reads
    (KESTRIX_IP, KESTRIX_CTRL_PORT, KESTRIX_DATA_PORT, KESTRIX_HOST_PORT), else from the
    defaults: the factory address, ports 5001 and 5000, and a host port the system chooses.
    ``timeout`` is the register time-out in seconds (None: 200 ms). A card that does not
    answer raises TimeoutError. ``at`` is the card's serial port (an AtPort, or a port
    name to open and close with the device): each capture then records the input ranges.
    """
    if ip is None:
        ip = os.environ.get("KESTRIX_IP") or FACTORY_IP
    ctrl, data, host = [port if port is not None else _args.port_from_env(env, default)
                        for port, env, default in ((ctrl_port, "KESTRIX_CTRL_PORT", 5001),
                                                   (data_port, "KESTRIX_DATA_PORT", 5000),
                                                   (host_port, "KESTRIX_HOST_PORT", 0))]
    timeout_ms = _ffi.milliseconds(timeout, "timeout")
    pointer = ctypes.POINTER(_ffi.Device)()
    lib.kestrix_open_ex(ip, ctrl, data, host, bool(program_destination), timeout_ms, ctypes.byref(pointer))
    device = Device(pointer, _Endpoint(ip, ctrl, data, timeout_ms))
    try:
        if program_destination and not device.acq_status().running:
            device._destination = device._read_destination()
        if at is not None:
            device.at = at if isinstance(at, AtPort) else AtPort(at)
            device._owns_at = not isinstance(at, AtPort)
    except BaseException:
        device.close()
        raise
    return device
