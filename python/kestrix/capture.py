"""A finished capture: its columns, times and sources as numpy arrays that view the
capture's own memory."""

from __future__ import annotations

import ctypes
import functools
import os

import numpy as np

from . import _args, _ffi, errors, records
from ._ffi import Handle, lib


class _View:
    """An array interface over memory owned by a capture; the array made from it keeps
    the capture alive through this object."""

    __slots__ = ("__array_interface__", "_owner")

    def __init__(self, owner: Handle, address: int, length: int, dtype: np.dtype):
        self._owner = owner
        self.__array_interface__ = {"shape": (length,), "typestr": dtype.str, "data": (address, True), "version": 3}


def _array(owner: Handle, pointer, length: int, dtype) -> np.ndarray:
    dtype = np.dtype(dtype)
    if not pointer:
        return np.empty(0, dtype)
    address = ctypes.cast(pointer, ctypes.c_void_p).value
    return np.asarray(_View(owner, address, length, dtype))


class Group:
    """One of a capture's two groups: a column of ADC codes per recorded channel and, when
    the group carries time stamps, a time and a source number per point.

    Every array is read-only and views the capture's memory; it keeps the capture alive.
    """

    def __init__(self, owner: Handle, index: int):
        self._owner = owner
        self.index = index
        #: The channel mask of the group.
        self.mask = lib.kestrix_capture_channels(owner.ptr, index)
        #: The number of points.
        self.points = lib.kestrix_capture_points(owner.ptr, index)

    @property
    def channels(self) -> tuple[int, ...]:
        """The channel indices recorded, in channel order."""
        return _args.channel_indices(self.mask)

    @property
    def names(self) -> tuple[str, ...]:
        """The input names recorded (S0A..S2D), in channel order."""
        return _args.channel_names(self.mask)

    def column(self, channel: int | str) -> np.ndarray:
        """The ADC codes of one channel (index or input name), one per point (int16)."""
        index = _args.channel_index(channel)
        if not 0 <= index < len(_args.INPUTS):
            raise errors.invalid(f"channel index {index} (0..=11)")
        if not self.mask >> index & 1:
            raise errors.invalid(f"group {self.index} has no channel {_args.INPUTS[index]} "
                                 f"(it records {', '.join(self.names) or 'none'})")
        return self._array(lib.kestrix_capture_channel, np.int16, index)

    def columns(self) -> dict[str, np.ndarray]:
        """Every recorded channel's column, by input name."""
        return {name: self.column(index) for name, index in zip(self.names, self.channels)}

    @property
    def times(self) -> np.ndarray:
        """Point times in 1/64 sample-clock periods (uint64); empty without time stamps."""
        return self._array(lib.kestrix_capture_times, np.uint64)

    @property
    def sources(self) -> np.ndarray:
        """Point sources, 0..3 detector, 4 generator (uint8); empty without time stamps."""
        return self._array(lib.kestrix_capture_sources, np.uint8)

    @property
    def bad_points(self) -> np.ndarray:
        """Indices of the points the card marked invalid (uint32)."""
        return self._array(lib.kestrix_capture_bad_points, np.uint32)

    @property
    def t0(self) -> int | None:
        """The group's time base (1/64 sample-clock periods), None when it received no points."""
        t0 = ctypes.c_uint64()
        return t0.value if lib.kestrix_capture_t0(self._owner.ptr, self.index, ctypes.byref(t0)) == 1 else None

    def volts(self, channel: int | str, range_volts: int) -> np.ndarray:
        """One channel's codes in volts for the input range 10, 5 or 2 (float64)."""
        return self.column(channel) / codes_per_volt(range_volts)

    def _array(self, accessor, dtype, *channel) -> np.ndarray:
        length = ctypes.c_size_t()
        pointer = accessor(self._owner.ptr, self.index, *channel, ctypes.byref(length))
        return _array(self._owner, pointer, length.value, dtype)

    def __repr__(self) -> str:
        return f"<kestrix.Group {self.index}: {self.points} points of {', '.join(self.names) or 'no channel'}>"


def codes_per_volt(range_volts: int) -> float:
    """ADC codes per volt of the input range 10, 5 or 2 (as the library converts)."""
    volts = lib.kestrix_code_to_volts(range_volts, 1.0)
    if volts != volts:
        raise errors.invalid(f"range {range_volts} V (10, 5 or 2)")
    return round(1.0 / volts)


def code_to_volts(range_volts: int, code: float) -> float:
    """An ADC code in volts for the input range 10, 5 or 2; NaN for any other range."""
    return lib.kestrix_code_to_volts(range_volts, code)


class Capture:
    """The data of one finished run, in two groups (``capture[0]``, ``capture[1]``).

    The capture never changes. Its arrays view its memory without copying, and each array
    keeps the capture alive, also after the Capture object and the Device are gone.
    """

    def __init__(self, pointer):
        self._owner = Handle(pointer, lib.kestrix_capture_free)
        self.groups = (Group(self._owner, 0), Group(self._owner, 1))

    def __getitem__(self, group: int) -> Group:
        return self.groups[group]

    @functools.cached_property
    def summary(self) -> records.RunSummary:
        """The run summary of the capture's run."""
        out = _ffi.RunSummary()
        lib.kestrix_capture_summary(self._owner.ptr, ctypes.byref(out))
        return records.from_struct(records.RunSummary, out)

    def volts(self, channel: int | str, range_volts: int, group: int = 0) -> np.ndarray:
        """One channel's codes in volts for the input range 10, 5 or 2 (float64)."""
        return self.groups[group].volts(channel, range_volts)

    def write_csv(self, path: str | os.PathLike) -> None:
        """Writes the capture as CSV (the columns `kestrix acquire -o` writes); replaces the file."""
        lib.kestrix_capture_write_csv(self._owner.ptr, path)

    def plot(self, path: str | os.PathLike | None = None, **options):
        """Draws the channels against time, one panel per group (see kestrix.plot.plot)."""
        from . import plot

        return plot.plot(self, path, **options)

    def __repr__(self) -> str:
        return f"<kestrix.Capture: {self.groups[0].points} + {self.groups[1].points} points>"
