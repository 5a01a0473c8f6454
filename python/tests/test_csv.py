"""Reading a capture's CSV file back, written here by hand: every field a number of the
range it may have, empty fields where a group records nothing, and what is not such a file."""

import numpy as np
import pytest

import kestrix

HEADER = "group,index,time,source,S0A,S1C,S2D\n"
ROWS = ("0,0,18446744073709551615,4,-8192,8191,0\n"
        "0,1,12345678901234567890,255,-1,10,-10\n"
        "1,0,7,0,,32767,\n"
        "1,1,99999999,3,,-32768,\n")


def written(tmp_path, text, name="data.csv"):
    path = tmp_path / name
    path.write_bytes(text.encode())
    return path


@pytest.mark.parametrize("ending", ["\n", "\r\n", "no newline at the end"])
def test_every_field_is_read_exactly(tmp_path, ending):
    text = HEADER + ROWS
    text = text.replace("\n", "\r\n") if ending == "\r\n" else text[:-1] if ending.startswith("no") else text
    g0, g1 = kestrix.read_csv(written(tmp_path, text)).groups
    assert (g0.points, g0.names, g1.points, g1.names) == (2, ("S0A", "S1C", "S2D"), 2, ("S1C",))
    assert g0.times.tolist() == [2**64 - 1, 12345678901234567890] and g0.times.dtype == np.uint64
    assert g0.sources.tolist() == [4, 255] and g0.sources.dtype == np.uint8
    assert [g0.column(n).tolist() for n in ("S0A", "S1C", "S2D")] == [[-8192, -1], [8191, 10], [0, -10]]
    assert g1.times.tolist() == [7, 99999999] and g1.column("S1C").tolist() == [32767, -32768]
    assert g1.column("S1C").dtype == np.int16


def test_blocks_join_without_losing_a_row(tmp_path):
    codes = np.arange(300_000) % 16384 - 8192
    lines = "".join(f"0,{i},{64 * i},4,{c}\n" for i, c in enumerate(codes))
    g = kestrix.read_csv(written(tmp_path, "group,index,time,source,S1B\n" + lines))[0]
    assert g.points == len(codes) and np.array_equal(g.column("S1B"), codes)
    assert np.array_equal(g.times, 64 * np.arange(len(codes), dtype=np.uint64))


def test_a_file_without_times_is_indexed_by_point(tmp_path):
    data = kestrix.read_csv(written(tmp_path, "group,index,time,source,S0A\n0,0,,,5\n0,1,,,6\n"), ranges=10)
    assert data[0].times.size == 0 and data[0].seconds.size == 0
    pd = pytest.importorskip("pandas")
    frame = data.to_dataframe()
    assert frame.index.name == "point" and frame["S0A"].tolist() == [5 / 637, 6 / 637]
    assert isinstance(frame, pd.DataFrame)


@pytest.mark.parametrize("rows, message", [
    ("0,0,1,4,5\n0,1,2,4\n", "a row without the 5 fields of the header"),
    ("0,0,1,4,5,6\n", "a row without the 5 fields of the header"),
    ("0,0,1,4,x5\n", "a field that is not a number"),
    ("0,0,1,4,5.0\n", "a field that is not a number"),
    ("0,0,1,4,123456\n", "an ADC code of more than 5 digits"),
    ("0,0,1,4,40000\n", "an ADC code beyond 16 bits"),
    ("2,0,1,4,5\n", "a group other than 0 or 1"),
    ("0,0,1,4,5\n0,1,2,4,\n", "rows of group 0 fill different fields"),
    ("0,0,1,256,5\n", "a source beyond 255"),
    ("0,0,123456789012345678901,4,5\n", "a number of more than 20 digits"),
])
def test_what_is_not_a_capture_is_refused(tmp_path, rows, message):
    path = written(tmp_path, "group,index,time,source,S0A\n" + rows)
    with pytest.raises(kestrix.InvalidArgumentError) as e:
        kestrix.read_csv(path)
    assert str(e.value) == f"invalid argument: {path}: {message}"
