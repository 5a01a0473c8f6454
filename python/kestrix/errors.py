"""The exceptions of the kestrix package.

Every failing call of the C library raises one of these, carrying the library's
last-error text. ``Error`` is the base of them all; ``code`` is the library's
negative result code.
"""

from __future__ import annotations

import builtins


class Error(Exception):
    """A failure reported by the Kestrix C library (or refused before reaching it).

    ``str(error)`` and ``error.text`` are the library's text of the failure.
    """

    code: int = 0

    def __init__(self, text: str):
        super().__init__(text)
        self.text = text

    def __str__(self) -> str:
        return self.text


class IoError(Error, OSError):
    """An operating-system failure of a socket, the serial port or a file (-1)."""

    code = -1


class TimeoutError(Error, builtins.TimeoutError):
    """No answer, no data or no end in the allowed time (-2)."""

    code = -2


class ProtocolError(Error):
    """Data from the card that is malformed or not what was expected (-3)."""

    code = -3


class AtError(Error):
    """The card answered an AT command with ERROR (-4).

    ``lines`` holds the answer lines that came before the ERROR, where known.
    """

    code = -4

    def __init__(self, text: str, lines: list[str] | None = None):
        super().__init__(text)
        self.lines = lines or []


class ParseError(Error):
    """An AT answer that cannot be understood (-5)."""

    code = -5


class InvalidArgumentError(Error, ValueError):
    """A bad argument or a call in the wrong state (-6)."""

    code = -6


class DeviceError(Error):
    """The card reports or shows a fault (-7)."""

    code = -7


class InternalError(Error):
    """A failure inside the C library that it caught (-8)."""

    code = -8


class BusyError(Error):
    """An acquisition is running, or an earlier run's data is unfinished (-9)."""

    code = -9


class Interrupted(KeyboardInterrupt):
    """Ctrl-C (SIGINT) during a blocking call of a Device: the run was stopped, the card
    is idle and the device usable. A KeyboardInterrupt, so that scripts end as usual.

    ``capture`` holds the points that arrived before the stop, with ``capture.partial``
    True (False when the run had just ended by itself); None when the call ended without
    a capture (``error`` then says why).
    """

    def __init__(self, capture=None, error: BaseException | None = None):
        super().__init__("interrupted: the run was stopped and the card is idle" if error is None else
                         f"interrupted: the run was stopped; no capture ({error})")
        self.capture = capture
        self.error = error


class LibraryNotFound(ImportError):
    """The C library libkestrix_ffi could not be loaded."""


_BY_KIND: tuple[type[Error], ...] = (IoError, TimeoutError, ProtocolError, AtError, ParseError,
                                     InvalidArgumentError, DeviceError, InternalError, BusyError)
BY_CODE: dict[int, type[Error]] = {
    cls.code: cls
    for cls in _BY_KIND
}


def invalid(message: str) -> InvalidArgumentError:
    """An InvalidArgumentError for a check made in Python, worded as the library words its own."""
    return InvalidArgumentError(f"invalid argument: {message}")
