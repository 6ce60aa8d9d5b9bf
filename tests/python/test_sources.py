"""Reading from and saving to fsspec URLs and file objects as well as paths:
the same matrices, headers and errors, no temporary file, remote saves
committed whole."""

import io
import os

import numpy as np
import pytest

import tessera
from tessera import TesseraParseError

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
    """A file object that is not seekable and counts what is read from it."""

    def __init__(self, data):
        self._data = io.BytesIO(data)
        self.taken = 0

    def readable(self):
        return True

    def readinto(self, buffer):
        count = self._data.readinto(buffer)
        self.taken += count
        return count


def open_source(kind, data, fs=None):
    if kind == "url":
        return put(fs, "/m/in.mat", data)
    return CountingReader(data) if kind == "stream" else io.BytesIO(data)


SOURCE_KINDS = ["url", "file object", "stream"]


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


@pytest.mark.parametrize("suffix", [".npz", ".csv", ".csv.gz", ".omx", ".parquet"])
def test_other_formats_go_to_and_come_from_urls(memfs, matrix, suffix):
    from tessera._formats import save

    try:
        save(matrix, f"memory://m/out{suffix}")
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
