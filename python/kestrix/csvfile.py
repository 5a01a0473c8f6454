"""Reading the CSV files of a capture (`kestrix acquire -o`, Capture.write_csv) back into
arrays; needs no C library.

The file is read in blocks of whole lines, and each block is parsed by numpy alone: the
separators are found in one pass, and each field's digits are read eight at a time from
the bytes that end at its separator (one 64-bit word per eight digits), so that neither a
Python object per field nor a copy of the whole text is ever made.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass, field

import numpy as np

from . import _args, errors
from ._group import GroupData

_FIXED = ["group", "index", "time", "source"]
# Blocks of half a megabyte keep the arrays of a block's fields in the processor's caches.
_BLOCK = 1 << 19

_U = np.uint64
# Room before a block's first field, so that the words ending at its separators never start
# before the block: three words, for the up to 20 digits of a time.
_PAD = 24
_ZEROS = _U(0x3030303030303030)
_HIGH_NIBBLES = _U(0xF0F0F0F0F0F0F0F0)
_ABOVE_NINE = _U(0x7676767676767676)
_TOP_BITS = _U(0x8080808080808080)
_LOW_BYTES = _U(0x000000FF000000FF)
_PAIRS = _U(100 + (1000000 << 32))
_SINGLES = _U(1 + (10000 << 32))
# The bytes of a word that belong to a field of n digits, which ends the word.
_KEEP = np.array([(0xFFFFFFFFFFFFFFFF << (8 * (8 - n))) & 0xFFFFFFFFFFFFFFFF for n in range(9)], _U)


@dataclass
class CsvGroup(GroupData):
    """One group of a CSV file, with the reading interface of a capture's group."""

    index: int
    mask: int = 0
    points: int = 0
    times: np.ndarray = field(default_factory=lambda: np.empty(0, np.uint64))
    sources: np.ndarray = field(default_factory=lambda: np.empty(0, np.uint8))
    _columns: dict[int, np.ndarray] = field(default_factory=dict, repr=False)
    _ranges: Mapping[str, int] = field(default_factory=dict, repr=False)
    _origin: int = field(default=0, repr=False)
    _rate: float | None = field(default=None, repr=False)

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

    def to_dataframe(self, group: int = 0, volts: bool | None = None):
        """One group as a pandas DataFrame (see Group.to_dataframe)."""
        return self.groups[group].to_dataframe(volts)

    def to_xarray(self, group: int = 0, volts: bool | None = None):
        """One group as an xarray DataArray (see Group.to_xarray)."""
        return self.groups[group].to_xarray(volts)


def read_csv(path: str | os.PathLike, *, ranges=None) -> CsvCapture:
    """Reads a capture's CSV file: header group,index,time,source and a column per input.

    ``ranges`` gives the input ranges the run had (one for all, one per input, or by
    input), for volts(); a CSV file does not record them.
    """
    name = os.fspath(path)
    with open(path, "rb") as f:
        header = f.readline().decode("utf-8", "replace").rstrip("\r\n").split(",")
        names = header[len(_FIXED):]
        if header[:len(_FIXED)] != _FIXED or not all(n in _args.INPUTS for n in names):
            raise errors.invalid(f"{name}: not a capture's CSV file (header {','.join(header)!r})")
        parts: tuple[list, list] = ([], [])
        space = _Space()
        # One buffer for every block: the padding, the part line left from the last block,
        # then what is read. It grows only for a line longer than a block.
        buffer = bytearray(b"0" * _PAD + bytes(_BLOCK))
        end = _PAD
        while True:
            if len(buffer) - end < _BLOCK // 2:
                buffer.extend(bytes(_BLOCK))
            got = f.readinto(memoryview(buffer)[end:])
            if not got:
                if end == _PAD:
                    break
                buffer[end:end + 1] = b"\n"  # a last line without its newline
                got = 1
            end += got
            cut = buffer.rfind(b"\n", _PAD, end) + 1
            if cut:
                with memoryview(buffer)[:cut] as block:
                    _split_groups(_parse(block, len(header), name, space), parts, name)
                buffer[_PAD:_PAD + end - cut] = buffer[cut:end]
                end = _PAD + end - cut
    channels = [_args.INPUTS.index(n) for n in names]
    known = _args.ranges(ranges) if ranges is not None else {}
    groups = (_group(0, parts[0], channels, known, name), _group(1, parts[1], channels, known, name))
    starts = [int(g.times[0]) for g in groups if len(g.times)]
    for g in groups:
        g._origin = min(starts, default=0)
    return CsvCapture(name, groups)


class _Space:
    """The arrays the parsing of one block needs, kept for the next block: memory fresh
    from the system for every block would cost a page fault per 4 KB of it, more than the
    parsing itself."""

    def __init__(self) -> None:
        self._arrays: dict[str, np.ndarray] = {}

    def __call__(self, name: str, shape: tuple[int, ...], dtype) -> np.ndarray:
        size = int(np.prod(shape))
        array = self._arrays.get(name)
        if array is None or array.size < size:
            array = self._arrays[name] = np.empty(size, dtype)
        return array[:size].reshape(shape)

    def positions(self, count: int) -> np.ndarray:
        """0, 1, ..., count - 1."""
        array = self._arrays.get("positions")
        if array is None or array.size < count:
            array = self._arrays["positions"] = np.arange(count, dtype=np.int64)
        return array[:count]


def _parse(padded, width: int, name: str, space: _Space) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The rows of whole lines after _PAD bytes of padding: the four fixed fields (uint64),
    the codes (int16) and each field's length (0 for an empty field). The first and the
    last are space's."""
    chars = np.frombuffer(padded, np.uint8)
    if np.any(chars == np.uint8(ord("\r"))):
        padded = bytes(padded).replace(b"\r", b"")
        chars = np.frombuffer(padded, np.uint8)
    words: np.ndarray = np.ndarray((len(padded) - 7,), dtype="<u8", buffer=padded, strides=(1,))
    # Every byte below "-" ends a field: "," and "\n" in a file of numbers.
    separator = np.less(chars, np.uint8(ord("-")), out=space("separator", chars.shape, np.bool_))
    count = np.count_nonzero(separator)
    rows = np.count_nonzero(chars == np.uint8(ord("\n")))
    # Every field ends in "," but the last of its row, in "\n": counted, then the newlines
    # found at the rows' ends.
    if count != rows * width or np.count_nonzero(chars == np.uint8(ord(","))) != rows * (width - 1):
        raise errors.invalid(f"{name}: a row without the {width} fields of the header")
    ends = np.compress(separator, space.positions(len(chars)), out=space("ends", (count,), np.int64))
    ends = ends.reshape(rows, width)
    if np.any(chars[ends[:, -1]] != np.uint8(ord("\n"))):
        raise errors.invalid(f"{name}: a row without the {width} fields of the header")
    starts = space("starts", ends.shape, np.int64)
    starts[:, 1:] = ends[:, :-1]
    starts[0, 0] = _PAD - 1
    starts[1:, 0] = ends[:-1, -1]
    starts += 1
    lengths = np.subtract(ends, starts, out=space("lengths", ends.shape, np.int64))

    codes_end, code_lengths = ends[:, len(_FIXED):], lengths[:, len(_FIXED):]
    negative = np.equal(chars[starts[:, len(_FIXED):]], np.uint8(ord("-")),
                        out=space("negative", codes_end.shape, np.bool_))
    negative &= code_lengths > 0
    digits = np.subtract(code_lengths, negative, out=space("digits", codes_end.shape, np.int64))
    if np.any(digits > 5):
        raise errors.invalid(f"{name}: an ADC code of more than 5 digits")
    codes, bad = _eight(words, codes_end, digits, space, "codes")
    if np.any(codes > 32768) or np.any((codes == 32768) & ~negative):
        raise errors.invalid(f"{name}: an ADC code beyond 16 bits")
    signed = codes.view(np.int64)
    np.negative(signed, out=signed, where=negative)
    bad_any = bool(np.any(bad))

    fixed_end, fixed_lengths = ends[:, :len(_FIXED)], lengths[:, :len(_FIXED)]
    longest = fixed_lengths.max(axis=0, initial=0)
    if np.any(longest > 20):
        raise errors.invalid(f"{name}: a number of more than 20 digits")
    low = np.minimum(fixed_lengths, 8, out=space("low", fixed_end.shape, np.int64))
    fixed, bad = _eight(words, fixed_end, low, space, "fixed")
    bad_any = bad_any or bool(np.any(bad))
    # Only the columns with longer numbers (times, and indices of large runs) need their
    # second and third eight digits.
    for k in np.flatnonzero(longest > 8):
        for word in (1, 2):
            more, bad = _eight(words, fixed_end[:, k] - 8 * word, np.clip(fixed_lengths[:, k] - 8 * word, 0, 8),
                               space, "more")
            fixed[:, k] += more * _U(10 ** (8 * word))
            bad_any = bad_any or bool(np.any(bad))
    if bad_any:
        raise errors.invalid(f"{name}: a field that is not a number")
    return fixed, signed.astype(np.int16), lengths


def _eight(words: np.ndarray, end: np.ndarray, digits: np.ndarray, space: _Space,
           tag: str) -> tuple[np.ndarray, np.ndarray]:
    """The numbers of up to eight digits that end before the byte offsets ``end``, and
    where a byte of them is not a digit (nonzero); both in space's arrays under tag."""
    shape = end.shape
    at = np.subtract(end, 8, out=space(tag + " at", shape, np.int64))
    x = np.take(words, at, out=space(tag, shape, _U))
    keep = np.take(_KEEP, digits, out=space(tag + " keep", shape, _U))
    x ^= _ZEROS
    x &= keep
    bad = np.bitwise_and(x, _HIGH_NIBBLES, out=space(tag + " bad", shape, _U))
    t = np.add(x, _ABOVE_NINE, out=keep)
    t &= _TOP_BITS
    bad |= t
    # Pairs of digits, then fours, then the eight, as whole-word multiplications.
    np.right_shift(x, _U(8), out=t)
    x *= _U(10)
    x += t
    np.right_shift(x, _U(16), out=t)
    t &= _LOW_BYTES
    t *= _SINGLES
    x &= _LOW_BYTES
    x *= _PAIRS
    x += t
    x >>= _U(32)
    return x, bad


def _split_groups(parsed: tuple[np.ndarray, np.ndarray, np.ndarray], parts: tuple[list, list], name: str) -> None:
    """Adds each group's rows of a block to its parts: the fields it fills (the same in
    every row), its times and sources, and its codes."""
    fixed, codes, lengths = parsed
    group = fixed[:, 0]
    if np.any(group > 1) or np.any(lengths[:, 0] == 0):
        raise errors.invalid(f"{name}: a group other than 0 or 1")
    for g in (0, 1):
        mine = group == g
        if not mine.any():
            continue
        rows = (fixed, codes, lengths) if mine.all() else (fixed[mine], codes[mine], lengths[mine])
        filled = rows[2][0] != 0
        if np.any((rows[2] != 0) != filled) or (parts[g] and np.any(parts[g][0][0] != filled)):
            raise errors.invalid(f"{name}: rows of group {g} fill different fields")
        # Copies: the block's arrays are used again for the next block.
        parts[g].append((filled, rows[0][:, 2].copy(), rows[0][:, 3].copy(), rows[1]))


def _group(index: int, parts: list, channels: list[int], ranges: dict[str, int], name: str) -> CsvGroup:
    group = CsvGroup(index, _ranges=ranges)
    if not parts:
        return group
    filled = parts[0][0]
    group.points = sum(len(times) for _, times, _, _ in parts)
    if filled[2]:
        group.times = np.concatenate([times for _, times, _, _ in parts])
        sources = np.concatenate([sources for _, _, sources, _ in parts])
        if np.any(sources > 255):
            raise errors.invalid(f"{name}: a source beyond 255")
        group.sources = sources.astype(np.uint8)
    for k, channel in enumerate(channels):
        if filled[len(_FIXED) + k]:
            group._columns[channel] = np.concatenate([codes[:, k] for _, _, _, codes in parts])
            group.mask |= 1 << channel
    return group
