"""Reads and writes on several threads: the same matrices, bytes and errors as
on one; the thread count the package chooses and hands to every read and
write; nothing left running or open afterwards; buffers read in place when
read-only and copied when writable."""

import mmap
import os
import subprocess
import sys
import textwrap
import threading
import time
import types

import numpy as np
import pytest

import tessera
import tessera.io.native
import tessera.io.stream
import tessera.model.matrix
from tessera._tessera import TesseraError, _Stack
from tessera.config import parse_thread_count

from support import EVERY_CODE, mutations, os_threads, random_stack

THREAD_COUNTS = [2, 3, 8]


@pytest.fixture(scope="module")
def every_code_image():
    # 200 zones x 12 tables: 2,400 records of about 2 MiB, several batches
    # both ways.
    stack = random_stack(len(EVERY_CODE), 200, seed=15)
    return _Stack.write(None, 200, EVERY_CODE, stack, threads=1), stack


def read_bits(source, count, names=None):
    """What tessera.read gives on `count` threads, bit for bit."""
    tessera.set_threads(count)
    m = tessera.read(source, names)
    return m.zone_count, m.banner, m.run_id, m.type_codes, m.to_numpy().tobytes()


@pytest.mark.parametrize("count", THREAD_COUNTS)
def test_every_type_code_reads_and_writes_the_same_on_any_thread_count(threads, every_code_image, count, tmp_path):
    image, stack = every_code_image
    expected = read_bits(image, 1)
    threads(count)
    tessera.save(tmp_path / "m.mat", stack, dict(EVERY_CODE), names=[name for name, _ in EVERY_CODE])
    assert (tmp_path / "m.mat").read_bytes() == image
    assert tessera.read(image).to_bytes() == image
    assert read_bits(image, count) == expected
    assert read_bits(tmp_path / "m.mat", count) == expected
    names = ["TS", "T0", "T9"]
    assert read_bits(image, count, names) == read_bits(image, 1, names)


def outcome(source, threads):
    try:
        return ("ok", read_bits(source, threads))
    except TesseraError as exc:
        return (type(exc), exc.kind, exc.offset, str(exc))


def test_damaged_files_fail_the_same_on_any_thread_count(threads, every_code_image, tmp_path):
    image, _ = every_code_image
    kinds, offsets = set(), []
    for n, data in enumerate(mutations(image, seed=5, count=60)):
        expected = outcome(data, 1)
        if expected[0] != "ok":
            kinds.add(expected[1])
            offsets.append(expected[2])
        path = tmp_path / f"{n}.mat"
        path.write_bytes(data)
        for count in THREAD_COUNTS:
            assert outcome(data, count) == expected, (n, count)
        assert outcome(path, 4) == outcome(path, 1), n
    # Framing and decoding failures, in the first batch and in later ones.
    framing = {"trailing_bytes", "unexpected_eof", "row_order_violation", "invalid_row_index"}
    assert framing | {"invalid_preamble", "invalid_descriptor"} <= kinds
    assert min(offsets) < 2**20 < max(offsets)


@pytest.mark.parametrize("count", [0, -1, 2**70 * -1])
def test_private_entry_points_refuse_thread_counts_below_one(every_code_image, count):
    image, stack = every_code_image
    with pytest.raises(ValueError, match="threads must be at least 1"):
        _Stack.read(image, None, count)
    with pytest.raises(ValueError, match="threads must be at least 1"):
        _Stack.write(None, 200, EVERY_CODE, stack, threads=count)


# ---- the package's thread count ------------------------------------------------


@pytest.mark.parametrize("text, count", [("1", 1), ("4", 4), (" 8\n", 8), ("016", 16), ("1000", 1000)])
def test_thread_count_from_the_environment(text, count):
    assert parse_thread_count(text) == count


@pytest.mark.parametrize("text", ["0", "-1", "+2", "x", "1.5", "2 3", "\u0663", "1e3"])
def test_bad_thread_counts_from_the_environment_name_the_variable(text):
    with pytest.raises(ValueError) as info:
        parse_thread_count(text)
    assert str(info.value) == f"TESSERA_THREADS must be a positive integer (got {text!r})"


ENVIRONMENT_SCRIPT = textwrap.dedent(
    """
    import os, sys, tessera
    try:
        tessera.read(sys.argv[1])
    except ValueError as exc:
        print("ValueError", exc)
        raise SystemExit
    print(tessera.get_threads(), len(os.sched_getaffinity(0)))
    os.environ["TESSERA_THREADS"] = "1"  # read once: no effect now
    print(tessera.get_threads())
    tessera.set_threads(5)
    print(tessera.get_threads())
    """
)


@pytest.mark.parametrize(
    "value, expected",
    [
        ("3", ["3", "3", "5"]),
        (None, ["{cpus}", "{cpus}", "5"]),
        ("", ["{cpus}", "{cpus}", "5"]),
        ("two", ["ValueError TESSERA_THREADS must be a positive integer (got 'two')"]),
        ("0", ["ValueError TESSERA_THREADS must be a positive integer (got '0')"]),
    ],
)
def test_environment_variable_is_read_at_the_first_read(value, expected, tmp_path):
    path = tmp_path / "m.mat"
    tessera.Matrix.create(2, ["A"]).save(path)
    env = {k: v for k, v in os.environ.items() if k != "TESSERA_THREADS"}
    if value is not None:
        env["TESSERA_THREADS"] = value
    done = subprocess.run(
        [sys.executable, "-c", ENVIRONMENT_SCRIPT, str(path)], env=env, capture_output=True, text=True, check=True
    )
    lines = done.stdout.splitlines()
    if lines[0].startswith("ValueError"):
        assert lines == expected
        return
    first, cpus = lines[0].split()
    assert [first, *lines[1:]] == [e.format(cpus=cpus) for e in expected]


@pytest.mark.parametrize(
    "count, error",
    [(0, ValueError), (-3, ValueError), (1.5, TypeError), (True, TypeError), ("2", TypeError)],
)
def test_set_threads_refuses(threads, count, error):
    threads(2)
    with pytest.raises(error):
        threads(count)
    assert tessera.get_threads() == 2


def test_set_threads_none_returns_to_the_default(threads):
    default = tessera.get_threads()
    threads(default + 3)
    assert tessera.get_threads() == default + 3
    threads(None)
    assert tessera.get_threads() == default


@pytest.fixture
def spied(monkeypatch):
    """The thread counts handed to the extension, per call."""
    seen = []

    def spy(real):
        def call(*args):
            seen.append(args[-1])
            return real(*args)

        return call

    # The whole reads and writes, through a stand-in for the immutable class.
    stack = types.SimpleNamespace(
        read=spy(_Stack.read), write=spy(_Stack.write), read_header=_Stack.read_header, table_infos=_Stack.table_infos
    )
    monkeypatch.setattr(tessera.io.native, "_Stack", stack)
    monkeypatch.setattr(tessera.model.matrix, "_Stack", stack)
    # The streaming calls' row readers and writers.
    monkeypatch.setattr(tessera.io.stream, "_RowReader", spy(tessera.io.stream._RowReader))
    monkeypatch.setattr(tessera.io.stream, "_RowWriter", spy(tessera.io.stream._RowWriter))
    return seen


def write_streaming(path, matrix):
    with tessera.open_writer(path, matrix.zone_count, matrix.type_codes) as writer:
        for rows in matrix.to_numpy().transpose(1, 0, 2):
            writer.write_rows(rows)


def test_every_package_read_and_write_uses_the_thread_count(threads, spied, tmp_path):
    matrix = tessera.Matrix.from_arrays(random_stack(2, 30, seed=1), "2", names=["A", "B"])
    path, other = tmp_path / "a.mat", tmp_path / "b.mat"
    calls = {
        "Matrix.save": lambda: matrix.save(path),
        "Matrix.to_bytes": matrix.to_bytes,
        "save": lambda: tessera.save(other, matrix.to_numpy(), "2", names=["A", "B"]),
        "read": lambda: tessera.read(path),
        "read bytes": lambda: tessera.read(path.read_bytes()),
        "load": lambda: tessera.load(path),
        "convert": lambda: tessera.convert(path, other),
        "iter_rows": lambda: list(tessera.iter_rows(path)),
        "summarise": lambda: tessera.summarise(path),
        "check": lambda: tessera.io.stream.check(path),
        "open_writer": lambda: write_streaming(other, matrix),
    }
    try:
        import xarray as xr

        from tessera.io.xarray_backend import TesseraBackendEntrypoint
    except ImportError:
        pass
    else:
        calls["xarray chunks"] = lambda: xr.open_dataset(
            path, engine=TesseraBackendEntrypoint, chunks={}, origins_per_chunk=7
        )["A"].values
    threads(6)
    for name, call in calls.items():
        spied.clear()
        call()
        assert spied and set(spied) == {6}, name
    # read_many divides the threads among its workers.
    spied.clear()
    tessera.read_many([path, other, path], workers=3)
    assert spied == [2, 2, 2]
    spied.clear()
    tessera.read_many([path, other], workers=4)  # never more workers than files
    assert spied == [3, 3]
    threads(2)
    spied.clear()
    tessera.read_many([path] * 5, workers=4)  # at least one each
    assert spied == [1] * 5


# ---- resources -------------------------------------------------------------------


@pytest.mark.proc
def test_no_thread_or_descriptor_left_behind(threads, every_code_image, tmp_path):
    image, stack = every_code_image
    good = tmp_path / "good.mat"
    good.write_bytes(image)
    late = tmp_path / "late.mat"
    late.write_bytes(image[:-5])
    threads(4)
    calls = [
        lambda: tessera.read(good),
        lambda: tessera.read(image),
        lambda: tessera.save(tmp_path / "out.mat", stack, "2", names=[n for n, _ in EVERY_CODE]),
        lambda: tessera.read_many([good, good], workers=2),
    ]
    before = (threading.active_count(), os_threads(), sorted(os.listdir("/proc/self/fd")))
    for _ in range(15):
        for call in calls:
            call()
        with pytest.raises(TesseraError):
            tessera.read(late)
    # A thread that has finished its work may take a moment to be gone from
    # the process on a loaded machine; a leaked one never goes.
    deadline = time.monotonic() + 5
    while True:
        after = (threading.active_count(), os_threads(), sorted(os.listdir("/proc/self/fd")))
        if after == before or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert after == before


# ---- buffers ----------------------------------------------------------------------

# Reads one "D" matrix (its file nearly as large as its values) from a buffer
# in a fresh process and prints the growth of the peak resident size over the
# values' size: about 1 when the buffer is read in place, 1 plus the file's
# share when it is copied.
BUFFER_SCRIPT = textwrap.dedent(
    """
    import mmap, sys, zlib
    import numpy as np
    import tessera

    def peak():
        # Not ru_maxrss: that keeps the peak of the process that ran exec.
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))

    kind, path = sys.argv[1], sys.argv[2]
    # Read first: its batch buffers must not set the peak the baseline holds.
    expected = tessera.read(path)
    with open(path, "rb") as file:
        data = b"" if kind.startswith("mmap") else file.read()
        if kind == "bytes":
            source = data
        elif kind == "readonly memoryview":
            source = memoryview(data)
        elif kind == "bytearray":
            source = bytearray(data)
        elif kind == "writable memoryview":
            source = memoryview(bytearray(data))
        elif kind == "mmap read":
            source = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
        elif kind == "mmap copy-on-write":
            source = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_COPY)
    if kind.startswith("mmap"):
        zlib.crc32(source)  # its pages are resident before the baseline
    base = peak()
    matrix = tessera.read(source)
    grown = peak() - base
    assert np.array_equal(matrix.to_numpy(), expected.to_numpy())
    if kind.startswith("mmap"):
        try:
            source.close()
        except BufferError:
            print("still exported")
    print(grown / matrix.nbytes)
    """
)


@pytest.fixture(scope="module")
def double_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("buffers") / "d.mat"
    values = np.random.default_rng(3).random((2, 1200, 1200))  # 23 MB of values, no zeros
    _Stack.write(path, 1200, [("A", "D"), ("B", "D")], values)
    return path, os.path.getsize(path) / values.nbytes


@pytest.mark.proc
@pytest.mark.parametrize(
    "kind, copied",
    [
        ("bytes", False),
        ("readonly memoryview", False),
        ("mmap read", False),
        ("bytearray", True),
        ("writable memoryview", True),
        ("mmap copy-on-write", True),
    ],
)
def test_read_only_buffers_are_read_in_place_and_writable_ones_copied(double_file, kind, copied):
    path, share = double_file
    assert share > 0.8
    env = dict(os.environ, TESSERA_THREADS="2")
    done = subprocess.run(
        [sys.executable, "-c", BUFFER_SCRIPT, kind, str(path)],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    )
    lines = done.stdout.split()
    growth = float(lines[-1])
    assert "still exported" not in done.stdout  # the export ends with the read
    if copied:
        assert growth > 1 + 0.7 * share, growth
    else:
        assert growth < 1 + 0.3 * share, growth



@pytest.mark.fork
def test_a_forked_child_reads_on_threads_after_its_parent_did(threads, every_code_image):
    image, _ = every_code_image
    threads(4)
    expected = tessera.read(image).to_numpy()
    pid = os.fork()
    if pid == 0:  # the child: no worker of the parent's read may be waited for
        same = False
        try:
            same = np.array_equal(tessera.read(image).to_numpy(), expected, equal_nan=True)
        finally:
            os._exit(0 if same else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
