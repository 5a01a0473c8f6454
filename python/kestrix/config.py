"""Acquisition configurations, triggered-run settings and kernel designs."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass

import numpy as np

from . import _args, errors
from ._args import Edge
from ._ffi import Handle, lib

#: Source bit of the card's internal point generator (bits 0..3 are detectors 0..3).
GENERATOR = 0x10
#: The usual CONV threshold in ADC codes (about 2.2 V on the 10 V range).
DEFAULT_THRESHOLD = 1400

_ROWS = 64
_MAX_TAPS = 32


class _Settings:
    """A settings handle of the library. Reading a property gives the value last set
    through this object, None while the library's default holds."""

    _new: str
    _free: str

    def __init__(self):
        self._handle = Handle(getattr(lib, self._new)(), getattr(lib, self._free))
        self._values = {}

    def _apply(self, **settings) -> None:
        for name, value in settings.items():
            if value is not None:
                setattr(self, name, value)

    def _set(self, function: str, *args, record: dict | None = None, forget: tuple[str, ...] = ()) -> None:
        getattr(lib, function)(self._handle.ptr, *args)
        for name in forget:
            self._values.pop(name, None)
        self._values.update(record or {})

    def __repr__(self) -> str:
        settings = ", ".join(f"{k}={v!r}" for k, v in self._values.items())
        return f"kestrix.{type(self).__name__}({settings})"


def _setting(name: str, function: str, doc: str, forget: tuple[str, ...] = ()) -> property:
    def get(self):
        return self._values.get(name)

    def put(self, value):
        self._set(function, value, record={name: value}, forget=forget)

    return property(get, put, doc=doc)


class Config(_Settings):
    """One acquisition configuration.

    Keyword arguments set the properties of the same names, in the order of the
    signature; ``channels`` (a mask, "all", input names or indices) makes group 0 record
    those channels from the internal generator, with time stamps unless ``timestamps`` is
    False. The library checks every setter at once; a failing one changes nothing.

    >>> cfg = Config(channels="all", rate=1e6, points=100_000)
    """

    _new, _free = "kestrix_config_new", "kestrix_config_free"

    def __init__(self, *, channels=None, timestamps: bool = True, points: int | None = None,
                 rate: float | None = None, period: float | None = None, bandwidth: float | None = None,
                 decimation: int | None = None, merge_delay: int | None = None, packet_beats: int | None = None,
                 time_calibration: int | None = None, flush_us: int | None = None):
        super().__init__()
        if channels is not None:
            self.group(0, sources=GENERATOR, channels=channels, timestamps=timestamps)
        self._apply(points=points, rate=rate, period=period, bandwidth=bandwidth, decimation=decimation,
                    merge_delay=merge_delay, packet_beats=packet_beats, time_calibration=time_calibration,
                    flush_us=flush_us)

    points = _setting("points", "kestrix_config_points", "Points per channel; 0 runs until stopped.")
    rate = _setting("rate", "kestrix_config_generator_rate",
                    "The generator's point rate in points per second (> 0).", forget=("period",))
    period = _setting("period", "kestrix_config_generator_period",
                      "The generator's period in samples (> 0).", forget=("rate",))
    bandwidth = _setting("bandwidth", "kestrix_config_bandwidth",
                         "Signal bandwidth in Hz (0 < B <= 20 MHz): sets the kernel and the decimation.",
                         forget=("decimation",))
    decimation = _setting("decimation", "kestrix_config_decimation", "Decimation exponent r, 0..4.")
    merge_delay = _setting("merge_delay", "kestrix_config_merge_delay", "Merge delay in samples (>= 16).")
    packet_beats = _setting("packet_beats", "kestrix_config_packet_beats", "Payload beats per packet (8..1020).")
    time_calibration = _setting("time_calibration", "kestrix_config_time_calibration",
                                "Time-calibration value handed to the engine.")
    flush_us = _setting("flush_us", "kestrix_config_flush_us", "Packet flush interval in microseconds.")

    def group(self, group: int, *, sources: int, channels, timestamps: bool = True) -> None:
        """Sets group 0 or 1: its source mask (GENERATOR and/or 1 << detector; 0 = unused),
        its channels (a mask, "all", input names or indices) and time stamps."""
        self._set("kestrix_config_group", group, sources, _args.channel_mask(channels), bool(timestamps))

    def detector(self, detector: int, channel, *, threshold: int, edge=Edge.RISING, hysteresis: int = 0,
                 param: int = 0) -> None:
        """Sets edge detector 0..3 on an input (index or name): threshold and hysteresis in
        ADC codes, edge "rising", "falling" or "both", the engine's parameter word."""
        self._set("kestrix_config_detector", detector, _args.channel_index(channel), _args.edge(edge), threshold,
                  hysteresis, param)

    def validate(self) -> None:
        """Checks the configuration's rules; raises InvalidArgumentError with the first broken."""
        lib.kestrix_config_validate(self._handle.ptr)

    def _kernel(self, function: str, *args) -> None:
        self._set(function, *args, forget=("bandwidth",))

    def kernel_identity(self) -> None:
        """The identity kernel: every point is the sample itself (with decimation 0)."""
        self._kernel("kestrix_config_kernel_identity")

    def kernel_cubic(self) -> None:
        """The 4-tap cubic-convolution kernel."""
        self._kernel("kestrix_config_kernel_cubic")

    def kernel_average(self, taps: int, width: float) -> None:
        """A box of width samples over taps taps (4..32 in steps of 4)."""
        self._kernel("kestrix_config_kernel_average", taps, width)

    def kernel_sinc(self, taps: int, fc: float, beta: float) -> None:
        """A Kaiser-windowed sinc low-pass with cut-off fc (cycles per decimated sample)."""
        self._kernel("kestrix_config_kernel_sinc", taps, fc, beta)

    def kernel_least_squares(self, taps: int, fp: float, fs: float, r: int) -> None:
        """A least-squares low-pass with pass and stop edges fp < fs, compensating a 2^r
        decimator; the configuration's own decimation is not changed."""
        self._kernel("kestrix_config_kernel_least_squares", taps, fp, fs, r)

    def kernel_rows(self, coefficients) -> None:
        """A kernel from explicit Q1.16 rows: an integer array of shape (64, taps)."""
        rows = np.asarray(coefficients)
        if rows.ndim != 2 or rows.shape[0] != _ROWS:
            count, taps = (rows.shape + (0, 0))[:2]
            raise errors.invalid(f"{count} rows of {taps} taps (need 64 rows, taps 4..=32 in steps of 4)")
        if rows.size and not np.issubdtype(rows.dtype, np.integer):
            raise TypeError(f"coefficients: integers (Q1.16) are needed, not {rows.dtype}")
        info = np.iinfo(np.int32)
        if rows.size and (rows.min() < info.min or rows.max() > info.max):
            raise errors.invalid("coefficient exceeds the Q1.16 range")
        rows = np.ascontiguousarray(rows, dtype=np.int32)
        self._kernel("kestrix_config_kernel_rows", rows.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)),
                     rows.shape[1])


@dataclass(frozen=True)
class Kernel:
    """The kernel the library chooses for a bandwidth."""

    decimation: int
    taps: int
    coefficients: np.ndarray  # (64, taps) int32, Q1.16
    noise_gain: float


def kernel_for_bandwidth(hz: float) -> Kernel:
    """The decimation, kernel and noise gain for a signal bandwidth, 0 < hz <= 20 MHz."""
    r, taps, gain = ctypes.c_uint8(), ctypes.c_uint32(), ctypes.c_double()
    coef = np.zeros(_ROWS * _MAX_TAPS, np.int32)
    lib.kestrix_kernel_for_bandwidth(hz, ctypes.byref(r), ctypes.byref(taps),
                                     coef.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)), ctypes.byref(gain))
    return Kernel(r.value, taps.value, coef[:_ROWS * taps.value].reshape(_ROWS, taps.value).copy(), gain.value)


class Trigger(_Settings):
    """Settings of a triggered run: on every edge of a CONV input, one value of every
    target channel, until each has ``points`` points.

    ``channels`` and ``points`` set the target; ``conv`` (an input) with ``edge`` and
    ``threshold`` the one CONV input; the other keywords the properties of the same names.
    ``raw=True`` takes the samples unfiltered.

    >>> trig = Trigger(channels="S0A,S1A", points=1000, conv="S0A", raw=True)
    """

    _new, _free = "kestrix_trigger_new", "kestrix_trigger_free"

    def __init__(self, channels=None, points: int | None = None, *, conv=None, edge=Edge.RISING,
                 threshold: int = DEFAULT_THRESHOLD, bandwidth: float | None = None, raw: bool = False,
                 packet_beats: int | None = None, time_calibration: int | None = None,
                 timestamps: bool | None = None):
        super().__init__()
        if (channels is None) != (points is None):
            raise TypeError("Trigger: channels and points go together")
        if channels is not None:
            self.target(channels, points)
        if conv is not None:
            self.conv(conv, edge, threshold)
        if raw:
            self.raw()
        self._apply(bandwidth=bandwidth, packet_beats=packet_beats, time_calibration=time_calibration,
                    timestamps=timestamps)

    bandwidth = _setting("bandwidth", "kestrix_trigger_bandwidth",
                         "Filtering for a signal bandwidth in Hz (0 < B <= 20 MHz; 20 MHz by default).")
    packet_beats = _setting("packet_beats", "kestrix_trigger_packet_beats", "Payload beats per packet, 8..1020.")
    time_calibration = _setting("time_calibration", "kestrix_trigger_time_calibration",
                                "Time-calibration value handed to the engine.")
    timestamps = _setting("timestamps", "kestrix_trigger_timestamps", "Points carry time stamps (on by default).")

    def target(self, channels, points: int) -> None:
        """The target channels (a mask, "all", input names or indices) and points per channel."""
        self._set("kestrix_trigger_target", _args.channel_mask(channels), points)

    def conv(self, channel, edge=Edge.RISING, threshold: int = DEFAULT_THRESHOLD) -> None:
        """The CONV inputs become this one input (hysteresis 200, parameter word 0)."""
        self._set("kestrix_trigger_conv", _args.channel_index(channel), _args.edge(edge), threshold)

    def add_conv(self, channel, edge=Edge.RISING, threshold: int = DEFAULT_THRESHOLD, hysteresis: int = 200,
                 param: int = 0) -> None:
        """Adds a CONV input, or replaces the entry of the same input (at most 4)."""
        self._set("kestrix_trigger_add_conv", _args.channel_index(channel), _args.edge(edge), threshold, hysteresis,
                  param)

    def remove_conv(self, channel) -> None:
        """Removes the CONV entry of an input, if there is one."""
        self._set("kestrix_trigger_remove_conv", _args.channel_index(channel))

    def clear_conv(self) -> None:
        """Removes every CONV entry."""
        self._set("kestrix_trigger_clear_conv")

    @property
    def conv_count(self) -> int:
        """The number of CONV entries."""
        return lib.kestrix_trigger_conv_count(self._handle.ptr)

    def raw(self) -> None:
        """No filtering: every point is the sample itself."""
        self._set("kestrix_trigger_raw", forget=("bandwidth",))

    def validate(self) -> None:
        """Builds and checks the run's configuration; raises InvalidArgumentError with its first failure."""
        lib.kestrix_trigger_validate(self._handle.ptr)
