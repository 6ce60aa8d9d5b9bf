"""Resources under failure: no file descriptor stays open after any failing
read, header read or write; the array members, the stack writers and every
kind of reading and writing failure give back all their memory and references
over many runs (the static entry points and their simpler failures have a leak
test of their own); and headers that announce storage far beyond the address space,
whole or cut short, fail promptly with MemoryError or a catalogued error in a
process whose address space is bounded, instead of aborting it."""

import gc
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tessera
from support import TESTS_DIR, growth, header, not_under_asan, resident_bytes, row, zero_matrix
from tessera._tessera import TesseraError, _MatrixCore


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


def random_row(n, seed):
    """n doubles with random bit patterns: a "D" row that compresses to nothing."""
    return np.random.default_rng(seed).integers(0, 2**64, n, dtype=np.uint64, endpoint=False).view(np.float64)


def too_large_matrix(origin=1):
    """An 8190-zone "D" matrix whose row `origin` of table 1 encodes to 65539
    bytes or more, so writing it fails with payload_too_large at that row. The
    storage is allocated lazily; only the rows set here take memory."""
    core = _MatrixCore.create(8190, [("A", "D")])
    for d, value in enumerate(random_row(8190, origin), 1):
        core.set(1, origin, d, float(value))
    return core


def too_large_package_matrix(origin=1):
    """The same as a package Matrix, equally lazy."""
    m = tessera.Matrix.create(8190, [("A", "D")])
    m["A"][origin - 1] = random_row(8190, origin)
    return m


# ---- file descriptors ---------------------------------------------------------------


@pytest.fixture
def broken_files(tmp_path):
    good = _MatrixCore.create(3, [("A", "2"), ("B", "S")])
    good.set(1, 1, 1, 1.5)
    image = good.to_bytes()
    files = {
        "truncated": image[:-2],
        "trailing": image + b"\0",
        "bad_header": b"\x03\0\0\0" + image[4:],
        "bad_payload": image[:-3] + b"\x80\x81\x00",
        "empty": b"",
    }
    paths = {}
    for name, data in files.items():
        paths[name] = tmp_path / f"{name}.mat"
        paths[name].write_bytes(data)
    paths["missing"] = tmp_path / "missing.mat"
    paths["directory"] = tmp_path
    paths["unreadable"] = "/proc/self/mem"  # opens, then the first read fails
    return paths


@pytest.mark.proc
@pytest.mark.dev_full
def test_no_descriptor_left_open_after_failures(tmp_path, broken_files):
    core = _MatrixCore.create(3, [("A", "2")])
    stack = np.ones((1, 3, 3))
    too_large = too_large_matrix()
    unwritable = {
        "missing_folder": tmp_path / "no" / "m.mat",
        "directory": tmp_path,
        "below_a_file": broken_files["truncated"] / "m.mat",
        "refused_by_the_system": "/proc/version",
        "disk_full": "/dev/full",  # opens, then writing fails
    }
    calls = []
    for name, path in broken_files.items():
        calls += [
            (f"open {name}", lambda p=path: _MatrixCore.open(p)),
            (f"open_tables {name}", lambda p=path: _MatrixCore.open_tables(p, ["B", "A"])),
            (f"tessera.read {name}", lambda p=path: tessera.read(p)),
        ]
        if name not in ("truncated", "trailing", "bad_payload"):  # their headers are sound
            calls.append((f"read_header {name}", lambda p=path: _MatrixCore.read_header(p)))
    for name, path in unwritable.items():
        calls += [
            (f"write {name}", lambda p=path: core.write(p)),
            (f"write_from_stack {name}", lambda p=path: _MatrixCore.write_from_stack(p, 3, [("A", "2")], stack)),
        ]
    target = tmp_path / "too_large.mat"
    calls += [
        ("write payload_too_large", lambda: too_large.write(target)),
        ("save payload_too_large", lambda: too_large_package_matrix().save(tmp_path / "saved.mat")),
        ("save missing folder", lambda: tessera.Matrix.from_core(core).save(tmp_path / "no" / "m.mat")),
    ]

    before = open_descriptors()
    for label, call in calls:
        for _ in range(25):
            try:
                call()
            except (TesseraError, OSError):
                pass
            else:
                raise AssertionError(f"{label}: no error")
        assert open_descriptors() == before, label
    print(f"\n{len(calls)} failing calls x 25: descriptors {len(before)} before, {len(open_descriptors())} after")


# ---- memory and references ---------------------------------------------------------


ONE_D = [("A", "D")]
S_ONE = [("A", "S")]
TWO = [("A", "2"), ("B", "D")]

# One input for every kind of reading failure, built field by field.
READING_FAILURES = {
    "invalid_header_length": b"\x03\0\0\0",
    "invalid_par": header(par=b"PAR Zones=3\0"),
    "invalid_mvr": header(mvr=b"XYZ 1\0A=2\0"),
    "invalid_type_code": header(1, [("A", "x")]),
    "missing_row_marker": header(marker=b"ROX\0"),
    "table_count_mismatch": header(1, [("A", "2")], par=b"PAR Zones=1 M=2\0"),
    "invalid_row_index": header(1) + row(2, 1),
    "row_order_violation": header(1, TWO) + row(1, 2),
    "invalid_preamble": header(1) + row(1, 1, b"\x80\x81\x00"),
    "invalid_descriptor": header(1, S_ONE) + row(1, 1, b"\x80\x80\x88\x01\x00\x01"),
    "plane_size": header(1, ONE_D) + row(1, 1, b"\x80\x80\x80\x02\x80\x00"),
    "zero_run_count": header(1, ONE_D) + row(1, 1, b"\x80\x80\x80\x00\x00"),
    "invalid_float32_marker": header(1, S_ONE) + row(1, 1, b"\x80\x80\xf8" + b"\x01\x80\x00" * 4 + b"\x01\x80\xfe"),
    "invalid_chunk_size": header(1) + row(1, 1, b"", chunk=1),
    "trailing_bytes": zero_matrix(1) + b"\0",
    "unexpected_eof": header(2, TWO) + row(1, 1),
}


def test_reading_failure_inputs_give_their_kinds():
    for kind, data in READING_FAILURES.items():
        with pytest.raises(TesseraError) as info:
            _MatrixCore.from_bytes(data)
        assert info.value.kind == kind


def leak_scenarios(tmp_path):
    core = _MatrixCore.create(30, TWO, "banner", "run")
    core.set(1, 2, 3, 1.5)
    table = np.arange(900.0).reshape(30, 30)
    stack = np.stack([table, table.T])
    singles = stack.astype(np.float32)
    path = tmp_path / "leak.mat"
    out = tmp_path / "out.mat"
    too_large = too_large_matrix()
    bad_files = {}
    for kind, data in READING_FAILURES.items():
        bad_files[kind] = tmp_path / f"{kind}.mat"
        bad_files[kind].write_bytes(data)

    def expect(error, call):
        def run():
            try:
                call()
            except error:
                return
            raise AssertionError("no error")

        return run

    class Reenter:
        """A value whose conversion reads the matrix that is being changed."""

        def __float__(self):
            try:
                core.table_array(1)
            except RuntimeError:
                return 0.5
            raise AssertionError("no conflict")

    scenarios = {
        "table_array": lambda: core.table_array("B").sum(),
        "stack_array": lambda: core.stack_array().sum(),
        "set_table_array": lambda: core.set_table_array(1, table.T[::-1]),
        "set_stack_array": lambda: core.set_stack_array(stack[:, ::-1]),
        "to_bytes_from_stack": lambda: _MatrixCore.to_bytes_from_stack(30, TWO, stack, "b", "r"),
        "write_from_stack": lambda: _MatrixCore.write_from_stack(out, 30, TWO, stack),
        "array_shape_error": expect(ValueError, lambda: core.set_table_array(1, stack[0, :, :29])),
        "array_type_error": expect(TypeError, lambda: core.set_stack_array(singles)),
        "stack_shape_error": expect(ValueError, lambda: _MatrixCore.to_bytes_from_stack(30, TWO[:1], stack)),
        "stack_schema_error": expect(TesseraError, lambda: _MatrixCore.to_bytes_from_stack(30, [("", "2")] * 2, stack)),
        "stack_tables_error": expect(TypeError, lambda: _MatrixCore.write_from_stack(out, 30, [("A", "2"), 5], stack)),
        "stack_write_error": expect(TesseraError, lambda: _MatrixCore.write_from_stack(tmp_path, 30, TWO, stack)),
        "access_conflict": lambda: core.set(1, 1, 1, Reenter()),
        "payload_too_large_bytes": expect(TesseraError, too_large.to_bytes),
        "payload_too_large_write": expect(TesseraError, lambda: too_large.write(out)),
        "read_header_error": expect(TesseraError, lambda: _MatrixCore.read_header(READING_FAILURES["invalid_mvr"])),
        "read_header_directory": expect(TesseraError, lambda: _MatrixCore.read_header(tmp_path)),
    }

    if os.path.exists("/dev/full"):  # opens, then writing fails
        scenarios["disk_full"] = expect(TesseraError, lambda: core.write("/dev/full"))

    def every_reading_failure(read, sources):
        failing = [expect(TesseraError, lambda s=source: read(s)) for source in sources]

        def run():
            for call in failing:
                call()

        return run

    scenarios["from_bytes, every failure kind"] = every_reading_failure(
        _MatrixCore.from_bytes, READING_FAILURES.values()
    )
    scenarios["open_tables, every failure kind"] = every_reading_failure(
        lambda p: _MatrixCore.open_tables(p, ["A", "B"]), bad_files.values()
    )
    path.write_bytes(core.to_bytes())
    return scenarios, (core, table, stack, singles)


@not_under_asan
def test_no_leaks_in_array_members_stack_writers_and_failure_kinds(tmp_path):
    scenarios, keep = leak_scenarios(tmp_path)
    rounds = 200
    worst = {"traced": (0, ""), "heap": (0, "")}
    for label, run in scenarios.items():
        found = growth(run, rounds, keep)
        # One leaked object per call would be 32 bytes or more a round; a
        # leaked 30-zone array 7 KB, a leaked message some hundred bytes.
        assert found["traced"] < rounds * 8, (label, found)
        assert found["heap"] is None or found["heap"] < rounds * 64, (label, found)
        assert found["refs"], (label, found)
        worst = {k: max(worst[k], (found[k] or 0, label)) for k in worst}
    print(f"\n{len(scenarios)} scenarios x {rounds} rounds: largest growth {worst} bytes")


@not_under_asan
@pytest.mark.proc
def test_resident_memory_stays_flat_when_large_reads_fail_late(tmp_path):
    # Each failed read below has already allocated and filled a 2 x 300 x 300
    # matrix (1.4 MB) when it reaches the defect in its last record, so a
    # store that is not given back shows at once in the resident size.
    n = 300
    stack = np.random.default_rng(3).random((2, n, n))
    image = _MatrixCore.to_bytes_from_stack(n, [("A", "D"), ("B", "4")], stack)
    broken = image[:-1]
    path = tmp_path / "broken.mat"
    path.write_bytes(broken)
    calls = [
        lambda: _MatrixCore.from_bytes(broken),
        lambda: _MatrixCore.from_bytes_tables(broken, ["B"]),
        lambda: _MatrixCore.open(path),
        lambda: _MatrixCore.open_tables(path, ["A"]),
    ]
    for call in calls * 5:
        with pytest.raises(TesseraError):
            call()
    gc.collect()
    before = resident_bytes()
    rounds = 100
    for _ in range(rounds):
        for call in calls:
            with pytest.raises(TesseraError) as info:
                call()
            assert info.value.kind == "unexpected_eof"
        _MatrixCore.from_bytes(image)  # and a successful read, dropped at once
    gc.collect()
    grown = resident_bytes() - before
    print(f"\nresident growth over {rounds * 5} failed or dropped 1.4 MB reads: {grown / 1e6:.2f} MB")
    assert grown < 16e6  # a leaked store per call would be 700 MB


# ---- headers that announce impossible storage -----------------------------------------

HUGE_SCRIPT = textwrap.dedent(
    """
    import json, resource, sys, time
    sys.path.insert(0, {tests!r})
    from support import header, row
    from tessera._tessera import TesseraError, _MatrixCore

    # Bound the address space so that the outcome does not depend on the
    # machine's overcommit policy.
    limit = 4 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    names = ["T%d" % i for i in range(255)]
    huge = header(65535, [(name, "D") for name in names])
    one_huge = header(65535, [("T0", "D")])
    fits = header(16000, [("T0", "D")])  # 2 GB: allocated, then the rows are missing
    path = {path!r}
    cases = {{
        "open": lambda: _MatrixCore.open(path),
        "open_tables one": lambda: _MatrixCore.open_tables(path, ["T7"]),
        "open_tables all": lambda: _MatrixCore.open_tables(path, names),
        "from_bytes_tables one": lambda: _MatrixCore.from_bytes_tables(huge, ["T254"]),
        "from_bytes with rows": lambda: _MatrixCore.from_bytes(huge + row(1, 1) * 3),
        "from_bytes one table": lambda: _MatrixCore.from_bytes(one_huge + row(1, 1)),
        "from_bytes_tables unknown": lambda: _MatrixCore.from_bytes_tables(huge, ["nope"]),
        "read_header": lambda: _MatrixCore.read_header(huge),
        "read_header path": lambda: _MatrixCore.read_header(path),
        "from_bytes fits": lambda: _MatrixCore.from_bytes(fits + row(1, 1)),
    }}
    for end in (1, 4, 30, 45, 70, len(huge) // 2, len(huge) - 9, len(huge) - 1):
        cases["from_bytes cut at %d" % end] = lambda end=end: _MatrixCore.from_bytes(huge[:end])
        cases["from_bytes_tables cut at %d" % end] = lambda end=end: _MatrixCore.from_bytes_tables(huge[:end], ["T1"])
    for label, call in cases.items():
        print(json.dumps(["start", label]), flush=True)
        start = time.perf_counter()
        try:
            call()
            outcome = ["ok", None]
        except MemoryError as exc:
            outcome = ["MemoryError", getattr(exc, "kind", None)]
        except TesseraError as exc:
            outcome = [type(exc).__name__, exc.kind]
        seconds = time.perf_counter() - start
        # Bytes on macOS, KiB elsewhere.
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * (1 if sys.platform == "darwin" else 1024)
        print(json.dumps(["done", label, outcome, seconds, peak]), flush=True)
    # The interpreter is still sound: a real matrix reads back.
    print(json.dumps(["after", _MatrixCore.from_bytes(_MatrixCore.create(2, [("A", "2")]).to_bytes()).zone_count]))
    """
)


@not_under_asan
@pytest.mark.rlimit("AS")
def test_impossible_headers_fail_promptly_in_a_bounded_address_space(tmp_path):
    huge = header(65535, [(f"T{i}", "D") for i in range(255)])
    path = tmp_path / "huge.mat"
    path.write_bytes(huge + row(1, 1))
    script = HUGE_SCRIPT.format(tests=TESTS_DIR, path=str(path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    started = [line[1] for line in lines if line[0] == "start"]
    results = {line[1]: line[2:] for line in lines if line[0] == "done"}
    assert done.returncode == 0 and len(results) == len(started), (started[-1:], done.returncode, done.stderr[-2000:])
    assert lines[-1] == ["after", 2]

    def outcome(label):
        return results[label][0]

    too_large = ["open", "open_tables one", "open_tables all", "from_bytes_tables one", "from_bytes with rows"]
    for label in too_large + ["from_bytes one table"]:
        assert outcome(label) == ["MemoryError", None], label
    # The header is read whole before any name is looked up or storage taken.
    assert outcome("from_bytes_tables unknown") == ["TesseraValidationError", "table_not_found"]
    assert outcome("read_header") == outcome("read_header path") == ["ok", None]
    assert outcome("from_bytes fits") == ["TesseraParseError", "unexpected_eof"]
    for label in results:
        if " cut at " in label:
            assert outcome(label) == ["TesseraParseError", "unexpected_eof"], label
    for label, (_, seconds, _) in results.items():
        assert seconds < 5.0, (label, seconds)
    # The 2 GB store that could be had is zero-filled by the allocator, not by
    # a clearing pass that would make every page resident.
    assert results["from_bytes fits"][2] < 1 << 30, results["from_bytes fits"]
    print("\n" + "\n".join(f"{label}: {r[0]} in {r[1] * 1000:.1f} ms" for label, r in results.items()))
