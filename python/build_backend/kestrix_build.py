"""The build backend of the kestrix package (PEP 517, PEP 660).

The package is pure Python, so a wheel is its modules plus the metadata of
pyproject.toml; building it needs nothing outside the standard library, and pip can
install the package without reaching a package index.
"""

from __future__ import annotations

import base64
import hashlib
import io
import re
import tarfile
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = "kestrix"


def _version() -> str:
    """The project's version: from CMakeLists.txt in the source tree, from PKG-INFO in an sdist."""
    cmake = ROOT.parent / "CMakeLists.txt"
    if cmake.exists():
        found = re.search(r"^project\(kestrix VERSION ([0-9.]+)", cmake.read_text(), flags=re.M)
    else:
        found = re.search(r"^Version: (\S+)$", (ROOT / "PKG-INFO").read_text(), flags=re.M)
    if not found:
        raise RuntimeError(f"kestrix_build: no version of the project in {cmake if cmake.exists() else ROOT / 'PKG-INFO'}")
    return found.group(1)


def _project() -> dict:
    with open(ROOT / "pyproject.toml", "rb") as f:
        return {**tomllib.load(f)["project"], "version": _version()}


def _version_module() -> bytes:
    """kestrix/_version.py, as the CMake build writes it from the same template."""
    template = (ROOT / PACKAGE / "_version.py.in").read_text()
    # A wheel's package finds the library by the loader, as the Debian package's does.
    return template.replace("@PROJECT_VERSION@", _version()).replace("@KESTRIX_PY_LIBRARY@", "").encode()


def _metadata() -> str:
    p = _project()
    lines = ["Metadata-Version: 2.1", f"Name: {p['name']}", f"Version: {p['version']}",
             f"Summary: {p['description']}", f"Requires-Python: {p['requires-python']}"]
    lines += [f"Requires-Dist: {d}" for d in p.get("dependencies", [])]
    for extra, deps in p.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {d}; extra == "{extra}"' for d in deps]
    return "\n".join(lines) + "\n"


def _modules() -> list[Path]:
    written = ROOT / PACKAGE / "_version.py"  # generated, never taken from the tree
    return sorted([*(p for p in (ROOT / PACKAGE).glob("*.py") if p != written), ROOT / PACKAGE / "py.typed"])


def _name() -> str:
    p = _project()
    return f"{p['name']}-{p['version']}"


def _wheel(directory: str, files: dict[str, bytes]) -> str:
    name = _name()
    dist_info = f"{name}.dist-info"
    files = dict(files)
    files[f"{dist_info}/METADATA"] = _metadata().encode()
    files[f"{dist_info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: kestrix_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = []
    for path, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    filename = f"{name}-py3-none-any.whl"
    with zipfile.ZipFile(Path(directory) / filename, "w", zipfile.ZIP_DEFLATED) as whl:
        for path, data in files.items():
            whl.writestr(path, data)
    return filename


def get_requires_for_build_wheel(config_settings=None) -> list[str]:
    return []


def get_requires_for_build_editable(config_settings=None) -> list[str]:
    return []


def get_requires_for_build_sdist(config_settings=None) -> list[str]:
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    files = {f"{PACKAGE}/{m.name}": m.read_bytes() for m in _modules()}
    files[f"{PACKAGE}/_version.py"] = _version_module()
    return _wheel(wheel_directory, files)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None) -> str:
    # The source tree is imported as it is, so the version module is written into it (git ignores it).
    (ROOT / PACKAGE / "_version.py").write_bytes(_version_module())
    return _wheel(wheel_directory, {f"_{PACKAGE}_editable.pth": f"{ROOT}\n".encode()})


def build_sdist(sdist_directory, config_settings=None) -> str:
    name = _name()
    filename = f"{name}.tar.gz"
    members = [ROOT / "pyproject.toml", Path(__file__).resolve(), ROOT / PACKAGE / "_version.py.in", *_modules()]
    with tarfile.open(Path(sdist_directory) / filename, "w:gz") as tar:
        for path in members:
            tar.add(path, f"{name}/{path.relative_to(ROOT)}")
        for path, data in ((f"{name}/PKG-INFO", _metadata().encode()),
                           (f"{name}/{PACKAGE}/_version.py", _version_module())):
            info = tarfile.TarInfo(path)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return filename
