"""Property tests of the file format as a whole: random schemas and values come
back from a byte string and from a file exactly as their type codes round them
(the expected rounding is worked out here in plain Python, not by the package),
and damaged files are refused with one of the module's exceptions, never with
another exception or a crash.

The damage is a seeded stream of mutations of valid files (bytes flipped,
inserted, deleted, overwritten with boundary integers, and every truncation),
so a failure names the mutant that caused it and reproduces on every run."""

import math
import random
import struct

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, note  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from tessera._tessera import (  # noqa: E402
    TesseraError,
    TesseraIoError,
    TesseraParseError,
    TesseraValidationError,
    _MatrixCore,
)

TYPE_CODES = "0123456789SD"
FIXED_LIMIT = 4294967295.0  # largest magnitude a fixed-point value may carry
SINGLE_OVERFLOW = 3.4028235677973366e38  # first double that rounds to an infinite single


# ---- the rounding each type code promises -----------------------------------------


def expected_row(code, row):
    """What reading back a row written with type code `code` gives, and whether
    it went through the exact double form (so NaN bit patterns survive too)."""
    if all(v == 0.0 for v in row):  # -0.0 included, NaN never
        return [0.0] * len(row), False
    if code == "D":
        return list(row), True
    if code == "S":
        with np.errstate(over="ignore", invalid="ignore"):
            singles = np.array(row, dtype=np.float64).astype(np.float32)
        if any(math.isfinite(v) and math.isinf(s) for v, s in zip(row, singles)):
            return list(row), True
        return [float(s) for s in singles], False
    scale = float(10 ** int(code))
    out = []
    for v in row:
        if not math.isfinite(v):
            return list(row), True
        # One double multiplication, then round half to even, as the writer does.
        r = float(np.rint(v * scale))
        if not abs(r) <= FIXED_LIMIT:
            return list(row), True
        # A zero magnitude is written without a sign, so -0.4 reads back as +0.0.
        out.append(0.0 if r == 0 else math.copysign(abs(r) / scale, r))
    return out, False


def bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def expected_stack(codes, stack):
    n = stack.shape[1]
    out = np.empty_like(stack)
    exact = np.zeros(stack.shape[:2], dtype=bool)
    for t, code in enumerate(codes):
        for o in range(n):
            values, exact[t, o] = expected_row(code, [float(v) for v in stack[t, o]])
            out[t, o] = values
    return out, exact


def mismatches(got, want, exact):
    """Cells (1-based) where `got` differs from `want`: bit for bit, except that
    a NaN rounded to single precision need only stay a NaN of the same sign."""
    loose = np.isnan(want) & ~exact[..., None]
    same_nan = np.isnan(got) & (np.signbit(got) == np.signbit(want))
    ok = np.where(loose, same_nan, got.view(np.uint64) == want.view(np.uint64))
    return [(tuple(int(i) + 1 for i in cell), want[cell], got[cell]) for cell in zip(*np.nonzero(~ok))]


def test_expected_rounding_agrees_with_the_documented_examples():
    # The model above is checked against hand-worked rows before it judges the core.
    cases = [
        ("2", [0.125, 0.135, 1.005, -0.004], [0.12, 0.14, 1.0, 0.0]),
        ("2", [0.375, 0.625, 2.5], [0.38, 0.62, 2.5]),
        ("0", [-0.4, 0.6], [0.0, 1.0]),
        ("0", [4294967295.0, 1.0], [4294967295.0, 1.0]),
        ("0", [4294967295.5, 1.0], [4294967295.5, 1.0]),
        ("1", [5e8, 1.0], [5e8, 1.0]),
        ("S", [0.1, -2.0], [0.10000000149011612, -2.0]),
        ("S", [1e39, 0.1], [1e39, 0.1]),
        ("D", [-0.0, 0.0], [0.0, 0.0]),
        ("D", [-0.0, 1.0], [-0.0, 1.0]),
    ]
    for code, row, want in cases:
        got, _ = expected_row(code, row)
        assert [bits(v) for v in got] == [bits(v) for v in want], (code, row, got)


# ---- random schemas and values round trip -------------------------------------------

SPECIAL = [
    0.0, -0.0, 1.0, -1.0, 0.5, 2.5, -2.5, 0.125, 1.005, 0.135, 1e-45, 5e-324, -5e-324,
    math.inf, -math.inf, math.nan, -math.nan, 1e39, -1e39,
    SINGLE_OVERFLOW, np.nextafter(SINGLE_OVERFLOW, 0.0), 3.4028234663852886e38,
    FIXED_LIMIT, FIXED_LIMIT + 0.5, FIXED_LIMIT - 0.5, 4294967296.0, 1.7976931348623157e308,
]


@st.composite
def od_values(draw, code="D"):
    """Doubles that reach every branch of the encoder: arbitrary bit patterns,
    decimal ties and near-ties (mostly at the scale of the table's type code),
    values next to the fixed-point and single-precision limits, and zeros of
    both signs."""
    decimals = int(code) if code.isdigit() and draw(st.booleans()) else draw(st.integers(0, 9))
    kind = draw(st.integers(0, 5))
    if kind == 0:
        return draw(st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True))
    if kind == 1:  # exact decimals and halfway cases
        k = draw(st.integers(-(10**10), 10**10))
        return (k + draw(st.sampled_from([0.0, 0.5, -0.5, 0.4999999999]))) / 10**decimals
    if kind == 2:  # just inside or outside the fixed-point limit at this scale
        edge = (FIXED_LIMIT + draw(st.sampled_from([-1.0, -0.5, 0.0, 0.49, 0.5, 0.51, 1.0]))) / 10**decimals
        return draw(st.sampled_from([edge, -edge]))
    if kind == 3:
        return draw(st.sampled_from(SPECIAL))
    if kind == 4:  # small integers, so rows repeat bytes and compress into runs
        return float(draw(st.integers(-3, 3)))
    return draw(st.sampled_from([0.0, -0.0]))


NAME = st.text(st.characters(min_codepoint=1, max_codepoint=127), min_size=1, max_size=10)
TEXT = st.none() | st.text(st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"), max_size=30)


@st.composite
def matrices(draw, max_zones=6, max_tables=4):
    n = draw(st.integers(1, max_zones))
    tables = draw(st.lists(st.tuples(NAME, st.sampled_from(TYPE_CODES)), min_size=1, max_size=max_tables))
    stack = np.array(
        [draw(st.lists(od_values(code), min_size=n * n, max_size=n * n)) for _, code in tables], dtype=np.float64
    ).reshape(len(tables), n, n)
    # Whole rows of zeros (of either sign) take their own encoding.
    for t, o in draw(st.lists(st.tuples(st.integers(0, len(tables) - 1), st.integers(0, n - 1)), max_size=3)):
        stack[t, o] = draw(st.sampled_from([0.0, -0.0]))
    return n, tables, stack, draw(TEXT), draw(TEXT)


def assert_reads_back(core, tables, want, exact, banner, run_id):
    assert core.zone_count == want.shape[1]
    assert [(t.index, t.name, t.type_code) for t in core.tables()] == [
        (i, name, code) for i, (name, code) in enumerate(tables, 1)
    ]
    assert core.banner == ("MAT PGM=TESSERA VER=0.4.3" if banner is None else banner)
    assert core.run_id == ("TESSERA" if run_id is None else run_id)
    bad = mismatches(core.stack_array(), want, exact)
    assert not bad, bad[:5]


@given(matrices())
def test_random_matrices_round_trip_to_their_rounding(tmp_path_factory, case):
    n, tables, stack, banner, run_id = case
    codes = [code for _, code in tables]
    note(f"codes={codes} stack={stack.tolist()!r}")
    core = _MatrixCore.create(n, tables, banner, run_id)
    core.set_stack_array(stack)
    image = core.to_bytes()
    want, exact = expected_stack(codes, stack)

    assert_reads_back(_MatrixCore.from_bytes(image), tables, want, exact, banner, run_id)
    path = tmp_path_factory.mktemp("rt") / "m.mat"
    core.write(path)
    assert path.read_bytes() == image
    assert_reads_back(_MatrixCore.open(path), tables, want, exact, banner, run_id)
    assert _MatrixCore.to_bytes_from_stack(n, tables, stack, banner, run_id) == image

    # Rounded values are a fixed point of the format: a second pass changes no byte.
    assert _MatrixCore.from_bytes(image).to_bytes() == image

    header = _MatrixCore.read_header(image)
    assert (header.zone_count, [(t.name, t.type_code) for t in header.tables()]) == (
        n,
        [tuple(t) for t in tables],
    )


@given(matrices(max_zones=4, max_tables=5), st.data())
def test_selected_tables_equal_the_same_tables_of_a_full_read(case, data):
    n, tables, stack, banner, run_id = case
    image = _MatrixCore.to_bytes_from_stack(n, tables, stack, banner, run_id)
    full = _MatrixCore.from_bytes(image).stack_array()
    names = data.draw(st.lists(st.sampled_from([name for name, _ in tables]), min_size=1, max_size=6))
    # Each name takes the first table of that name; the result keeps file order.
    chosen = sorted({[name for name, _ in tables].index(name) for name in names})
    part = _MatrixCore.from_bytes_tables(image, names)
    assert [(t.name, t.type_code) for t in part.tables()] == [tuple(tables[i]) for i in chosen]
    assert part.stack_array().tobytes() == full[chosen].tobytes()


@given(
    st.integers(20, 400),
    st.sampled_from(TYPE_CODES),
    st.lists(st.sampled_from([0.0, -0.0, 1.0, 1.5, -7.25, 1e10, math.nan, 3.0e38, 1e39]), min_size=1, max_size=4),
    st.data(),
)
def test_long_rows_with_runs_and_literals_round_trip(n, code, pool, data):
    # Long rows drawn from a small pool make planes of runs and literals of
    # every length, which the short rows above cannot.
    pattern = data.draw(st.lists(st.integers(0, len(pool) - 1), min_size=n, max_size=n))
    stack = np.zeros((1, n, n))
    stack[0, 0] = [pool[i] for i in pattern]
    stack[0, 1] = stack[0, 0, ::-1]
    stack[0, 2, ::3] = pool[-1]
    image = _MatrixCore.to_bytes_from_stack(n, [("T", code)], stack)
    want, exact = expected_stack([code], stack)
    bad = mismatches(_MatrixCore.from_bytes(image).stack_array(), want, exact)
    assert not bad, bad[:5]


# ---- damaged files --------------------------------------------------------------------

# The class each reading failure must arrive as.
READING_KINDS = {
    "io": TesseraIoError,
    "invalid_type_code": TesseraValidationError,
    "table_not_found": TesseraValidationError,
    "table_index_out_of_range": TesseraValidationError,
    **{
        kind: TesseraParseError
        for kind in (
            "invalid_header_length", "invalid_par", "invalid_mvr", "missing_row_marker",
            "table_count_mismatch", "invalid_row_index", "row_order_violation", "invalid_preamble",
            "invalid_descriptor", "plane_size", "zero_run_count", "invalid_float32_marker",
            "invalid_chunk_size", "trailing_bytes", "unexpected_eof",
        )
    },
}


def seed_images():
    """Valid files that together use every row form: fixed point with and
    without the scale plane, single precision, selective and full double
    forms, zero rows, runs and literals; odd banners and names with '='."""
    images = []
    core = _MatrixCore.create(3, [("A", "2"), ("B", "S"), ("C", "D"), ("D=x", "0")], "", "ID=7")
    core.set_stack_array(
        np.array(
            [
                [[1.5, 0.0, -2.25], [math.nan, 1.0, 2.0], [0.0, 0.0, 0.0]],
                [[0.1, -2.0, math.inf], [1e39, 1.0, 1.0], [-0.0, 0.0, 0.0]],
                [[1.0, 2.0, 3.0], [-0.0, 1.0, 5e-324], [1e300, -1e-300, math.nan]],
                [[3.0, 3.0, 7.0], [-0.4, 0.6, 9.0], [5e9, 1.0, 0.0]],
            ]
        )
    )
    images.append(core.to_bytes())
    images.append(_MatrixCore.to_bytes_from_stack(1, [("Z", "5")], np.full((1, 1, 1), 0.12345)))
    rng = np.random.default_rng(7)
    stack = np.round(rng.exponential(20.0, (2, 24, 24)), 3) * (rng.random((2, 24, 24)) < 0.4)
    stack[1, 3] = rng.standard_normal(24)
    images.append(_MatrixCore.to_bytes_from_stack(24, [("trips", "3"), ("cost", "D")], stack, "banner"))
    return images


INTERESTING = [0, 1, 2, 3, 4, 5, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 1 << 20, (1 << 20) + 1, 0xFFFFFFFF]


def mutants(image, rng, count):
    """(operation, mutant) pairs: `count` random mutations and every truncation."""
    for _ in range(count):
        data = bytearray(image)
        op = rng.choice(("flip", "insert", "delete", "field"))
        if op == "flip":
            for _ in range(rng.randint(1, 3)):
                data[rng.randrange(len(data))] ^= rng.randint(1, 255)
        elif op == "insert":
            at = rng.randint(0, len(data))
            data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 4)))
        elif op == "delete":
            at = rng.randrange(len(data))
            del data[at : at + rng.randint(1, 8)]
        else:
            size = rng.choice((1, 2, 4))
            at = rng.randrange(max(1, len(data) - size + 1))
            value = rng.choice(INTERESTING) & ((1 << (8 * size)) - 1)
            data[at : at + size] = value.to_bytes(size, "little")
        yield op, bytes(data)
    for end in range(len(image)):
        yield "truncate", image[:end]


class Outcome:
    """What one reading call did: a matrix (kept as its layout and value bits),
    a module exception (checked here), a MemoryError or anything else."""

    def __init__(self, call, data):
        self.value = self.error = None
        self.failure = None
        try:
            core = call()
        except TesseraError as exc:
            self.error = (type(exc).__name__, exc.kind, exc.offset)
            expected = READING_KINDS.get(exc.kind)
            prefix = f"at byte offset {exc.offset}: "
            if type(exc) is not expected:
                self.failure = f"{type(exc).__name__} for kind {exc.kind!r}"
            elif exc.offset is not None and not 0 <= exc.offset <= len(data):
                self.failure = f"offset {exc.offset} outside 0..{len(data)}"
            elif str(exc).startswith(prefix) != (exc.offset is not None):
                self.failure = f"message {str(exc)!r} against offset {exc.offset}"
        except MemoryError:
            # A header may announce 65535 zones and 255 tables; storage that
            # cannot be had is reported this way, not as a file defect.
            self.error = ("MemoryError", None, None)
        except BaseException as exc:  # noqa: BLE001 - any other exception is the finding
            self.failure = f"{type(exc).__name__}: {exc}"
        else:
            if hasattr(core, "stack_array"):
                self.value = (
                    core.zone_count,
                    core.banner,
                    core.run_id,
                    [(t.name, t.type_code) for t in core.tables()],
                    core.stack_array().tobytes(),
                )
            else:  # a header
                self.value = (core.zone_count, core.banner, core.run_id, [(t.name, t.type_code) for t in core.tables()])

    def key(self):
        return self.value if self.error is None else self.error


def test_damaged_files_are_refused_with_module_errors(tmp_path, capsys):
    rng = random.Random(20240611)
    path = tmp_path / "mutant.mat"
    counts, outcomes, failures = {}, {"read": 0, "refused": 0, "memory": 0}, []
    for image in seed_images():
        names = [t.name for t in _MatrixCore.from_bytes(image).tables()]
        for number, (op, data) in enumerate(mutants(image, rng, 2500)):
            counts[op] = counts.get(op, 0) + 1
            wanted = [rng.choice(names)]
            calls = {
                "from_bytes": lambda: _MatrixCore.from_bytes(data),
                "from_bytes_tables": lambda: _MatrixCore.from_bytes_tables(data, wanted),
                "read_header": lambda: _MatrixCore.read_header(data),
            }
            results = {name: Outcome(call, data) for name, call in calls.items()}
            if number % 8 == 0:
                # The file reader must agree with the byte-string reader exactly.
                path.write_bytes(data)
                results["open"] = Outcome(lambda: _MatrixCore.open(path), data)
                results["open_tables"] = Outcome(lambda: _MatrixCore.open_tables(path, wanted), data)
                results["read_header_path"] = Outcome(lambda: _MatrixCore.read_header(path), data)
                pairs = (("open", "from_bytes"), ("open_tables", "from_bytes_tables"), ("read_header_path", "read_header"))
                for a, b in pairs:
                    if results[a].failure is None and results[a].key() != results[b].key():
                        results[a].failure = f"differs from {b}: {results[a].key()!r:.200} vs {results[b].key()!r:.200}"
            full, part = results["from_bytes"], results["from_bytes_tables"]
            if full.value is not None and part.value is not None:
                # A table read alone holds the same values as in a full read.
                index = [name for name, _ in full.value[3]].index(wanted[0])
                n2 = full.value[0] ** 2 * 8
                if full.value[4][index * n2 : (index + 1) * n2] != part.value[4]:
                    part.failure = "values differ from the full read"
            for name, result in results.items():
                if result.failure is not None:
                    failures.append((op, name, result.failure, data.hex()))
            outcome = full.error[0] if full.error else "read"
            key = "memory" if outcome == "MemoryError" else "read" if outcome == "read" else "refused"
            outcomes[key] += 1
    with capsys.disabled():
        print(f"\nmutants tried per operation: {counts}; full reads: {outcomes}")
    assert not failures, failures[:3]
    assert min(counts.values()) >= 1000
    assert outcomes["refused"] > outcomes["read"]  # the mutations did damage
