"""The lazy backend against files that change, end early or run on after
their data, read with no Dask, Dask's threads and a two-process cluster:
every read gives the file's values as opened or the error a whole read
gives, naming the file; never another file's values or unwritten memory."""

import os

import numpy as np
import pytest

import tessera
from tessera import TesseraIoError, TesseraParseError

xr = pytest.importorskip("xarray")
pytest.importorskip("dask")
backend = pytest.importorskip("tessera.io.xarray_backend")
ENGINE = backend.TesseraBackendEntrypoint

ZONES = 40
CODES = {"A": "D", "B": 2}


def sample(seed=0, zones=ZONES):
    rng = np.random.default_rng(seed)
    arrays = {name: np.round(rng.gamma(2.0, 5.0, (zones, zones)) * (rng.random((zones, zones)) < 0.5), 2)
              for name in CODES}
    return tessera.Matrix.from_arrays(arrays, type_codes=CODES, run_id=f"S{seed}")


@pytest.fixture(scope="module")
def client():
    """One small two-process cluster for the module's cluster cases."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with distributed.Client(cluster, set_as_default=False) as client:
            yield client


@pytest.fixture(params=["serial", "threads", "cluster"])
def load(request):
    """Loads a Dataset's values: without Dask, or chunked on a scheduler."""
    if request.param == "serial":
        return lambda ds: ds.load()
    scheduler = request.getfixturevalue("client") if request.param == "cluster" else "threads"
    return lambda ds: ds.chunk({"origin": 7}).compute(scheduler=scheduler)


def _replace_smaller(path):
    sample(9, zones=3).save(path)


def _rewrite_one_value(path):
    # The same size and header: only the time of the write tells.
    data = bytearray(path.read_bytes())
    data[-3] ^= 0x01
    stat = path.stat()
    path.write_bytes(bytes(data))
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000))


def _replace_larger(path):
    sample(9, zones=60).save(path)


@pytest.mark.parametrize(
    "change, detail",
    [
        (_replace_smaller, "{before:,} bytes then, {after:,} now"),
        (_replace_larger, "{before:,} bytes then, {after:,} now"),
        (_rewrite_one_value, "it was modified since"),
    ],
    ids=["replaced by a smaller file", "replaced by a larger file", "rewritten in place"],
)
def test_a_file_changed_since_it_was_opened_is_refused(tmp_path, load, change, detail):
    path = tmp_path / "m.mat"
    sample(1).save(path)
    before = path.stat().st_size
    ds = xr.open_dataset(path, engine=ENGINE, origins_per_chunk=7)
    # A table read once, before the change, is read again after it.
    np.testing.assert_array_equal(ds["A"][3:9].values, sample(1)["A"][3:9])
    change(path)
    with pytest.raises(TesseraIoError) as caught:
        load(ds)
    expected = detail.format(before=before, after=path.stat().st_size)
    assert str(caught.value) == f"{path}: changed since it was opened ({expected})"
    assert (caught.value.kind, caught.value.offset) == ("io", None)


def _truncated(image):
    return image[:-25]


def _trailing(image):
    return image + b"\0\0\0"


@pytest.mark.parametrize("damage", [_truncated, _trailing], ids=["truncated", "trailing bytes"])
def test_a_damaged_file_fails_as_a_whole_read_does(tmp_path, load, damage):
    path = tmp_path / "m.mat"
    path.write_bytes(damage(sample(2).to_bytes()))
    with pytest.raises(TesseraParseError) as whole:
        tessera.read(path)
    ds = xr.open_dataset(path, engine=ENGINE, origins_per_chunk=7)
    with pytest.raises(TesseraParseError) as caught:
        load(ds)
    assert str(caught.value) == str(whole.value)
    assert str(caught.value).startswith(f"{path}: at byte offset ")
    assert (caught.value.kind, caught.value.offset) == (whole.value.kind, whole.value.offset)


@pytest.mark.parametrize("where", ["threads", "cluster"])
@pytest.mark.parametrize("parallel", [False, True], ids=["serial open", "parallel open"])
def test_open_mfdataset_in_a_with_block(tmp_path, request, where, parallel):
    paths = []
    for seed in range(3):
        paths.append(tmp_path / f"s{seed}.mat")
        sample(seed).save(paths[-1])
    scheduler = request.getfixturevalue("client") if where == "cluster" else "threads"
    import dask

    with dask.config.set(scheduler=scheduler):
        with xr.open_mfdataset(
            paths, engine=ENGINE, combine="nested", concat_dim="scenario", parallel=parallel, origins_per_chunk=16
        ) as ds:
            totals = ds.sum(dim=("origin", "destination")).compute()
    expected = [[sample(seed)[name].sum() for seed in range(3)] for name in CODES]
    np.testing.assert_allclose([totals[name].values for name in CODES], expected, rtol=1e-12)


def test_scenarios_summed_on_a_two_process_cluster(tmp_path, client):
    paths, reference = [], []
    for seed in range(4):
        m = sample(10 + seed, zones=120)
        path = tmp_path / f"scenario{seed}.mat"
        m.save(path)
        paths.append(str(path))
        reference.append([tessera.read(path)[name].sum() for name in CODES])
    ds = xr.open_mfdataset(
        paths,
        engine=ENGINE,
        combine="nested",
        concat_dim="scenario",
        parallel=True,
        origins_per_chunk=25,
        chunks={},
    )
    assert ds["A"].chunks[1] == (25,) * 4 + (20,)
    totals = ds.sum(dim=("origin", "destination")).compute(scheduler=client)
    got = np.stack([totals[name].values for name in CODES], axis=1)
    np.testing.assert_allclose(got, np.array(reference), rtol=1e-12)
