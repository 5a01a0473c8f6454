"""The declarations against kestrix.h, and where the library is found."""

import ast
import ctypes
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest
from conftest import ROOT

import kestrix
from kestrix import _ffi

HEADER = re.sub(r"/\*.*?\*/", " ", (ROOT / "capi" / "include" / "kestrix.h").read_text(), flags=re.S)
C_TYPES = {
    "int": ctypes.c_int, "double": ctypes.c_double, "size_t": ctypes.c_size_t, "char": ctypes.c_char,
    "uint8_t": ctypes.c_uint8, "uint16_t": ctypes.c_uint16, "uint32_t": ctypes.c_uint32, "uint64_t": ctypes.c_uint64,
    "int16_t": ctypes.c_int16, "int32_t": ctypes.c_int32, **_ffi.STRUCTS,
}


def ctype(text):
    """The ctypes type of a C type written as in the header."""
    words = text.replace("*", " * ").split()
    const = "const" in words
    base = next(w for w in words if w not in ("const", "*"))
    stars = words.count("*")
    if base == "void" and not stars:
        return None
    if base == "char" and stars == 1 and const:
        return ctypes.c_char_p
    t = C_TYPES[base]
    for _ in range(stars):
        t = ctypes.POINTER(t)
    return t


def declaration(text):
    """(name, ctypes type) of one declaration such as "const int16_t *samples" or "char date[12]"."""
    match = re.fullmatch(r"(.*?)(\w+)\s*(?:\[(\d+)\])?", text.strip(), flags=re.S)
    t = ctype(match.group(1))
    return match.group(2), t * int(match.group(3)) if match.group(3) else t


def same(a, b):
    if a is None or b is None:
        return a is b
    if issubclass(a, ctypes.Array) and issubclass(b, ctypes.Array):
        return a._length_ == b._length_ and same(a._type_, b._type_)
    if hasattr(a, "contents") and hasattr(b, "contents"):
        return same(a._type_, b._type_)
    return a is b


def header_functions():
    for result, name, params in re.findall(r"KESTRIX_API\s+([\w\s*]*?)\s*\b(kestrix_\w+)\s*\(([^)]*)\)\s*;", HEADER):
        params = [] if params.strip() == "void" else [declaration(p) for p in params.split(",")]
        yield name, ctype(result), params


def test_every_function_is_declared_as_in_the_header():
    functions = list(header_functions())
    assert [name for name, *_ in functions] == list(_ffi.FUNCTIONS)
    for name, result, params in functions:
        ours, *our_params = _ffi.FUNCTIONS[name]
        assert same(ours, result), name
        assert [p for p, _ in our_params] == [p for p, _ in params], name
        assert all(same(a, b) for (_, a), (_, b) in zip(our_params, params)), name


def test_every_structure_is_laid_out_as_in_the_header():
    structs = re.findall(r"typedef struct (\w+) \{(.*?)\} \1;", HEADER, flags=re.S)
    assert {name for name, _ in structs} == {n for n, cls in _ffi.STRUCTS.items() if hasattr(cls, "_fields_")}
    for name, body in structs:
        fields = [declaration(d) for d in body.split(";") if d.strip()]
        ours = _ffi.STRUCTS[name]._fields_
        assert [f for f, _ in ours] == [f for f, _ in fields], name
        assert all(same(a, b) for (_, a), (_, b) in zip(ours, fields)), name
    opaque = re.findall(r"typedef struct (\w+) \1;", HEADER)
    assert set(opaque) == {n for n, cls in _ffi.STRUCTS.items() if not hasattr(cls, "_fields_")}


def test_constants_match_the_header():
    defines = {name: int(value) for name, value in re.findall(r"#define (KESTRIX_\w+) \(?(-?\d+)\)?\n", HEADER)}
    errors = {name[len("KESTRIX_ERR_"):]: code for name, code in defines.items() if name.startswith("KESTRIX_ERR_")}
    classes = {"IO": kestrix.IoError, "TIMEOUT": kestrix.TimeoutError, "PROTOCOL": kestrix.ProtocolError,
               "AT": kestrix.AtError, "PARSE": kestrix.ParseError, "INVALID_ARGUMENT": kestrix.InvalidArgumentError,
               "DEVICE": kestrix.DeviceError, "INTERNAL": kestrix.InternalError, "BUSY": kestrix.BusyError}
    assert {kind: cls.code for kind, cls in classes.items()} == errors
    assert {cls.code: cls for cls in classes.values()} == kestrix.errors.BY_CODE
    assert [defines[f"KESTRIX_EDGE_{e.name}"] for e in kestrix.Edge] == [e.value for e in kestrix.Edge]
    assert defines["KESTRIX_ALL"] == kestrix.ALL and "(256 + (n))" in HEADER and kestrix.slot(2) == 258


def test_the_library_has_every_function():
    missing = [name for name in _ffi.FUNCTIONS if not hasattr(_ffi.lib.cdll(), name)]
    assert missing == []
    assert kestrix.library_version() == "0.2.0"


def run_python(code, env_changes, cwd=None):
    env = {k: v for k, v in os.environ.items() if k not in ("KESTRIX_FFI", "LD_LIBRARY_PATH")}
    env.update(env_changes)
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=60)


def test_a_missing_library_names_kestrix_ffi():
    done = run_python("import kestrix\nkestrix.open('127.0.0.1')", {"KESTRIX_FFI": "/nonexistent/libkestrix_ffi.so"})
    assert done.returncode == 1
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("kestrix.errors.LibraryNotFound: kestrix: the C library libkestrix_ffi is needed, but "
                           "KESTRIX_FFI=/nonexistent/libkestrix_ffi.so cannot be loaded (tried ")


def test_without_kestrix_ffi_the_library_beside_the_package_is_used():
    beside = Path(kestrix.__file__).resolve().parent / "libkestrix_ffi.so"
    if not beside.exists():
        pytest.skip("this kestrix package is not the build tree's, which has the library beside it")
    done = run_python("from kestrix._ffi import lib; print(lib.path)", {})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(beside)


def copy_package(where, library):
    """The package without the library beside it, its version module recording `library` as
    `make install` records the place it put the library in."""
    shutil.copytree(Path(kestrix.__file__).parent, where / "kestrix",
                    ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    module = where / "kestrix" / "_version.py"
    text = module.read_text()
    assert 'library = ""' in text
    module.write_text(text.replace('library = ""', f"library = {library!r}"))


def test_the_library_recorded_at_install_is_used_without_any_variable(tmp_path):
    installed = os.path.abspath(os.environ["KESTRIX_FFI"])
    copy_package(tmp_path, installed)
    done = run_python("import kestrix\nfrom kestrix._ffi import lib\nkestrix.Config()\nprint(lib.path)",
                      {"PYTHONPATH": str(tmp_path)}, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == installed


@pytest.mark.parametrize("recorded, said", [
    ("", "it is neither beside the package nor known to the system's loader"),
    ("/gone/libkestrix_ffi.so.0",
     "it is neither beside the package, nor at /gone/libkestrix_ffi.so.0 where it was installed, nor known to the "
     "system's loader"),
], ids=["not installed", "installed and gone"])
def test_nowhere_to_be_found_says_to_set_kestrix_ffi(tmp_path, recorded, said):
    if any(run_python(f"import ctypes; ctypes.CDLL({n!r})", {}).returncode == 0 for n in _ffi.LOADER_NAMES):
        pytest.skip("the system's loader knows an installed libkestrix_ffi")
    copy_package(tmp_path, recorded)
    code = "import kestrix\nprint(kestrix.read_csv)\nkestrix.Config()"
    done = run_python(code, {"PYTHONPATH": str(tmp_path)}, cwd=tmp_path)
    assert "function read_csv" in done.stdout
    tried = ([recorded] if recorded else []) + list(_ffi.LOADER_NAMES)
    assert done.stderr.strip().splitlines()[-1].endswith(
        f"{said}; set KESTRIX_FFI to its path (tried "
        + "; ".join(f"{n}: {n}: cannot open shared object file: No such file or directory" for n in tried) + ")")


def test_the_package_version_is_the_projects(tmp_path):
    project = re.search(r"project\(kestrix VERSION ([\d.]+)", (ROOT / "CMakeLists.txt").read_text())
    assert kestrix.__version__ == project.group(1) == "0.2.2"
    # The wheel pip builds from the source tree carries the same version, in its metadata and its module.
    sys.path.insert(0, str(ROOT / "python" / "build_backend"))
    try:
        import kestrix_build
    finally:
        sys.path.pop(0)
    with zipfile.ZipFile(tmp_path / kestrix_build.build_wheel(str(tmp_path))) as wheel:
        metadata = wheel.read("kestrix-0.2.2.dist-info/METADATA").decode()
        module = wheel.read("kestrix/_version.py").decode()
    assert "\nVersion: 0.2.2\n" in metadata
    assert '__version__ = "0.2.2"' in module and '\nlibrary = ""\n' in module


def imports_of(path):
    """The package's modules and the outside packages a module imports, anywhere in it."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            found.update([node.module.split(".")[0]] if node.module else [a.name for a in node.names])
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            found.add(node.module.split(".")[0])
        elif isinstance(node, ast.Import):
            found.update(a.name.split(".")[0] for a in node.names)
    return found


def test_imports_go_one_way():
    package = Path(kestrix.__file__).resolve().parent
    graph = {path.stem: imports_of(path) for path in package.glob("*.py") if path.stem != "__init__"}

    def reaches(start, goal, seen=()):
        return any(m == goal or (m in graph and m not in seen and reaches(m, goal, (*seen, m))) for m in graph[start])

    assert [m for m in graph if reaches(m, m)] == []
    # The layers without arrays: the serial port, the library's declarations and the helpers.
    for module in ("errors", "records", "_base", "_args", "_ffi", "at"):
        assert not graph[module] & {"numpy", "device", "capture", "plot"}, module
    assert "capture" not in graph["plot"] and "device" not in graph["at"]
