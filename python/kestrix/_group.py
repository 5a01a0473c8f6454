"""What a group of points offers beyond its columns, whether it is a capture's or a CSV
file's: volts from the recorded input ranges, seconds, and tables of pandas and xarray."""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np

from . import _args, errors
from ._base import SAMPLE_CLOCK_HZ, STAMP_UNITS, codes_per_volt


class GroupData:
    """The reading interface shared by Group and CsvGroup.

    A subclass has ``index``, ``points``, ``names``, ``times`` and ``column()``, and sets
    ``_ranges`` (input ranges by name, those known), ``_origin`` (the time stamp its
    capture starts at) and ``_rate`` (points per second of a group without time stamps,
    None when not known).
    """

    index: int
    points: int
    _ranges: Mapping[str, int]
    _origin: int
    _rate: float | None

    if TYPE_CHECKING:
        @property
        def names(self) -> tuple[str, ...]: ...

        @property
        def times(self) -> np.ndarray: ...

    def column(self, channel: int | str) -> np.ndarray:
        raise NotImplementedError

    @property
    def ranges(self) -> dict[str, int]:
        """The input range in volts of each recorded channel whose range is known."""
        return {name: self._ranges[name] for name in self.names if name in self._ranges}

    def volts(self, channel: int | str, range_volts: int | None = None) -> np.ndarray:
        """One channel's codes in volts (float64), on the input range recorded with the
        capture; range_volts (10, 5 or 2) gives it where none was recorded."""
        column = self.column(channel)
        name = _args.INPUTS[_args.channel_index(channel)]
        recorded = self._ranges.get(name)
        if range_volts is None:
            if recorded is None:
                raise errors.invalid(
                    f"the input range of {name} is not known: give it (volts({name!r}, 10)), give ranges= to "
                    "acquire(), or open the card with kestrix.open(at=...) so that it reads them over the serial port")
            range_volts = recorded
        elif recorded is not None and recorded != range_volts:
            raise errors.invalid(f"{name} was recorded on the {recorded} V range, not {range_volts} V")
        return column / codes_per_volt(range_volts)

    @property
    def seconds(self) -> np.ndarray:
        """Each point's time in seconds from the capture's first point (float64), from the
        time stamps at the nominal 100 MHz clock, or from the generator's rate for a group
        without time stamps; empty when neither is known."""
        if len(self.times):
            return (self.times - np.uint64(self._origin)).astype(np.float64) / (STAMP_UNITS * SAMPLE_CLOCK_HZ)
        if self._rate:
            return np.arange(self.points, dtype=np.float64) / self._rate
        return np.empty(0, np.float64)

    def _in_volts(self, volts: bool | None) -> bool:
        return all(name in self._ranges for name in self.names) if volts is None else volts

    def _table(self, volts: bool | None) -> tuple[str, np.ndarray, dict[str, np.ndarray], dict[str, Any]]:
        in_volts = self._in_volts(volts)
        data = {name: self.volts(name) if in_volts else self.column(name) for name in self.names}
        seconds = self.seconds
        axis = ("time", seconds) if len(seconds) == self.points else ("point", np.arange(self.points))
        attrs = {"group": self.index, "units": "V" if in_volts else "ADC code", "ranges": self.ranges}
        return axis[0], axis[1], data, attrs

    def to_dataframe(self, volts: bool | None = None):
        """The group as a pandas DataFrame: a column per channel, indexed by ``time`` in
        seconds (by ``point`` where times are not known). Values are volts when volts is
        True, or when it is None and every channel's range is known; ADC codes otherwise.
        ``attrs`` holds ``units``, ``ranges`` and ``group``. Needs pandas."""
        pd = _optional("pandas", "to_dataframe()")
        axis, index, data, attrs = self._table(volts)
        frame = pd.DataFrame(data, index=pd.Index(index, name=axis))
        frame.attrs.update(attrs, time_units="s")
        return frame

    def to_xarray(self, volts: bool | None = None):
        """The group as an xarray DataArray of dimensions (``time`` in seconds, or
        ``point``; ``channel``), with each channel's ``range`` (volts; NaN where unknown)
        as a coordinate and ``units`` as an attribute. Values as in to_dataframe().
        Needs xarray."""
        xr = _optional("xarray", "to_xarray()")
        axis, index, data, attrs = self._table(volts)
        names = list(data)
        values = np.column_stack(list(data.values())) if data else np.empty((self.points, 0))
        ranges = [float(self._ranges.get(name, np.nan)) for name in names]
        array = xr.DataArray(values, dims=(axis, "channel"), name=f"group{self.index}",
                             coords={axis: index, "channel": names, "range": ("channel", ranges)},
                             attrs={"units": attrs["units"], "group": self.index})
        if axis == "time":
            array[axis].attrs["units"] = "s"
        array["range"].attrs["units"] = "V"
        return array


def _optional(module: str, what: str):
    try:
        return __import__(module)
    except ImportError:
        raise ImportError(f"{what} needs {module} (Debian: python3-{module}; or pip install {module})") from None
