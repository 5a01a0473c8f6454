"""A finished capture: its columns, times and sources as numpy arrays that view the
capture's own memory."""

from __future__ import annotations

import ctypes
import functools
import os

from collections.abc import Mapping

import numpy as np

from . import _args, _ffi, errors, records
from ._ffi import Handle, lib
from ._group import GroupData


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
    address = ctypes.addressof(pointer.contents)
    return np.asarray(_View(owner, address, length, dtype))


class Group(GroupData):
    """One of a capture's two groups: a column of ADC codes per recorded channel and, when
    the group carries time stamps, a time and a source number per point.

    Every array is read-only and views the capture's memory; it keeps the capture alive.
    """

    def __init__(self, owner: Handle, index: int, ranges: Mapping[str, int], origin: int, rate: float | None):
        self._owner = owner
        self.index = index
        #: The channel mask of the group.
        self.mask: int = lib.kestrix_capture_channels(owner.ptr, index)
        #: The number of points.
        self.points: int = lib.kestrix_capture_points(owner.ptr, index)
        self._ranges = ranges
        self._origin = origin
        self._rate = rate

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
        return _t0(self._owner, self.index)

    def _array(self, accessor, dtype, *channel) -> np.ndarray:
        length = ctypes.c_size_t()
        pointer = accessor(self._owner.ptr, self.index, *channel, ctypes.byref(length))
        return _array(self._owner, pointer, length.value, dtype)

    def __repr__(self) -> str:
        return f"<kestrix.Group {self.index}: {self.points} points of {', '.join(self.names) or 'no channel'}>"


def _t0(owner: Handle, group: int) -> int | None:
    t0 = ctypes.c_uint64()
    return t0.value if lib.kestrix_capture_t0(owner.ptr, group, ctypes.byref(t0)) == 1 else None


class Capture:
    """The data of one finished run, in two groups (``capture[0]``, ``capture[1]``).

    The capture never changes. Its arrays view its memory without copying, and each array
    keeps the capture alive, also after the Capture object and the Device are gone.

    ``partial`` is True for the capture of a run stopped before its end by Ctrl-C or by
    close() from another thread (see kestrix.Interrupted). ``ranges`` holds the input
    ranges in force during the run, where they were known (read over the card's serial
    port, or given to the call that made the capture), so that volts() needs none.
    """

    def __init__(self, pointer, *, ranges: Mapping[str, int] | None = None,
                 rates: tuple[float | None, float | None] = (None, None), partial: bool = False):
        self._owner = Handle(pointer, lib.kestrix_capture_free)
        #: True when the run was stopped before its end (Ctrl-C, close() from another thread).
        self.partial = partial
        #: The input ranges in volts by input name, those known.
        self.ranges: dict[str, int] = dict(ranges or {})
        starts = [t for t in (_t0(self._owner, g) for g in (0, 1)) if t is not None]
        origin = min(starts, default=0)
        self.groups = tuple(Group(self._owner, g, self.ranges, origin, rates[g]) for g in (0, 1))

    def __getitem__(self, group: int) -> Group:
        return self.groups[group]

    @functools.cached_property
    def summary(self) -> records.RunSummary:
        """The run summary of the capture's run."""
        out = _ffi.RunSummary()
        lib.kestrix_capture_summary(self._owner.ptr, ctypes.byref(out))
        return records.from_struct(records.RunSummary, out)

    def volts(self, channel: int | str, range_volts: int | None = None, group: int = 0) -> np.ndarray:
        """One channel's codes in volts (float64), on its recorded input range (or
        range_volts: 10, 5 or 2, where none was recorded)."""
        return self.groups[group].volts(channel, range_volts)

    def to_dataframe(self, group: int = 0, volts: bool | None = None):
        """One group as a pandas DataFrame (see Group.to_dataframe)."""
        return self.groups[group].to_dataframe(volts)

    def to_xarray(self, group: int = 0, volts: bool | None = None):
        """One group as an xarray DataArray (see Group.to_xarray)."""
        return self.groups[group].to_xarray(volts)

    def write_csv(self, path: str | os.PathLike) -> None:
        """Writes the capture as CSV (the columns `kestrix acquire -o` writes); replaces the file."""
        lib.kestrix_capture_write_csv(self._owner.ptr, path)

    def plot(self, path: str | os.PathLike | None = None, **options):
        """Draws each recorded input in a panel of its own against time (see kestrix.plot.plot)."""
        from . import plot

        return plot.plot(self, path, **options)

    def __repr__(self) -> str:
        partial = " (partial)" if self.partial else ""
        return f"<kestrix.Capture{partial}: {self.groups[0].points} + {self.groups[1].points} points>"
