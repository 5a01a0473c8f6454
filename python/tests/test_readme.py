"""The session of README.md, run as it is written there: under kestrix-sim, which names the
card in the environment."""

import re
import subprocess
import sys

from conftest import ROOT, SIM, png_size
from signal_model import CODES_PER_VOLT_10V, WAVEFORMS

import kestrix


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
