"""The session of README.md, run as it is written there: under kestrix-sim, which names the
card in the environment."""

import os
import re
import subprocess
import sys
from pathlib import Path

from conftest import ROOT, SIM, png_size
from signal_model import CODES_PER_VOLT_10V, WAVEFORMS

import kestrix
import kestrix._ffi


def test_the_readme_session_prints_the_means_and_leaves_its_plot(tmp_path):
    readme = (ROOT / "README.md").read_text()
    command = re.search(r"\n(build/sim/kestrix-sim .*-- )/usr/bin/python3 session\.py\n", readme)
    session = re.search(r"A session, `session\.py`.*?```python\n(.*?)```", readme, flags=re.S)
    assert command and session
    (tmp_path / "session.py").write_text(session.group(1))
    args = [SIM if word == "build/sim/kestrix-sim" else word for word in command.group(1).split()]
    done = subprocess.run([*args, sys.executable, "session.py"], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [line.split()[0] for line in lines] == list(kestrix.INPUTS)
    # The DC inputs' means are their levels (S0C at 1 V, S2D at -4 V).
    for name in ("S0C", "S2D"):
        dc = WAVEFORMS[kestrix.INPUTS.index(name)]["dc"]
        mean = float(lines[kestrix.INPUTS.index(name)].split()[1])
        assert abs(mean - dc * CODES_PER_VOLT_10V) < 1, name
    assert png_size(tmp_path / "session.png") == (1200, 800)


def test_the_readme_venv_lines_install_the_package_and_run_the_session(tmp_path):
    readme = (ROOT / "README.md").read_text()
    block = re.search(r"needing nothing from a package index:\n\n```\n(.*?)```", readme, flags=re.S)
    install, run = block.group(1).splitlines()
    session = re.search(r"A session, `session\.py`.*?```python\n(.*?)```", readme, flags=re.S)
    (tmp_path / "session.py").write_text(session.group(1))
    assert install.startswith("/usr/bin/python3 -m venv ")
    # The library where this build has it, in place of where `make install` would put it.
    library = Path(kestrix._ffi.lib.path).resolve().parent
    commands = [install.replace("./python", str(ROOT / "python")),
                re.sub(r"/opt/kestrix/lib(/\$\([^)]*\))?", str(library), run.replace("build/sim/kestrix-sim", SIM))]
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "KESTRIX_FFI")}
    for command in commands:
        done = subprocess.run(command, shell=True, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
    assert [line.split()[0] for line in done.stdout.splitlines()] == list(kestrix.INPUTS)
    assert str(tmp_path / "venv") in subprocess.run(
        [tmp_path / "venv" / "bin" / "python3", "-c", "import kestrix; print(kestrix.__file__)"], env=env, cwd=tmp_path,
        capture_output=True, text=True).stdout
