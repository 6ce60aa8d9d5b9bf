"""Reading from and saving to fsspec URLs and file objects as well as paths:
the same matrices, headers and errors, read in blocks (memory beyond the
matrix stays small, no temporary file), a file object's own exceptions
raised as they are, remote saves committed whole."""

import gzip
import io
import mmap
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import tessera
from tessera import TesseraError, TesseraParseError
from tessera._tessera import _Stack

from support import EVERY_CODE, header, mutations, not_under_asan, random_stack, row, save_as

ZONES = 30


def sample(seed=3, zones=ZONES, tables=("A", "B", "C")):
    rng = np.random.default_rng(seed)
    arrays = {name: np.round(rng.gamma(1.2, 9.0, (zones, zones)), 2) for name in tables}
    return tessera.Matrix.from_arrays(arrays, type_codes=2, banner="sources", run_id="RUN7")


@pytest.fixture(scope="module")
def matrix():
    return sample()


@pytest.fixture(scope="module")
def image(matrix):
    return matrix.to_bytes()


@pytest.fixture
def memfs():
    fsspec = pytest.importorskip("fsspec")
    fs = fsspec.filesystem("memory")
    yield fs
    fs.rm("/", recursive=True)


def put(fs, name, data):
    with fs.open(name, "wb") as file:
        file.write(data)
    return f"memory://{name.lstrip('/')}"


class CountingReader(io.RawIOBase):
    """A file object that is not seekable, hands out at most 1,000 bytes a
    call (so the core's blocks never line up with its pieces) and counts
    what is read from it."""

    def __init__(self, data):
        self._data = io.BytesIO(data)
        self.taken = 0

    def readable(self):
        return True

    def readinto(self, buffer):
        count = self._data.readinto(memoryview(buffer)[:1000])
        self.taken += count
        return count


def open_source(kind, data, fs=None):
    if kind == "url":
        return put(fs, "/m/in.mat", data)
    return CountingReader(data) if kind == "stream" else io.BytesIO(data)


SOURCE_KINDS = ["url", "file object", "stream"]


@pytest.fixture
def source_of(request, tmp_path):
    """source_of(kind, data): `data` as a source of that kind; files opened
    are closed after the test."""
    opened = []

    def make(kind, data):
        if kind == "open file":
            path = tmp_path / "in.mat"
            path.write_bytes(data)
            opened.append(open(path, "rb"))  # noqa: SIM115
            return opened[-1]
        return open_source(kind, data, request.getfixturevalue("memfs") if kind == "url" else None)

    yield make
    for file in opened:
        file.close()


@pytest.mark.parametrize("kind", SOURCE_KINDS)
def test_read_info_and_load_take_urls_and_file_objects(matrix, image, kind, request):
    fs = request.getfixturevalue("memfs") if kind == "url" else None
    assert tessera.read(open_source(kind, image, fs)).equals(matrix, 0)
    assert tessera.read(open_source(kind, image, fs), "B").table_names == ["B"]
    assert tessera.load(open_source(kind, image, fs)).equals(matrix, 0)
    header = tessera.info(open_source(kind, image, fs))
    assert (header.zone_count, header.table_names, header.banner, header.run_id) == (
        ZONES,
        ["A", "B", "C"],
        "sources",
        "RUN7",
    )
    assert header.type_codes == {"A": "2", "B": "2", "C": "2"}
    assert header.file_bytes == (len(image) if kind == "url" else None)
    assert header.source == (open_source(kind, image, fs) if kind == "url" else None)


def test_info_reads_only_the_start_of_a_large_file():
    big = sample(zones=500, tables=("A", "B")).to_bytes()
    source = CountingReader(big)
    assert tessera.info(source).zone_count == 500
    assert source.taken < len(big) // 2


def test_read_many_takes_urls(memfs, matrix, image):
    urls = [put(memfs, f"/m/{i}.mat", image) for i in range(3)]
    assert all(m.equals(matrix, 0) for m in tessera.read_many(urls))


@pytest.mark.parametrize("kind", SOURCE_KINDS)
def test_a_damaged_source_fails_as_its_bytes_do(image, kind, request):
    fs = request.getfixturevalue("memfs") if kind == "url" else None
    damaged = image[: len(image) - 37]
    with pytest.raises(TesseraParseError) as expected:
        tessera.read(damaged)
    for call in (tessera.read, tessera.load):
        with pytest.raises(TesseraParseError) as got:
            call(open_source(kind, damaged, fs))
        assert (got.value.kind, got.value.offset) == (expected.value.kind, expected.value.offset)
        # A URL names itself, as a path does; other sources have no name.
        assert str(got.value).startswith("memory://m/in.mat: ") == (kind == "url")


# ---- read in blocks: the path's matrix, the path's errors ------------------------

BLOCK_KINDS = ["open file", "file object", "stream", "url"]


@pytest.fixture(scope="module")
def coded_image():
    # 200 zones x 12 tables of every type code: about 2 MiB, so dozens of
    # blocks and several batches of rows.
    return _Stack.write(None, 200, EVERY_CODE, random_stack(len(EVERY_CODE), 200, seed=15))


def bits(m):
    return m.zone_count, m.banner, m.run_id, m.type_codes, m.to_numpy().tobytes()


@pytest.mark.parametrize("count", [1, 3])
@pytest.mark.parametrize("kind", BLOCK_KINDS)
def test_file_objects_and_urls_read_as_the_path_does(coded_image, kind, count, source_of, threads, tmp_path):
    path = tmp_path / "m.mat"
    path.write_bytes(coded_image)
    threads(count)
    for tables in (None, ["TS", "T0", "T9"]):
        assert bits(tessera.read(source_of(kind, coded_image), tables)) == bits(tessera.read(path, tables))
    for format in (None, "mat"):  # found from the content, or named
        assert bits(tessera.load(source_of(kind, coded_image), format, tables="T2")) == bits(tessera.read(path, "T2"))


def damaged_cases(image):
    """(data, tables) pairs that fail: damaged copies of `image` (early and
    late, framing and decoding defects), an empty file, another format, a
    table the file lacks."""
    for data in mutations(image, seed=11, count=24):
        yield data, None
    yield b"", None
    yield gzip.compress(b"origin,destination,trips\n1,1,2.5\n"), None
    yield image, ["T2", "NOPE"]


@pytest.mark.parametrize("kind", BLOCK_KINDS)
def test_damaged_sources_fail_as_their_path_does(coded_image, kind, source_of, threads, tmp_path):
    threads(2)
    path = tmp_path / "m.mat"
    failures = 0
    for data, tables in damaged_cases(coded_image):
        path.write_bytes(data)
        source = source_of(kind, data)
        try:
            expected = bits(tessera.read(path, tables))
        except TesseraError as exc:
            # The path's message names it; a URL's names the URL, a file object's nothing.
            name = f"{source}: " if kind == "url" else ""
            expected = (type(exc), exc.kind, exc.offset, name + str(exc).removeprefix(f"{path}: "))
            failures += 1
        try:
            got = bits(tessera.read(source, tables))
        except TesseraError as exc:
            got = (type(exc), exc.kind, exc.offset, str(exc))
        assert got == expected
    assert failures >= 20


class Failing(io.RawIOBase):
    """Hands out `data` through read() and raises `error` once `fail_at`
    bytes are out."""

    def __init__(self, data, fail_at, error=ConnectionResetError("the store went away")):
        self.data, self.pos, self.fail_at, self.error = data, 0, fail_at, error

    def readable(self):
        return True

    def read(self, n=-1):
        if self.pos >= self.fail_at:
            raise self.error
        chunk = self.data[self.pos : self.pos + min(n, self.fail_at - self.pos)]
        self.pos += len(chunk)
        return chunk


@pytest.mark.parametrize("count", [1, 3])
def test_an_exception_of_the_objects_read_is_raised_as_it_is(coded_image, count, threads):
    threads(count)
    # In the header, among the rows, and after the last byte (the look for more).
    for fail_at in (0, 60, len(coded_image) // 2, len(coded_image)):
        for call in (tessera.read, tessera.load):
            with pytest.raises(ConnectionResetError, match="the store went away"):
                call(Failing(coded_image, fail_at))
    # A defect before the failing read (in the same batch of rows, so the read
    # surely fails) is what a read of those bytes reports.
    damaged = bytearray(coded_image)
    damaged[2000] ^= 0x55
    with pytest.raises(TesseraError) as expected:
        tessera.read(bytes(damaged))
    with pytest.raises(TesseraError) as got:
        tessera.read(Failing(bytes(damaged), 4000))
    assert (type(got.value), got.value.kind, got.value.offset) == (
        type(expected.value),
        expected.value.kind,
        expected.value.offset,
    )
    # An interrupt is not dropped for it.
    with pytest.raises(KeyboardInterrupt):
        tessera.read(Failing(bytes(damaged), 4000, KeyboardInterrupt()))


@pytest.mark.parametrize(
    "result, error, message",
    [
        ("text", TypeError, "a bytes-like object is required, not 'str'"),
        (b"x" * 70000, ValueError, "read() returned 70000 bytes where at most 65536 were asked for"),
    ],
)
def test_a_read_that_returns_the_wrong_thing_is_refused(result, error, message):
    class Odd:
        def read(self, n=-1):
            return result

    with pytest.raises(error) as caught:
        tessera.read(Odd())
    assert str(caught.value) == message


# ---- buffers: the header in place, the path's errors ----------------------------

BUFFER_KINDS = ["bytes", "bytearray", "memoryview", "writable memoryview", "mmap"]
LONGEST = 2**20 - 5  # the text of a header record of the greatest length


def header_cases():
    """Matrix files whose header is what matters: records of the greatest
    length (a writable buffer is copied only as far as a header can reach),
    a header cut short, a header cut inside its longest record, another
    format."""
    longest = header(2, banner=b"B" * LONGEST, run_id=b"ID=" + b"R" * (LONGEST - 3), par=b"PAR Zones=2 M=1\0" + b" " * (LONGEST - 15))
    rows = row(1, 1) + row(2, 1)
    yield longest + rows
    yield longest[:-3]
    yield longest[: 3 * 2**20]
    yield header(2)[:-9] + rows
    yield gzip.compress(b"origin,destination,trips\n1,1,2.5\n")


def outcome(call, source, path):
    try:
        result = call(source)
    except TesseraError as exc:
        return type(exc), exc.kind, exc.offset, str(exc).removeprefix(f"{path}: ")
    if isinstance(result, tessera.MatrixInfo):
        return result.zone_count, result.banner, result.run_id, list(map(repr, result.tables))
    return bits(result)


@pytest.mark.parametrize("kind", BUFFER_KINDS)
def test_info_and_read_of_a_buffer_fail_and_succeed_as_the_path(kind, tmp_path):
    path = tmp_path / "m.mat"
    for data in header_cases():
        path.write_bytes(data)
        with open(path, "rb") as file:
            if kind == "mmap":
                source = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
            elif kind == "writable memoryview":
                source = memoryview(bytearray(data))
            else:
                source = {"bytes": bytes, "bytearray": bytearray, "memoryview": memoryview}[kind](data)
        for call in (tessera.info, tessera.read):
            assert outcome(call, source, path) == outcome(call, path, path)
        if kind == "mmap":
            source.close()  # no export is left behind


@pytest.mark.parametrize("suffix", [".npz", ".csv", ".csv.gz", ".omx", ".parquet"])
def test_other_formats_load_from_a_file_object(matrix, suffix, tmp_path):
    path = tmp_path / f"m{suffix}"
    try:
        save_as(matrix, path, suffix[1:].split(".")[0])
    except tessera.MissingExtraError as exc:
        pytest.skip(str(exc))
    assert tessera.load(CountingReader(path.read_bytes())).equals(tessera.load(path), 0)


# A fresh process reads the sample file from one kind of source and prints
# the growth of its peak resident size over the size it had just before
# (everything imported and warmed up, the source in place), and the size of
# the values read (0 for a header).
MEMORY_SCRIPT = textwrap.dedent(
    """
    import mmap, os, sys
    import tessera

    def peak():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))

    kind, path = sys.argv[1], sys.argv[2]
    tessera.read(tessera.Matrix.create(3, ["A"]).to_bytes())  # the extension and NumPy loaded
    file = open(path, "rb")
    if kind == "read url":
        import fsspec
        fsspec.filesystem("memory").pipe_file("/m/big.mat", file.read())
        call = lambda: tessera.read("memory://m/big.mat")
    elif kind == "read file":
        call = lambda: tessera.read(file)
    elif kind == "load file":
        call = lambda: tessera.load(file)
    elif kind == "info mmap":
        source = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
        call = lambda: tessera.info(source)
    else:
        assert kind == "info bytearray"
        source = bytearray(os.path.getsize(path))
        file.readinto(source)
        call = lambda: tessera.info(source)
    base = peak()
    result = call()
    print(peak() - base, getattr(result, "nbytes", 0))
    """
)


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    # 3,000 zones x 4 tables: 288 MB of values in a file of about 100 MB.
    path = tmp_path_factory.mktemp("big") / "big.mat"
    table = np.round(np.random.default_rng(5).gamma(1.5, 300.0, (3000, 3000)), 2)
    _Stack.write(path, 3000, [(f"T{i}", "2") for i in range(1, 5)], [table] * 4)
    return path


@not_under_asan
@pytest.mark.proc
@pytest.mark.parametrize("kind", ["read file", "load file", "read url", "info mmap", "info bytearray"])
def test_memory_beyond_the_matrix_is_a_few_blocks_not_the_file(big_file, kind, tmp_path):
    if kind.endswith("url"):
        pytest.importorskip("fsspec")
    size = os.path.getsize(big_file)
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = dict(os.environ, TESSERA_THREADS="2", TMPDIR=str(temporary))
    done = subprocess.run(
        [sys.executable, "-c", MEMORY_SCRIPT, kind, str(big_file)], env=env, capture_output=True, text=True, check=True
    )
    grown, values = map(int, done.stdout.split())
    assert grown >= 0.9 * values  # the values themselves were counted
    # The file's bytes held whole would add `size` (or twice that).
    assert grown - values < size / 4, (grown, values, size)
    assert not os.listdir(temporary)


def test_storage_options_need_a_url(matrix, image, tmp_path):
    path = tmp_path / "m.mat"
    matrix.save(path)
    for call in (
        lambda: tessera.read(path, storage_options={"anon": True}),
        lambda: tessera.info(str(path), storage_options={"anon": True}),
        lambda: tessera.load(path, storage_options={"anon": True}),
        lambda: matrix.save(path, storage_options={"anon": True}),
    ):
        with pytest.raises(ValueError, match="storage_options apply only to URLs"):
            call()


@pytest.mark.parametrize(
    "save",
    [
        lambda m, url: m.save(url),
        lambda m, url: tessera.save(url, {name: m[name] for name in m.table_names}, 2, banner="sources", run_id="RUN7"),
        lambda m, url: tessera.convert("memory://m/src.mat", url),
    ],
    ids=["Matrix.save", "tessera.save", "convert"],
)
def test_saving_to_a_url_writes_the_bytes_of_a_local_save(memfs, matrix, image, save):
    put(memfs, "/m/src.mat", image)
    save(matrix, "memory://m/out.mat")
    assert memfs.cat_file("/m/out.mat") == image


@pytest.mark.parametrize("through", ["save", "export"])
@pytest.mark.parametrize("suffix", [".npz", ".csv", ".csv.gz", ".omx", ".parquet"])
def test_other_formats_go_to_and_come_from_urls(memfs, matrix, suffix, through):
    from tessera.io.api import export as save

    # The exports (Matrix.to_omx, ...) take what save and convert take.
    export = getattr(matrix, f"to_{suffix[1:].split('.')[0]}")
    try:
        save(matrix, f"memory://m/out{suffix}") if through == "save" else export(f"memory://m/out{suffix}")
    except tessera.MissingExtraError as exc:
        pytest.skip(str(exc))
    back = tessera.load(f"memory://m/out{suffix}")
    assert back.equals(matrix.with_type_codes("D") if suffix in (".csv", ".csv.gz", ".parquet") else matrix, 0)
    assert memfs.ls("/m", detail=False) == ["/m/out" + suffix]  # nothing staged is left in the store


def test_a_failed_save_leaves_the_old_object(memfs, matrix, image):
    put(memfs, "/m/out.mat", image)
    # A row of random doubles too long for one record: the image cannot be made.
    n = 8190
    bad = tessera.Matrix.create(n, [("A", "D")])
    bad["A"][n - 1] = np.random.default_rng(1).integers(0, 2**64, n, dtype=np.uint64).view(np.float64)
    with pytest.raises(tessera.TesseraWriterError) as failure:
        bad.save("memory://m/out.mat")
    assert str(failure.value).startswith("memory://m/out.mat: ")
    assert memfs.cat_file("/m/out.mat") == image


def test_a_file_url_is_saved_atomically_in_place(matrix, image, tmp_path):
    pytest.importorskip("fsspec")
    target = tmp_path / "out.mat"
    matrix.save(f"file://{target}")
    assert target.read_bytes() == image
    assert os.listdir(tmp_path) == ["out.mat"]


def test_a_url_without_fsspec_names_the_extra_that_brings_it(monkeypatch, matrix):
    monkeypatch.setitem(sys.modules, "fsspec", None)  # as if not installed
    with pytest.raises(tessera.MissingExtraError, match=r"pip install 'tessera-od\[fsspec\]'"):
        tessera.read("memory://m/in.mat")


def test_load_of_an_mmap_reads_it_whole_and_leaves_its_position(matrix, tmp_path):
    path = tmp_path / "m.mat"
    matrix.save(path)
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as source:
        source.seek(7)
        for _ in range(2):
            assert tessera.load(source).equals(matrix, 0)
        assert source.tell() == 7
