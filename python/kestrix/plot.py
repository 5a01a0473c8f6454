"""Plots a capture, or a capture's CSV file, against time: a small panel per input, in
ADC codes or volts. Needs matplotlib; a CSV file needs no C library.

    python3 -m kestrix.plot data.csv -o plot.png [--volts 10] [--width 1200 --height 800]
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from pathlib import Path

import numpy as np

from . import _args
from ._base import SAMPLE_CLOCK_HZ
from .csvfile import read_csv


def plot(data, path: str | os.PathLike | None = None, *, volts: int | bool | None = None,
         clock_hz: float = SAMPLE_CLOCK_HZ, size: tuple[int, int] = (1200, 800), dpi: int = 100,
         title: str | None = None):
    """Draws the inputs of a Capture, a CsvCapture or a CSV file (a path), each in a panel
    of its own (with a line per group that records it), and returns the matplotlib
    Figure; saves it to path when one is given (PNG, SVG, PDF by its suffix).

    The time axis is in seconds from the first point (time stamps at clock_hz), or the
    point index where times are not known. ``volts=True`` draws volts on the ranges the
    capture recorded, ``volts=10`` (5, 2) on that range; ``size`` is in pixels.
    """
    from matplotlib.figure import Figure

    if isinstance(data, (str, os.PathLike)):
        title = title or Path(data).name
        data = read_csv(data)
    groups = [g for g in data.groups if g.points]
    if not groups:
        raise ValueError("nothing to plot: the capture has no points")
    inputs = sorted({channel for g in groups for channel in g.channels})
    both = len(groups) > 1

    columns = 1 if len(inputs) <= 4 else 2 if len(inputs) <= 8 else 3
    rows = math.ceil(len(inputs) / columns)
    fig = Figure(figsize=(size[0] / dpi, size[1] / dpi), dpi=dpi, layout="constrained")
    axes = fig.subplots(rows, columns, squeeze=False, sharex=True).ravel()
    timed = all(len(g.seconds) == g.points for g in groups)
    for ax, channel in zip(axes, inputs):
        name = _args.INPUTS[channel]
        for group in groups:
            if channel not in group.channels:
                continue
            x = group.seconds * (SAMPLE_CLOCK_HZ / clock_hz) if timed else np.arange(group.points)
            if volts is None or volts is False:
                y = group.column(name)
            else:
                y = group.volts(name, None if volts is True else volts)
            ax.plot(x, y, label=f"{name} (group {group.index})" if both else name, linewidth=0.8,
                    color=_colour(channel), linestyle="-" if group.index == 0 else "--")
        ax.set_title(name, fontsize="medium")
        ax.set_ylabel(_unit(data, name, volts), fontsize="small")
        ax.tick_params(labelsize="small")
        ax.grid(True, alpha=0.3)
        if both:
            ax.legend(loc="upper right", fontsize="x-small", frameon=False)
    for ax in axes[len(inputs):]:
        ax.set_visible(False)
    for ax in axes[max(0, len(inputs) - columns):len(inputs)]:
        ax.set_xlabel("time since the first point [s]" if timed else "point", fontsize="small")
    if title:
        fig.suptitle(title)
    if path is not None:
        fig.savefig(path, dpi=dpi)
    return fig


def _unit(data, name: str, volts: int | bool | None) -> str:
    if volts is None or volts is False:
        return "ADC code"
    range_volts = volts if volts is not True else next(g.ranges[name] for g in data.groups if name in g.ranges)
    return f"volts (±{range_volts} V range)"


def _colour(channel: int):
    """A colour of its own for each of the twelve inputs."""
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
