"""What Python callers may write for the card's vocabulary: input names, channel lists,
serial targets and edges, turned into the numbers the C library takes. Numbers pass
through unchanged, so that the library's own checks judge them."""

from __future__ import annotations

import enum
import operator
import os
from collections.abc import Iterable, Mapping

from . import errors
from ._base import codes_per_volt

#: The input names in channel-index order: S0A is channel 0, S2D channel 11.
INPUTS = tuple(f"S{slot}{letter}" for slot in range(3) for letter in "ABCD")
#: Channel mask of all twelve inputs.
ALL_CHANNELS = 0xFFF
#: Serial target meaning all twelve inputs (KESTRIX_ALL).
ALL = 512


def slot(n: int) -> int:
    """The serial target of every input of slot n (KESTRIX_SLOT(n))."""
    return 256 + n


class Edge(enum.IntEnum):
    """Edges of a detector or CONV input."""

    RISING = 1
    FALLING = 2
    BOTH = 3


def channel_index(channel: int | str) -> int:
    """A channel index from an index or an input name such as "S0A" (any case)."""
    if isinstance(channel, str):
        try:
            return INPUTS.index(channel.strip().upper())
        except ValueError:
            raise errors.invalid(f"{channel!r} is not an input name (S0A..S2D)") from None
    return _integer(channel, "channel")


def channel_mask(channels: int | str | Iterable[int | str]) -> int:
    """A channel mask from a mask (an int), "all", a slot ("S1"), input names (a list, or one
    text with commas) or channel indices (a list)."""
    if isinstance(channels, str):
        return _mask_of_text(channels)
    if not isinstance(channels, Iterable):
        return _integer(channels, "channels")
    mask = 0
    for item in channels:
        mask |= _mask_of_text(item) if isinstance(item, str) else 1 << _channel_bit(item)
    return mask


def channel_indices(mask: int) -> tuple[int, ...]:
    """The channel indices of a channel mask, in channel order."""
    return tuple(i for i in range(len(INPUTS)) if mask >> i & 1)


def channel_names(mask: int) -> tuple[str, ...]:
    """The input names of a channel mask, in channel order."""
    return tuple(INPUTS[i] for i in channel_indices(mask))


def serial_target(target: int | str) -> int:
    """A serial target: an input (index or name), a slot ("S0".."S2", or slot(n)) or "ALL"."""
    if isinstance(target, str):
        text = target.strip().upper()
        if text == "ALL":
            return ALL
        if text in ("S0", "S1", "S2"):
            return slot(int(text[1]))
        return channel_index(text)
    return _integer(target, "target")


def edge(value: Edge | int | str) -> int:
    """An edge code from Edge, its number or its name ("rising", "falling", "both")."""
    if isinstance(value, str):
        try:
            return Edge[value.strip().upper()]
        except KeyError:
            raise errors.invalid(f"edge {value!r}: 'rising', 'falling' or 'both'") from None
    return _integer(value, "edge")


def port_from_env(name: str, default: int) -> int:
    """A port number from the environment variable name, or default when it is unset."""
    text = os.environ.get(name)
    if not text:
        return default
    try:
        port = int(text, 10)
    except ValueError:
        port = -1
    if not 0 <= port <= 0xFFFF:
        raise errors.invalid(f"{name}={text!r} is not a port number (0..=65535)")
    return port


def _integer(value, name: str) -> int:
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: an integer or a name is needed, not {type(value).__name__}") from None


def _channel_bit(index) -> int:
    index = _integer(index, "channel")
    if not 0 <= index < len(INPUTS):
        raise errors.invalid(f"channel index {index} (0..=11)")
    return index


def _mask_of_text(text: str) -> int:
    mask = 0
    for item in text.split(","):
        word = item.strip().upper()
        if word == "ALL":
            mask |= ALL_CHANNELS
        elif word in ("S0", "S1", "S2"):
            mask |= 0xF << (4 * int(word[1]))
        elif word:
            mask |= 1 << channel_index(word)
    if mask == 0:
        raise errors.invalid(f"channel list {text!r} names no input")
    return mask


def ranges(value: int | Iterable[int] | Mapping[int | str, int]) -> dict[str, int]:
    """Input ranges by input name from one range for every input, a range per input in
    channel order (as AtPort.ranges() gives them), or a mapping of inputs to ranges."""
    if isinstance(value, Mapping):
        items = [(INPUTS[_channel_bit(channel_index(k))], v) for k, v in value.items()]
    elif isinstance(value, Iterable):
        listed = list(value)
        if len(listed) != len(INPUTS):
            raise errors.invalid(f"{len(listed)} ranges (one per input, 12)")
        items = list(zip(INPUTS, listed))
    else:
        items = [(name, value) for name in INPUTS]
    for name, volts in items:
        codes_per_volt(volts)
    return {name: int(volts) for name, volts in items}
