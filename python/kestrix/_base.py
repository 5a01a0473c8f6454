"""Small helpers that every layer of the package may use: the card's units and register
access by subscript. Needs neither numpy nor the C library."""

from __future__ import annotations

from collections.abc import Callable

from . import errors

#: The card's nominal sample clock in hertz.
SAMPLE_CLOCK_HZ = 100e6
#: Time stamps count 1/64 of a sample-clock period.
STAMP_UNITS = 64
#: The input ranges in volts, as the serial port sets them.
RANGES = (10, 5, 2)

# ADC codes per volt of each range, as the library converts.
_CODES_PER_VOLT = {10: 637, 5: 1280, 2: 3180}


def codes_per_volt(range_volts: int) -> int:
    """ADC codes per volt of the input range 10, 5 or 2 (as the library converts)."""
    try:
        return _CODES_PER_VOLT[range_volts]
    except (KeyError, TypeError):
        raise errors.invalid(f"range {range_volts} V (10, 5 or 2)") from None


def code_to_volts(range_volts: int, code: float) -> float:
    """An ADC code in volts for the input range 10, 5 or 2; NaN for any other range."""
    per_volt = _CODES_PER_VOLT.get(range_volts)
    return float(code) / per_volt if per_volt else float("nan")


class Registers:
    """Register access by subscript: ``regs[0x100]`` reads, ``regs[0x100] = v`` writes."""

    __slots__ = ("_read", "_write")

    def __init__(self, read: Callable[[int], int], write: Callable[[int, int], int]):
        self._read = read
        self._write = write

    def __getitem__(self, addr: int) -> int:
        return self._read(addr)

    def __setitem__(self, addr: int, value: int) -> None:
        self._write(addr, value)
