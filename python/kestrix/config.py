"""Acquisition configurations, triggered-run settings and kernel designs."""

from __future__ import annotations

import ctypes
from dataclasses import dataclass

import numpy as np

from collections.abc import Mapping, Sequence
from typing import Any

from . import _args, errors
from ._args import Edge
from ._base import SAMPLE_CLOCK_HZ
from ._ffi import Handle, lib

#: Source bit of the card's internal point generator (bits 0..3 are detectors 0..3).
GENERATOR = 0x10
#: The usual CONV threshold in ADC codes (about 2.2 V on the 10 V range).
DEFAULT_THRESHOLD = 1400

_ROWS = 64
_MAX_TAPS = 32
#: Payload beats per packet by default: 180 beats (1.4 KB) fit the 1500-byte frames of
#: any network; 1000 (8 KB) need jumbo frames on every link between card and host.
STANDARD_BEATS, JUMBO_BEATS = 180, 1000
_EDGE_NAMES = {int(e): e.name.lower() for e in Edge}


class _Settings:
    """A settings handle of the library. Reading a property gives the value last set
    through this object, None while the library's default holds; repr() is the call that
    builds the same settings."""

    _new: str
    _free: str

    def __init__(self):
        self._handle = Handle(getattr(lib, self._new)(), getattr(lib, self._free))
        self._values: dict[str, Any] = {}

    def _apply(self, **settings) -> None:
        for name, value in settings.items():
            if value is not None:
                setattr(self, name, value)

    def _set(self, function: str, *args, record: dict | None = None, forget: tuple[str, ...] = ()) -> None:
        getattr(lib, function)(self._handle.ptr, *args)
        for name in forget:
            self._values.pop(name, None)
        self._values.update(record or {})

    def _arguments(self) -> list[str]:
        return [f"{k}={v!r}" for k, v in self._values.items()]

    def __repr__(self) -> str:
        return f"kestrix.{type(self).__name__}({', '.join(self._arguments())})"


def _setting(name: str, function: str, doc: str, forget: tuple[str, ...] = ()) -> property:
    def get(self):
        return self._values.get(name)

    def put(self, value):
        self._set(function, value, record={name: value}, forget=forget)

    return property(get, put, doc=doc)


def _beats(packet_beats: int | None, jumbo: bool) -> int:
    if packet_beats is not None and jumbo:
        raise TypeError("packet_beats and jumbo: give one of them")
    if packet_beats is not None:
        return packet_beats
    return JUMBO_BEATS if jumbo else STANDARD_BEATS


def _mask_text(mask: int) -> int | str:
    """A channel mask as Config and Trigger take it back: "all", input names, or 0."""
    if mask == _args.ALL_CHANNELS:
        return "all"
    return ",".join(_args.channel_names(mask)) or mask


def _edge_text(edge: int) -> str | int:
    return _EDGE_NAMES.get(edge, edge)


class Config(_Settings):
    """One acquisition configuration.

    Keyword arguments set the properties of the same names, in the order of the
    signature; ``channels`` (a mask, "all", input names or indices) makes group 0 record
    those channels from the internal generator, with time stamps unless ``timestamps`` is
    False; ``groups`` and ``detectors`` (by number, each a dict of the arguments of
    group() and detector()) set groups and edge detectors; ``kernel`` a kernel as
    ``kernel`` reads back. Packets carry 180 beats unless ``packet_beats`` says otherwise
    or ``jumbo=True`` asks for 1000 (jumbo frames needed end to end). The library checks
    every setter at once; a failing one changes nothing.

    >>> cfg = Config(channels="all", rate=1e6, points=100_000)
    """

    _new, _free = "kestrix_config_new", "kestrix_config_free"

    def __init__(self, *, channels=None, timestamps: bool = True, groups: Mapping[int, Mapping] | None = None,
                 detectors: Mapping[int, Mapping] | None = None, points: int | None = None,
                 rate: float | None = None, period: float | None = None, bandwidth: float | None = None,
                 decimation: int | None = None, kernel=None, merge_delay: int | None = None,
                 packet_beats: int | None = None, jumbo: bool = False, time_calibration: int | None = None,
                 flush_us: int | None = None):
        super().__init__()
        self._groups: dict[int, tuple[int, int, bool]] = {}
        self._detectors: dict[int, dict[str, Any]] = {}
        if channels is not None:
            self.group(0, sources=GENERATOR, channels=channels, timestamps=timestamps)
        for g, settings in (groups or {}).items():
            self.group(g, **settings)
        for d, settings in (detectors or {}).items():
            self.detector(d, **settings)
        self._apply(points=points, rate=rate, period=period, bandwidth=bandwidth, decimation=decimation,
                    kernel=kernel, merge_delay=merge_delay, packet_beats=_beats(packet_beats, jumbo),
                    time_calibration=time_calibration, flush_us=flush_us)

    points = _setting("points", "kestrix_config_points", "Points per channel; 0 runs until stopped.")
    rate = _setting("rate", "kestrix_config_generator_rate",
                    "The generator's point rate in points per second (> 0).", forget=("period",))
    period = _setting("period", "kestrix_config_generator_period",
                      "The generator's period in samples (> 0).", forget=("rate",))
    bandwidth = _setting("bandwidth", "kestrix_config_bandwidth",
                         "Signal bandwidth in Hz (0 < B <= 20 MHz): sets the kernel and the decimation.",
                         forget=("decimation", "kernel"))
    decimation = _setting("decimation", "kestrix_config_decimation", "Decimation exponent r, 0..4.")
    merge_delay = _setting("merge_delay", "kestrix_config_merge_delay", "Merge delay in samples (>= 16).")
    packet_beats = _setting("packet_beats", "kestrix_config_packet_beats",
                            "Payload beats per packet (8..1020; 180 unless set, 1000 needs jumbo frames).")
    time_calibration = _setting("time_calibration", "kestrix_config_time_calibration",
                                "Time-calibration value handed to the engine.")
    flush_us = _setting("flush_us", "kestrix_config_flush_us", "Packet flush interval in microseconds.")

    @property
    def channels(self) -> tuple[str, ...] | None:
        """The input names group 0 records (None while group 0 is not set); setting it
        makes group 0 record those channels from the generator."""
        group = self._groups.get(0)
        return None if group is None else _args.channel_names(group[1])

    @channels.setter
    def channels(self, channels) -> None:
        timestamps = self._groups.get(0, (0, 0, True))[2]
        self.group(0, sources=GENERATOR, channels=channels, timestamps=timestamps)

    def group(self, group: int, *, sources: int, channels, timestamps: bool = True) -> None:
        """Sets group 0 or 1: its source mask (GENERATOR and/or 1 << detector; 0 = unused),
        its channels (a mask, "all", input names or indices) and time stamps."""
        mask = _args.channel_mask(channels)
        self._set("kestrix_config_group", group, sources, mask, bool(timestamps))
        self._groups[group] = (sources, mask, bool(timestamps))

    def detector(self, detector: int, channel, *, threshold: int, edge=Edge.RISING, hysteresis: int = 0,
                 param: int = 0) -> None:
        """Sets edge detector 0..3 on an input (index or name): threshold and hysteresis in
        ADC codes, edge "rising", "falling" or "both", the engine's parameter word."""
        index, code = _args.channel_index(channel), _args.edge(edge)
        self._set("kestrix_config_detector", detector, index, code, threshold, hysteresis, param)
        self._detectors[detector] = dict(channel=_args.INPUTS[index], threshold=threshold, edge=_edge_text(code),
                                         hysteresis=hysteresis, param=param)

    def validate(self) -> None:
        """Checks the configuration's rules; raises InvalidArgumentError with the first broken."""
        lib.kestrix_config_validate(self._handle.ptr)
        self._check_channels()

    def _check_channels(self) -> None:
        if not any(sources and mask for sources, mask, _ in self._groups.values()):
            raise errors.invalid("the configuration records no channel: give channels= or call group()")

    def _point_rates(self) -> tuple[float | None, float | None]:
        """Points per second of each group fed by the generator alone, where known."""
        rate = self.rate or (SAMPLE_CLOCK_HZ / self.period if self.period else None)
        first, second = (rate if self._groups.get(g, (0, 0, True))[0] == GENERATOR else None for g in (0, 1))
        return first, second

    @property
    def kernel(self):
        """The kernel last set: "identity", "cubic", ("average", taps, width), ("sinc", taps,
        fc, beta), ("least_squares", taps, fp, fs, r) or rows (a list of 64 lists of taps);
        None while the bandwidth or the library's default chooses it. Setting it calls the
        kernel_... method of that name."""
        return self._values.get("kernel")

    @kernel.setter
    def kernel(self, kernel) -> None:
        if isinstance(kernel, str):
            kernel = (kernel,)
        if isinstance(kernel, tuple) and kernel and isinstance(kernel[0], str):
            method = getattr(self, f"kernel_{kernel[0]}", None)
            if method is None or kernel[0] == "rows":
                raise errors.invalid(f"kernel {kernel[0]!r}: identity, cubic, average, sinc or least_squares")
            method(*kernel[1:])
        else:
            self.kernel_rows(kernel)

    def _kernel(self, function: str, *args, record) -> None:
        if "bandwidth" in self._values and "decimation" not in self._values:
            # The decimation the bandwidth chose stays after the kernel replaces its kernel.
            self._values["decimation"] = kernel_for_bandwidth(self._values["bandwidth"]).decimation
        self._set(function, *args, record={"kernel": record}, forget=("bandwidth",))

    def kernel_identity(self) -> None:
        """The identity kernel: every point is the sample itself (with decimation 0)."""
        self._kernel("kestrix_config_kernel_identity", record="identity")

    def kernel_cubic(self) -> None:
        """The 4-tap cubic-convolution kernel."""
        self._kernel("kestrix_config_kernel_cubic", record="cubic")

    def kernel_average(self, taps: int, width: float) -> None:
        """A box of width samples over taps taps (4..32 in steps of 4)."""
        self._kernel("kestrix_config_kernel_average", taps, width, record=("average", taps, width))

    def kernel_sinc(self, taps: int, fc: float, beta: float) -> None:
        """A Kaiser-windowed sinc low-pass with cut-off fc (cycles per decimated sample)."""
        self._kernel("kestrix_config_kernel_sinc", taps, fc, beta, record=("sinc", taps, fc, beta))

    def kernel_least_squares(self, taps: int, fp: float, fs: float, r: int) -> None:
        """A least-squares low-pass with pass and stop edges fp < fs, compensating a 2^r
        decimator; the configuration's own decimation is not changed."""
        self._kernel("kestrix_config_kernel_least_squares", taps, fp, fs, r,
                     record=("least_squares", taps, fp, fs, r))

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
                     rows.shape[1], record=rows.tolist())

    def _arguments(self) -> list[str]:
        arguments = []
        groups = dict(self._groups)
        sources, mask, timestamps = groups.get(0, (0, 0, True))
        if sources == GENERATOR:
            del groups[0]
            arguments.append(f"channels={_mask_text(mask)!r}")
            if not timestamps:
                arguments.append("timestamps=False")
        if groups:
            described = {g: dict(sources=s, channels=_mask_text(m), timestamps=t) for g, (s, m, t) in groups.items()}
            arguments.append(f"groups={described!r}")
        if self._detectors:
            arguments.append(f"detectors={self._detectors!r}")
        order = ("points", "rate", "period", "bandwidth", "decimation", "kernel", "merge_delay", "packet_beats",
                 "time_calibration", "flush_us")
        return arguments + [f"{k}={self._values[k]!r}" for k in order if k in self._values]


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
    ``threshold`` the one CONV input, or ``convs`` several (each a dict of the arguments
    of add_conv()); the other keywords the properties of the same names. ``raw=True``
    takes the samples unfiltered. Packets carry 180 beats unless ``packet_beats`` says
    otherwise or ``jumbo=True`` asks for 1000 (jumbo frames needed end to end).

    >>> trig = Trigger("S0A,S1A", 1000, conv="S0A", raw=True)
    """

    _new, _free = "kestrix_trigger_new", "kestrix_trigger_free"

    def __init__(self, channels=None, points: int | None = None, *, conv=None, edge=Edge.RISING,
                 threshold: int = DEFAULT_THRESHOLD, convs: Sequence[Mapping] | None = None,
                 bandwidth: float | None = None, raw: bool = False, packet_beats: int | None = None,
                 jumbo: bool = False, time_calibration: int | None = None, timestamps: bool | None = None):
        super().__init__()
        self._target: tuple[int, int] | None = None
        self._convs: list[dict[str, Any]] = []
        if (channels is None) != (points is None):
            raise TypeError("Trigger: channels and points go together")
        if channels is not None and points is not None:
            self.target(channels, points)
        if conv is not None:
            self.conv(conv, edge, threshold)
        for entry in convs or ():
            self.add_conv(**entry)
        if raw:
            self.raw()
        self._apply(bandwidth=bandwidth, packet_beats=_beats(packet_beats, jumbo), time_calibration=time_calibration,
                    timestamps=timestamps)

    bandwidth = _setting("bandwidth", "kestrix_trigger_bandwidth",
                         "Filtering for a signal bandwidth in Hz (0 < B <= 20 MHz; 20 MHz by default).",
                         forget=("raw",))
    packet_beats = _setting("packet_beats", "kestrix_trigger_packet_beats",
                            "Payload beats per packet, 8..1020 (180 unless set; 1000 needs jumbo frames).")
    time_calibration = _setting("time_calibration", "kestrix_trigger_time_calibration",
                                "Time-calibration value handed to the engine.")
    timestamps = _setting("timestamps", "kestrix_trigger_timestamps", "Points carry time stamps (on by default).")

    @property
    def channels(self) -> tuple[str, ...] | None:
        """The target's input names (None while no target is set)."""
        return None if self._target is None else _args.channel_names(self._target[0])

    @property
    def points(self) -> int | None:
        """The target's points per channel (None while no target is set)."""
        return None if self._target is None else self._target[1]

    def target(self, channels, points: int) -> None:
        """The target channels (a mask, "all", input names or indices) and points per channel."""
        mask = _args.channel_mask(channels)
        self._set("kestrix_trigger_target", mask, points)
        self._target = (mask, points)

    def conv(self, channel, edge=Edge.RISING, threshold: int = DEFAULT_THRESHOLD) -> None:
        """The CONV inputs become this one input (hysteresis 200, parameter word 0)."""
        index, code = _args.channel_index(channel), _args.edge(edge)
        self._set("kestrix_trigger_conv", index, code, threshold)
        self._convs = [self._conv_entry(index, code, threshold, 200, 0)]

    def add_conv(self, channel, edge=Edge.RISING, threshold: int = DEFAULT_THRESHOLD, hysteresis: int = 200,
                 param: int = 0) -> None:
        """Adds a CONV input, or replaces the entry of the same input (at most 4)."""
        index, code = _args.channel_index(channel), _args.edge(edge)
        self._set("kestrix_trigger_add_conv", index, code, threshold, hysteresis, param)
        entry = self._conv_entry(index, code, threshold, hysteresis, param)
        same = [k for k, e in enumerate(self._convs) if e["channel"] == entry["channel"]]
        if same:
            self._convs[same[0]] = entry
        else:
            self._convs.append(entry)

    @staticmethod
    def _conv_entry(index: int, edge: int, threshold: int, hysteresis: int, param: int) -> dict[str, Any]:
        return dict(channel=_args.INPUTS[index], edge=_edge_text(edge), threshold=threshold, hysteresis=hysteresis,
                    param=param)

    def remove_conv(self, channel) -> None:
        """Removes the CONV entry of an input, if there is one."""
        index = _args.channel_index(channel)
        self._set("kestrix_trigger_remove_conv", index)
        self._convs = [e for e in self._convs if e["channel"] != _args.INPUTS[index]]

    def clear_conv(self) -> None:
        """Removes every CONV entry."""
        self._set("kestrix_trigger_clear_conv")
        self._convs = []

    @property
    def conv_count(self) -> int:
        """The number of CONV entries."""
        return lib.kestrix_trigger_conv_count(self._handle.ptr)

    def raw(self) -> None:
        """No filtering: every point is the sample itself."""
        self._set("kestrix_trigger_raw", record={"raw": True}, forget=("bandwidth",))

    def validate(self) -> None:
        """Builds and checks the run's configuration; raises InvalidArgumentError with its first failure."""
        lib.kestrix_trigger_validate(self._handle.ptr)

    def _arguments(self) -> list[str]:
        arguments = []
        if self._target is not None:
            arguments += [repr(_mask_text(self._target[0])), repr(self._target[1])]
        if len(self._convs) == 1 and (self._convs[0]["hysteresis"], self._convs[0]["param"]) == (200, 0):
            entry = self._convs[0]
            arguments += [f"conv={entry['channel']!r}", f"edge={entry['edge']!r}", f"threshold={entry['threshold']!r}"]
        elif self._convs:
            arguments.append(f"convs={self._convs!r}")
        order = ("bandwidth", "raw", "packet_beats", "time_calibration", "timestamps")
        return arguments + [f"{k}={self._values[k]!r}" for k in order if k in self._values]
