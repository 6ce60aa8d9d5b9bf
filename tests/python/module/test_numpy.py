"""Whole tables and stacks between _MatrixCore and NumPy arrays, and writing a
stack with a schema straight to a file or to bytes: the arrays handed out, the
arrays taken in (any strides, nothing converted), the order in which bad
arguments are reported, and the loading of NumPy's array interface."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tessera import _tessera

M = _tessera._MatrixCore
TABLES = [("A", "2"), ("B", "D")]
DEFAULT_BANNER = "MAT PGM=TESSERA VER=0.4.3"


def reference_stack(tables=2, zones=3):
    """Distinct values that no two cells share, with enough digits that any
    rounding would show."""
    return np.arange(tables * zones * zones, dtype=np.float64).reshape(tables, zones, zones) * 1.25 + 0.123456789


@pytest.fixture
def matrix():
    """3 zones, tables A (index 1) and B (index 2), filled cell by cell."""
    m = M.create(3, TABLES)
    values = reference_stack()
    for t in range(2):
        for o in range(3):
            for d in range(3):
                m.set(t + 1, o + 1, d + 1, values[t, o, d])
    return m


def cells(m):
    """Every value of the matrix through get, as a stack."""
    n = m.zone_count
    return np.array(
        [[[m.get(t, o, d) for d in range(1, n + 1)] for o in range(1, n + 1)] for t in range(1, m.table_count + 1)]
    )


def same_bits(a, b):
    a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
    return a.shape == b.shape and a.tobytes() == b.tobytes()


# ---- arrays handed out ----------------------------------------------------------


@pytest.mark.parametrize(
    "take, expected",
    [
        (lambda m: m.table_array(1), lambda s: s[0]),
        (lambda m: m.table_array("B"), lambda s: s[1]),
        (lambda m: m.table_array(table=np.uint8(2)), lambda s: s[1]),
        (lambda m: m.stack_array(), lambda s: s),
    ],
    ids=["table-by-index", "table-by-name", "table-by-keyword", "stack"],
)
def test_arrays_handed_out_are_private_c_ordered_float64(matrix, take, expected):
    before = cells(matrix)
    a = take(matrix)
    assert type(a) is np.ndarray
    assert a.dtype == np.float64 and a.dtype.isnative
    assert a.flags.c_contiguous and a.flags.writeable and a.flags.aligned
    assert a.strides == tuple(8 * int(np.prod(a.shape[i + 1 :])) for i in range(a.ndim))
    # The buffer belongs to the array's base object, not to another array.
    assert not a.flags.owndata and a.base is not None and not isinstance(a.base, np.ndarray)
    assert same_bits(a, expected(before))

    a[...] = -1.0
    assert same_bits(cells(matrix), before)
    matrix.set(1, 1, 1, 99.0)
    matrix.set(2, 3, 3, 99.0)
    assert not (a == 99.0).any()


def test_stack_element_order_is_table_origin_destination(matrix):
    assert matrix.stack_array()[1, 2, 0] == matrix.get(2, 3, 1)
    assert matrix.table_array(2)[2, 0] == matrix.get(2, 3, 1)


def test_array_outlives_its_matrix():
    m = M.create(4, [("A", "D")])
    m.set(1, 4, 2, 7.5)
    a, s = m.table_array(1), m.stack_array()
    del m
    assert a[3, 1] == 7.5 and s[0, 3, 1] == 7.5


def test_selector_errors_of_table_array(matrix):
    with pytest.raises(ValueError, match=r'^table "b" not found in matrix header$'):
        matrix.table_array("b")
    with pytest.raises(ValueError, match=r"^table index must be within 1\.\.=2 \(got 3\)$"):
        matrix.table_array(3)
    with pytest.raises(TypeError, match=r"^table must be a table name \(str\) or 1-based index \(int\)$"):
        matrix.table_array(1.0)


# ---- arrays taken in --------------------------------------------------------------


@pytest.mark.parametrize(
    "values, message",
    [
        ([[0.0] * 3] * 3, "'list' object is not an instance of 'ndarray'"),
        (None, "'None' is not an instance of 'ndarray'"),
        (np.zeros((3, 3), dtype=np.int64), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((3, 3), dtype=np.float32), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((3, 3), dtype=">f8"), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((3, 3), dtype=np.complex128), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((1, 3, 3)), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros(9), "'ndarray' object is not an instance of 'ndarray'"),
        (np.float64(1.0), "'float64' object is not an instance of 'ndarray'"),
    ],
    ids=["list", "none", "int64", "float32", "byte-swapped", "complex", "3-d", "1-d", "scalar"],
)
def test_set_table_array_refuses_other_kinds(matrix, values, message):
    before = cells(matrix)
    with pytest.raises(TypeError) as info:
        matrix.set_table_array(1, values)
    assert str(info.value) == "argument 'values': " + message
    assert same_bits(cells(matrix), before)


@pytest.mark.parametrize(
    "values, message",
    [
        (np.zeros((2, 3, 3)).tolist(), "'list' object is not an instance of 'ndarray'"),
        (np.zeros((3, 3)), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((2, 3, 3, 1)), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((2, 3, 3), dtype=np.int64), "'ndarray' object is not an instance of 'ndarray'"),
        (np.zeros((2, 3, 3), dtype=">f8"), "'ndarray' object is not an instance of 'ndarray'"),
    ],
    ids=["list", "2-d", "4-d", "int64", "byte-swapped"],
)
def test_set_stack_array_refuses_other_kinds(matrix, values, message):
    before = cells(matrix)
    with pytest.raises(TypeError) as info:
        matrix.set_stack_array(values)
    assert str(info.value) == "argument 'values': " + message
    assert same_bits(cells(matrix), before)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.set_table_array(2, np.zeros((3, 4))), "table array must have shape (3, 3) (got [3, 4])"),
        (lambda m: m.set_table_array(1, np.zeros((0, 0))), "table array must have shape (3, 3) (got [0, 0])"),
        (lambda m: m.set_table_array(1, np.zeros((3, 3))[:2]), "table array must have shape (3, 3) (got [2, 3])"),
        (lambda m: m.set_stack_array(np.zeros((2, 3, 4))), "stack array must have shape (2, 3, 3) (got [2, 3, 4])"),
        (lambda m: m.set_stack_array(np.zeros((1, 3, 3))), "stack array must have shape (2, 3, 3) (got [1, 3, 3])"),
        (
            lambda m: m.set_stack_array(np.zeros((2, 3, 3))[:, :, ::2]),
            "stack array must have shape (2, 3, 3) (got [2, 3, 2])",
        ),
    ],
)
def test_wrong_shapes_change_nothing(matrix, call, message):
    before = cells(matrix)
    with pytest.raises(ValueError) as info:
        call(matrix)
    assert str(info.value) == message
    assert same_bits(cells(matrix), before)


def test_errors_are_reported_in_order(matrix):
    # The array is checked before the table selector, the selector before the shape.
    with pytest.raises(TypeError, match="^argument 'values'"):
        matrix.set_table_array(9, [[1.0]])
    with pytest.raises(ValueError, match="^table index"):
        matrix.set_table_array(9, np.zeros((3, 4)))


def table_views():
    """Views of one 3x3 table in every memory layout the copy must follow,
    each with the logical values it holds."""
    base = np.arange(9, dtype=np.float64).reshape(3, 3) + 0.5
    big = np.arange(100, dtype=np.float64).reshape(10, 10)
    read_only = base.copy()
    read_only.flags.writeable = False
    raw = np.zeros(9 * 8 + 1, dtype=np.uint8)
    unaligned = np.frombuffer(raw.data, dtype=np.float64, count=9, offset=1).reshape(3, 3)
    unaligned[...] = base

    class Sub(np.ndarray):
        pass

    return {
        "c-order": base,
        "transposed": base.T,
        "fortran": np.asfortranarray(base),
        "rows-reversed": base[::-1],
        "columns-reversed": base[:, ::-1],
        "both-reversed": base[::-1, ::-1],
        "sliced": big[1:8:3, ::4],
        "column-of-wide": big[:3, 2:5],
        "broadcast": np.broadcast_to(np.array([1.0, 2.0, 3.0]), (3, 3)),
        "read-only": read_only,
        "unaligned": unaligned,
        "subclass": base.view(Sub),
    }


@pytest.mark.parametrize("name", list(table_views()))
def test_set_table_array_stores_logical_order(matrix, name):
    view = table_views()[name]
    other = matrix.table_array(1)
    matrix.set_table_array(2, view)
    assert same_bits(matrix.table_array(2), np.array(view))
    assert same_bits(matrix.table_array(1), other)
    assert matrix.get(2, 1, 3) == view[0, 2]


def stack_views():
    base = reference_stack()
    big = np.arange(4 * 6 * 9, dtype=np.float64).reshape(4, 6, 9)
    read_only = base.copy()
    read_only.flags.writeable = False
    return {
        "c-order": base,
        "fortran": np.asfortranarray(base),
        "tables-transposed": base.transpose(0, 2, 1),
        "axes-rolled": np.ascontiguousarray(base.transpose(1, 2, 0)).transpose(2, 0, 1),
        "tables-reversed": base[::-1],
        "all-reversed": base[::-1, ::-1, ::-1],
        "sliced": big[1::2, ::2, 1::3],
        "rows-contiguous-planes-not": big[:2, :3, :3],
        "broadcast": np.broadcast_to(base[:1], (2, 3, 3)),
        "read-only": read_only,
    }


@pytest.mark.parametrize("name", list(stack_views()))
def test_set_stack_array_stores_logical_order(matrix, name):
    view = stack_views()[name]
    matrix.set_stack_array(view)
    assert same_bits(matrix.stack_array(), np.array(view))
    assert same_bits(cells(matrix), np.array(view))


def test_copies_in_are_independent_of_the_array(matrix):
    a = reference_stack() + 10
    matrix.set_stack_array(a)
    t = a[1].copy()
    matrix.set_table_array(1, t)
    a[...] = 0.0
    t[...] = 0.0
    assert matrix.get(1, 1, 1) == reference_stack()[1, 0, 0] + 10
    assert matrix.get(2, 3, 3) == reference_stack()[1, 2, 2] + 10


def test_stack_round_trip_keeps_every_bit():
    m = M.create(3, [("A", "2"), ("B", "0")])
    special = reference_stack()
    special[0, 0, :] = [np.nan, -0.0, np.inf]
    special[1, 1, :] = [-np.inf, 5e-324, 0.123456789]
    special[1, 2, 2] = np.frombuffer(np.uint64(0x7FF0000000000123).tobytes(), dtype=np.float64)[0]  # NaN payload
    m.set_stack_array(special)
    assert same_bits(m.stack_array(), special)
    m.set_stack_array(m.stack_array())
    assert same_bits(m.stack_array(), special)
    assert m.get(2, 2, 3) == 0.123456789


def test_arguments_bind_by_keyword(matrix):
    matrix.set_table_array(values=np.full((3, 3), 2.0), table="A")
    matrix.set_stack_array(values=matrix.stack_array() * 2)
    assert matrix.get(1, 2, 2) == 4.0
    with pytest.raises(TypeError) as info:
        matrix.set_table_array(1)
    assert str(info.value) == "_MatrixCore.set_table_array() missing 1 required positional argument: 'values'"
    with pytest.raises(TypeError) as info:
        matrix.stack_array(1)
    assert str(info.value) == "_MatrixCore.stack_array() takes 0 positional arguments but 1 was given"


# ---- access to the matrix ---------------------------------------------------------


class Reenter:
    """A table selector whose __index__ calls back into the matrix."""

    def __init__(self, action):
        self.action = action

    def __index__(self):
        self.action()
        return 1


@pytest.mark.parametrize(
    "outer, inner, message",
    [
        ("set_table_array", lambda m: m.stack_array(), "Already mutably borrowed"),
        ("set_table_array", lambda m: m.table_array(1), "Already mutably borrowed"),
        ("table_array", lambda m: m.set_stack_array(np.zeros((2, 3, 3))), "Already borrowed"),
        ("table_array", lambda m: m.set_table_array(1, np.zeros((3, 3))), "Already borrowed"),
    ],
)
def test_access_conflicts_raise_at_once(matrix, outer, inner, message):
    before = cells(matrix)
    seen = []

    def action():
        with pytest.raises(RuntimeError) as info:
            inner(matrix)
        seen.append(str(info.value))

    selector = Reenter(action)
    if outer == "table_array":
        matrix.table_array(selector)
    else:
        matrix.set_table_array(selector, before[0] + 1)
    assert seen == [message]
    # The access was given back: both kinds work again.
    matrix.set_stack_array(before)
    assert same_bits(matrix.stack_array(), before)


def test_array_changed_by_the_selector_is_checked_again(matrix):
    before = cells(matrix)
    values = np.zeros((3, 3))

    def flatten():
        values.shape = (9,)

    with pytest.raises(TypeError, match="^argument 'values': 'ndarray' object is not an instance of 'ndarray'$"):
        matrix.set_table_array(Reenter(flatten), values)
    assert same_bits(cells(matrix), before)


# ---- writing straight from a stack -------------------------------------------------


def test_to_bytes_from_stack_equals_create_fill_write():
    s = reference_stack(tables=1)
    m = M.create(3, [("A", "2")])
    m.set_stack_array(s)
    assert M.to_bytes_from_stack(3, [("A", "2")], s) == m.to_bytes()


def test_writing_from_stack_with_schema_options(tmp_path):
    s = stack_views()["all-reversed"]
    tables = [_tessera.TableDef("A", 2), ("B", "D")]
    image = M.to_bytes_from_stack(zone_count=3, tables=tables, stack=s, banner="", run_id="run 7")
    m = M.from_bytes(image)
    assert (m.banner, m.run_id) == ("", "run 7")
    assert [(t.name, t.type_code) for t in m.tables()] == [("A", "2"), ("B", "D")]
    assert same_bits(m.table_array(2), np.array(s[1]))
    assert np.array_equal(m.table_array(1), np.round(s[0], 2))

    path = tmp_path / "out.mat"
    assert M.write_from_stack(path, 3, tables, s) is None
    written = M.open(str(path))
    assert (written.banner, written.run_id) == (DEFAULT_BANNER, "TESSERA")
    assert path.read_bytes() == M.to_bytes_from_stack(3, tables, s, None, None)


ZEROS_1 = np.zeros((1, 3, 3))
ZEROS_2 = np.zeros((2, 3, 3))
STACK_SHAPE = "stack array must have shape ({}) (got {})"
NOT_AN_ARRAY = "argument 'stack': '{}' object is not an instance of 'ndarray'"


@pytest.mark.parametrize(
    "args, error, message, kind",
    [
        # The shape is checked before any schema rule, with the table count given.
        ((0, [("A", "2")], np.zeros((1, 0, 0))), _tessera.TesseraValidationError, None, "invalid_zone_count"),
        ((3, [("A", "2")], ZEROS_2), ValueError, STACK_SHAPE.format("1, 3, 3", "[2, 3, 3]"), None),
        ((0, [("A", "2")], ZEROS_2), ValueError, STACK_SHAPE.format("1, 0, 0", "[2, 3, 3]"), None),
        ((3, [("A", "2")] * 300, ZEROS_1), ValueError, STACK_SHAPE.format("300, 3, 3", "[1, 3, 3]"), None),
        ((3, [], np.zeros((0, 3, 3))), _tessera.TesseraValidationError, None, "invalid_table_count"),
        # Conversions: zone_count, stack, banner, run_id, then tables.
        (("3", 5, [1.0]), TypeError, "argument 'zone_count': 'str' object cannot be interpreted as an integer", None),
        ((70000, 5, [1.0]), OverflowError, "out of range integral type conversion attempted", None),
        ((3, 5, [1.0]), TypeError, NOT_AN_ARRAY.format("list"), None),
        ((3, 5, np.zeros((1, 3, 3), dtype=np.float32)), TypeError, NOT_AN_ARRAY.format("ndarray"), None),
        ((3, 5, ZEROS_1, 1), TypeError, "argument 'banner': 'int' object is not an instance of 'str'", None),
        ((3, 5, ZEROS_1, None, b"x"), TypeError, "argument 'run_id': 'bytes' object is not an instance of 'str'", None),
        ((3, 5, ZEROS_2), TypeError, "'int' object is not iterable", None),
        ((3, "AB", ZEROS_2), TypeError, "tables[0] must be TableDef or a (name, type_code) tuple", None),
        ((3, [("A", 10)], ZEROS_2), ValueError, "invalid fixed-point precision 10; expected 0..9", None),
    ],
)
def test_stack_writing_failures_in_order(args, error, message, kind):
    with pytest.raises(error) as info:
        M.to_bytes_from_stack(*args)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    assert getattr(info.value, "kind", None) == kind
    if kind is not None:
        assert info.value.offset is None


@pytest.mark.parametrize(
    "args, error",
    [
        ((0, [("A", "2")], np.zeros((1, 0, 0))), _tessera.TesseraValidationError),
        ((3, [("A", "2")], ZEROS_2), ValueError),
        ((3, [("", "2")], ZEROS_1), _tessera.TesseraValidationError),
        ((3, [("A", "X")], ZEROS_1), ValueError),
        ((3, [("A", "2")], ZEROS_1.astype(np.int64)), TypeError),
        ((3, [("A", "2")], ZEROS_1, "banner\n" * 200_000), _tessera.TesseraError),
    ],
    ids=["zone-count", "shape", "table-name", "type-code", "dtype", "banner-too-long"],
)
def test_refused_write_leaves_existing_file_untouched(tmp_path, args, error):
    path = tmp_path / "keep.mat"
    path.write_bytes(b"previous content")
    with pytest.raises(error):
        M.write_from_stack(path, *args)
    assert path.read_bytes() == b"previous content"


def test_write_from_stack_path_errors(tmp_path):
    s = np.zeros((1, 3, 3))
    with pytest.raises(TypeError, match="^argument 'path': 'bytes' object is not an instance of 'str'$"):
        M.write_from_stack(b"out.mat", 3, [("A", "2")], s)
    # path is converted before everything else.
    with pytest.raises(TypeError, match="^argument 'path'"):
        M.write_from_stack(None, "x", 5, [1.0])
    with pytest.raises(_tessera.TesseraIoError) as info:
        M.write_from_stack(tmp_path / "missing" / "out.mat", 3, [("A", "2")], s)
    assert info.value.kind == "io" and info.value.offset is None


def test_stack_writers_bind_their_arguments():
    with pytest.raises(TypeError) as info:
        M.write_from_stack("x.mat", 3, [("A", "2")])
    assert str(info.value) == "_MatrixCore.write_from_stack() missing 1 required positional argument: 'stack'"
    with pytest.raises(TypeError) as info:
        M.to_bytes_from_stack(3, [("A", "2")], np.zeros((1, 3, 3)), None, None, None)
    assert str(info.value) == "_MatrixCore.to_bytes_from_stack() takes from 3 to 5 positional arguments but 6 were given"


def run_python(code):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.mark.rlimit("AS")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="sanitizers need more address space")
def test_storage_that_cannot_be_had_is_a_memory_error(tmp_path):
    # A stride-0 stack of 10 tables of 32000 zones asks for 82 GB of values;
    # under a 4 GB address-space limit that must fail as MemoryError, with the
    # file never opened.
    path = tmp_path / "keep.mat"
    path.write_bytes(b"previous content")
    out = run_python(
        f"""
        import resource
        import numpy as np
        from tessera import _tessera
        stack = np.broadcast_to(np.zeros((1, 1, 1)), (10, 32000, 32000))
        tables = [(str(i), "D") for i in range(10)]
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        for call in (lambda: _tessera._MatrixCore.to_bytes_from_stack(32000, tables, stack),
                     lambda: _tessera._MatrixCore.write_from_stack({str(path)!r}, 32000, tables, stack)):
            try:
                call()
            except MemoryError:
                print("MemoryError")
        """
    )
    assert out.split() == ["MemoryError", "MemoryError"]
    assert path.read_bytes() == b"previous content"


# ---- NumPy's array interface ----------------------------------------------------------

def extension_script(body):
    """A script that loads the extension module on its own, without the
    tessera package (which imports numpy), then runs `body`."""
    load = f"""
    import importlib.util, sys
    found = importlib.util.spec_from_file_location("tessera._tessera", {_tessera.__file__!r})
    ext = importlib.util.module_from_spec(found)
    found.loader.exec_module(ext)
    """
    return textwrap.dedent(load) + textwrap.dedent(body)


def test_importing_the_extension_leaves_numpy_alone():
    out = run_python(
        extension_script(
            """
    m = ext._MatrixCore.create(2, [("A", "D")])
    print("numpy" in sys.modules)
    m.table_array(1)
    print("numpy" in sys.modules)
    """
        )
    )
    assert out.split() == ["False", "True"]


def test_numpy_missing_fails_every_array_member(tmp_path):
    path = tmp_path / "never-written.mat"
    out = run_python(
        extension_script(
            f"""
    sys.modules["numpy"] = None  # makes "import numpy" fail
    M = ext._MatrixCore
    m = M.create(2, [("A", "D")])
    calls = [
        lambda: m.table_array(1),
        lambda: m.stack_array(),
        lambda: m.set_table_array(1, None),
        lambda: m.set_stack_array(None),
        lambda: M.write_from_stack({str(path)!r}, 2, [("A", "D")], None),
        lambda: M.to_bytes_from_stack(2, [("A", "D")], None),
    ]
    for call in calls:
        try:
            call()
        except ImportError as e:
            print(type(e).__name__, str(e).startswith("Failed to access NumPy array API capsule: "),
                  isinstance(e.__cause__, ImportError))
    m.set(1, 1, 1, 3.0)
    # Once NumPy can be imported, the next call loads its interface.
    del sys.modules["numpy"]
    print(m.table_array(1)[0, 0])
    """
        )
    )
    assert out.splitlines() == ["ImportError True True"] * 6 + ["3.0"]
    assert not path.exists()


def test_interrupt_while_loading_numpy_stays_an_interrupt():
    # Ctrl-C while the first array member imports NumPy: the user's
    # KeyboardInterrupt, not an ImportError about NumPy; the next call loads.
    out = run_python(
        extension_script(
            """
    class Interrupting:
        def find_spec(self, name, path=None, target=None):
            if name == "numpy":
                sys.meta_path.remove(self)
                raise KeyboardInterrupt
    sys.meta_path.insert(0, Interrupting())
    m = ext._MatrixCore.create(2, [("A", "D")])
    try:
        m.table_array(1)
    except BaseException as e:
        print(type(e).__name__, e.__cause__)
    print(m.table_array(1).shape)
    """
        )
    )
    assert out.splitlines() == ["KeyboardInterrupt None", "(2, 2)"]


# ---- arrays written in place ----------------------------------------------------------


def unaligned(array):
    """A copy of `array` whose memory starts one byte past an aligned address."""
    raw = np.frombuffer(b"\0" + array.tobytes(), dtype=np.float64, offset=1).reshape(array.shape)
    assert not raw.flags.aligned and raw.flags.c_contiguous
    return raw


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("as_list", [False, True], ids=["stack", "tables"])
def test_unaligned_arrays_are_written_as_their_values(tmp_path, as_list, threads):
    stack = reference_stack(zones=40)
    tables = [("A", "2"), ("B", "D")]
    want = _tessera._Stack.write(None, 40, tables, stack, threads=threads)
    given = [unaligned(stack[0]), unaligned(stack[1])] if as_list else unaligned(stack)
    assert _tessera._Stack.write(None, 40, tables, given, threads=threads) == want
    path = tmp_path / "unaligned.mat"
    assert _tessera._Stack.write(str(path), 40, tables, given, threads=threads) is None
    assert path.read_bytes() == want
