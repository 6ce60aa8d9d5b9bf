"""Matrices as xarray Datasets, the lazy backend (only the tables and origins
used are decoded), remote files through fsspec, and scenario files summed on
a two-process Dask cluster."""

import importlib.metadata
import io
import os
import pickle
import signal
import struct
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import tessera
from tessera import TesseraIoError, TesseraParseError

xr = pytest.importorskip("xarray")
backend = pytest.importorskip("tessera.io.xarray_backend")
ENGINE = backend.TesseraBackendEntrypoint

ZONES = 30
CODES = {"A": "D", "B": "D", "C": 3}


def sample(seed=0, zones=ZONES, codes=CODES):
    rng = np.random.default_rng(seed)
    arrays = {name: np.round(rng.gamma(2.0, 5.0, (zones, zones)) * (rng.random((zones, zones)) < 0.5), 3)
              for name in codes}
    return tessera.Matrix.from_arrays(arrays, type_codes=codes, run_id=f"S{seed}")


def damage_payload(image, origin, table):
    """Breaks one record's payload, leaving every record's framing intact."""
    pos = 0
    for _ in range(5):
        pos += struct.unpack_from("<I", image, pos)[0]
    data = bytearray(image)
    while True:
        o, t, chunk = struct.unpack_from("<HBH", data, pos)
        if (o, t) == (origin, table):
            data[pos + 6] = 0x81
            return bytes(data)
        pos += 5 + chunk - 2


def test_to_and_from_xarray_keep_names_labels_and_codes():
    m = tessera.Matrix.from_arrays(
        np.arange(3 * 16, dtype=float).reshape(3, 4, 4),
        names=["T", "T", "T#2"],
        type_codes=["D", 2, "S"],
        zones=[10, 20, 30, 40],
        banner="MAT PGM=X",
        run_id="R1",
    )
    ds = tessera.to_xarray(m)
    assert list(ds.data_vars) == ["T", "T#3", "T#2"]
    assert [ds[v].attrs["table_name"] for v in ds.data_vars] == ["T", "T", "T#2"]
    assert [ds[v].attrs["type_code"] for v in ds.data_vars] == ["D", "2", "S"]
    assert ds["T#3"].dims == ("origin", "destination")
    assert list(ds["origin"].values) == [10, 20, 30, 40]
    assert (ds.attrs["banner"], ds.attrs["run_id"]) == ("MAT PGM=X", "R1")
    np.testing.assert_array_equal(ds["T#3"].sel(origin=20, destination=40), m[2][1, 3])
    back = tessera.from_xarray(ds)
    assert back.to_bytes(zones="drop") == m.to_bytes(zones="drop")
    assert list(back.zones) == [10, 20, 30, 40]
    assert tessera.from_xarray(ds, type_codes="D").type_codes == {"T": "D", "T#2": "D"}


@pytest.mark.parametrize(
    "variables",
    [
        {"X": (("a", "b", "c"), np.zeros((2, 2, 2)))},
        {"X": (("a", "b"), np.zeros((2, 3)))},
        {"X": (("a", "b"), np.zeros((2, 2))), "Y": (("b", "a"), np.zeros((2, 2)))},
    ],
    ids=["three dims", "not square", "other dims"],
)
def test_from_xarray_refuses_what_is_not_square_tables(variables):
    with pytest.raises(ValueError):
        tessera.from_xarray(xr.Dataset(variables))


@pytest.fixture(scope="module")
def damaged_file(tmp_path_factory):
    """B's payload at origin 7 is broken; the framing of every record is intact."""
    m = sample(1)
    path = tmp_path_factory.mktemp("damaged") / "m.mat"
    path.write_bytes(damage_payload(m.to_bytes(), 7, 2))
    return str(path), tessera.read(m.to_bytes())


@pytest.mark.parametrize("chunks", [None, {}])
def test_backend_decodes_only_the_tables_used(damaged_file, chunks):
    path, good = damaged_file
    ds = xr.open_dataset(path, engine=ENGINE, chunks=chunks, origins_per_chunk=4)
    assert list(ds.data_vars) == ["A", "B", "C"]
    assert ds["C"].attrs["type_code"] == "3"
    np.testing.assert_array_equal(ds["A"].values, good["A"])
    np.testing.assert_array_equal(ds["C"][9:23:3, 2:5].values, good["C"][9:23:3, 2:5])
    np.testing.assert_array_equal(ds["B"][:6].values, good["B"][:6])  # before the damage
    with pytest.raises(TesseraParseError) as caught:
        ds["B"].values
    with pytest.raises(TesseraParseError) as whole:
        tessera.read(path)
    assert (caught.value.kind, caught.value.offset) == (whole.value.kind, whole.value.offset)
    assert "B" not in xr.open_dataset(path, engine=ENGINE, drop_variables=["B"])


@pytest.fixture
def passes(monkeypatch):
    """Every table read the backend makes: ("file", table) when it reads the
    file, ("held", table) when it decodes a block fetched before."""
    calls = []
    real = backend.read_origins

    def spy(ref, table, zone_count, lo, hi, held=None):
        calls.append(("file" if held is None else "held", table))
        return real(ref, table, zone_count, lo, hi, held)

    monkeypatch.setattr(backend, "read_origins", spy)
    return calls


def memory_url(image, name):
    """`image` stored in fsspec's memory store: a URL, so a read of it counts as a fetch."""
    fsspec = pytest.importorskip("fsspec")
    fsspec.filesystem("memory").pipe(f"/passes/{name}", image)
    return f"memory://passes/{name}"


class _UnknownFile(io.RawIOBase):
    """A seekable file object that is neither in memory nor a local file as
    far as anyone can tell (a remote store's file object, say), which notes
    the ranges read from it."""

    def __init__(self, data, fetched):
        super().__init__()
        self._data = io.BytesIO(data)
        self._fetched = fetched

    def readable(self):
        return True

    def seekable(self):
        return True

    def seek(self, offset, whence=io.SEEK_SET):
        return self._data.seek(offset, whence)

    def tell(self):
        return self._data.tell()

    def readinto(self, buffer):
        start = self._data.tell()
        count = self._data.readinto(buffer)
        self._fetched.append((start, start + count))
        return count


def memory_url_noting_reads(path, fetched, monkeypatch):
    store = type(pytest.importorskip("fsspec").filesystem("memory"))
    real = store.cat_file

    def cat_file(self, name, start=None, end=None, **kwargs):
        data = real(self, name, start=start, end=end, **kwargs)
        fetched.append((start or 0, (start or 0) + len(data)))
        return data

    monkeypatch.setattr(store, "cat_file", cat_file)
    return memory_url(path.read_bytes(), "load.mat")


ALONE = [("file", 1), ("file", 2), ("file", 3)]
FETCHED_ONCE = [("file", 1), ("held", 2), ("held", 3)]


@pytest.mark.parametrize(
    "source, expected",
    [
        (lambda path, fetched, monkeypatch: str(path), ALONE),
        (lambda path, fetched, monkeypatch: path.read_bytes(), ALONE),
        (lambda path, fetched, monkeypatch: open(path, "rb"), ALONE),
        (lambda path, fetched, monkeypatch: io.BytesIO(path.read_bytes()), ALONE),
        (lambda path, fetched, monkeypatch: path.as_uri(), ALONE),
        (memory_url_noting_reads, FETCHED_ONCE),
        (lambda path, fetched, monkeypatch: _UnknownFile(path.read_bytes(), fetched), FETCHED_ONCE),
    ],
    ids=["path", "bytes", "local file object", "BytesIO", "file URL", "memory URL", "unknown file object"],
)
def test_a_load_fetches_each_block_once_more_only_where_a_second_read_fetches(
    tmp_path, passes, monkeypatch, source, expected
):
    m = sample(4)
    path = tmp_path / "m.mat"
    m.save(path)
    image = path.read_bytes()
    with backend.open_reader(image, indexes=[1]) as reader:
        data_start = reader.data_start
    fetched = []
    given = source(path, fetched, monkeypatch)
    with xr.open_dataset(given, engine=ENGINE) as ds:
        fetched.clear()
        ds.load()
        assert passes == expected
        assert tessera.from_xarray(ds).to_bytes() == image
    if hasattr(given, "close"):
        given.close()
    if expected == FETCHED_ONCE:
        # The first table's read and the block fetched for the other two;
        # checks that the file is the one opened read only its header.
        records = sum(max(0, min(end, len(image)) - max(start, data_start)) for start, end in fetched)
        assert records == 2 * (len(image) - data_start)


def test_blocks_fetched_for_the_tables_of_a_load(passes, monkeypatch):
    m = sample(4)
    url = memory_url(m.to_bytes(), "together.mat")
    # Only a table still to read is worth fetching a block for; a dropped one never is.
    kept = xr.open_dataset(url, engine=ENGINE, drop_variables=["B"])
    np.testing.assert_array_equal(kept["C"].values, m["C"])
    np.testing.assert_array_equal(kept["A"].values, m["A"])
    assert passes == [("file", 3), ("file", 1)]
    # Chunks computed together on the threaded scheduler share the fetches,
    # blocks after the first resuming at their origin.
    passes.clear()
    chunked = xr.open_dataset(url, engine=ENGINE, chunks={}, origins_per_chunk=10)
    totals = chunked.compute(scheduler="threads")
    # Each block's second table fetches it (a third may race past the fetch).
    assert len(passes) == 9 and [kind for kind, _ in passes].count("held") >= 3
    assert tessera.from_xarray(totals).to_bytes() == m.to_bytes()
    # Nothing is kept beyond HELD_BYTES.
    passes.clear()
    with monkeypatch.context() as patched:
        patched.setattr(backend, "HELD_BYTES", len(m.to_bytes()) - 1)
        xr.open_dataset(url, engine=ENGINE).load()
    assert passes == ALONE
    # A block fetched before is decoded only while the file is the one opened;
    # one table read twice fetches nothing ahead.
    passes.clear()
    ds = xr.open_dataset(url, engine=ENGINE, cache=False)
    ds["A"].values, ds["A"].values, ds["B"].values
    assert passes == [("file", 1), ("file", 1), ("held", 2)]
    memory_url(sample(5).to_bytes(), "together.mat")
    with pytest.raises(TesseraIoError, match="changed since it was opened"):
        ds["C"].values


@pytest.mark.parametrize("origins_per_chunk", [None, 5])
def test_a_block_fetched_once_fails_only_the_damaged_table(damaged_file, passes, origins_per_chunk):
    path, good = damaged_file  # B is damaged at origin 7
    with open(path, "rb") as file:
        url = memory_url(file.read(), "damaged.mat")
    ds = xr.open_dataset(url, engine=ENGINE, chunks={}, origins_per_chunk=origins_per_chunk)
    np.testing.assert_array_equal(ds["A"].values, good["A"])
    np.testing.assert_array_equal(ds["C"].values, good["C"])
    np.testing.assert_array_equal(ds["B"][:5].values, good["B"][:5])
    assert ("held", 3) in passes
    with pytest.raises(TesseraParseError) as caught:
        ds["B"].values
    with pytest.raises(TesseraParseError) as whole:
        tessera.read(path)
    assert (caught.value.kind, caught.value.offset) == (whole.value.kind, whole.value.offset)


def test_chunks_are_blocks_of_origins_each_reading_its_own_records(tmp_path, monkeypatch):
    m = sample(2, zones=50)
    path = tmp_path / "m.mat"
    m.save(path)
    ds = xr.open_dataset(path, engine=ENGINE, chunks={}, origins_per_chunk=8)
    assert ds["A"].chunks == ((8,) * 6 + (2,), (50,))
    np.testing.assert_array_equal(ds["B"].values, m["B"])
    assert tessera.from_xarray(ds).to_bytes() == path.read_bytes()
    # With A broken at origin 3, only the chunk holding origin 3 fails: the
    # others decode their own origins and nothing before them.
    broken = tmp_path / "broken.mat"
    broken.write_bytes(damage_payload(m.to_bytes(), 3, 1))
    ds = xr.open_dataset(broken, engine=ENGINE, chunks={}, origins_per_chunk=8)
    np.testing.assert_array_equal(ds["A"][8:].values, m["A"][8:])
    with pytest.raises(TesseraParseError):
        ds["A"][:8].values
    # The default: whole tables up to 4,096 zones, blocks of at most 128 MiB
    # of a table beyond (559 origins at 30,000 zones).
    big = xr.open_dataset(path, engine=ENGINE, chunks={})
    assert big["A"].chunks == ((50,), (50,))
    assert backend.CHUNK_BYTES == 8 * 4096 * 4096
    monkeypatch.setattr(backend, "CHUNK_BYTES", 8 * 50 * 12)
    assert xr.open_dataset(path, engine=ENGINE, chunks={})["A"].chunks == ((12,) * 4 + (2,), (50,))


def test_guess_can_open_only_when_the_header_parses(tmp_path):
    good = tmp_path / "good.mat"
    sample(3).save(good)
    broken = tmp_path / "broken.mat"
    broken.write_bytes(good.read_bytes()[:40])
    entry = ENGINE()
    assert entry.guess_can_open(str(good))
    assert entry.guess_can_open(good.read_bytes())
    for other in (str(broken), str(tmp_path / "missing.mat"), str(tmp_path), "memory://x.mat", b"not a matrix"):
        assert not entry.guess_can_open(other), other


def test_fsspec_memory_urls_and_file_objects(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    m = sample(4)
    image = m.to_bytes()
    fs = fsspec.filesystem("memory")
    with fs.open("/scale/in.mat", "wb") as f:
        f.write(image)
    url = "memory://scale/in.mat"

    rows = np.stack([r.copy() for _, r in tessera.iter_rows(url)])
    np.testing.assert_array_equal(rows.transpose(1, 0, 2), tessera.read(image).to_numpy())
    ds = xr.open_dataset(url, engine=ENGINE, chunks={}, origins_per_chunk=7)
    np.testing.assert_array_equal(ds["C"].values, tessera.read(image)["C"])
    # Blocks read on several threads at once must not share a file position.
    lazy = xr.open_dataset(url, engine=ENGINE)["C"]
    starts = list(range(0, ZONES, 7)) * 4
    with ThreadPoolExecutor(4) as pool:
        blocks = list(pool.map(lambda lo: lazy[lo : lo + 7].values, starts))
    for lo, block in zip(starts, blocks):
        np.testing.assert_array_equal(block, tessera.read(image)["C"][lo : lo + 7])
    with fs.open("/scale/in.mat", "rb") as f:
        np.testing.assert_array_equal(xr.open_dataset(f, engine=ENGINE)["A"].values, tessera.read(image)["A"])

    with tessera.open_writer("memory://scale/out.mat", m.zone_count, m.type_codes, run_id=m.run_id) as w:
        for _, r in tessera.iter_rows(image):
            w.write_rows(r)
    assert fs.cat("/scale/out.mat") == image
    with pytest.raises(RuntimeError):
        with tessera.open_writer("memory://scale/cut.mat", m.zone_count, m.type_codes) as w:
            w.write_rows(np.zeros((3, m.zone_count)))
            raise RuntimeError("stopped")
    assert not fs.exists("/scale/cut.mat")
    local = tmp_path / "local.mat"
    with tessera.open_writer(f"file://{local}", m.zone_count, m.type_codes, run_id=m.run_id) as w:
        for _, r in tessera.iter_rows(image):
            w.write_rows(r)
    assert local.read_bytes() == image


def test_a_seekable_file_object_is_read_by_ranges_not_held(tmp_path):
    m = sample(5)
    path = tmp_path / "m.mat"
    path.write_bytes(b"lead-in" + m.to_bytes())
    with open(path, "rb") as f:
        f.seek(7)
        ds = xr.open_dataset(f, engine=ENGINE, chunks={}, origins_per_chunk=4)
        done = ds.compute(scheduler="threads", num_workers=4)
        f.seek(7)
        ref = backend.FileRef.make(f, None)
        assert ref.data is None
        # Another process gets the bytes, from where the file stood.
        assert pickle.loads(pickle.dumps(ref)).data == m.to_bytes()
    assert tessera.from_xarray(done).to_bytes() == m.to_bytes()


def test_the_entry_point_names_the_engine():
    entry_points = importlib.metadata.entry_points(group="xarray.backends")
    found = [ep for ep in entry_points if ep.name == "tessera"]
    if not found:
        pytest.skip("tessera is not installed, so its entry points are not registered")
    assert found[0].load() is ENGINE
    assert "tessera" in xr.backends.list_engines()


def test_importing_tessera_imports_no_optional_package():
    code = "import sys, tessera; print(sorted({'xarray', 'dask', 'distributed', 'fsspec'} & set(sys.modules)))"
    import subprocess

    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=os.environ)
    assert out.stdout.strip() == "[]"


@pytest.mark.parametrize(
    "transform",
    [
        lambda ds: ds,
        lambda ds: ds.transpose("destination", "origin"),
        lambda ds: ds.isel(destination=[2, 0, 1]),
        lambda ds: ds.isel(destination=[2, 1, 0]).transpose("destination", "origin"),
    ],
    ids=["as made", "transposed", "destinations reordered", "both"],
)
def test_from_xarray_places_cells_by_label(transform):
    values = np.arange(9.0).reshape(3, 3)
    ds = xr.Dataset(
        {"A": (("origin", "destination"), values), "B": (("origin", "destination"), values * 2)},
        coords={"origin": [101, 102, 103], "destination": [101, 102, 103]},
    )
    m = tessera.from_xarray(transform(ds))
    assert list(m.zones) == [101, 102, 103]
    np.testing.assert_array_equal(m["A"], values)
    np.testing.assert_array_equal(m["B"], values * 2)


def test_from_xarray_refuses_axes_labelling_other_zones():
    ds = xr.Dataset(
        {"A": (("origin", "destination"), np.zeros((3, 3)))},
        coords={"origin": [101, 102, 103], "destination": [101, 102, 104]},
    )
    with pytest.raises(ValueError) as caught:
        tessera.from_xarray(ds)
    assert str(caught.value) == (
        "the 'origin' and 'destination' labels must be the same zones; "
        "only on 'origin': 103; only on 'destination': 104"
    )


class _OwnArray:
    """Hands out its own array, as many array-likes do."""

    def __init__(self, values):
        self.values = values

    def __array__(self, dtype=None, copy=None):
        return self.values


@pytest.mark.parametrize(
    "wrap",
    [
        lambda stack: stack,
        lambda stack: tessera.Matrix.from_arrays(stack.copy(), names=["A", "B"]),
        lambda stack: xr.DataArray(stack),
        _OwnArray,
        memoryview,
    ],
    ids=["ndarray", "Matrix", "DataArray", "__array__", "memoryview"],
)
def test_from_arrays_never_shares_the_source_memory(wrap):
    source = wrap(np.arange(18.0).reshape(2, 3, 3).copy())  # owning its memory
    before = np.array(source, copy=True)
    m = tessera.Matrix.from_arrays(source, names=["A", "B"])
    np.testing.assert_array_equal(m.to_numpy(), before)
    m["A"][:] = -1.0
    np.testing.assert_array_equal(np.asarray(source), before)


@pytest.mark.parametrize("write", ["to_omx", "to_csv"])
def test_backend_says_what_another_format_is(tmp_path, write):
    path = tmp_path / f"m.{write[3:]}"
    getattr(sample(5), write)(path)
    with pytest.raises(TesseraParseError) as whole:
        tessera.read(path)
    for given in (str(path), path.read_bytes()):
        with pytest.raises(TesseraParseError) as caught:
            xr.open_dataset(given, engine=ENGINE)
        assert str(caught.value) == (str(whole.value) if isinstance(given, str) else str(whole.value)[len(f"{path}: "):])
        assert (caught.value.kind, caught.value.offset) == (whole.value.kind, whole.value.offset)


def test_urls_and_file_objects_changed_since_opened_are_refused(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    fs = fsspec.filesystem("memory")
    fs.pipe("/changing/m.mat", sample(6).to_bytes())
    url = "memory://changing/m.mat"
    local = tmp_path / "m.mat"
    local.write_bytes(sample(6).to_bytes())
    with open(local, "r+b") as file:
        opened = [xr.open_dataset(url, engine=ENGINE), xr.open_dataset(file, engine=ENGINE)]
        # The same values and size, another run id in the header.
        m = sample(6)
        other = tessera.Matrix.from_arrays({name: m[name] for name in CODES}, type_codes=CODES, run_id="S7").to_bytes()
        fs.pipe("/changing/m.mat", other)
        file.seek(0)
        file.write(other)
        for ds, name in zip(opened, [url, "the file object"]):
            with pytest.raises(TesseraIoError) as caught:
                ds["A"][4:].values
            assert str(caught.value) == f"{name}: changed since it was opened (its header differs)"


class _SlowFile(io.BytesIO):
    """A seekable file whose reads take a while once `slow` is set, and say
    when the first slow one starts."""

    def __init__(self, data):
        super().__init__(data)
        self.slow = False
        self.reading = threading.Event()

    def read(self, size=-1):
        if self.slow:
            self.reading.set()
            time.sleep(0.3)
        return super().read(size)


@pytest.mark.fork
def test_a_fork_during_the_offset_pass_leaves_the_child_reading(tmp_path):
    m = sample(8, zones=60)
    file = _SlowFile(m.to_bytes())
    lazy = xr.open_dataset(file, engine=ENGINE)["A"]
    file.slow = True
    parent = threading.Thread(target=lambda: lazy[30:40].values)
    parent.start()
    assert file.reading.wait(30)
    pid = os.fork()
    if pid == 0:  # the child: only this thread lives on
        try:
            file.slow = False
            ok = np.array_equal(lazy[20:25].values, m["A"][20:25])
        finally:
            os._exit(0 if ok else 1)
    try:
        deadline = time.monotonic() + 60
        while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        if done[0] == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        assert done[0] == pid, "the child was still blocked after 60 s"
        assert os.waitstatus_to_exitcode(done[1]) == 0
    finally:
        file.slow = False
        parent.join()
