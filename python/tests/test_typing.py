"""The package's type information: mypy passes on the package and on the README's examples."""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import ROOT

import kestrix


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed (Debian: mypy)")
def test_mypy_passes_on_the_package_and_the_readme_examples(tmp_path):
    package = Path(kestrix.__file__).resolve().parent
    assert (package / "py.typed").exists()
    readme = (ROOT / "README.md").read_text()
    python_section = readme[readme.index("## Using the Python package"):readme.index("## Layout")]
    examples = re.findall(r"```python\n(.*?)```", python_section, flags=re.S)
    assert len(examples) >= 2
    files = []
    for k, example in enumerate(examples):
        files.append(tmp_path / f"readme_example_{k}.py")
        files[-1].write_text(example)
    done = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(ROOT / "python" / "pyproject.toml"),
                           "--cache-dir", str(tmp_path / "cache"), str(package), *map(str, files)],
                          env={**os.environ, "MYPYPATH": str(package.parent)}, cwd=tmp_path, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
