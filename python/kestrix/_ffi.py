"""The C library libkestrix_ffi through ctypes: where it is found, one declaration per
function and structure of kestrix.h, and the conversion of result codes into exceptions.

The library is loaded on first use, so that the parts of the package that need no card
(reading and plotting CSV files) work without it.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import math
import numbers
import operator
import os
import sys
import threading
from collections.abc import Callable
from ctypes import (POINTER, Structure, c_char, c_char_p, c_double, c_int, c_int16, c_int32, c_size_t, c_uint8,
                    c_uint16, c_uint32, c_uint64)
from pathlib import Path

from . import _version, errors, records

# ---- Structures (field for field as in kestrix.h) ----------------------------------


class Device(Structure):
    """Opaque kestrix_device."""


class Config(Structure):
    """Opaque kestrix_config."""


class Trigger(Structure):
    """Opaque kestrix_trigger."""


class Capture(Structure):
    """Opaque kestrix_capture."""


class At(Structure):
    """Opaque kestrix_at."""


class Info(Structure):
    _fields_ = [("major", c_uint8), ("minor", c_uint8), ("patch", c_uint16), ("inputs", c_uint8),
                ("slots", c_uint8), ("build_date", c_char * 12), ("build_time", c_char * 12)]


class BoardStatus(Structure):
    _fields_ = [("power_ok", c_uint8), ("status_bit19", c_uint8), ("selftest_ran", c_uint8),
                ("selftest_passed", c_uint8), ("adc_aligned", c_uint8 * 3), ("fifo_error", c_uint8 * 3),
                ("laser_sfp0", c_uint8), ("laser_sfp1", c_uint8), ("selftest_failures", c_uint16), ("raw", c_uint32)]


class NetStatus(Structure):
    _fields_ = [("link_up", c_uint8), ("next_seq", c_uint32), ("acked_seq", c_uint32), ("packets_sent", c_uint32),
                ("retransmitted", c_uint32), ("nacks_received", c_uint32), ("acks_received", c_uint32),
                ("ddr_write_errors", c_uint32), ("arp_failures", c_uint32), ("ddr_read_errors", c_uint32)]


class AcqStatus(Structure):
    _fields_ = [("running", c_uint8), ("done", c_uint8), ("points", c_uint32), ("group_points", c_uint32 * 2),
                ("lost", c_uint32), ("late", c_uint32), ("dropped", c_uint32), ("start_rejected", c_uint8)]


class Stats(Structure):
    _fields_ = [("mean", c_double), ("rms", c_double), ("min", c_double), ("max", c_double)]


class Packet(Structure):
    _fields_ = [("seq", c_uint32), ("first_point", c_uint32), ("time0", c_uint64), ("points", c_uint32),
                ("channel_mask", c_uint32), ("channels", c_uint32), ("group", c_uint8), ("last", c_uint8),
                ("retransmitted", c_uint8), ("timestamps", c_uint8), ("aux_byte", c_uint8),
                ("samples", POINTER(c_int16)), ("times", POINTER(c_uint64)), ("sources", POINTER(c_uint8)),
                ("invalid", POINTER(c_uint8))]


class RunSummary(Structure):
    _fields_ = [("status", AcqStatus), ("packets", c_uint64), ("bytes", c_uint64), ("duplicates", c_uint64),
                ("nack_datagrams", c_uint64), ("nacked_sequences", c_uint64), ("acks", c_uint64),
                ("tail_reports", c_uint64), ("retransmitted", c_uint64)]


class TriggerState(Structure):
    _fields_ = [("state", c_uint32), ("running", c_uint8), ("idle", c_uint8), ("complete", c_uint8),
                ("start_rejected", c_uint8), ("points", c_uint32), ("target_points", c_uint32),
                ("channels", c_uint32), ("counts", c_uint32 * 4), ("lost", c_uint32), ("late", c_uint32),
                ("dropped", c_uint32)]


class AtVersion(Structure):
    _fields_ = [("channels", c_uint32), ("slots", c_uint32), ("pl_firmware", c_char * 16), ("pl_build", c_char * 24),
                ("mgmt_version", c_char * 16), ("mgmt_built", c_char * 32)]


class AtStatus(Structure):
    _fields_ = [("uptime_s", c_double), ("die_temperature", c_double), ("sys100_mhz", c_double),
                ("selftest_code", c_uint32), ("fifo_errors", c_uint32), ("taps", c_int32 * 3), ("io_ok", c_uint8),
                ("core_pg", c_uint8), ("positive_pg", c_uint8), ("vin_fault_n", c_uint8),
                ("service_irq_n", c_uint8), ("aligned", c_uint8 * 3), ("laser_sfp0", c_uint8),
                ("laser_sfp1", c_uint8), ("adc_power", c_uint8), ("receivers_active", c_uint8), ("running", c_uint8),
                ("host", c_char * 16)]


class ConvSource(Structure):
    _fields_ = [("channel", c_int32), ("group", c_int32), ("threshold", c_int32), ("hysteresis", c_uint32),
                ("rising", c_uint8), ("falling", c_uint8)]


# The C name of every structure, for the check against kestrix.h.
STRUCTS = {
    "kestrix_device": Device, "kestrix_config": Config, "kestrix_trigger": Trigger, "kestrix_capture": Capture,
    "kestrix_at": At, "kestrix_info": Info, "kestrix_board_status": BoardStatus, "kestrix_net_status": NetStatus,
    "kestrix_acq_status": AcqStatus, "kestrix_stats": Stats, "kestrix_packet": Packet,
    "kestrix_run_summary": RunSummary, "kestrix_trigger_state": TriggerState, "kestrix_at_version": AtVersion,
    "kestrix_at_status": AtStatus, "kestrix_conv_source": ConvSource,
}

# ---- Functions ------------------------------------------------------------------------

DEV, CFG, TRIG, CAP, AT = (POINTER(t) for t in (Device, Config, Trigger, Capture, At))
P = POINTER

# name: (result type, (parameter name, type), ...) in the order of kestrix.h.
FUNCTIONS: dict[str, tuple] = {
    "kestrix_version": (c_char_p,),
    "kestrix_last_error": (c_char_p,),
    # Device, registers, monitor
    "kestrix_open": (c_int, ("ip", c_char_p), ("host_port", c_uint16), ("dev", P(DEV))),
    "kestrix_open_ex": (c_int, ("ip", c_char_p), ("ctrl_port", c_uint16), ("data_port", c_uint16),
                        ("host_port", c_uint16), ("program_destination", c_int), ("timeout_ms", c_uint32),
                        ("dev", P(DEV))),
    "kestrix_close": (None, ("dev", DEV)),
    "kestrix_get_info": (c_int, ("dev", DEV), ("out", P(Info))),
    "kestrix_board_status_get": (c_int, ("dev", DEV), ("out", P(BoardStatus))),
    "kestrix_net_status_get": (c_int, ("dev", DEV), ("out", P(NetStatus))),
    "kestrix_acq_status_get": (c_int, ("dev", DEV), ("out", P(AcqStatus))),
    "kestrix_sample_rate_hz": (c_int, ("dev", DEV), ("hz", P(c_double))),
    "kestrix_reg_read": (c_int, ("dev", DEV), ("addr", c_uint16), ("value", P(c_uint32))),
    "kestrix_reg_read_many": (c_int, ("dev", DEV), ("addr", c_uint16), ("values", P(c_uint32)), ("count", c_size_t)),
    "kestrix_reg_write": (c_int, ("dev", DEV), ("addr", c_uint16), ("value", c_uint32), ("readback", P(c_uint32))),
    "kestrix_read_window": (c_int, ("dev", DEV), ("window", c_int), ("channel", c_int), ("out", P(Stats))),
    "kestrix_raw_capture": (c_int, ("dev", DEV), ("dec", c_uint8), ("samples", P(c_int16))),
    "kestrix_code_to_volts": (c_double, ("range_volts", c_int), ("code", c_double)),
    # Acquisition configuration
    "kestrix_config_new": (CFG,),
    "kestrix_config_free": (None, ("cfg", CFG)),
    "kestrix_config_validate": (c_int, ("cfg", CFG)),
    "kestrix_config_group": (c_int, ("cfg", CFG), ("group", c_uint32), ("sources", c_uint32), ("channels", c_uint32),
                             ("timestamps", c_int)),
    "kestrix_config_detector": (c_int, ("cfg", CFG), ("detector", c_uint32), ("channel", c_int), ("edges", c_uint32),
                                ("threshold", c_int32), ("hysteresis", c_uint32), ("param", c_uint32)),
    "kestrix_config_generator_period": (c_int, ("cfg", CFG), ("samples", c_double)),
    "kestrix_config_generator_rate": (c_int, ("cfg", CFG), ("rate", c_double)),
    "kestrix_config_bandwidth": (c_int, ("cfg", CFG), ("hz", c_double)),
    "kestrix_config_decimation": (c_int, ("cfg", CFG), ("r", c_uint8)),
    "kestrix_config_merge_delay": (c_int, ("cfg", CFG), ("delay", c_uint32)),
    "kestrix_config_packet_beats": (c_int, ("cfg", CFG), ("beats", c_uint32)),
    "kestrix_config_points": (c_int, ("cfg", CFG), ("points", c_uint32)),
    "kestrix_config_time_calibration": (c_int, ("cfg", CFG), ("value", c_int16)),
    "kestrix_config_flush_us": (c_int, ("cfg", CFG), ("us", c_uint32)),
    "kestrix_config_kernel_identity": (c_int, ("cfg", CFG)),
    "kestrix_config_kernel_cubic": (c_int, ("cfg", CFG)),
    "kestrix_config_kernel_average": (c_int, ("cfg", CFG), ("taps", c_uint32), ("width", c_double)),
    "kestrix_config_kernel_sinc": (c_int, ("cfg", CFG), ("taps", c_uint32), ("fc", c_double), ("beta", c_double)),
    "kestrix_config_kernel_least_squares": (c_int, ("cfg", CFG), ("taps", c_uint32), ("fp", c_double),
                                            ("fs", c_double), ("r", c_uint8)),
    "kestrix_config_kernel_rows": (c_int, ("cfg", CFG), ("coef", P(c_int32)), ("taps", c_uint32)),
    "kestrix_kernel_for_bandwidth": (c_int, ("hz", c_double), ("r", P(c_uint8)), ("taps", P(c_uint32)),
                                     ("coef", P(c_int32)), ("noise_gain", P(c_double))),
    # Runs
    "kestrix_configure": (c_int, ("dev", DEV), ("cfg", CFG)),
    "kestrix_start": (c_int, ("dev", DEV)),
    "kestrix_stop": (c_int, ("dev", DEV)),
    "kestrix_recv": (c_int, ("dev", DEV), ("timeout_ms", c_uint32), ("packet", P(Packet))),
    "kestrix_stream_finished": (c_int, ("dev", DEV)),
    "kestrix_finish": (c_int, ("dev", DEV), ("summary", P(RunSummary))),
    "kestrix_acquire": (c_int, ("dev", DEV), ("cfg", CFG), ("capture", P(CAP))),
    "kestrix_acquire_for": (c_int, ("dev", DEV), ("cfg", CFG), ("duration_ms", c_uint32), ("capture", P(CAP))),
    # Triggered runs
    "kestrix_trigger_new": (TRIG,),
    "kestrix_trigger_free": (None, ("trigger", TRIG)),
    "kestrix_trigger_validate": (c_int, ("trigger", TRIG)),
    "kestrix_trigger_target": (c_int, ("trigger", TRIG), ("channels", c_uint32), ("points", c_uint32)),
    "kestrix_trigger_conv": (c_int, ("trigger", TRIG), ("channel", c_int), ("edges", c_int), ("threshold", c_int32)),
    "kestrix_trigger_add_conv": (c_int, ("trigger", TRIG), ("channel", c_int), ("edges", c_int),
                                 ("threshold", c_int32), ("hysteresis", c_uint32), ("param", c_uint32)),
    "kestrix_trigger_remove_conv": (c_int, ("trigger", TRIG), ("channel", c_int)),
    "kestrix_trigger_clear_conv": (c_int, ("trigger", TRIG)),
    "kestrix_trigger_conv_count": (c_size_t, ("trigger", TRIG)),
    "kestrix_trigger_bandwidth": (c_int, ("trigger", TRIG), ("hz", c_double)),
    "kestrix_trigger_raw": (c_int, ("trigger", TRIG)),
    "kestrix_trigger_packet_beats": (c_int, ("trigger", TRIG), ("beats", c_uint32)),
    "kestrix_trigger_time_calibration": (c_int, ("trigger", TRIG), ("value", c_int16)),
    "kestrix_trigger_timestamps": (c_int, ("trigger", TRIG), ("on", c_int)),
    "kestrix_trigger_start": (c_int, ("dev", DEV), ("trigger", TRIG)),
    "kestrix_trigger_wait": (c_int, ("dev", DEV), ("timeout_ms", c_uint32), ("capture", P(CAP))),
    "kestrix_trigger_run": (c_int, ("dev", DEV), ("trigger", TRIG), ("idle_timeout_ms", c_uint32),
                            ("capture", P(CAP))),
    "kestrix_trigger_get_state": (c_int, ("dev", DEV), ("out", P(TriggerState))),
    # Captures
    "kestrix_capture_channels": (c_uint16, ("capture", CAP), ("group", c_uint32)),
    "kestrix_capture_points": (c_uint64, ("capture", CAP), ("group", c_uint32)),
    "kestrix_capture_channel": (P(c_int16), ("capture", CAP), ("group", c_uint32), ("channel", c_int),
                                ("len", P(c_size_t))),
    "kestrix_capture_times": (P(c_uint64), ("capture", CAP), ("group", c_uint32), ("len", P(c_size_t))),
    "kestrix_capture_sources": (P(c_uint8), ("capture", CAP), ("group", c_uint32), ("len", P(c_size_t))),
    "kestrix_capture_bad_points": (P(c_uint32), ("capture", CAP), ("group", c_uint32), ("len", P(c_size_t))),
    "kestrix_capture_t0": (c_int, ("capture", CAP), ("group", c_uint32), ("t0", P(c_uint64))),
    "kestrix_capture_summary": (c_int, ("capture", CAP), ("out", P(RunSummary))),
    "kestrix_capture_write_csv": (c_int, ("capture", CAP), ("path", c_char_p)),
    "kestrix_capture_free": (None, ("capture", CAP)),
    # Serial (AT) port
    "kestrix_at_open": (c_int, ("port", c_char_p), ("at", P(AT))),
    "kestrix_at_close": (None, ("at", AT)),
    "kestrix_at_ping": (c_int, ("at", AT)),
    "kestrix_at_command": (c_int, ("at", AT), ("command", c_char_p), ("timeout_ms", c_uint32), ("buf", P(c_char)),
                           ("len", c_size_t)),
    "kestrix_at_get_version": (c_int, ("at", AT), ("out", P(AtVersion))),
    "kestrix_at_get_status": (c_int, ("at", AT), ("out", P(AtStatus))),
    "kestrix_at_uptime_ms": (c_int, ("at", AT), ("milliseconds", P(c_uint64))),
    "kestrix_at_get_host_ip": (c_int, ("at", AT), ("buf", P(c_char)), ("len", c_size_t)),
    "kestrix_at_set_host_ip": (c_int, ("at", AT), ("ip", c_char_p)),
    "kestrix_at_set_lasers": (c_int, ("at", AT), ("sfp0", c_int), ("sfp1", c_int)),
    "kestrix_at_set_adc_power": (c_int, ("at", AT), ("on", c_int)),
    "kestrix_at_get_ranges": (c_int, ("at", AT), ("range_volts", P(c_int32))),
    "kestrix_at_set_range": (c_int, ("at", AT), ("target", c_int), ("range_volts", c_int)),
    "kestrix_at_read": (c_int, ("at", AT), ("channel", c_int), ("window", c_int), ("out", P(Stats))),
    "kestrix_at_read_all": (c_int, ("at", AT), ("window", c_int), ("out", P(Stats)), ("valid", P(c_uint8))),
    "kestrix_at_run_selftest": (c_int, ("at", AT), ("passed", P(c_int)), ("failures", P(c_uint32)),
                                ("buf", P(c_char)), ("len", c_size_t)),
    "kestrix_at_selftest_result": (c_int, ("at", AT), ("ran", P(c_int)), ("passed", P(c_int)),
                                   ("failures", P(c_uint32))),
    "kestrix_at_reg_read": (c_int, ("at", AT), ("addr", c_uint16), ("value", P(c_uint32))),
    "kestrix_at_reg_write": (c_int, ("at", AT), ("addr", c_uint16), ("value", c_uint32), ("readback", P(c_uint32))),
    "kestrix_at_conv_sources": (c_int, ("at", AT), ("sources", P(ConvSource)), ("capacity", c_size_t),
                                ("count", P(c_size_t))),
    "kestrix_at_set_conv_sources": (c_int, ("at", AT), ("channels", P(c_int)), ("count", c_size_t)),
    "kestrix_at_add_conv_source": (c_int, ("at", AT), ("source", P(ConvSource))),
    "kestrix_at_remove_conv_source": (c_int, ("at", AT), ("channel", c_int)),
}

# ---- Loading ------------------------------------------------------------------------

LIBRARY_FILES = {"linux": ("libkestrix_ffi.so",), "darwin": ("libkestrix_ffi.dylib",),
                 "win32": ("kestrix_ffi.dll",)}.get(sys.platform, ("libkestrix_ffi.so",))
# Names the system's loader is asked for when the library is neither named, nor beside the
# package, nor recorded by `make install`.
LOADER_NAMES = {"linux": ("libkestrix_ffi.so.0", "libkestrix_ffi.so")}.get(sys.platform, LIBRARY_FILES)


def _candidates() -> list[str]:
    named = os.environ.get("KESTRIX_FFI")
    if named:
        return [named]
    here = Path(__file__).resolve().parent
    beside = [str(here / name) for name in LIBRARY_FILES if (here / name).exists()]
    installed = [_version.library] if _version.library else []
    found = ctypes.util.find_library("kestrix_ffi")
    return beside + installed + list(LOADER_NAMES) + ([found] if found else [])


def _load() -> ctypes.CDLL:
    tried = []
    for candidate in _candidates():
        try:
            return ctypes.CDLL(candidate)
        except OSError as e:
            tried.append(f"{candidate}: {e}")
    named = os.environ.get("KESTRIX_FFI")
    installed = f", nor at {_version.library} where it was installed," if _version.library else ""
    where = (f"KESTRIX_FFI={named} cannot be loaded" if named else
             f"it is neither beside the package{installed} nor known to the system's loader; "
             "set KESTRIX_FFI to its path")
    raise errors.LibraryNotFound(f"kestrix: the C library libkestrix_ffi is needed, but {where} (tried "
                                 + "; ".join(tried) + ")")


# ---- Arguments and results ------------------------------------------------------------

def _range(name: str, ctype, signed: bool) -> tuple[str, int, int]:
    bits = 8 * ctypes.sizeof(ctype)
    return (name, -(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (name, 0, (1 << bits) - 1)


_INT_RANGES = {ctype: _range(name, ctype, signed) for name, ctype, signed in (
    ("int", c_int, True), ("int16_t", c_int16, True), ("int32_t", c_int32, True), ("uint8_t", c_uint8, False),
    ("uint16_t", c_uint16, False), ("uint32_t", c_uint32, False), ("uint64_t", c_uint64, False),
    ("size_t", c_size_t, False))}


def _integer(name: str, ctype) -> Callable:
    cname, lo, hi = _INT_RANGES[ctype]

    def convert(value):
        try:
            value = operator.index(value)
        except TypeError:
            raise TypeError(f"{name}: an integer is needed, not {type(value).__name__}") from None
        if not lo <= value <= hi:
            raise errors.invalid(f"{name}: {value} does not fit in {cname} ({lo}..={hi})")
        return value

    return convert


def fits(value, ctype, name: str) -> int:
    """value as an int that fits the C integer type, checked as every integer argument is."""
    return _integer(name, ctype)(value)


def filled(struct_type, **values):
    """A structure with the given fields, each integer checked against its C type."""
    types = dict(struct_type._fields_)
    return struct_type(**{name: fits(value, types[name], name) for name, value in values.items()})


def _real(name: str, ctype) -> Callable:
    def convert(value):
        if not isinstance(value, numbers.Real):
            raise TypeError(f"{name}: a number is needed, not {type(value).__name__}")
        return real(value, name)

    return convert


def real(value: numbers.Real, name: str) -> float:
    """value as a C double; InvalidArgumentError for a number too large for one."""
    try:
        return float(value)
    except OverflowError:
        raise errors.invalid(f"{name}: does not fit in a C double (at most about 1.8e308)") from None


def _text(name: str, ctype) -> Callable:
    def convert(value):
        if value is None:
            return None
        if isinstance(value, str):
            # Lone surrogates stay as the bytes they stand for, so the library's UTF-8 check sees them.
            value = value.encode("utf-8", "surrogatepass")
        elif isinstance(value, os.PathLike):
            value = os.fsencode(value)
        elif not isinstance(value, bytes):
            raise TypeError(f"{name}: text is needed, not {type(value).__name__}")
        if b"\0" in value:
            raise errors.invalid(f"{name}: contains a NUL character")
        return value

    return convert


def _converter(ctype):
    if ctype in _INT_RANGES:
        return _integer
    if ctype is c_double:
        return _real
    if ctype is c_char_p:
        return _text
    return None


def last_error() -> str:
    """The calling thread's last-error text of the library."""
    return lib.kestrix_last_error().decode("utf-8", "replace")


def raise_code(code: int, cls: type[errors.Error] | None = None) -> None:
    """Raises the exception of a negative result code with the last-error text."""
    error: type[errors.Error] = errors.BY_CODE.get(code, errors.Error) if cls is None else cls
    raise error(last_error())


def _check(result, func, args):
    if result < 0:
        raise_code(result)
    return result


def _declare(cdll: ctypes.CDLL, name: str):
    restype, *params = FUNCTIONS[name]
    try:
        func = getattr(cdll, name)
    except AttributeError:
        raise errors.LibraryNotFound(f"kestrix: the C library {cdll._name} has no {name}; it is older than this "
                                     "package") from None
    func.restype = restype
    func.argtypes = [t for _, t in params]
    if restype is c_int:
        func.errcheck = _check
    converters = [(i, make(pname, t)) for i, (pname, t) in enumerate(params) if (make := _converter(t))]
    if not converters:
        return func

    def call(*given):
        args = list(given)
        for i, convert in converters:
            args[i] = convert(args[i])
        return func(*args)

    call.__name__ = name
    return call


class _Library:
    """The library's functions as attributes, each declared when first used.

    A function that returns a result code raises the exception of a negative code; integer
    arguments are checked against their C types, text arguments encoded as UTF-8.
    """

    def __init__(self):
        self._lock = threading.Lock()
        self._cdll = None

    def cdll(self) -> ctypes.CDLL:
        """The loaded library itself (undeclared functions, no checks)."""
        with self._lock:
            if self._cdll is None:
                self._cdll = _load()
            return self._cdll

    @property
    def path(self) -> str:
        """The file the library was loaded from."""
        return self.cdll()._name

    def __getattr__(self, name: str):
        if name not in FUNCTIONS:
            raise AttributeError(name)
        func = _declare(self.cdll(), name)
        setattr(self, name, func)
        return func


lib = _Library()


def milliseconds(seconds: float | None, name: str, none: int = 0) -> int:
    """A duration in seconds as whole milliseconds for the library (``none`` for None).

    A duration the library cannot hold, or one above zero that would become zero at its
    resolution of a millisecond, raises InvalidArgumentError.
    """
    if seconds is None:
        return none
    if not isinstance(seconds, numbers.Real):
        raise TypeError(f"{name}: a number of seconds is needed, not {type(seconds).__name__}")
    try:
        ms = float(seconds) * 1000
    except OverflowError:
        ms = math.inf
    if not (math.isfinite(ms) and 0 <= ms <= 0xFFFFFFFF):
        raise errors.invalid(f"{name}: {seconds} s (0..={0xFFFFFFFF / 1000} s)")
    whole = round(ms)
    if whole == 0 and ms > 0:
        raise errors.invalid(f"{name}: {seconds} s is below the library's resolution of 1 ms")
    return whole


class Handle:
    """Owns one handle of the library and gives it to its release function once nothing
    refers to it any more (or at release())."""

    __slots__ = ("ptr", "_free", "__weakref__")

    def __init__(self, ptr, free):
        self.ptr = ptr
        self._free = free

    def release(self) -> None:
        ptr, self.ptr = self.ptr, None
        if ptr:
            self._free(ptr)

    def __del__(self):
        self.release()


class Connection:
    """An open connection that owns one handle of the library; a context manager that
    closes it on exit.

    Calls on one connection are serialised by a lock, so that threads may share it.
    After close() every call raises InvalidArgumentError ("... is closed").
    """

    #: What the connection is, as its errors name it.
    _what = "connection"

    def __init__(self, pointer, free):
        self._handle = Handle(pointer, free)
        self._lock = threading.RLock()

    @property
    def _ptr(self):
        ptr = self._handle.ptr
        if not ptr:
            raise errors.InvalidArgumentError(f"{self._what} is closed")
        return ptr

    def _c(self, function: str, *args):
        """function(handle, *args) under the connection's lock."""
        with self._lock:
            return getattr(lib, function)(self._ptr, *args)

    def close(self) -> None:
        """Releases the handle, once the call another thread may be making has returned."""
        with self._lock:
            self._handle.release()

    @property
    def closed(self) -> bool:
        """True once close() has run."""
        return not self._handle.ptr

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def _call_out(self, function: str, out_type, *args):
        """Calls function(handle, *args, &out) and returns out."""
        out = out_type()
        self._c(function, *args, ctypes.byref(out))
        return out

    def _scalar(self, function: str, out_type, *args):
        """The value function(handle, *args, &out) writes to out."""
        return self._call_out(function, out_type, *args).value

    def _out(self, function: str, struct_type, record_type):
        """Calls function(handle, &out) and returns out as record_type."""
        return records.from_struct(record_type, self._call_out(function, struct_type))

    def __repr__(self) -> str:
        return f"<kestrix.{type(self).__name__}{' closed' if self.closed else ''}>"
