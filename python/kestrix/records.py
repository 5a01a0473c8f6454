"""The results of the library's calls as plain, immutable dataclasses.

Field names are those of the C structures in kestrix.h; flags are bool, fixed arrays
tuples and texts str.
"""

from __future__ import annotations

import dataclasses
import functools
import typing
from dataclasses import dataclass


@dataclass(frozen=True)
class Info:
    """The card's firmware and geometry."""

    major: int
    minor: int
    patch: int
    inputs: int
    slots: int
    build_date: str
    build_time: str

    @property
    def version(self) -> str:
        """The firmware version as "major.minor.patch"."""
        return f"{self.major}.{self.minor}.{self.patch}"


@dataclass(frozen=True)
class BoardStatus:
    """Board status, lasers and self-test."""

    power_ok: bool
    status_bit19: bool
    selftest_ran: bool
    selftest_passed: bool
    adc_aligned: tuple[bool, ...]
    fifo_error: tuple[bool, ...]
    laser_sfp0: bool
    laser_sfp1: bool
    selftest_failures: int
    raw: int


@dataclass(frozen=True)
class NetStatus:
    """The optical link and the data plane's counters."""

    link_up: bool
    next_seq: int
    acked_seq: int
    packets_sent: int
    retransmitted: int
    nacks_received: int
    acks_received: int
    ddr_write_errors: int
    arp_failures: int
    ddr_read_errors: int


@dataclass(frozen=True)
class AcqStatus:
    """The acquisition engine's state and counters."""

    running: bool
    done: bool
    points: int
    group_points: tuple[int, ...]
    lost: int
    late: int
    dropped: int
    start_rejected: bool


@dataclass(frozen=True)
class Stats:
    """Statistics of one input over one window, in ADC codes."""

    mean: float
    rms: float
    min: float
    max: float


@dataclass(frozen=True)
class RunSummary:
    """What a run delivered: the engine status at its end and the stream's counters."""

    status: AcqStatus
    packets: int
    bytes: int
    duplicates: int
    nack_datagrams: int
    nacked_sequences: int
    acks: int
    tail_reports: int
    retransmitted: int


@dataclass(frozen=True)
class TriggerState:
    """The engine's view of a triggered run and the detector counters."""

    state: int
    running: bool
    idle: bool
    complete: bool
    start_rejected: bool
    points: int
    target_points: int
    channels: int
    counts: tuple[int, ...]
    lost: int
    late: int
    dropped: int


@dataclass(frozen=True)
class AtVersion:
    """The card's versions, as its serial port reports them."""

    channels: int
    slots: int
    pl_firmware: str
    pl_build: str
    mgmt_version: str
    mgmt_built: str


@dataclass(frozen=True)
class AtStatus:
    """The card's status, as its serial port reports it."""

    uptime_s: float
    die_temperature: float
    sys100_mhz: float
    selftest_code: int
    fifo_errors: int
    taps: tuple[int, ...]
    io_ok: bool
    core_pg: bool
    positive_pg: bool
    vin_fault_n: bool
    service_irq_n: bool
    aligned: tuple[bool, ...]
    laser_sfp0: bool
    laser_sfp1: bool
    adc_power: bool
    receivers_active: bool
    running: bool
    host: str


@dataclass(frozen=True)
class ConvSource:
    """One CONV source of the card's management program: an input (index or name when
    added), its threshold and hysteresis in ADC codes, its edges and its group (0 or 1;
    None where the card reports none)."""

    channel: int | str
    threshold: int
    hysteresis: int = 0
    rising: bool = True
    falling: bool = False
    group: int | None = 0


@dataclass(frozen=True)
class SelftestResult:
    """The result of the card's last self-test."""

    ran: bool
    passed: bool
    failures: int


@dataclass(frozen=True)
class SelftestReport:
    """A self-test just run: its outcome and the report lines."""

    passed: bool
    failures: int
    lines: list[str]


@functools.cache
def _hints(cls) -> dict[str, typing.Any]:
    return typing.get_type_hints(cls)


def _value(hint, value):
    if dataclasses.is_dataclass(hint):
        return from_struct(hint, value)
    if hint is str:
        return value.decode("utf-8", "replace")
    if typing.get_origin(hint) is tuple:
        item = typing.get_args(hint)[0]
        return tuple(item(v) for v in value)
    return hint(value)


def from_struct(cls, struct):
    """The dataclass cls filled from the ctypes structure of the same field names."""
    return cls(**{name: _value(hint, getattr(struct, name)) for name, hint in _hints(cls).items()})
