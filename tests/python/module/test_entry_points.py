"""The static entry points of _MatrixCore: reading files and byte strings (all
tables or named ones), creating and validating schemas, reading a header
alone; every argument conversion's accepted and refused forms; storage that
cannot be allocated; and a check that no entry point or error path leaks."""

import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from support import DEFAULT_BANNER, DEFAULT_RUN_ID, TESTS_DIR, Index, growth, header, not_under_asan
from tessera._tessera import (
    SchemaResult,
    TableDef,
    TesseraIoError,
    TesseraParseError,
    TesseraValidationError,
    _MatrixCore,
)

OUT_OF_RANGE = "out of range integral type conversion attempted"
TABLES_ITEM = "tables[{}] must be TableDef or a (name, type_code) tuple"


class Path:
    """An os.PathLike that is not a pathlib path."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.fixture
def abc_image():
    """A 2-zone file image with tables A, B, C holding distinct values."""
    core = _MatrixCore.create(2, [("A", "2"), ("B", "S"), ("C", "D")], "banner", "run")
    for t in (1, 2, 3):
        core.set(t, 1, 2, t * 10.0)
    return core.to_bytes()


@pytest.fixture
def abc_file(tmp_path, abc_image):
    path = tmp_path / "abc.mat"
    path.write_bytes(abc_image)
    return path


def layout(core):
    return [(t.index, t.name, t.type_code) for t in core.tables()]


# ---- reading -------------------------------------------------------------------


@pytest.mark.parametrize("form", [str, pathlib.Path, Path])
def test_open_accepts_str_and_path_like(abc_file, form):
    core = _MatrixCore.open(form(str(abc_file)))
    assert (core.zone_count, core.banner, core.run_id) == (2, "banner", "run")
    assert layout(core) == [(1, "A", "2"), (2, "B", "S"), (3, "C", "D")]
    assert [core.get(t, 1, 2) for t in (1, 2, 3)] == [10.0, 20.0, 30.0]


def test_from_bytes_accepts_bytes_subclass(abc_image):
    class Image(bytes):
        pass

    assert _MatrixCore.from_bytes(Image(abc_image)).get("C", 1, 2) == 30.0


@pytest.mark.parametrize(
    "path, error, message",
    [
        (b"/tmp/x.mat", TypeError, "argument 'path': 'bytes' object is not an instance of 'str'"),
        (Path(b"/tmp/x.mat"), TypeError, "argument 'path': 'bytes' object is not an instance of 'str'"),
        (7, TypeError, "argument 'path': expected str, bytes or os.PathLike object, not int"),
        (Path(7), TypeError, "argument 'path': expected Path.__fspath__() to return str or bytes, not int"),
        ("/tmp/a\0b", ValueError, "embedded null byte"),
        ("\ud800.mat", UnicodeEncodeError, None),
    ],
)
def test_path_conversion_refuses(path, error, message):
    for call in (lambda: _MatrixCore.open(path), lambda: _MatrixCore.open_tables(path, ["A"])):
        with pytest.raises(error) as info:
            call()
        assert type(info.value) is error
        if message is not None:
            assert str(info.value) == message


@pytest.mark.parametrize(
    "data, type_name",
    [(bytearray(b"x"), "bytearray"), (memoryview(b"x"), "memoryview"), ("x", "str"), (None, None), (5, "int")],
)
def test_bytes_conversion_refuses(data, type_name):
    message = (
        "argument 'bytes': 'None' is not an instance of 'bytes'"
        if type_name is None
        else f"argument 'bytes': '{type_name}' object is not an instance of 'bytes'"
    )
    for call in (lambda: _MatrixCore.from_bytes(data), lambda: _MatrixCore.from_bytes_tables(data, ["A"])):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


def test_byte_string_is_copied_before_reading(abc_image):
    # The read works on a private copy: the caller's object is not needed
    # afterwards and is not kept.
    data = bytes(abc_image)
    before = sys.getrefcount(data)
    core = _MatrixCore.from_bytes(data)
    assert sys.getrefcount(data) == before
    del data
    assert core.get("B", 1, 2) == 20.0


def test_open_missing_file():
    with pytest.raises(TesseraIoError) as info:
        _MatrixCore.open("/nonexistent/dir/m.mat")
    assert info.value.kind == "io" and info.value.offset is None
    assert str(info.value) == "I/O error: No such file or directory (os error 2)"


def test_open_directory_fails_at_offset_zero(tmp_path):
    with pytest.raises(TesseraIoError) as info:
        _MatrixCore.open(tmp_path)
    assert info.value.kind == "io" and info.value.offset == 0
    assert str(info.value).startswith("at byte offset 0: I/O error: Is a directory")


@pytest.mark.parametrize(
    "names, expected",
    [
        (["B", "A"], [(1, "A", "2"), (2, "B", "S")]),
        (("C",), [(1, "C", "D")]),
        (["C", "A", "C", "A"], [(1, "A", "2"), (2, "C", "D")]),
        (np.array(["B"]).tolist(), [(1, "B", "S")]),
        (type("Names", (list,), {})(["A"]), [(1, "A", "2")]),
        ([type("Name", (str,), {})("B")], [(1, "B", "S")]),
    ],
)
def test_table_selection(abc_image, abc_file, names, expected):
    for core in (_MatrixCore.from_bytes_tables(abc_image, names), _MatrixCore.open_tables(abc_file, names)):
        assert layout(core) == expected
        assert (core.zone_count, core.banner, core.run_id) == (2, "banner", "run")
        for index, name, _ in expected:
            assert core.get(index, 1, 2) == {"A": 10.0, "B": 20.0, "C": 30.0}[name]


@pytest.mark.parametrize(
    "names, message",
    [
        ("A", None),
        ({"A"}, "argument 'table_names': 'set' object is not an instance of 'Sequence'"),
        ((n for n in ["A"]), "argument 'table_names': 'generator' object is not an instance of 'Sequence'"),
        ({"A": 1}, "argument 'table_names': 'dict' object is not an instance of 'Sequence'"),
        (None, "argument 'table_names': 'None' is not an instance of 'Sequence'"),
        (["A", 1], "argument 'table_names': 'int' object is not an instance of 'str'"),
        ([b"A"], "argument 'table_names': 'bytes' object is not an instance of 'str'"),
        ([None], "argument 'table_names': 'None' is not an instance of 'str'"),
    ],
)
def test_table_names_conversion_refuses(abc_image, abc_file, names, message):
    for call in (
        lambda: _MatrixCore.from_bytes_tables(abc_image, names),
        lambda: _MatrixCore.open_tables(abc_file, names),
    ):
        with pytest.raises(TypeError) as info:
            call()
        text = str(info.value)
        assert text.startswith("argument 'table_names': ")
        if message is not None:
            assert text == message


def test_table_names_conversion_comes_before_reading():
    # A bad name list is refused before the (missing) file is touched.
    with pytest.raises(TypeError):
        _MatrixCore.open_tables("/nonexistent.mat", "A")
    with pytest.raises(TypeError):
        _MatrixCore.from_bytes_tables(b"", {"A"})


@pytest.mark.parametrize(
    "names, cls, kind, message",
    [
        (
            [],
            TesseraValidationError,
            "invalid_table_count",
            "invalid table configuration: at least one table name must be provided",
        ),
        (["Z"], TesseraValidationError, "table_not_found", 'table not found in header: "Z"'),
        (["A", "x", "y"], TesseraValidationError, "table_not_found", 'table not found in header: "x"'),
        (["a"], TesseraValidationError, "table_not_found", 'table not found in header: "a"'),
    ],
)
def test_table_selection_failures(abc_image, abc_file, names, cls, kind, message):
    for call in (
        lambda: _MatrixCore.from_bytes_tables(abc_image, names),
        lambda: _MatrixCore.open_tables(abc_file, names),
    ):
        with pytest.raises(cls) as info:
            call()
        assert (info.value.kind, info.value.offset, str(info.value)) == (kind, None, message)


def test_header_defect_is_reported_before_names():
    with pytest.raises(TesseraIoError):
        _MatrixCore.open_tables("/nonexistent.mat", [])
    with pytest.raises(TesseraParseError) as info:
        _MatrixCore.from_bytes_tables(b"\x03\x00\x00\x00", [])
    assert info.value.kind == "invalid_header_length"


# ---- create and validate_schema -----------------------------------------------


@pytest.mark.parametrize(
    "tables, expected",
    [
        ([("A", "2")], [(1, "A", "2")]),
        (
            [TableDef("A", 3), ("B", "S"), ("C", 9), ("D", np.int8(0)), ("E", "D")],
            [(1, "A", "3"), (2, "B", "S"), (3, "C", "9"), (4, "D", "0"), (5, "E", "D")],
        ),
        ((t for t in [("A", "D"), ("B", "D")]), [(1, "A", "D"), (2, "B", "D")]),
        ((("A", 1),), [(1, "A", "1")]),
        ([type("Pair", (tuple,), {})(("A", "S"))], [(1, "A", "S")]),
        ([("A", "2"), ("A", "D")], [(1, "A", "2"), (2, "A", "D")]),
    ],
)
def test_create_and_validate_accept_tables(tables, expected):
    tables = list(tables)
    core = _MatrixCore.create(3, tables)
    assert layout(core) == expected
    assert all(v == 0.0 for t in range(1, len(expected) + 1) for o in (1, 2, 3) for v in core.row(t, o))
    result = _MatrixCore.validate_schema(3, tables)
    assert type(result) is SchemaResult
    assert [(t.index, t.name, t.type_code) for t in result.tables()] == expected


@pytest.mark.parametrize(
    "zone_count, expected",
    [(3, 3), (True, 1), (np.int64(5), 5), (Index(7), 7), (32000, 32000), (type("Z", (int,), {})(4), 4)],
)
def test_zone_count_conversion_accepts(zone_count, expected):
    assert _MatrixCore.validate_schema(zone_count, [("A", "2")]).zone_count == expected
    if expected <= 32:
        assert _MatrixCore.create(zone_count, [("A", "2")]).zone_count == expected


@pytest.mark.parametrize(
    "zone_count, error, message",
    [
        (65536, OverflowError, OUT_OF_RANGE),
        (-1, OverflowError, OUT_OF_RANGE),
        (Index(70000), OverflowError, OUT_OF_RANGE),
        (2**64, OverflowError, None),
        ("3", TypeError, "argument 'zone_count': 'str' object cannot be interpreted as an integer"),
        (3.0, TypeError, "argument 'zone_count': 'float' object cannot be interpreted as an integer"),
        (None, TypeError, "argument 'zone_count': 'NoneType' object cannot be interpreted as an integer"),
    ],
)
def test_zone_count_conversion_refuses(zone_count, error, message):
    for entry in (_MatrixCore.create, _MatrixCore.validate_schema):
        # zone_count is converted first: the bad table list is never looked at.
        with pytest.raises(error) as info:
            entry(zone_count, "not tables", banner=5)
        assert type(info.value) is error
        text = str(info.value)
        assert not text.startswith("argument") if error is OverflowError else True
        if message is not None:
            assert text == message


@pytest.mark.parametrize(
    "tables, error, message",
    [
        ("AB", TypeError, TABLES_ITEM.format(0)),
        ([("A", "2"), ["B", "2"]], TypeError, TABLES_ITEM.format(1)),
        ([("A", "2", "x")], TypeError, TABLES_ITEM.format(0)),
        ([("A",)], TypeError, TABLES_ITEM.format(0)),
        ([(1, "2")], TypeError, TABLES_ITEM.format(0)),
        ([("A", "2"), None], TypeError, TABLES_ITEM.format(1)),
        ([("A", 11)], ValueError, "invalid fixed-point precision 11; expected 0..9"),
        ([("A", "s")], ValueError, "invalid type code \"s\"; expected '0'..'9', 'S', or 'D'"),
        ([("A", "")], ValueError, "invalid type code \"\"; expected '0'..'9', 'S', or 'D'"),
        ([("A", True)], TypeError, "type code must be int 0..9 or string '0'..'9', 'S', or 'D'"),
        ([("A", 2.0)], TypeError, "type code must be int 0..9 or string '0'..'9', 'S', or 'D'"),
        (5, TypeError, "'int' object is not iterable"),
        (None, TypeError, "'NoneType' object is not iterable"),
    ],
)
def test_tables_conversion_refuses(tables, error, message):
    for entry in (_MatrixCore.create, _MatrixCore.validate_schema):
        # zone count 0 is only checked by the core, after the table list.
        with pytest.raises(error) as info:
            entry(0, tables)
        assert type(info.value) is error and str(info.value) == message


def test_tables_iterator_exception_passes_unchanged():
    def broken():
        yield ("A", "2")
        raise KeyError("from the iterator")

    with pytest.raises(KeyError):
        _MatrixCore.create(3, broken())


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"banner": 1}, "argument 'banner': 'int' object is not an instance of 'str'"),
        ({"banner": b"x"}, "argument 'banner': 'bytes' object is not an instance of 'str'"),
        ({"run_id": 1.5}, "argument 'run_id': 'float' object is not an instance of 'str'"),
        ({"banner": 1, "run_id": 2}, "argument 'banner': 'int' object is not an instance of 'str'"),
    ],
)
def test_optional_text_conversion_refuses(kwargs, message):
    for entry in (_MatrixCore.create, _MatrixCore.validate_schema):
        # banner and run_id are converted before the table list.
        with pytest.raises(TypeError) as info:
            entry(3, "not tables", **kwargs)
        assert str(info.value) == message


@pytest.mark.parametrize(
    "banner, run_id, expected",
    [
        (None, None, (DEFAULT_BANNER, DEFAULT_RUN_ID)),
        ("", "", ("", "")),
        ("Zürich", None, ("Zürich", DEFAULT_RUN_ID)),
        (None, "R7", (DEFAULT_BANNER, "R7")),
        (type("T", (str,), {})("sub"), "x", ("sub", "x")),
    ],
)
def test_banner_and_run_id(banner, run_id, expected):
    result = _MatrixCore.validate_schema(3, [("A", "2")], banner, run_id)
    assert (result.banner, result.run_id) == expected
    core = _MatrixCore.create(3, [("A", "2")], banner=banner, run_id=run_id)
    assert (core.banner, core.run_id) == expected
    assert _MatrixCore.read_header(core.to_bytes()).banner == expected[0]


@pytest.mark.parametrize(
    "zone_count, tables, kind",
    [
        (0, [("A", "2")], "invalid_zone_count"),
        (32001, [("A", "2")], "invalid_zone_count"),
        (3, [], "invalid_table_count"),
        (3, [("A", "2")] * 256, "invalid_table_count"),
        (3, [("", "2")], "invalid_table_name"),
        (3, [("Zürich", "2")], "invalid_table_name"),
    ],
)
def test_schema_rules_raise_validation_errors(zone_count, tables, kind):
    for entry in (_MatrixCore.create, _MatrixCore.validate_schema):
        with pytest.raises(TesseraValidationError) as info:
            entry(zone_count, tables)
        assert info.value.kind == kind and info.value.offset is None


def test_validate_schema_at_the_limits_allocates_nothing():
    result = _MatrixCore.validate_schema(32000, [(f"T{i}", "D") for i in range(255)])
    assert repr(result) == "SchemaResult(zone_count=32000, table_count=255)"
    assert len(result.tables()) == 255


# ---- read_header -----------------------------------------------------------------


def test_read_header_from_bytes_path_and_path_like(abc_image, abc_file):
    for source in (abc_image, str(abc_file), abc_file, Path(str(abc_file))):
        result = _MatrixCore.read_header(source)
        assert type(result) is SchemaResult
        assert (result.zone_count, result.banner, result.run_id) == (2, "banner", "run")
        assert layout(result) == [(1, "A", "2"), (2, "B", "S"), (3, "C", "D")]


def test_read_header_reads_only_the_header(abc_image):
    # Rows missing or broken: the header alone still reads.
    result = _MatrixCore.read_header(header(40000, [("A", "2"), ("B", "D")]))
    assert repr(result) == "SchemaResult(zone_count=40000, table_count=2)"
    assert _MatrixCore.read_header(abc_image + b"junk").zone_count == 2
    with pytest.raises(TesseraParseError):
        _MatrixCore.from_bytes(abc_image + b"junk")


@pytest.mark.parametrize(
    "data",
    [
        b"",
        b"\x03\x00\x00\x00",
        header(par=b"PAR M=1\0"),
        header(mvr=b"MVR 1\0A=s\0"),
        header(marker=b"ROW"),
        header()[:50],
    ],
)
def test_read_header_errors_match_reading_errors(tmp_path, data):
    with pytest.raises(Exception) as from_reader:
        _MatrixCore.from_bytes(data)
    path = tmp_path / "bad.mat"
    path.write_bytes(data)
    for source in (data, path):
        with pytest.raises(type(from_reader.value)) as info:
            _MatrixCore.read_header(source)
        got = info.value
        assert (type(got), got.kind, got.offset, str(got)) == (
            type(from_reader.value),
            from_reader.value.kind,
            from_reader.value.offset,
            str(from_reader.value),
        )


@pytest.mark.parametrize(
    "source, error, message",
    [
        (bytearray(b"x"), TypeError, "argument 'source': expected str, bytes or os.PathLike object, not bytearray"),
        (memoryview(b"x"), TypeError, "argument 'source': expected str, bytes or os.PathLike object, not memoryview"),
        (Path(b"x"), TypeError, "argument 'source': 'bytes' object is not an instance of 'str'"),
        (None, TypeError, "argument 'source': expected str, bytes or os.PathLike object, not NoneType"),
        ("a\0b", ValueError, "embedded null byte"),
    ],
)
def test_read_header_refuses_source(source, error, message):
    with pytest.raises(error) as info:
        _MatrixCore.read_header(source)
    assert type(info.value) is error and str(info.value) == message


def test_read_header_missing_file():
    with pytest.raises(TesseraIoError) as info:
        _MatrixCore.read_header("/nonexistent/m.mat")
    assert info.value.offset is None


# ---- storage that cannot be allocated ---------------------------------------------

ALLOCATION_SCRIPT = textwrap.dedent(
    """
    import resource, sys, time
    sys.path.insert(0, {tests!r})
    from support import header
    from tessera._tessera import _MatrixCore
    # Bound the address space so the outcome does not depend on the machine's
    # overcommit policy; the failing requests are terabytes either way.
    limit = 4 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    huge = header(65535, [("T%d" % i, "D") for i in range(255)])
    calls = [
        lambda: _MatrixCore.from_bytes(huge),
        lambda: _MatrixCore.from_bytes_tables(huge, ["T0"] + ["T%d" % i for i in range(1, 255)]),
        lambda: _MatrixCore.create(32000, [("T%d" % i, "D") for i in range(255)]),
    ]
    for call in calls:
        start = time.perf_counter()
        try:
            call()
        except MemoryError as exc:
            assert not hasattr(exc, "kind"), exc
            assert str(exc) == "cannot allocate the matrix's value storage", exc
            print("MemoryError", round(time.perf_counter() - start, 3))
        else:
            print("no error")
    # The interpreter is still usable afterwards.
    print(_MatrixCore.from_bytes(_MatrixCore.create(2, [("A", "2")]).to_bytes()).zone_count)
    """
)


@not_under_asan
@pytest.mark.rlimit("AS")
def test_storage_that_cannot_be_allocated_raises_memory_error(tmp_path):
    script = ALLOCATION_SCRIPT.format(tests=TESTS_DIR)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split()
    assert lines[0::2][:3] == ["MemoryError"] * 3, done.stdout
    assert all(float(seconds) < 5.0 for seconds in lines[1:6:2]), done.stdout
    assert lines[-1] == "2"


IMAGE_SCRIPT = textwrap.dedent(
    """
    import resource, sys
    import numpy as np
    from tessera._tessera import _MatrixCore
    n = 3000  # a 72 MB store of incompressible doubles, and as large an image
    core = _MatrixCore.create(n, [("A", "D")])
    core.set_table_array(1, np.random.default_rng(1).random((n, n)))
    with open("/proc/self/status") as status:
        in_use = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    # Room for the writer's buffers, not for the image.
    resource.setrlimit(resource.RLIMIT_AS, (in_use + (16 << 20), hard))
    try:
        core.to_bytes()
    except MemoryError as exc:
        print(type(exc).__name__, hasattr(exc, "kind"), exc, sep="|")
    core.write(sys.argv[1])  # streams through its buffer: still fits
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print(core.to_bytes() == open(sys.argv[1], "rb").read())
    """
)


@not_under_asan
@pytest.mark.rlimit("AS")
@pytest.mark.proc
def test_a_file_image_that_cannot_be_allocated_says_so(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", IMAGE_SCRIPT, str(tmp_path / "m.mat")], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["MemoryError|False|cannot allocate the matrix's file image in memory", "True"]


# ---- reference and memory leaks ------------------------------------------------------


def _scenarios(tmp_path):
    core = _MatrixCore.create(40, [("A", "2"), ("B", "D")], "banner", "run")
    core.set(1, 2, 3, 1.5)
    image = core.to_bytes()
    path = tmp_path / "leak.mat"
    path.write_bytes(image)
    missing = str(tmp_path / "missing.mat")
    name = "B"
    out = str(tmp_path / "out.mat")

    def expect(exc_type, call):
        def run():
            try:
                call()
            except exc_type:
                return
            raise AssertionError("no error")

        return run

    return {
        "open": lambda: _MatrixCore.open(str(path)),
        "open_pathlike": lambda: _MatrixCore.open(path),
        "from_bytes": lambda: _MatrixCore.from_bytes(image),
        "open_tables": lambda: _MatrixCore.open_tables(path, [name, "A"]),
        "from_bytes_tables": lambda: _MatrixCore.from_bytes_tables(image, (name,)),
        "create": lambda: _MatrixCore.create(40, [("A", "2"), TableDef("B", "S")], "b", "r"),
        "validate_schema": lambda: _MatrixCore.validate_schema(40, [("A", "2")], "b").tables(),
        "read_header": lambda: _MatrixCore.read_header(image).tables(),
        "read_header_path": lambda: _MatrixCore.read_header(path),
        "members": lambda: (
            core.tables(),
            core.table_index_by_name(name),
            core.get(name, 2, 3),
            core.checked_get(1, 0, 1),
            core.set(name, 1, 1, 2.5),
            core.row(1, 2),
            core.table_total(name),
            core.table_diagonal_total(2),
            core.zone_count,
            core.banner,
            core.run_id,
            repr(core),
        ),
        "to_bytes": lambda: (core.to_bytes(), bytes(core)),
        "write": lambda: core.write(out),
        "open_missing": expect(TesseraIoError, lambda: _MatrixCore.open(missing)),
        "read_header_missing": expect(TesseraIoError, lambda: _MatrixCore.read_header(missing)),
        "parse_error": expect(TesseraParseError, lambda: _MatrixCore.from_bytes(image[:-1])),
        "selection_error": expect(TesseraValidationError, lambda: _MatrixCore.from_bytes_tables(image, ["A", "Z"])),
        "schema_error": expect(TesseraValidationError, lambda: _MatrixCore.create(0, [("A", "2")], "b", "r")),
        "write_error": expect(TesseraIoError, lambda: core.write(missing + "/x")),
        "binding_error": expect(TypeError, lambda: core.get(1, 1, 1, 1, extra=2)),
        "conversion_errors": expect(TypeError, lambda: _MatrixCore.open_tables(path, ["A", 1])),
        "tables_error": expect(ValueError, lambda: _MatrixCore.create(3, [("A", "2"), ("B", 11)])),
        "selector_errors": expect(ValueError, lambda: core.get("nope", 1, 1)),
        "selector_surrogate": expect(TypeError, lambda: core.get("\ud800", 1, 1)),
        "range_errors": expect(ValueError, lambda: core.set(1, 41, 1, 1.0)),
        "value_error": expect(TypeError, lambda: core.set(1, 1, 1, "x")),
        "overflow": expect(OverflowError, lambda: core.get(1, 2**70, 1)),
        "path_error": expect(TypeError, lambda: _MatrixCore.open(b"x")),
        "bytes_error": expect(TypeError, lambda: _MatrixCore.from_bytes(bytearray(image))),
    }, (image, path, name)


@not_under_asan
def test_no_leaks_on_any_path(tmp_path):
    scenarios, arguments = _scenarios(tmp_path)
    rounds = 400
    for label, run in scenarios.items():
        found = growth(run, rounds, arguments)
        # One leaked object per call would be at least 32 bytes a round; a
        # leaked 40-zone matrix 25 KB, a leaked header or exception message a
        # few hundred bytes.
        assert found["traced"] < rounds * 8, (label, found)
        assert found["refs"], (label, found)
        assert not found["objects"], (label, found)
        assert found["heap"] is None or found["heap"] < rounds * 64, (label, found)
