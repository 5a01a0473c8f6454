"""Reading the CSV files of a capture (`kestrix acquire -o`, Capture.write_csv) back into
arrays; needs no C library."""

from __future__ import annotations

import os
from dataclasses import dataclass, field

import numpy as np

from . import _args, errors

_FIXED = ["group", "index", "time", "source"]


@dataclass
class CsvGroup:
    """One group of a CSV file, with the reading interface of a capture's group."""

    index: int
    mask: int = 0
    points: int = 0
    times: np.ndarray = field(default_factory=lambda: np.empty(0, np.uint64))
    sources: np.ndarray = field(default_factory=lambda: np.empty(0, np.uint8))
    _columns: dict[int, np.ndarray] = field(default_factory=dict, repr=False)

    @property
    def channels(self) -> tuple[int, ...]:
        """The channel indices recorded, in channel order."""
        return tuple(sorted(self._columns))

    @property
    def names(self) -> tuple[str, ...]:
        """The input names recorded, in channel order."""
        return _args.channel_names(self.mask)

    def column(self, channel: int | str) -> np.ndarray:
        """The ADC codes of one channel (index or input name), one per point (int16)."""
        index = _args.channel_index(channel)
        if index not in self._columns:
            raise errors.invalid(f"group {self.index} has no channel {channel!r}")
        return self._columns[index]

    def columns(self) -> dict[str, np.ndarray]:
        """Every recorded channel's column, by input name."""
        return {_args.INPUTS[i]: self._columns[i] for i in self.channels}


@dataclass
class CsvCapture:
    """The two groups of a capture's CSV file (``data[0]``, ``data[1]``)."""

    path: str
    groups: tuple[CsvGroup, CsvGroup]

    def __getitem__(self, group: int) -> CsvGroup:
        return self.groups[group]


def read_csv(path: str | os.PathLike) -> CsvCapture:
    """Reads a capture's CSV file: header group,index,time,source and a column per input."""
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\r\n").split(",")
        lines = f.read().splitlines()
    names = header[len(_FIXED):]
    if header[:len(_FIXED)] != _FIXED or not all(name in _args.INPUTS for name in names):
        raise errors.invalid(f"{os.fspath(path)}: not a capture's CSV file (header {','.join(header)!r})")
    channels = [_args.INPUTS.index(name) for name in names]
    groups = (CsvGroup(0), CsvGroup(1))
    fields = [line.split(",") for line in lines]
    if any(len(row) != len(header) for row in fields):
        raise errors.invalid(f"{os.fspath(path)}: a row without the {len(header)} fields of the header")
    rows = np.array(fields, dtype=str).reshape(-1, len(header))
    for g in groups:
        mine = rows[rows[:, 0] == str(g.index)]
        if not len(mine):
            continue
        g.points = len(mine)
        if mine[0, 2]:
            g.times = mine[:, 2].astype(np.uint64)
            g.sources = mine[:, 3].astype(np.uint8)
        for k, channel in enumerate(channels):
            if mine[0, len(_FIXED) + k]:
                g._columns[channel] = mine[:, len(_FIXED) + k].astype(np.int16)
                g.mask |= 1 << channel
    return CsvCapture(os.fspath(path), groups)
