"""The plot of a capture or of a capture's CSV file."""

import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import CLI, png_size

import kestrix
import kestrix.plot


def lines_of(ax):
    return {line.get_label(): line for line in ax.get_lines()}


@pytest.fixture(scope="module")
def tool_csv(sim, tmp_path_factory):
    path = tmp_path_factory.mktemp("plot") / "data.csv"
    done = subprocess.run([CLI, "acquire", "-n", "2000", "--ch", "S0A,S0C,S1A", "-o", str(path)], env=sim.env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return path


def plot_command(*args, env=None):
    return subprocess.run([sys.executable, "-m", "kestrix.plot", *map(str, args)], capture_output=True, text=True,
                          timeout=120, env=env)


def test_the_command_draws_a_csv_file_of_the_tool(tool_csv, tmp_path):
    out = tmp_path / "plot.png"
    done = plot_command(tool_csv, "-o", out, "--width", 640, "--height", 480)
    assert done.returncode == 0, done.stderr
    assert png_size(out) == (640, 480) and out.stat().st_size > 10_000


def test_the_command_draws_volts_without_the_c_library(tool_csv, tmp_path):
    out = tmp_path / "volts.png"
    done = plot_command(tool_csv, "-o", out, "--volts", 10,
                        env={**os.environ, "KESTRIX_FFI": str(tmp_path / "no-such-library.so")})
    assert done.returncode == 0, done.stderr
    assert png_size(out) == (1200, 800)


def test_the_command_writes_beside_the_csv_file_by_default(tool_csv, tmp_path):
    csv = tmp_path / "run.csv"
    csv.write_bytes(tool_csv.read_bytes())
    assert plot_command(csv).returncode == 0
    assert png_size(tmp_path / "run.png") == (1200, 800)


def test_the_command_refuses_what_is_not_a_capture(tmp_path):
    bad = tmp_path / "bad.csv"
    bad.write_text("a,b\n1,2\n")
    done = plot_command(bad)
    assert done.returncode == 1
    assert done.stderr == f"kestrix.plot: invalid argument: {bad}: not a capture's CSV file (header 'a,b')\n"


def test_a_capture_plots_a_panel_per_input_against_seconds(dev, tmp_path):
    cfg = kestrix.Config(channels="S0A,S2D", period=100, points=3000)
    cfg.detector(0, "S0A", threshold=1400)
    cfg.group(1, sources=1, channels="S0A,S1C")
    capture = dev.acquire(cfg)
    fig = capture.plot(tmp_path / "capture.png", size=(800, 600))
    assert png_size(tmp_path / "capture.png") == (800, 600)
    panels = {ax.get_title(): ax for ax in fig.axes if ax.get_visible()}
    assert list(panels) == ["S0A", "S1C", "S2D"]
    # An input both groups record has a line of each.
    assert list(lines_of(panels["S0A"])) == ["S0A (group 0)", "S0A (group 1)"]
    assert list(lines_of(panels["S1C"])) == ["S1C (group 1)"]
    g0, g1 = capture.groups
    origin = min(int(g0.times[0]), int(g1.times[0]))
    for label, group in (("S2D (group 0)", g0), ("S1C (group 1)", g1)):
        x, y = lines_of(panels[label[:3]])[label].get_data()
        assert np.allclose(x, (group.times.astype(np.float64) - origin) / 64 / 100e6, rtol=0, atol=1e-12)
        assert np.array_equal(y, group.column(label[:3]))
    assert panels["S2D"].get_xlabel() == "time since the first point [s]"


def test_twelve_inputs_get_twelve_panels(dev):
    fig = kestrix.plot.plot(dev.acquire(kestrix.Config(channels="all", period=100, points=200)))
    panels = [ax for ax in fig.axes if ax.get_visible()]
    assert [ax.get_title() for ax in panels] == list(kestrix.INPUTS)
    assert all(len(ax.get_lines()) == 1 for ax in panels)


def test_volts_and_a_run_without_time_stamps(dev, tmp_path):
    capture = dev.acquire(kestrix.Config(channels="S0C", period=100, points=500, timestamps=False))
    capture.write_csv(tmp_path / "plain.csv")
    fig = kestrix.plot.plot(tmp_path / "plain.csv", volts=10)
    ax, = fig.axes
    x, y = lines_of(ax)["S0C"].get_data()
    assert np.array_equal(x, np.arange(500)) and ax.get_xlabel() == "point"
    assert np.array_equal(y, capture.volts("S0C", 10))
    assert ax.get_ylabel() == "volts (±10 V range)" and fig._suptitle.get_text() == "plain.csv"


def test_nothing_to_plot(dev):
    with pytest.raises(ValueError, match="^nothing to plot: the capture has no points$"):
        kestrix.plot.plot(kestrix.CsvCapture("empty.csv", (kestrix.CsvGroup(0), kestrix.CsvGroup(1))))
