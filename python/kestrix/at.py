"""The card's serial (AT) port."""

from __future__ import annotations

import ctypes
import os

from . import _args, _ffi, errors, records
from ._base import Registers
from ._ffi import lib

_ANSWER_ROOM = 1 << 18  # bytes for the answer lines of one command
_CONV_ROOM = 16


def _lines(buf) -> list[str]:
    text = buf.value.decode("utf-8", "replace")
    return text.split("\n") if text else []


class AtPort(_ffi.Connection):
    """The card's serial port (115200 8N1), opened on creation; a context manager that
    closes it on exit. Threads may share it: its calls are serialised.

    ``port`` defaults to KESTRIX_PORT. Every command raises AtError when the card answers
    ERROR, TimeoutError when it stays silent (8 s unless said), ParseError for an answer
    that cannot be read.
    """

    _what = "serial port"

    def __init__(self, port: str | os.PathLike | None = None):
        if port is None:
            port = os.environ.get("KESTRIX_PORT")
            if not port:
                raise errors.invalid("no serial port: pass one or set KESTRIX_PORT")
        at = ctypes.POINTER(_ffi.At)()
        lib.kestrix_at_open(port, ctypes.byref(at))
        super().__init__(at, lib.kestrix_at_close)
        #: The port's name.
        self.port = os.fsdecode(port) if isinstance(port, (bytes, os.PathLike)) else port

    @property
    def reg(self) -> Registers:
        """Registers over AT+REG: ``at.reg[0x100]`` reads, ``at.reg[0x100] = v`` writes."""
        return Registers(self.reg_read, self.reg_write)

    def __repr__(self) -> str:
        return f"<kestrix.AtPort {self.port}{' (closed)' if self.closed else ''}>"

    def ping(self) -> None:
        """Sends AT; returns when the card answers OK."""
        self._c("kestrix_at_ping")

    def command(self, command: str, timeout: float | None = None) -> list[str]:
        """Sends one command line and returns its answer lines (timeout in seconds, None: 8 s).
        A refusal raises AtError whose ``lines`` are the answer lines."""
        buf = ctypes.create_string_buffer(_ANSWER_ROOM)
        try:
            self._c("kestrix_at_command", command, _ffi.milliseconds(timeout, "timeout"), buf, len(buf))
        except errors.AtError as e:
            e.lines = _lines(buf)
            raise
        return _lines(buf)

    def version(self) -> records.AtVersion:
        """The card's firmware and management-program versions."""
        return self._out("kestrix_at_get_version", _ffi.AtVersion, records.AtVersion)

    def status(self) -> records.AtStatus:
        """The card's status report."""
        return self._out("kestrix_at_get_status", _ffi.AtStatus, records.AtStatus)

    def uptime_ms(self) -> int:
        """The card's uptime in milliseconds."""
        return self._scalar("kestrix_at_uptime_ms", ctypes.c_uint64)

    @property
    def host_ip(self) -> str:
        """The address the card streams to; setting it takes effect at once (not saved)."""
        buf = ctypes.create_string_buffer(64)
        self._c("kestrix_at_get_host_ip", buf, len(buf))
        return buf.value.decode("ascii", "replace")

    @host_ip.setter
    def host_ip(self, ip: str) -> None:
        self._c("kestrix_at_set_host_ip", ip)

    def set_lasers(self, sfp0: bool, sfp1: bool = False) -> None:
        """Switches the lasers of SFP0 and SFP1."""
        self._c("kestrix_at_set_lasers", bool(sfp0), bool(sfp1))

    def set_adc_power(self, on: bool) -> None:
        """Switches the ADCs' power (60 s time-out)."""
        self._c("kestrix_at_set_adc_power", bool(on))

    def ranges(self) -> list[int]:
        """The range of each input in volts (10, 5 or 2), in channel order."""
        volts = (ctypes.c_int32 * len(_args.INPUTS))()
        self._c("kestrix_at_get_ranges", volts)
        return list(volts)

    def set_range(self, target, range_volts: int) -> None:
        """Sets the range (10, 5 or 2 V) of an input, a slot ("S1") or "ALL"."""
        self._c("kestrix_at_set_range", _args.serial_target(target), range_volts)

    def read(self, channel, window: int = 1) -> records.Stats | None:
        """Statistics of one input over window 0, 1 or 2; None when the card has no data."""
        out = _ffi.Stats()
        got = self._c("kestrix_at_read", _args.channel_index(channel), window, ctypes.byref(out))
        return records.from_struct(records.Stats, out) if got == 1 else None

    def read_all(self, window: int = 1) -> list[records.Stats | None]:
        """Statistics of every input over window 0, 1 or 2, in channel order; None where
        the card has no data."""
        out = (_ffi.Stats * len(_args.INPUTS))()
        valid = (ctypes.c_uint8 * len(_args.INPUTS))()
        self._c("kestrix_at_read_all", window, out, valid)
        return [records.from_struct(records.Stats, s) if ok else None for s, ok in zip(out, valid)]

    def run_selftest(self) -> records.SelftestReport:
        """Runs the self-test (90 s time-out) and returns its outcome and report."""
        passed, failures = ctypes.c_int(), ctypes.c_uint32()
        buf = ctypes.create_string_buffer(_ANSWER_ROOM)
        self._c("kestrix_at_run_selftest", ctypes.byref(passed), ctypes.byref(failures), buf, len(buf))
        return records.SelftestReport(bool(passed.value), failures.value, _lines(buf))

    def selftest_result(self) -> records.SelftestResult:
        """The last self-test's result."""
        ran, passed, failures = ctypes.c_int(), ctypes.c_int(), ctypes.c_uint32()
        self._c("kestrix_at_selftest_result", ctypes.byref(ran), ctypes.byref(passed), ctypes.byref(failures))
        return records.SelftestResult(bool(ran.value), bool(passed.value), failures.value)

    def reg_read(self, addr: int) -> int:
        """One register over AT+REG."""
        return self._scalar("kestrix_at_reg_read", ctypes.c_uint32, addr)

    def reg_write(self, addr: int, value: int) -> int:
        """Writes one register over AT+REG; returns the value the card reports back."""
        return self._scalar("kestrix_at_reg_write", ctypes.c_uint32, addr, value)

    def conv_sources(self) -> list[records.ConvSource]:
        """The card's CONV sources."""
        room, count = _CONV_ROOM, ctypes.c_size_t()
        while True:
            sources = (_ffi.ConvSource * room)()
            self._c("kestrix_at_conv_sources", sources, room, ctypes.byref(count))
            if count.value <= room:
                break
            room = count.value
        return [records.ConvSource(s.channel, s.threshold, s.hysteresis, bool(s.rising), bool(s.falling),
                                   None if s.group < 0 else s.group) for s in sources[:count.value]]

    def set_conv_sources(self, channels) -> None:
        """The card's CONV sources become these inputs (names or indices, a list or one text
        with commas; at most 4; none clears them)."""
        if isinstance(channels, str):
            channels = [c for c in channels.split(",") if c.strip()]
        indices = [_args.channel_index(c) for c in channels]
        array = (ctypes.c_int * len(indices))(*[_ffi.fits(i, ctypes.c_int, "channel") for i in indices])
        self._c("kestrix_at_set_conv_sources", array if indices else None, len(indices))

    def add_conv_source(self, source: records.ConvSource) -> None:
        """Adds a CONV source to the card's list."""
        s = _ffi.filled(_ffi.ConvSource, channel=_args.channel_index(source.channel),
                        group=-1 if source.group is None else source.group, threshold=source.threshold,
                        hysteresis=source.hysteresis, rising=bool(source.rising), falling=bool(source.falling))
        self._c("kestrix_at_add_conv_source", ctypes.byref(s))

    def remove_conv_source(self, channel) -> None:
        """Removes the CONV source of an input."""
        self._c("kestrix_at_remove_conv_source", _args.channel_index(channel))
