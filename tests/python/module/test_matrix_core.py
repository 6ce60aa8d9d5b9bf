"""_MatrixCore instances: the class as Python sees it, binding through its
methods, the table selector, zone conversions and range errors, cell, row and
total queries, writing, and the access guard between readers and changes."""

import math
import os
import re
import subprocess
import sys
import threading
import time
import weakref
from fractions import Fraction

import numpy as np
import pytest

from tessera._tessera import TableDef, TableInfo, TesseraIoError, _MatrixCore

from support import Index

SELECTOR_TYPE_ERROR = "table must be a table name (str) or 1-based index (int)"
OUT_OF_RANGE = "out of range integral type conversion attempted"

MEMBERS = [
    ("open", "static", "(path, /)"),
    ("from_bytes", "static", "(bytes, /)"),
    ("open_tables", "static", "(path, table_names, /)"),
    ("from_bytes_tables", "static", "(bytes, table_names, /)"),
    ("create", "static", "(zone_count, tables, banner=None, run_id=None)"),
    ("validate_schema", "static", "(zone_count, tables, banner=None, run_id=None)"),
    ("zone_count", "property", None),
    ("table_count", "property", None),
    ("banner", "property", None),
    ("run_id", "property", None),
    ("tables", "method", "($self, /)"),
    ("table_index_by_name", "method", "($self, name, /)"),
    ("checked_get", "method", "($self, table, origin, destination, /)"),
    ("get", "method", "($self, table, origin, destination, /)"),
    ("set", "method", "($self, table, origin, destination, value, /)"),
    ("table_total", "method", "($self, table, /)"),
    ("table_diagonal_total", "method", "($self, table, /)"),
    ("row", "method", "($self, table, origin, /)"),
    ("table_array", "method", "($self, table, /)"),
    ("set_table_array", "method", "($self, table, values, /)"),
    ("stack_array", "method", "($self, /)"),
    ("set_stack_array", "method", "($self, values, /)"),
    ("write", "method", "($self, path, /)"),
    ("to_bytes", "method", "($self, /)"),
    ("__bytes__", "method", "($self)"),
    ("write_from_stack", "static", "(path, zone_count, tables, stack, banner=None, run_id=None)"),
    ("to_bytes_from_stack", "static", "(zone_count, tables, stack, banner=None, run_id=None)"),
    ("read_header", "static", "(source, /)"),
]


class Real:
    """A number known only through __float__."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


@pytest.fixture
def m():
    """3 zones, tables A (index 1) and B (index 2)."""
    return _MatrixCore.create(3, [("A", "2"), TableDef("B", "D")])


def values(core):
    return [core.get(t, o, d) for t in range(1, core.table_count + 1) for o in range(1, 4) for d in range(1, 4)]


# ---- the class -------------------------------------------------------------


def test_class_members_in_order_with_signatures():
    names = [name for name, _, _ in MEMBERS]
    assert [name for name in vars(_MatrixCore) if name in names] == names
    for name, kind, signature in MEMBERS:
        member = vars(_MatrixCore)[name]
        if kind == "property":
            assert type(member).__name__ == "getset_descriptor", name
            assert member.__doc__ == "", name
            continue
        assert isinstance(member, staticmethod) == (kind == "static"), name
        function = getattr(_MatrixCore, name)
        assert function.__doc__ is None, name
        assert function.__text_signature__ == signature, name


def test_type_stubs_match_the_module(tmp_path):
    pytest.importorskip("mypy.stubtest")
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", os.devnull, "tessera._tessera"],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_class_conventions(m):
    assert _MatrixCore.__module__ == "tessera._tessera"
    assert _MatrixCore.__qualname__ == "_MatrixCore"
    assert _MatrixCore.__doc__ is None
    with pytest.raises(TypeError, match=r"^cannot create 'tessera\._tessera\._MatrixCore' instances$"):
        _MatrixCore()
    with pytest.raises(TypeError):

        class Sub(_MatrixCore):  # noqa: F841
            pass

    assert not hasattr(m, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(m)
    with pytest.raises(AttributeError):
        m.zone_count = 4
    with pytest.raises(AttributeError):
        m.extra = 1
    other = _MatrixCore.create(3, [("A", "2"), ("B", "D")])
    assert m != other and m == m and hash(m) != hash(other)


def test_repr_and_properties():
    core = _MatrixCore.create(7, [("A", "2")], "Zürich \"banner\"", "")
    assert repr(core) == "_MatrixCore(zone_count=7, table_count=1)"
    assert (core.zone_count, core.table_count, core.banner, core.run_id) == (7, 1, 'Zürich "banner"', "")
    defaults = _MatrixCore.create(1, [("A", "2")])
    assert (defaults.banner, defaults.run_id) == ("MAT PGM=TESSERA VER=0.4.3", "TESSERA")


def test_tables_gives_new_table_info_objects(m):
    first, second = m.tables(), m.tables()
    assert first is not second and first[0] is not second[0]
    assert [(t.index, t.name, t.type_code) for t in first] == [(1, "A", "2"), (2, "B", "D")]
    assert all(type(t) is TableInfo for t in first)


# ---- binding ---------------------------------------------------------------


@pytest.mark.parametrize(
    "member, args, kwargs, message",
    [
        ("get", (), {}, "missing 3 required positional arguments: 'table', 'origin', and 'destination'"),
        ("get", (1, 2), {}, "missing 1 required positional argument: 'destination'"),
        ("row", (), {}, "missing 2 required positional arguments: 'table' and 'origin'"),
        ("checked_get", (1,), {"origin": 1}, "missing 1 required positional argument: 'destination'"),
        ("table_index_by_name", (), {}, "missing 1 required positional argument: 'name'"),
        ("write", (), {}, "missing 1 required positional argument: 'path'"),
        ("open", (), {}, "missing 1 required positional argument: 'path'"),
        ("create", (), {"tables": []}, "missing 1 required positional argument: 'zone_count'"),
        ("get", (1, 1, 1, 1), {}, "takes 3 positional arguments but 4 were given"),
        ("set", (1, 1, 1, 1.0, 5), {}, "takes 4 positional arguments but 5 were given"),
        ("tables", (1,), {}, "takes 0 positional arguments but 1 was given"),
        ("__bytes__", (1,), {}, "takes 0 positional arguments but 1 was given"),
        ("read_header", ("a", "b"), {}, "takes 1 positional arguments but 2 were given"),
        ("create", (1, [], None, None, None), {}, "takes from 2 to 4 positional arguments but 5 were given"),
        ("get", (1, 1, 1), {"x": 1}, "got an unexpected keyword argument 'x'"),
        ("to_bytes", (), {"path": "x"}, "got an unexpected keyword argument 'path'"),
        ("validate_schema", (1, []), {"banner": "a", "banner2": "b"}, "got an unexpected keyword argument 'banner2'"),
        ("get", (1, 1, 1), {"table": 1}, "got multiple values for argument 'table'"),
        ("from_bytes_tables", (b"",), {"bytes": b""}, "got multiple values for argument 'bytes'"),
    ],
)
def test_binding_messages(m, member, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(m, member)(*args, **kwargs)
    assert str(info.value) == f"_MatrixCore.{member}() {message}"
    assert not hasattr(info.value, "kind")


def test_every_parameter_binds_by_keyword(m):
    m.set(table="B", origin=3, destination=1, value=2.5)
    assert m.get(table=2, origin=3, destination=1) == 2.5
    assert m.checked_get(destination=1, origin=3, table="B") == 2.5
    assert m.row(origin=3, table=2) == [2.5, 0.0, 0.0]
    assert m.table_total(table=2) == 2.5
    assert m.table_diagonal_total(table="B") == 0.0
    assert m.table_index_by_name(name="B") == 2
    core = _MatrixCore.create(zone_count=2, tables=[("A", "S")], run_id="R", banner="B")
    assert (core.banner, core.run_id) == ("B", "R")
    assert _MatrixCore.from_bytes(bytes=core.to_bytes()).zone_count == 2
    assert _MatrixCore.read_header(source=core.to_bytes()).run_id == "R"


def test_static_methods_are_callable_through_an_instance(m):
    assert m.create(2, [("A", "2")]).zone_count == 2


# ---- the table selector ------------------------------------------------------


@pytest.mark.parametrize(
    "table, index",
    [
        ("A", 1),
        ("B", 2),
        (1, 1),
        (2, 2),
        (True, 1),
        (np.int64(2), 2),
        (np.uint8(1), 1),
        (Index(2), 2),
        (type("Name", (str,), {})("B"), 2),
    ],
)
def test_selector_accepts(m, table, index):
    m.set(index, 1, 1, 10.0 + index)
    assert m.get(table, 1, 1) == 10.0 + index
    assert m.table_total(table) == 10.0 + index


@pytest.mark.parametrize(
    "table, error, message",
    [
        ("b", ValueError, 'table "b" not found in matrix header'),
        ("", ValueError, 'table "" not found in matrix header'),
        ('q"\\\t\r\n\0\x07é', ValueError, r'table "q\"\\\t\r\n\0\u{7}é" not found in matrix header'),
        (0, ValueError, "table index must be within 1..=2 (got 0)"),
        (False, ValueError, "table index must be within 1..=2 (got 0)"),
        (3, ValueError, "table index must be within 1..=2 (got 3)"),
        (255, ValueError, "table index must be within 1..=2 (got 255)"),
        (np.int32(3), ValueError, "table index must be within 1..=2 (got 3)"),
        (256, TypeError, SELECTOR_TYPE_ERROR),
        (-1, TypeError, SELECTOR_TYPE_ERROR),
        (2**80, TypeError, SELECTOR_TYPE_ERROR),
        (1.0, TypeError, SELECTOR_TYPE_ERROR),
        (np.float64(1), TypeError, SELECTOR_TYPE_ERROR),
        (None, TypeError, SELECTOR_TYPE_ERROR),
        (b"A", TypeError, SELECTOR_TYPE_ERROR),
        (["A"], TypeError, SELECTOR_TYPE_ERROR),
        ("\ud800", TypeError, SELECTOR_TYPE_ERROR),
        ("A\udcff", TypeError, SELECTOR_TYPE_ERROR),
        (Index("1"), TypeError, SELECTOR_TYPE_ERROR),
    ],
)
@pytest.mark.parametrize(
    "member",
    [
        lambda m, t: m.get(t, 1, 1),
        lambda m, t: m.checked_get(t, 1, 1),
        lambda m, t: m.set(t, 1, 1, 5.0),
        lambda m, t: m.row(t, 1),
        lambda m, t: m.table_total(t),
        lambda m, t: m.table_diagonal_total(t),
    ],
    ids=["get", "checked_get", "set", "row", "table_total", "table_diagonal_total"],
)
def test_selector_refuses(m, member, table, error, message):
    with pytest.raises(error) as info:
        member(m, table)
    assert type(info.value) is error
    assert str(info.value) == message
    assert values(m) == [0.0] * 18


def test_selector_takes_first_of_equal_names_case_sensitively():
    core = _MatrixCore.create(1, [("A", "2"), ("A", "D"), ("a", "S")])
    core.set(2, 1, 1, 5.0)
    assert core.get("A", 1, 1) == 0.0
    assert core.get("a", 1, 1) == 0.0
    assert core.table_index_by_name("A") == 1
    assert core.table_index_by_name("a") == 3


def test_selector_exception_from_index_passes_when_not_a_type_error(m):
    class Broken:
        def __index__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        m.get(Broken(), 1, 1)


@pytest.mark.parametrize(
    "name, expected",
    [("B", 2), ("A", 1), ("Z", None), ("b", None), ("", None), ("\ud800", None), (type("S", (str,), {})("B"), 2)],
)
def test_table_index_by_name(m, name, expected):
    assert m.table_index_by_name(name) == expected


@pytest.mark.parametrize(
    "name, message",
    [
        (2, "argument 'name': 'int' object is not an instance of 'str'"),
        (None, "argument 'name': 'None' is not an instance of 'str'"),
        (b"B", "argument 'name': 'bytes' object is not an instance of 'str'"),
    ],
)
def test_table_index_by_name_refuses_non_str(m, name, message):
    with pytest.raises(TypeError) as info:
        m.table_index_by_name(name)
    assert str(info.value) == message


# ---- zones -------------------------------------------------------------------


@pytest.mark.parametrize(
    "origin, destination, error, message",
    [
        (70000, 1, OverflowError, OUT_OF_RANGE),
        (65536, 1, OverflowError, OUT_OF_RANGE),
        (-1, 1, OverflowError, OUT_OF_RANGE),
        (1, 70000, OverflowError, OUT_OF_RANGE),
        (1, Index(-5), OverflowError, OUT_OF_RANGE),
        (1.0, 1, TypeError, "argument 'origin': 'float' object cannot be interpreted as an integer"),
        (1, "2", TypeError, "argument 'destination': 'str' object cannot be interpreted as an integer"),
        (None, 1, TypeError, "argument 'origin': 'NoneType' object cannot be interpreted as an integer"),
    ],
)
@pytest.mark.parametrize("table", [1, 9, "nope", None], ids=["valid", "index", "name", "type"])
def test_zone_conversion_errors_come_before_the_selector(m, table, origin, destination, error, message):
    for call in (
        lambda: m.get(table, origin, destination),
        lambda: m.checked_get(table, origin, destination),
        lambda: m.set(table, origin, destination, 1.0),
    ):
        with pytest.raises(error) as info:
            call()
        assert type(info.value) is error
        assert str(info.value) == message
    if destination == 1:
        with pytest.raises(error, match=f"^{re.escape(message)}$"):
            m.row(table, origin)


def test_zone_beyond_64_bits_keeps_the_interpreter_overflow(m):
    with pytest.raises(OverflowError) as info:
        m.get(1, 2**64, 1)
    assert not str(info.value).startswith("argument")
    assert str(info.value) != OUT_OF_RANGE


@pytest.mark.parametrize("origin, destination", [(0, 2), (4, 1), (1, 4), (0, 0), (65535, 3)])
def test_zone_range(m, origin, destination):
    message = f"origin and destination must be within 1..=3 (got origin={origin}, destination={destination})"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        m.get(1, origin, destination)
    with pytest.raises(ValueError) as info:
        m.set("B", origin, destination, 1.0)
    assert str(info.value) == message
    assert m.checked_get(1, origin, destination) is None
    assert values(m) == [0.0] * 18


def test_zone_arguments_accept_index_objects(m):
    m.set(1, np.int64(2), Index(3), 4.0)
    assert m.get(1, True, 1) == 0.0
    assert m.get(1, np.uint16(2), 3) == 4.0
    assert m.checked_get(1, 2, np.int8(3)) == 4.0


def test_checked_get_still_checks_the_table(m):
    with pytest.raises(ValueError, match=r"^table index must be within 1\.\.=2 \(got 5\)$"):
        m.checked_get(5, 1, 1)


@pytest.mark.parametrize("origin, shown", [(0, 0), (4, 4), (9999, 9999)])
def test_row_origin_range(m, origin, shown):
    with pytest.raises(ValueError) as info:
        m.row(2, origin)
    assert str(info.value) == f"origin must be within 1..=3 (got {shown})"


# ---- values ------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, stored",
    [
        (7, 7.0),
        (7.25, 7.25),
        (True, 1.0),
        (Fraction(1, 4), 0.25),
        (np.float32(0.5), 0.5),
        (np.int64(-3), -3.0),
        (Index(9), 9.0),
        (Real(2.5), 2.5),
        (2**53 + 1, float(2**53 + 1)),
        (float("inf"), float("inf")),
        (0.123456789, 0.123456789),
    ],
)
def test_set_converts_value(m, value, stored):
    m.set(1, 2, 3, value)
    got = m.get(1, 2, 3)
    assert type(got) is float and got == stored


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("x", TypeError, "argument 'value': must be real number, not str"),
        (None, TypeError, "argument 'value': must be real number, not NoneType"),
        (1j, TypeError, "argument 'value': must be real number, not complex"),
        (2**1100, OverflowError, "int too large to convert to float"),
    ],
)
def test_set_refuses_value_and_leaves_matrix_unchanged(m, value, error, message):
    m.set(1, 2, 3, 1.5)
    with pytest.raises(error) as info:
        m.set(1, 2, 3, value)
    assert type(info.value) is error and str(info.value) == message
    assert m.get(1, 2, 3) == 1.5


def test_set_value_error_from_float_passes_unchanged(m):
    class Broken:
        def __float__(self):
            raise ValueError("no float")

    with pytest.raises(ValueError, match="^no float$"):
        m.set(1, 1, 1, Broken())


def test_negative_zero_and_nan_survive_set_get_and_totals(m):
    assert math.copysign(1.0, m.table_total(1)) == 1.0  # fresh table: +0.0
    for o in range(1, 4):
        for d in range(1, 4):
            m.set(1, o, d, -0.0)
    assert math.copysign(1.0, m.get(1, 2, 2)) == -1.0
    assert math.copysign(1.0, m.table_total(1)) == -1.0
    assert math.copysign(1.0, m.table_diagonal_total(1)) == -1.0
    assert m.row(1, 1) == [0.0] * 3 and all(math.copysign(1.0, v) == -1.0 for v in m.row(1, 1))

    nan = struct_nan()
    m.set(2, 1, 3, nan)
    m.set(2, 2, 2, 4.0)
    assert math.isnan(m.get(2, 1, 3))
    assert np.float64(m.get(2, 1, 3)).view(np.uint64) == np.float64(nan).view(np.uint64)  # payload kept
    assert math.isnan(m.table_total(2))
    assert m.table_diagonal_total(2) == 4.0
    m.set(2, 3, 3, math.nan)
    assert math.isnan(m.table_diagonal_total(2))


def struct_nan():
    """A quiet NaN with a payload, to check values are kept bit for bit."""
    return float(np.array([0x7FF8000000012345], dtype=np.uint64).view(np.float64)[0])


def test_totals_are_plain_left_to_right_sums(m):
    cells = {(1, 1): 1e16, (1, 2): 1.0, (1, 3): -1e16, (2, 2): 3.5, (3, 3): -0.5, (3, 1): 2.0}
    for (o, d), v in cells.items():
        m.set("A", o, d, v)
    expected = -0.0
    for o in range(1, 4):
        for d in range(1, 4):
            expected += cells.get((o, d), 0.0)
    # 1e16 + 1 rounds the 1 away: 5.0, where an exact sum would give 6.0.
    assert m.table_total("A") == expected == 5.0
    assert math.fsum(cells.values()) == 6.0
    assert m.table_diagonal_total("A") == 1e16 + 3.5 - 0.5
    m.set("B", 1, 1, math.inf)
    m.set("B", 2, 2, -math.inf)
    assert math.isnan(m.table_total("B")) and math.isnan(m.table_diagonal_total("B"))


def test_one_zone_matrix_diagonal_equals_total():
    core = _MatrixCore.create(1, [("A", "D")])
    core.set(1, 1, 1, 6.5)
    assert core.table_total(1) == core.table_diagonal_total(1) == core.get(1, 1, 1) == 6.5
    assert core.row(1, 1) == [6.5]


def test_row_is_a_copy(m):
    m.set(2, 3, 1, 1.5)
    m.set(2, 3, 3, -2.0)
    row = m.row(2, 3)
    assert row == [1.5, 0.0, -2.0] and all(type(v) is float for v in row)
    row[0] = 99.0
    assert m.get(2, 3, 1) == 1.5


def test_values_are_stored_unrounded_and_written_rounded(m):
    m.set("A", 1, 1, 0.123456789)
    assert m.get("A", 1, 1) == 0.123456789
    assert _MatrixCore.from_bytes(m.to_bytes()).get("A", 1, 1) == 0.12


# ---- writing -----------------------------------------------------------------


def test_bytes_to_bytes_and_write_agree(m, tmp_path):
    m.set(1, 2, 3, 7.0)
    m.set(2, 3, 1, -1.25)
    image = m.to_bytes()
    assert type(image) is bytes and bytes(m) == image
    target = tmp_path / "m.mat"
    assert m.write(str(target)) is None
    assert target.read_bytes() == image
    other = tmp_path / "pathlike.mat"
    m.write(other)
    assert other.read_bytes() == image
    back = _MatrixCore.from_bytes(image)
    assert values(back) == values(m)


def test_write_truncates_an_existing_file(m, tmp_path):
    target = tmp_path / "m.mat"
    target.write_bytes(b"x" * 100000)
    m.write(target)
    assert target.read_bytes() == m.to_bytes()


@pytest.mark.parametrize(
    "path, error, message",
    [
        (b"m.mat", TypeError, "argument 'path': 'bytes' object is not an instance of 'str'"),
        (5, TypeError, "argument 'path': expected str, bytes or os.PathLike object, not int"),
        (None, TypeError, "argument 'path': expected str, bytes or os.PathLike object, not NoneType"),
        ("a\0b", ValueError, "embedded null byte"),
    ],
)
def test_write_refuses_path(m, tmp_path, monkeypatch, path, error, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as info:
        m.write(path)
    assert type(info.value) is error and str(info.value) == message
    assert os.listdir(tmp_path) == []


def test_write_to_missing_directory_is_an_io_error(m, tmp_path):
    with pytest.raises(TesseraIoError) as info:
        m.write(tmp_path / "missing" / "m.mat")
    assert info.value.kind == "io" and info.value.offset is None
    assert str(info.value) == "I/O error: No such file or directory (os error 2)"


# ---- the access guard ------------------------------------------------------


def test_reentrant_read_during_set_is_refused(m):
    seen = []

    class Reentrant:
        def __float__(self):
            for call in (lambda: m.get(1, 1, 1), lambda: m.zone_count, lambda: repr(m), lambda: m.to_bytes()):
                try:
                    call()
                except RuntimeError as exc:
                    seen.append(str(exc))
            return 3.0

    m.set(1, 1, 1, Reentrant())
    assert seen == ["Already mutably borrowed"] * 4
    assert m.get(1, 1, 1) == 3.0


def test_reentrant_change_during_read_or_set_is_refused(m):
    seen = []

    class Origin:
        def __index__(self):
            try:
                m.set(1, 1, 1, 5.0)
            except RuntimeError as exc:
                seen.append(str(exc))
            return 1

    class Value:
        def __float__(self):
            try:
                m.set(1, 2, 2, 5.0)
            except RuntimeError as exc:
                seen.append(str(exc))
            return 1.0

    assert m.get(1, Origin(), 1) == 0.0
    assert m.row(1, Origin()) == [0.0] * 3
    m.set(1, 1, 1, Value())
    assert seen == ["Already borrowed"] * 3
    assert m.get(1, 2, 2) == 0.0
    m.set(1, 2, 2, 8.0)  # the guard is idle again
    assert m.get(1, 2, 2) == 8.0


def test_guard_is_released_after_failures(m):
    for bad in (lambda: m.set(1, 0, 1, 1.0), lambda: m.get(9, 1, 1), lambda: m.set(1, 1, 1, "x"), lambda: m.row(1, 7)):
        with pytest.raises((ValueError, TypeError)):
            bad()
    m.set(1, 1, 1, 2.0)
    assert m.get(1, 1, 1) == 2.0


def large_matrix(zones=3000, tables=3):
    """A matrix that takes a noticeable time to encode: every row holds data."""
    core = _MatrixCore.create(zones, [(f"T{t}", "D") for t in range(tables)])
    for t in range(1, tables + 1):
        for i in range(1, zones + 1):
            core.set(t, i, i, i * 1.37 + 0.5)
            core.set(t, i, i % zones + 1, 3.25)
    return core


def test_set_while_another_thread_writes_is_refused(tmp_path):
    core = large_matrix()
    target = tmp_path / "big.mat"
    started = threading.Event()
    failures = []

    def write():
        started.set()
        try:
            core.write(target)
        except BaseException as exc:  # pragma: no cover - reported below
            failures.append(exc)

    writer = threading.Thread(target=write)
    writer.start()
    started.wait()
    refused, reads = [], 0
    while writer.is_alive():
        try:
            core.set(1, 5, 9, 0.0)
        except RuntimeError as exc:
            refused.append(str(exc))
            assert core.get(1, 2, 2) == 2 * 1.37 + 0.5  # readers share access meanwhile
            reads += 1
        time.sleep(0.001)
    writer.join()
    assert failures == []
    assert refused and set(refused) == {"Already borrowed"} and reads == len(refused)
    core.set(1, 5, 9, 0.0)  # idle again once the write is done
    assert _MatrixCore.open(target).get(1, 2, 2) == 2 * 1.37 + 0.5


def stamps_during(call):
    """Runs call() while another Python thread records timestamps; returns the
    call's start, end and the timestamps."""
    stamps, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0.0005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    time.sleep(0.01)
    start = time.perf_counter()
    call()
    end = time.perf_counter()
    stop.set()
    ticker.join()
    return start, end, stamps


@pytest.mark.parametrize("operation", ["to_bytes", "write", "from_bytes", "open"])
def test_other_threads_run_during_large_reads_and_writes(tmp_path, operation):
    core = large_matrix()
    image = core.to_bytes()
    target = tmp_path / "big.mat"
    target.write_bytes(image)
    call = {
        "to_bytes": core.to_bytes,
        "write": lambda: core.write(tmp_path / "out.mat"),
        "from_bytes": lambda: _MatrixCore.from_bytes(image),
        "open": lambda: _MatrixCore.open(target),
    }[operation]
    start, end, stamps = stamps_during(call)
    duration = end - start
    assert duration > 0.02, "the matrix is too small to show anything"
    # With the interpreter lock held throughout, the other thread could not
    # record anything in the middle of the call.
    middle = [s for s in stamps if start + duration / 4 < s < end - duration / 4]
    assert len(middle) >= 3


def test_concurrent_readers_share_the_matrix():
    core = large_matrix(zones=1500, tables=2)
    expected = core.to_bytes()
    results, errors = [], []

    def read():
        try:
            results.append(core.to_bytes())
            results.append(_MatrixCore.from_bytes(expected).to_bytes())
        except BaseException as exc:  # pragma: no cover - reported below
            errors.append(exc)

    readers = [threading.Thread(target=read) for _ in range(4)]
    for reader in readers:
        reader.start()
    while any(reader.is_alive() for reader in readers):
        assert core.get(1, 3, 3) == 3 * 1.37 + 0.5
        time.sleep(0.001)
    for reader in readers:
        reader.join()
    assert errors == [] and results == [expected] * 8
    core.set(1, 3, 3, 0.0)  # every shared access was given back
