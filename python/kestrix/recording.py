"""Recordings made by kestrix-record: HDF5 files read lazily with h5py, and record() to make
one from Python at the recorder's full speed (the program does the work, not a Python loop).

::

    rec = kestrix.record("run.h5", n=1_000_000, channels="S0A,S0B")
    g = rec[0]
    g.codes                      # h5py dataset (points x channels, int16): read on indexing
    g.codes[:1000]               # the first thousand points as a numpy array
    g.to_xarray()                # time in seconds, volts where the ranges were recorded

A recording larger than memory goes to dask.array over the file's own chunks::

    import dask.array as da
    codes = da.from_array(g.codes, chunks=g.codes.chunks)
    codes.mean(axis=0).compute()
"""

from __future__ import annotations

import os
import shutil
import subprocess
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any

import numpy as np

from . import _args, errors
from ._group import GroupData, _optional


def _h5py() -> Any:
    return _optional("h5py", "reading a recording")


def _text(value: Any) -> str:
    return value.decode() if isinstance(value, bytes) else str(value)


def _range_volts(label: str) -> int | None:
    """10 for "±10 V"; None for "unknown"."""
    digits = "".join(c for c in label if c.isdigit())
    return int(digits) if digits else None


class RecordingGroup(GroupData):
    """One group of a recording. ``codes`` (points x channels, int16), ``times``
    (uint64, 1/64 sample), ``sources`` and ``invalid`` (uint8) are the file's datasets:
    indexing them reads only what is asked for. ``times`` etc. are None without time
    stamps. The table methods (to_xarray(), to_dataframe(), volts(), seconds) read the
    whole group."""

    def __init__(self, group: Any, index: int, rate: float | None):
        self.index = index
        self._group = group
        self.codes = group["codes"]
        self._times_set = group.get("times")
        self.sources = group.get("sources")
        self.invalid = group.get("invalid")
        self._names = tuple(_text(n) for n in group.attrs["channels"])
        labels = [_text(r) for r in group.attrs["ranges"]]
        self._ranges = {name: v for name, label in zip(self._names, labels) if (v := _range_volts(label)) is not None}
        self._rate = rate
        self._origin = int(self._times_set[0]) if self._times_set is not None and len(self._times_set) else 0

    @property
    def names(self) -> tuple[str, ...]:
        """The channel names, in the order of the columns of ``codes``."""
        return self._names

    @property
    def points(self) -> int:  # type: ignore[override]
        """Points in the file (as of the last refresh() of a file still being written)."""
        return int(self.codes.shape[0])

    @property
    def times(self) -> np.ndarray:
        """Every point's time stamp (uint64, 1/64 sample), read from the file; empty
        without time stamps. The dataset itself is ``time_stamps``."""
        if self._times_set is None:
            return np.empty(0, np.uint64)
        return self._times_set[: self.points]

    @property
    def time_stamps(self) -> Any:
        """The file's dataset of time stamps (None without time stamps)."""
        return self._times_set

    def column(self, channel: int | str) -> np.ndarray:
        """One channel's codes (int16), read from the file."""
        name = _args.INPUTS[_args.channel_index(channel)]
        if name not in self._names:
            raise errors.invalid(f"{name} is not recorded in group {self.index} (it has {', '.join(self._names)})")
        return self.codes[: self.points, self._names.index(name)]

    def refresh(self) -> None:
        """Sees the points a recorder still writing has flushed since the file was opened."""
        for dataset in (self.codes, self._times_set, self.sources, self.invalid):
            if dataset is not None:
                dataset.refresh()

    def __len__(self) -> int:
        return self.points

    def __repr__(self) -> str:
        return f"<kestrix.RecordingGroup {self.index}: {self.points} points x {', '.join(self._names)}>"


class Recording(Mapping[int, RecordingGroup]):
    """An open recording: a mapping of group number to RecordingGroup, the file's
    attributes in ``attrs`` (the run's settings and, once it ended, its summary) and the
    time-stamp gaps in ``gaps``. A context manager; close() closes the file."""

    def __init__(self, path: str | os.PathLike[str], follow: bool = False):
        h5py = _h5py()
        self.path = Path(path)
        try:
            self._file = h5py.File(self.path, "r", swmr=follow)
        except OSError as e:
            hint = ("; a recording whose recorder did not end normally opens after `h5clear -s -i FILE`, "
                    "or with follow=True") if "already open for write" in str(e) else ""
            raise errors.IoError(f"{self.path}: {e}{hint}") from None
        self.attrs = {k: _text(v) if isinstance(v, bytes) else v for k, v in self._file.attrs.items()}
        rate = self.attrs.get("point_rate_hz")
        self._groups = {int(name[5:]): RecordingGroup(self._file[name], int(name[5:]), rate)
                        for name in self._file if name.startswith("group")}

    @property
    def gaps(self) -> np.ndarray:
        """Rows of (group, index of the point after the gap, time before, time after,
        points missing); empty when the time stamps ran without a break."""
        return self._file["gaps"][:]

    @property
    def complete(self) -> bool:
        """Whether the recording ended as asked (its summary says complete, time or
        interrupted); False while it is being written or after a failure."""
        return self.attrs.get("end") in ("complete", "time", "interrupted", "interrupted twice")

    def refresh(self) -> None:
        """Sees what a recorder still writing has flushed since (opened with follow=True)."""
        for group in self._groups.values():
            group.refresh()

    def __getitem__(self, index: int) -> RecordingGroup:
        try:
            return self._groups[index]
        except KeyError:
            raise errors.invalid(f"group {index} is not in {self.path} (it has {sorted(self._groups)})") from None

    def __iter__(self) -> Iterator[int]:
        return iter(self._groups)

    def __len__(self) -> int:
        return len(self._groups)

    def close(self) -> None:
        self._file.close()

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<kestrix.Recording {self.path}: groups {sorted(self._groups)}, end {self.attrs.get('end', '-')}>"


def open_recording(path: str | os.PathLike[str], follow: bool = False) -> Recording:
    """Opens a recording of kestrix-record. follow=True opens a file that is still being
    written (or whose recorder was killed) as HDF5's single-writer/multiple-reader reader;
    refresh() then shows the points flushed since. Needs h5py."""
    return Recording(path, follow)


def _program() -> str:
    found = os.environ.get("KESTRIX_RECORD") or shutil.which("kestrix-record")
    if not found:
        raise errors.invalid("kestrix-record not found: install it, or give its path in KESTRIX_RECORD")
    return found


def record(path: str | os.PathLike[str], *, n: int | None = None, seconds: float | None = None,
           channels: str | None = None, rate: float | None = None, band: float | None = None,
           conv: str | None = None, edge: str | None = None, threshold: int | None = None, raw: bool = False,
           jumbo: bool = False, timestamps: bool = True, compress: str | None = None, overwrite: bool = False,
           timeout: float | None = None, ip: str | None = None) -> Recording:
    """Records with the kestrix-record program (KESTRIX_RECORD, else on the PATH) and
    opens the file. The options are the program's: n points per channel or `seconds`,
    else until the program gets SIGINT; channels/rate/band as for Config, conv/edge/
    threshold/raw for a triggered recording. The card is found as for kestrix.open()
    (KESTRIX_IP and the ports from the environment, or ip). A failure of the program
    raises kestrix.Error with its message; Ctrl-C ends the recording cleanly (the file is
    opened) and is then raised again."""
    options: list[tuple[str, Any]] = [("-n", n), ("--seconds", seconds), ("--ch", channels), ("--rate", rate),
                                      ("--band", band), ("--conv", conv), ("--edge", edge),
                                      ("--threshold", threshold), ("-z", compress), ("--timeout", timeout),
                                      ("--ip", ip)]
    argv = [_program(), "-o", os.fspath(path)]
    for flag, value in options:
        if value is not None:
            argv += [flag, str(value)]
    for flag, on in (("--raw", raw), ("--jumbo", jumbo), ("--no-ts", not timestamps), ("-f", overwrite)):
        if on:
            argv.append(flag)
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        _, err = proc.communicate()
    except KeyboardInterrupt:
        # The program got the same Ctrl-C; it closes the file before it ends.
        proc.communicate()
        raise
    if proc.returncode != 0:
        message = err.strip().splitlines()[-1] if err.strip() else f"kestrix-record ended with {proc.returncode}"
        raise errors.Error(message.removeprefix("错误："))
    return open_recording(path)
