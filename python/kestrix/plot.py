"""Plots a capture, or a capture's CSV file, against time: one panel per group, a line per
channel, in ADC codes or volts.

    python3 -m kestrix.plot data.csv -o plot.png [--volts 10] [--width 1200 --height 800]
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

import numpy as np

from .csvfile import read_csv

#: The card's nominal sample clock in hertz; time stamps count 1/64 of its period.
SAMPLE_CLOCK_HZ = 100e6
_STAMP_UNITS = 64


def plot(data, path: str | os.PathLike | None = None, *, volts: int | None = None,
         clock_hz: float = SAMPLE_CLOCK_HZ, size: tuple[int, int] = (1200, 800), dpi: int = 100,
         title: str | None = None):
    """Draws the channels of a Capture, a CsvCapture or a CSV file (a path) and returns the
    matplotlib Figure; saves it to path when one is given (PNG, SVG, PDF by its suffix).

    The time axis is in seconds from the first point (time stamps at clock_hz), or the
    point index for groups without time stamps; ``volts`` (10, 5 or 2, the input range)
    draws volts instead of codes. ``size`` is in pixels.
    """
    from matplotlib.figure import Figure

    if isinstance(data, (str, os.PathLike)):
        title = title or Path(data).name
        data = read_csv(data)
    groups = [g for g in data.groups if g.points]
    if not groups:
        raise ValueError("nothing to plot: the capture has no points")
    if volts is not None:
        from .capture import codes_per_volt

        per_volt = codes_per_volt(volts)
    stamped = [g.times for g in groups if len(g.times)]
    origin = min(int(t[0]) for t in stamped) if stamped else 0

    fig = Figure(figsize=(size[0] / dpi, size[1] / dpi), dpi=dpi, layout="constrained")
    axes = fig.subplots(len(groups), 1, squeeze=False, sharex=bool(stamped) and len(stamped) == len(groups))[:, 0]
    for ax, group in zip(axes, groups):
        if len(group.times):
            x = (group.times - np.uint64(origin)).astype(np.float64) / (_STAMP_UNITS * clock_hz)
            ax.set_xlabel("time since the first point [s]")
        else:
            x = np.arange(group.points)
            ax.set_xlabel("point")
        for channel, (name, column) in zip(group.channels, group.columns().items()):
            ax.plot(x, column / per_volt if volts is not None else column, label=name, linewidth=0.8,
                    color=_colour(channel))
        ax.set_ylabel(f"volts (±{volts} V range)" if volts is not None else "ADC code")
        ax.set_title(f"group {group.index}")
        ax.legend(loc="upper left", bbox_to_anchor=(1.005, 1.0), fontsize="small", frameon=False)
        ax.grid(True, alpha=0.3)
    if title:
        fig.suptitle(title)
    if path is not None:
        fig.savefig(path, dpi=dpi)
    return fig


def _colour(channel: int):
    """A colour of its own for each of the twelve inputs, the same in every panel."""
    from matplotlib import colormaps

    return colormaps["tab20"]((2 * channel) % 20 + (2 * channel) // 20)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m kestrix.plot",
                                     description="Plots a capture's CSV file (kestrix acquire -o) as an image.")
    parser.add_argument("csv", help="the CSV file")
    parser.add_argument("-o", "--output", help="the image to write (default: the CSV file's name with .png)")
    parser.add_argument("--volts", type=int, metavar="RANGE", help="draw volts for this input range (10, 5 or 2)")
    parser.add_argument("--clock", type=float, default=SAMPLE_CLOCK_HZ, metavar="HZ",
                        help="the sample clock the time stamps count (default 100e6)")
    parser.add_argument("--width", type=int, default=1200, help="image width in pixels (default 1200)")
    parser.add_argument("--height", type=int, default=800, help="image height in pixels (default 800)")
    args = parser.parse_args(argv)
    output = args.output or str(Path(args.csv).with_suffix(".png"))
    try:
        plot(args.csv, output, volts=args.volts, clock_hz=args.clock, size=(args.width, args.height))
    except (OSError, ValueError) as e:
        print(f"kestrix.plot: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
