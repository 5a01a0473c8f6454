"""Kestrix: the Q7B240R data-acquisition card from Python.

A thin layer over the C library libkestrix_ffi (ctypes) with numpy arrays::

    import kestrix

    with kestrix.open() as dev:                # KESTRIX_IP and the ports from the environment
        cfg = kestrix.Config(channels="all", rate=1e6, points=100_000)
        capture = dev.acquire(cfg)
        s0a = capture[0].column("S0A")         # int16, viewing the capture's memory

The C library is found through KESTRIX_FFI (its path), beside the package, or by the
system's loader, and is loaded on first use. Every failure of the library raises a
subclass of kestrix.Error carrying the library's text. Ctrl-C during a call that waits
for a run stops the run and raises kestrix.Interrupted with what arrived; threads may
share a device. kestrix.record() and kestrix.open_recording() make and read long
recordings in HDF5 files (kestrix-record; h5py).
"""

from ._args import ALL, ALL_CHANNELS, INPUTS, Edge, slot
from ._base import SAMPLE_CLOCK_HZ, code_to_volts, codes_per_volt
from .at import AtPort
from .capture import Capture, Group
from .config import DEFAULT_THRESHOLD, GENERATOR, Config, Kernel, Trigger, kernel_for_bandwidth
from .csvfile import CsvCapture, CsvGroup, read_csv
from .device import Device, Packet, Stream, open
from .errors import (AtError, BusyError, DeviceError, Error, InternalError, Interrupted, InvalidArgumentError,
                     IoError, LibraryNotFound, ParseError, ProtocolError, TimeoutError)
from .recording import Recording, RecordingGroup, open_recording, record
from .records import (AcqStatus, AtStatus, AtVersion, BoardStatus, ConvSource, Info, NetStatus, RunSummary,
                      SelftestReport, SelftestResult, Stats, TriggerState)
from ._version import __version__


def library_version() -> str:
    """The C library's version text."""
    from ._ffi import lib

    return lib.kestrix_version().decode()


__all__ = [
    "ALL", "ALL_CHANNELS", "DEFAULT_THRESHOLD", "GENERATOR", "INPUTS", "SAMPLE_CLOCK_HZ", "AcqStatus", "AtError",
    "AtPort", "AtStatus", "AtVersion", "BoardStatus", "BusyError", "Capture", "Config", "ConvSource", "CsvCapture",
    "CsvGroup", "Device", "DeviceError", "Edge", "Error", "Group", "Info", "InternalError", "Interrupted",
    "InvalidArgumentError", "IoError", "Kernel",
    "LibraryNotFound", "NetStatus", "Packet", "ParseError", "ProtocolError", "Recording", "RecordingGroup", "RunSummary", "SelftestReport",
    "SelftestResult", "Stats", "Stream", "TimeoutError", "Trigger", "TriggerState", "code_to_volts",
    "codes_per_volt", "kernel_for_bandwidth", "library_version", "open", "open_recording", "read_csv", "record",
    "slot",
]
