"""Recordings: kestrix.record() running kestrix-record against the simulated card, the file
read back lazily, as a table, while it grows and through dask."""

import os
import re
import signal
import subprocess
import time
from pathlib import Path

import numpy as np
import pytest
from signal_model import CODES_PER_VOLT_10V, codes, samples_of

import kestrix

pytest.importorskip("h5py", reason="reading recordings needs h5py (Debian: python3-h5py)")
RECORD = os.environ.get("KESTRIX_RECORD")
pytestmark = pytest.mark.skipif(not RECORD, reason="KESTRIX_RECORD (the built kestrix-record) is not given")


@pytest.fixture
def recording(card_env, tmp_path):
    """Six thousand points of S0A and S1B, recorded through kestrix.record()."""
    with kestrix.record(tmp_path / "run.h5", n=6000, channels="S0A,S1B", rate=2e5) as rec:
        yield rec


def test_record_writes_the_simulated_signal(recording):
    g = recording[0]
    assert (g.points, g.names, len(recording)) == (6000, ("S0A", "S1B"), 1)
    assert recording.complete and recording.attrs["end"] == "complete"
    assert recording.attrs["points_group0"] == 6000 and recording.gaps.shape == (0, 5)
    n = samples_of(g.times)
    assert np.array_equal(g.codes[:, 0], codes(0, n)) and np.array_equal(g.column("S1B"), codes(5, n))
    assert not g.invalid[:].any()


def test_datasets_read_only_what_is_asked(recording):
    codes_set = recording[0].codes
    assert codes_set.chunks == (65536, 2) and codes_set.dtype == np.int16
    assert np.array_equal(codes_set[10:20], recording[0].codes[:][10:20])


def test_to_xarray_has_seconds_and_volts_from_the_recorded_ranges(recording):
    pytest.importorskip("xarray")
    g = recording[0]
    # kestrix-sim gives kestrix-record its serial port, through which it read the ranges.
    assert g.ranges == {"S0A": 10, "S1B": 10}
    array = g.to_xarray()
    assert array.dims == ("time", "channel") and array.attrs["units"] == "V"
    assert array["time"].values[0] == 0 and np.allclose(np.diff(array["time"].values), 1 / 2e5)
    assert np.allclose(array.sel(channel="S1B").values, g.column("S1B") / CODES_PER_VOLT_10V)


def test_dask_reduces_over_the_file_chunks(recording):
    da = pytest.importorskip("dask.array")
    g = recording[0]
    lazy = da.from_array(g.codes, chunks=g.codes.chunks)
    assert np.allclose(lazy.mean(axis=0).compute(), g.codes[:].mean(axis=0))


def test_a_failure_of_the_recorder_is_raised_with_its_message(card_env, tmp_path):
    path = tmp_path / "kept.h5"
    path.write_text("earlier results")
    with pytest.raises(kestrix.Error, match="已存在；要覆盖它请加 -f"):
        kestrix.record(path, n=100)
    assert path.read_text() == "earlier results"


def test_a_growing_file_is_followed_and_a_killed_one_still_opens(card_env, tmp_path):
    path = tmp_path / "growing.h5"
    proc = subprocess.Popen([RECORD, "--ch", "S0A", "--rate", "1e5", "-o", str(path)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        rec = None
        while rec is None:
            # Until the recorder has made its datasets, the file is not there or locked.
            assert time.monotonic() < deadline, "the recording did not start"
            try:
                rec = kestrix.open_recording(path, follow=True)
            except kestrix.IoError:
                time.sleep(0.05)
        with rec:
            seen = [rec[0].points]
            while seen[-1] <= seen[0] or len(seen) < 3:
                assert time.monotonic() < deadline, f"the file did not grow: {seen}"
                time.sleep(0.2)
                rec.refresh()
                seen.append(rec[0].points)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    with pytest.raises(kestrix.IoError, match="h5clear -s -i"):
        kestrix.open_recording(path)
    with kestrix.open_recording(path, follow=True) as rec:
        g = rec[0]
        assert g.points >= seen[-1] and not rec.complete
        assert np.array_equal(g.column("S0A"), codes(0, samples_of(g.times)))


def test_the_readme_recording_commands_and_script_run_as_written(tmp_path):
    from conftest import ROOT, SIM

    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("## Recording"):]
    commands = re.search(r"```\n(build/sim/kestrix-sim -- build/record/kestrix-record .*?)```", section, flags=re.S)
    script = re.search(r"A script, `analyse\.py`.*?```python\n(.*?)```", section, flags=re.S)
    run_line = re.search(r"```\n(build/sim/kestrix-sim -- env .*analyse\.py)\n```", section)
    assert commands and script and run_line
    (tmp_path / "analyse.py").write_text(script.group(1))
    python_dir = Path(kestrix.__file__).resolve().parents[1]
    for line in [*commands.group(1).splitlines(), run_line.group(1)]:
        # Ports the system chooses, as the README says one may: other cards may be on this machine.
        line = line.replace("build/sim/kestrix-sim --", "build/sim/kestrix-sim --ctrl-port 0 --data-port 0 --")
        words = [SIM if w == "build/sim/kestrix-sim" else RECORD if w == "build/record/kestrix-record" else w
                 for w in line.split()]
        words = [w.replace("PYTHONPATH=build/python", f"PYTHONPATH={python_dir}").replace(
            "KESTRIX_RECORD=build/record/kestrix-record", f"KESTRIX_RECORD={RECORD}") for w in words]
        # A data port of their own: the module's card still streams to the default one since
        # its recorder was killed above.
        env = {**os.environ, "KESTRIX_HOST_PORT": "0"}
        done = subprocess.run(words, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == "('S0A', 'S1B') 2000000 complete {'S0A': 10, 'S1B': 10}"
    with kestrix.open_recording(tmp_path / "run.h5") as rec:
        assert rec[0].points == 5_000_000 and rec.complete
    with kestrix.open_recording(tmp_path / "slow.h5") as rec:
        assert rec.attrs["end"] == "time" and rec.attrs["compression"] == "lz4" and rec[0].names == ("S0A", "S0B")
