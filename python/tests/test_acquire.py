"""Whole runs: the capture's arrays against the simulated signal, against the CSV files of
the kestrix tool and of the capture itself, and how the arrays share the capture's memory."""

import ctypes
import gc
import subprocess
import weakref

import numpy as np
import pytest
from conftest import CLI
from signal_model import codes, samples_of

import kestrix
from kestrix._ffi import lib

POINTS = 3000
# What `kestrix acquire` does by default: every input, one sample out of 100 (1 MHz) without
# filtering, 180-beat packets, time stamps.
TOOL_DEFAULTS = dict(channels="all", period=100, packet_beats=180)


def tool_config(points=POINTS):
    cfg = kestrix.Config(points=points, **TOOL_DEFAULTS)
    cfg.kernel_identity()
    return cfg


def assert_signal(group):
    """Every column of the group holds the simulated inputs at the points' samples."""
    n = samples_of(group.times)
    for channel, name in zip(group.channels, group.names):
        assert np.array_equal(group.column(name), codes(channel, n)), name


def test_arrays_are_the_simulated_signal(dev):
    g0, g1 = dev.acquire(tool_config()).groups
    assert (g0.points, g0.names, g0.mask) == (POINTS, kestrix.INPUTS, 0xFFF)
    assert_signal(g0)
    assert np.all(np.diff(g0.times.astype(np.int64)) == 100 * 64)
    assert g0.t0 == g0.times[0]
    assert np.all(g0.sources == 4) and g0.bad_points.size == 0
    assert (g1.points, g1.mask, g1.t0, g1.times.size, g1.sources.size) == (0, 0, None, 0, 0)


def test_arrays_equal_the_csv_files_of_the_tool_and_of_the_capture(card_env, tmp_path):
    tool_csv, own_csv = tmp_path / "tool.csv", tmp_path / "own.csv"
    done = subprocess.run([CLI, "acquire", "-n", str(POINTS), "-o", str(tool_csv)], env=card_env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # Opened after the tool, since opening aims the card's data at the one who opens it.
    with kestrix.open() as dev:
        capture = dev.acquire(tool_config())
    capture.write_csv(own_csv)

    assert own_csv.read_text().partition("\n")[0] == tool_csv.read_text().partition("\n")[0]
    tool, own = kestrix.read_csv(tool_csv)[0], kestrix.read_csv(own_csv)[0]
    assert_signal(tool)
    for mine, written in ((capture[0], own), (capture[0], tool)):
        assert (written.points, written.names) == (mine.points, mine.names)
        assert np.array_equal(np.diff(written.times.astype(np.int64)), np.diff(mine.times.astype(np.int64)))
        assert np.array_equal(written.sources, mine.sources)
    assert np.array_equal(own.times, capture[0].times)
    for name, column in capture[0].columns().items():
        assert np.array_equal(own.column(name), column), name


def test_two_groups_generator_and_detector(dev, tmp_path):
    cfg = kestrix.Config(channels="S0A,S0B", period=100, points=3000)
    cfg.kernel_identity()
    cfg.detector(0, "S0A", threshold=1400, edge="rising", hysteresis=200)
    cfg.group(1, sources=1 << 0, channels=["S0A", "S1C"])
    capture = dev.acquire(cfg)
    g0, g1 = capture.groups
    assert g0.names == ("S0A", "S0B") and g1.names == ("S0A", "S1C")
    assert g1.points >= 1
    # The detector fires where the 5 kHz square wave on S0A turns positive.
    assert np.all(samples_of(g1.times) % 20000 == 0) and np.all(g1.sources == 0)
    assert np.all(g1.column("S0A") >= 1400)
    assert_signal(g0)
    assert_signal(g1)

    capture.write_csv(tmp_path / "two.csv")
    back = kestrix.read_csv(tmp_path / "two.csv")
    for group in (0, 1):
        assert back[group].names == capture[group].names
        assert np.array_equal(back[group].times, capture[group].times)
        for name, column in capture[group].columns().items():
            assert np.array_equal(back[group].column(name), column)


def test_acquire_for_runs_for_a_time_whatever_the_point_count(dev):
    cfg = kestrix.Config(channels=["S0C", 11], period=1000, points=5)
    g = dev.acquire_for(cfg, 0.05)[0]
    assert g.points > 5
    assert np.all(np.diff(g.times.astype(np.int64)) == 1000 * 64)
    assert_signal(g)


def test_summary_is_the_runs(dev):
    capture = dev.acquire(tool_config(points=2000))
    summary = capture.summary
    assert isinstance(summary, kestrix.RunSummary)
    assert summary.status.group_points == (2000, 0) and summary.status.done and not summary.status.running
    assert summary.packets >= 2 and summary.bytes > 2000 * 12 * 2 and summary.duplicates == 0


def test_volts_are_the_librarys_conversion(dev):
    capture = dev.acquire(tool_config(points=200))
    s0c = capture[0].column("S0C")
    volts = capture.volts("S0C", 10)
    assert volts.dtype == np.float64
    assert volts.tolist() == [kestrix.code_to_volts(10, float(c)) for c in s0c]
    assert capture.volts(2, 5).tolist() == [kestrix.code_to_volts(5, float(c)) for c in s0c]
    with pytest.raises(kestrix.InvalidArgumentError, match=r"^invalid argument: range 3 V \(10, 5 or 2\)$"):
        capture.volts("S0C", 3)


@pytest.mark.parametrize("channel, message", [
    (12, "channel index 12 (0..=11)"),
    (-1, "channel index -1 (0..=11)"),
    ("S4A", "'S4A' is not an input name (S0A..S2D)"),
    ("S0B", "group 0 has no channel S0B (it records S0A, S2D)"),
])
def test_a_column_that_is_not_there(dev, channel, message):
    capture = dev.acquire(kestrix.Config(channels="S0A,S2D", period=100, points=10))
    with pytest.raises(kestrix.InvalidArgumentError) as e:
        capture[0].column(channel)
    assert str(e.value) == f"invalid argument: {message}"


def test_arrays_view_the_capture_memory(dev):
    capture = dev.acquire(tool_config(points=500))
    g = capture[0]
    owner = g._owner.ptr
    length = ctypes.c_size_t()
    for array, pointer in ((g.column("S1A"), lib.kestrix_capture_channel(owner, 0, 4, ctypes.byref(length))),
                           (g.times, lib.kestrix_capture_times(owner, 0, ctypes.byref(length))),
                           (g.sources, lib.kestrix_capture_sources(owner, 0, ctypes.byref(length)))):
        assert array.__array_interface__["data"][0] == ctypes.cast(pointer, ctypes.c_void_p).value
        assert len(array) == length.value == 500
        assert not array.flags.writeable and not array.flags.owndata
        with pytest.raises(ValueError):
            array[0] = 1


def test_an_array_outlives_its_capture_and_device(card_env):
    with kestrix.open() as dev:
        capture = dev.acquire(tool_config())
    column, times = capture[0].column("S1A"), capture[0].times
    kept = column.copy(), times.copy()
    handle = weakref.ref(capture._owner)
    del capture
    gc.collect()
    assert handle() is not None
    # Another capture of the same size would take the memory of a freed one.
    with kestrix.open() as dev:
        other = dev.acquire(tool_config())
    assert np.array_equal(column, kept[0]) and np.array_equal(times, kept[1])
    assert not np.array_equal(other[0].times, times)
    del column
    gc.collect()
    assert handle() is not None
    del times
    gc.collect()
    assert handle() is None


def test_acquire_without_a_point_count_is_the_librarys_refusal(dev):
    with pytest.raises(kestrix.InvalidArgumentError) as e:
        dev.acquire(kestrix.Config(channels="all", period=100))
    assert str(e.value) == ("invalid argument: acquire() needs a point count; use acquire_for() or start() for an "
                            "unlimited run")


@pytest.mark.parametrize("cfg, error, message", [
    (None, TypeError, "cfg: a kestrix.Config is needed, not NoneType"),
    (kestrix.Trigger(), TypeError, "cfg: a kestrix.Config is needed, not Trigger"),
])
def test_acquire_with_a_wrong_configuration(dev, cfg, error, message):
    with pytest.raises(error) as e:
        dev.acquire(cfg)
    assert str(e.value) == message


def test_python_volts_are_the_librarys_for_every_code_and_range():
    codes = np.arange(-8192, 8192, dtype=np.int16)
    for volts in (10, 5, 2):
        mine = codes / kestrix.codes_per_volt(volts)
        assert mine.tolist() == [lib.kestrix_code_to_volts(volts, float(c)) for c in codes]
    assert np.isnan(kestrix.code_to_volts(3, 1.0)) and np.isnan(lib.kestrix_code_to_volts(3, 1.0))


def test_ranges_given_to_the_run_and_none_known(dev):
    cfg = kestrix.Config(channels="S0C,S2D", period=100, points=100)
    capture = dev.acquire(cfg, ranges={"S0C": 5})
    assert capture.ranges == {"S0C": 5} and capture[0].ranges == {"S0C": 5}
    assert capture.volts("S0C").tolist() == (capture[0].column("S0C") / 1280).tolist()
    with pytest.raises(kestrix.InvalidArgumentError, match=r"^invalid argument: the input range of S2D is not known: "):
        capture.volts("S2D")
    assert dev.acquire(cfg, ranges=2).ranges == dict.fromkeys(kestrix.INPUTS, 2)
    with pytest.raises(kestrix.InvalidArgumentError, match=r"^invalid argument: range 3 V \(10, 5 or 2\)$"):
        dev.acquire(cfg, ranges=[10] * 11 + [3])


def test_seconds_count_from_the_captures_first_point(dev):
    cfg = kestrix.Config(channels="S0A", period=100, points=3000)
    cfg.detector(0, "S0A", threshold=1400)
    cfg.group(1, sources=1, channels="S0A")
    g0, g1 = dev.acquire(cfg).groups
    origin = min(int(g0.times[0]), int(g1.times[0]))
    for g in (g0, g1):
        assert g.seconds.dtype == np.float64
        assert np.array_equal(g.seconds, (g.times - np.uint64(origin)).astype(np.float64) / 6.4e9)
    assert np.allclose(np.diff(g0.seconds), 1e-6)
    plain = dev.acquire(kestrix.Config(channels="S0A", rate=250_000, points=4, timestamps=False))[0]
    assert plain.seconds.tolist() == [0, 4e-6, 8e-6, 12e-6]


def test_tables_of_pandas_and_xarray(dev):
    pd = pytest.importorskip("pandas")
    xr = pytest.importorskip("xarray")
    capture = dev.acquire(kestrix.Config(channels="S0C,S2D", period=100, points=500), ranges=10)
    frame = capture.to_dataframe()
    assert isinstance(frame, pd.DataFrame) and list(frame.columns) == ["S0C", "S2D"]
    assert frame.index.name == "time" and np.array_equal(frame.index, capture[0].seconds)
    assert np.array_equal(frame["S2D"], capture.volts("S2D"))
    assert frame.attrs["units"] == "V" and frame.attrs["ranges"] == {"S0C": 10, "S2D": 10}
    codes = capture.to_dataframe(volts=False)
    assert codes.attrs["units"] == "ADC code" and np.array_equal(codes["S0C"], capture[0].column("S0C"))
    array = capture.to_xarray()
    assert isinstance(array, xr.DataArray) and array.dims == ("time", "channel")
    assert list(array.channel.values) == ["S0C", "S2D"] and array.range.values.tolist() == [10.0, 10.0]
    assert array.attrs["units"] == "V" and array.time.attrs["units"] == "s"
    assert np.array_equal(array.sel(channel="S0C").values, capture.volts("S0C"))
    # Without known ranges the tables hold codes; without time stamps the generator times the points.
    plain = dev.acquire(kestrix.Config(channels="S0C", period=100, points=50, timestamps=False))
    assert plain.to_dataframe().attrs["units"] == "ADC code"
    assert plain.to_xarray().dims == ("time", "channel")
