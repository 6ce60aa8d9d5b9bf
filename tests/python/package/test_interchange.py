"""Interchange formats: OMX, pandas long form, CSV, Parquet and NPZ.

Every format is checked as a round trip: the values come back exactly (all
formats keep doubles), and saving the result as a matrix file stores them
with each table's type-code rounding. Zone labels with gaps must survive
every format that carries them, and never be confused with positions.
"""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys
import zlib
from typing import Any

import numpy as np
import pytest

import tessera
from tessera import Matrix, MissingExtraError
from tessera.io.formats import csv as csv_format
from tessera.io.formats import omx as omx_format
from tessera.io.formats import parquet as parquet_format
from tessera.model.typecodes import stored_values

from support import not_under_asan


@pytest.fixture
def sample() -> Matrix:
    """5 zones labelled with gaps; tables of three type codes, a NaN and zero pairs."""
    rng = np.random.default_rng(3)
    trips = rng.random((5, 5)) * 100
    trips[0, 4] = 0.0
    time = rng.random((5, 5)) * 60
    time[2, 3] = np.nan
    dist = rng.random((5, 5))
    dist[0, 4] = 0.0
    trips[4, 0] = time[4, 0] = dist[4, 0] = 0.0
    m = Matrix.from_arrays({"TRIPS": trips, "TIME": time, "DIST": dist}, {"TRIPS": 2, "TIME": "S"}, run_id="R1")
    m.zones = [101, 102, 205, 310, 999]
    return m


def assert_same(a: Matrix, b: Matrix) -> None:
    assert b.table_names == a.table_names
    np.testing.assert_array_equal(b.to_numpy(), a.to_numpy())
    np.testing.assert_array_equal(b.zones, a.zones)
    back = tessera.read(b.to_bytes(zones="drop"))
    for name in a.table_names:
        np.testing.assert_array_equal(back[name], stored_values(a[name], b.type_codes[name]))


# ------------------------------------------------------------------- OMX

def omx_sample(n: int) -> Matrix:
    """Two tables of full-precision doubles (every byte of a value varies), with zero runs and -0.0."""
    rng = np.random.default_rng(n)
    a = rng.lognormal(0.0, 2.0, (n, n))
    a[rng.random((n, n)) < 0.5] = 0.0
    a[0, 1] = -0.0
    return Matrix.from_arrays({"A": a, "B": rng.random((n, n)) * 1e6})


def assert_bits_equal(got: Any, expected: Any) -> None:
    assert got.dtype == np.float64 and got.shape == expected.shape
    np.testing.assert_array_equal(got.view(np.uint64), np.asarray(expected, np.float64).view(np.uint64))


@pytest.fixture
def h5py() -> object:
    return pytest.importorskip("h5py")


@pytest.mark.usefixtures("h5py")
class TestOmx:
    def test_round_trip_keeps_values_codes_order_and_zones(self, sample: Matrix, tmp_path: pathlib.Path) -> None:
        path = tmp_path / "m.omx"
        sample.to_omx(path)
        back = tessera.read_omx(path)
        assert_same(sample, back)
        assert back.type_codes == sample.type_codes
        assert tessera.read_omx(path, tables=["DIST", "TRIPS"]).table_names == ["DIST", "TRIPS"]
        assert tessera.read_omx(path, 3).type_codes == {"TRIPS": "3", "TIME": "3", "DIST": "3"}
        assert tessera.read_omx(path, type_codes={"DIST": 1}).type_codes == {"TRIPS": "2", "TIME": "S", "DIST": "1"}

    def test_layout_follows_omx(self, sample: Matrix, tmp_path: pathlib.Path, h5py: Any) -> None:
        path = tmp_path / "m.omx"
        tessera.write_omx(sample, path, lookup="taz")
        with h5py.File(path, "r") as f:
            assert f.attrs["OMX_VERSION"] in (b"0.2", "0.2")
            assert list(f.attrs["SHAPE"]) == [5, 5]
            for name in sample.table_names:
                ds = f["data"][name]
                assert ds.dtype == np.float64 and ds.shape == (5, 5) and ds.chunks is not None
                assert (ds.compression, ds.compression_opts, ds.shuffle) == ("gzip", 1, True)
            np.testing.assert_array_equal(f["lookup"]["taz"][()], [101, 102, 205, 310, 999])

    def test_openmatrix_reads_our_files(self, sample: Matrix, tmp_path: pathlib.Path) -> None:
        omx = pytest.importorskip("openmatrix")
        from openmatrix import validator

        path = tmp_path / "m.omx"
        sample.to_omx(path)
        with omx.open_file(str(path), "r") as f:
            assert sorted(f.list_matrices()) == sorted(sample.table_names)
            assert tuple(int(v) for v in f.shape()) == (5, 5)
            np.testing.assert_array_equal(np.array(f["TIME"]), sample["TIME"])
            assert f.mapping("zone_number")[205] == 2
            results = [check(f) for check in (validator.check1, validator.check2, validator.check3,
                                                validator.check4, validator.check5, validator.check6,
                                                validator.check7, validator.check10, validator.check11)]
        assert all(result[0] for result in results), results

    def test_reads_files_from_openmatrix(self, tmp_path: pathlib.Path) -> None:
        omx = pytest.importorskip("openmatrix")
        path = tmp_path / "theirs.omx"
        values = np.arange(16, dtype=np.float32).reshape(4, 4)
        with omx.open_file(str(path), "w") as f:
            f["am"] = values
            f["pm"] = values.astype(np.int32) * 2
            f.create_mapping("taz", [3, 5, 8, 13])
        m = tessera.read_omx(path)
        assert sorted(m.table_names) == ["am", "pm"] and set(m.type_codes.values()) == {"D"}
        np.testing.assert_array_equal(m["pm"], values * 2)
        np.testing.assert_array_equal(m.zones, [3, 5, 8, 13])

    def test_lookup_choice(self, sample: Matrix, tmp_path: pathlib.Path, h5py: Any) -> None:
        path = tmp_path / "m.omx"
        sample.to_omx(path)
        with h5py.File(path, "a") as f:
            f["lookup"].create_dataset("district", data=np.array([1, 1, 2, 2, 3]))
            f["lookup"].create_dataset("other", data=np.array([9, 8, 7, 6, 5]))
        # Two lookups can label the zones: never guess, say which there are.
        with pytest.raises(ValueError, match=r"several lookups .*\(other, zone_number\)"):
            tessera.read_omx(path)
        np.testing.assert_array_equal(tessera.read_omx(path, lookup="other").zones, [9, 8, 7, 6, 5])
        with pytest.raises(ValueError, match="distinct"):
            tessera.read_omx(path, lookup="district")
        with pytest.raises(ValueError, match="no lookup"):
            tessera.read_omx(path, lookup="nope")

    @pytest.mark.parametrize("defect", ["no data", "not square", "table shape", "unknown table", "not hdf5"])
    def test_bad_files(self, tmp_path: pathlib.Path, defect: str, h5py: Any) -> None:
        path = tmp_path / "bad.omx"
        if defect == "not hdf5":
            path.write_bytes(b"plain text\n")
        else:
            with h5py.File(path, "w") as f:
                if defect != "no data":
                    f.attrs["SHAPE"] = np.array([3, 4] if defect == "not square" else [3, 3], dtype=np.int32)
                    f.create_group("data").create_dataset("T", data=np.zeros((3, 2) if defect == "table shape" else (3, 3)))
        error = KeyError if defect == "unknown table" else ValueError
        with pytest.raises(error):
            tessera.read_omx(path, tables="X" if defect == "unknown table" else None)
        with pytest.raises(FileNotFoundError):
            tessera.read_omx(tmp_path / "missing.omx")

    @pytest.mark.parametrize("fast", [True, False], ids=["fast deflate", "zlib"])
    @pytest.mark.parametrize("threads", [1, 3])
    def test_chunks_we_deflate_read_back_bit_for_bit_everywhere(
        self, tmp_path: pathlib.Path, h5py: Any, monkeypatch: pytest.MonkeyPatch, fast: bool, threads: int
    ) -> None:
        if fast:
            pytest.importorskip("isal")
        monkeypatch.setattr(omx_format, "_deflate", lambda: omx_format._Deflate(fast=fast))
        tessera.set_threads(threads)
        try:
            # 400 zones: chunks of 327 rows, the second one cut by the table's edge.
            m = omx_sample(400)
            path = tmp_path / "m.omx"
            m.to_omx(path)
            back = tessera.read_omx(path)
        finally:
            tessera.set_threads(None)
        with h5py.File(path, "r") as f:
            for name in m.table_names:
                ds = f["data"][name]
                assert (ds.chunks, ds.compression, ds.compression_opts, ds.shuffle) == ((327, 400), "gzip", 1, True)
                assert_bits_equal(ds[()], m[name])  # HDF5's own filters undo ours
        for name in m.table_names:
            assert_bits_equal(back[name], m[name])

    @pytest.mark.parametrize(
        ("layout", "direct"),
        [
            ({"chunks": (327, 400), "compression": "gzip", "compression_opts": 1, "shuffle": True}, True),
            ({"chunks": (64, 48), "compression": "gzip", "compression_opts": 6}, True),
            ({"chunks": (64, 48), "shuffle": True}, True),
            ({"chunks": (100, 400)}, True),
            ({"chunks": (64, 48), "compression": "gzip", "shuffle": True, "dtype": ">f8"}, True),
            ({"chunks": (64, 48), "compression": "gzip", "shuffle": True, "dtype": "f4"}, True),
            ({"chunks": (64, 48), "compression": "gzip", "shuffle": True, "dtype": "i4"}, True),
            ({"chunks": (64, 48), "compression": "gzip", "fletcher32": True}, False),
            ({"chunks": (64, 48), "compression": "lzf"}, False),
            ({}, False),  # contiguous
        ],
    )
    def test_reads_every_layout_as_h5py_does(
        self, tmp_path: pathlib.Path, h5py: Any, monkeypatch: pytest.MonkeyPatch, layout: dict[str, Any], direct: bool
    ) -> None:
        values = omx_sample(400)["A"]
        layout = dict(layout)
        dtype = layout.pop("dtype", "f8")
        if dtype[-2:] in ("f4", "i4"):
            values = (values * 100).astype(dtype)
        path = tmp_path / "theirs.omx"
        with h5py.File(path, "w") as f:
            f.create_group("data").create_dataset("A", data=values, dtype=dtype, **layout)
        chunked: list[str] = []
        read_chunks = omx_format._read_chunks
        monkeypatch.setattr(omx_format, "_read_chunks", lambda ds, *a: chunked.append(ds.name) or read_chunks(ds, *a))
        tessera.set_threads(2)
        try:
            back = tessera.read_omx(path)
        finally:
            tessera.set_threads(None)
        with h5py.File(path, "r") as f:
            assert_bits_equal(back["A"], f["data"]["A"][()].astype(np.float64))
        assert chunked == (["/data/A"] if direct else [])

    @pytest.mark.parametrize("how", ["chunk skipped a filter", "chunk never written"])
    def test_chunks_stored_unlike_the_rest(self, tmp_path: pathlib.Path, h5py: Any, how: str) -> None:
        values = omx_sample(100)["A"]
        path = tmp_path / "theirs.omx"
        with h5py.File(path, "w") as f:
            ds = f.create_group("data").create_dataset(
                "A", data=values, chunks=(40, 100), compression="gzip", shuffle=True, fillvalue=-1.0
            )
            if how == "chunk skipped a filter":
                # Bit 0 of the mask: this chunk was deflated but never shuffled.
                ds.id.write_direct_chunk((40, 0), zlib.compress(values[40:80].tobytes()), filter_mask=1)
            else:
                f["data"].create_dataset("B", (100, 100), chunks=(40, 100), dtype="f8", fillvalue=-1.0)[:40] = values[:40]
        back = tessera.read_omx(path)
        with h5py.File(path, "r") as f:
            for name in back.table_names:
                assert_bits_equal(back[name], f["data"][name][()])

    @pytest.mark.parametrize("defect", ["not deflate", "inflates short"])
    def test_damaged_chunk(self, tmp_path: pathlib.Path, h5py: Any, defect: str) -> None:
        path = tmp_path / "m.omx"
        omx_sample(100).to_omx(path)
        with h5py.File(path, "r+") as f:
            chunk = b"not deflate" if defect == "not deflate" else zlib.compress(b"\0" * 100)
            f["data"]["B"].id.write_direct_chunk((0, 0), chunk)
        with pytest.raises(ValueError, match=r"damaged OMX file \(table '/data/B', chunk at \(0, 0\)"):
            tessera.read_omx(path)

    def test_bad_table_names_write_nothing(self, tmp_path: pathlib.Path) -> None:
        m = Matrix.from_arrays({"a/b": np.eye(2)})
        with pytest.raises(ValueError, match="a/b"):
            m.to_omx(tmp_path / "x.omx")
        assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------- pandas

@pytest.fixture
def pd() -> Any:
    return pytest.importorskip("pandas")


class TestPandas:
    def test_long_form_layout(self, sample: Matrix, pd: Any) -> None:
        frame = sample.to_pandas()
        assert list(frame.columns) == ["origin", "destination", "TRIPS", "TIME", "DIST"]
        assert len(frame) == 25
        assert list(frame["origin"][:6]) == [101] * 5 + [102]
        assert list(frame["destination"][:6]) == [101, 102, 205, 310, 999, 101]
        row = frame[(frame.origin == 205) & (frame.destination == 310)]
        assert np.isnan(row["TIME"].iloc[0]) and row["TRIPS"].iloc[0] == sample["TRIPS"][2, 3]
        positions = sample.to_pandas(zones=[1, 2, 3, 4, 5], tables=["DIST"], origin="o", destination="d")
        assert list(positions.columns) == ["o", "d", "DIST"] and positions["o"].max() == 5

    def test_drop_zeros_keeps_pairs_non_zero_anywhere(self, sample: Matrix, pd: Any) -> None:
        frame = sample.to_pandas(drop_zeros=True)
        pairs = set(zip(frame.origin, frame.destination))
        assert (999, 101) not in pairs  # zero in every table
        assert (101, 999) in pairs  # zero in TRIPS and DIST, not in TIME
        assert len(frame) == 24
        assert len(sample.to_pandas(drop_zeros=True, tables=["TRIPS", "DIST"])) == 23

    def test_round_trip_with_zone_labels(self, sample: Matrix, pd: Any) -> None:
        frame = sample.to_pandas(drop_zeros=True).sample(frac=1.0, random_state=0)
        back = Matrix.from_pandas(frame, zones=sample.zones, type_codes=sample.type_codes, run_id="R1")
        assert_same(sample, back)
        assert back.run_id == "R1"

    def test_zone_numbers_without_labels(self, pd: Any) -> None:
        frame = pd.DataFrame({"origin": [1, 3, 2.0], "destination": [3, 1, 2], "T": [5.0, 6.0, 7.0]})
        m = tessera.from_pandas(frame)
        assert m.zone_count == 3 and not m.has_zone_labels
        assert (m.get("T", 1, 3), m.get("T", 3, 1), m.get("T", 2, 2), m.get("T", 1, 1)) == (5.0, 6.0, 7.0, 0.0)
        assert tessera.from_pandas(frame, zone_count=10).zone_count == 10

    @pytest.mark.parametrize(
        ("ids", "options", "zones"),
        [
            # By default the zones are the ids found, whatever their size.
            ([10, 20, 30], {}, [10, 20, 30]),
            ([2_146_237_932, 7, 1_000_000], {}, [7, 1_000_000, 2_146_237_932]),
            # A zone count says the ids are positions: empty zones are kept.
            ([1, 2], {"zone_count": 4}, [1, 2, 3, 4]),
            ([], {"zone_count": 3}, [1, 2, 3]),
            ([1, 3], {"zones": "positions"}, [1, 2, 3]),
        ],
    )
    def test_zones_from_ids_or_positions(self, pd: Any, ids: list[int], options: dict[str, Any], zones: list[int]) -> None:
        frame = pd.DataFrame({"origin": ids, "destination": ids[::-1], "T": [1.5] * len(ids)}, dtype=float)
        m = tessera.from_pandas(frame, **options)
        np.testing.assert_array_equal(m.zones, zones)
        assert m.total("T") == 1.5 * len(ids)
        for o, d in zip(ids, ids[::-1]):
            assert m.get("T", zones.index(o) + 1, zones.index(d) + 1) == 1.5

    def test_drop_zeros_export_round_trips_with_its_zone_count(self, pd: Any, tmp_path: pathlib.Path) -> None:
        m = Matrix.create(4, {"T": "D"})
        m.set("T", 1, 2, 3.0)
        path = tmp_path / "sparse.csv"
        m.to_csv(path, drop_zeros=True)
        # Origins without trips keep their diagonal pair: every zone comes back.
        np.testing.assert_array_equal(tessera.read_csv(path).zones, [1, 2, 3, 4])
        assert_same(m, tessera.read_csv(path, zone_count=4))
        Matrix.create(3, {"T": "D"}).to_csv(path, drop_zeros=True)
        assert tessera.read_csv(path).zone_count == 3
        pd.DataFrame({"origin": [], "destination": [], "T": []}).to_csv(path, index=False)  # not a single row
        with pytest.raises(ValueError, match="give the zone count"):
            tessera.read_csv(path)
        assert tessera.read_csv(path, zone_count=3).zone_count == 3

    @pytest.mark.parametrize(
        ("frame", "kwargs", "error", "match"),
        [
            ({"origin": [1, 2], "destination": [1, 2], "T": [1, 2]}, {"zones": [1, 5]}, ValueError, "origin zone 2"),
            ({"origin": [0, 2], "destination": [1, 2], "T": [1, 2]}, {"zone_count": 2}, ValueError, "outside 1..2"),
            ({"origin": [1, 4], "destination": [1, 2], "T": [1, 2]}, {"zone_count": 3}, ValueError, "outside 1..3"),
            ({"origin": [1.5, 2], "destination": [1, 2], "T": [1, 2]}, {}, ValueError, "not an integer"),
            ({"origin": [1, 1], "destination": [2, 2], "T": [1, 2]}, {}, ValueError, "origin 1, destination 2"),
            ({"origin": [1, 2], "to": [1, 2], "T": [1, 2]}, {}, KeyError, "destination"),
            ({"origin": [1, 2], "destination": [1, 2], "T": [1, 2]}, {"tables": ["U"]}, KeyError, "U"),
            ({"origin": [1, 2], "destination": [1, 2]}, {}, ValueError, "no table columns"),
            ({"origin": [1, 2], "destination": [1, 2], "T": ["a", "b"]}, {}, ValueError, "numbers"),
        ],
    )
    def test_rejects(
        self, pd: Any, frame: dict[str, list[object]], kwargs: dict[str, object], error: type, match: str
    ) -> None:
        with pytest.raises(error, match=match):
            tessera.from_pandas(pd.DataFrame(frame), **kwargs)  # type: ignore[arg-type]


# ------------------------------------------------------------ file formats


@pytest.mark.parametrize(
    ("suffix", "writer", "reader", "keeps_codes"),
    [
        ("csv", "to_csv", tessera.read_csv, False),
        ("csv.gz", "to_csv", tessera.read_csv, False),
        ("parquet", "to_parquet", tessera.read_parquet, True),
        ("npz", "to_npz", tessera.read_npz, True),
        ("omx", "to_omx", tessera.read_omx, True),
    ],
)
def test_file_round_trips(sample: Matrix, tmp_path: pathlib.Path, suffix: str, writer: str, reader: object, keeps_codes: bool) -> None:
    pytest.importorskip({"omx": "h5py", "npz": "numpy", "parquet": "pyarrow"}.get(suffix, "pandas"))
    if suffix.startswith(("csv", "parquet")):
        pytest.importorskip("pandas")
    path = tmp_path / f"m.{suffix}"
    getattr(sample, writer)(path)
    options = {"zones": sample.zones, "type_codes": sample.type_codes} if not keeps_codes else {}
    back = reader(path, **options)  # type: ignore[operator]
    assert_same(sample, back)
    assert back.type_codes == sample.type_codes
    if keeps_codes:
        assert (back.banner, back.run_id) == (sample.banner, "R1")
    # The generic loader finds the format from the content, whatever the name.
    disguised = tmp_path / "disguised.dat"
    disguised.write_bytes(path.read_bytes())
    assert tessera.detect_format(disguised) == suffix.split(".")[0]
    loaded = tessera.load(disguised)
    if keeps_codes:
        assert_same(sample, loaded)
    else:
        # The zones are the ids found in the data.
        assert_same(sample, loaded.with_type_codes(sample.type_codes))
        # Taken as positions, id 999 is zone 999 and the zones in between are empty.
        positions = tessera.load(disguised, zone_count=999)
        assert positions.zone_count == 999 and not positions.has_zone_labels
        at = np.ix_(sample.zones - 1, sample.zones - 1)
        np.testing.assert_array_equal(positions["TRIPS"][at], sample["TRIPS"])
        assert positions.total("DIST") == sample.total("DIST")


@pytest.mark.parametrize(
    "steps",
    [
        [["{mat}", "{dir}/m.parquet"], ["{dir}/m.parquet", "{dir}/back.mat"]],  # streamed out, whole read back
        [["{mat}", "{dir}/m.parquet"], ["{dir}/m.parquet", "{dir}/back.mat", "--zone-count", "5"]],  # streamed both ways
        [["{mat}", "{dir}/m.parquet", "--drop-zeros"], ["{dir}/m.parquet", "{dir}/back.mat"]],
        [["{mat}", "{dir}/m.npz"], ["{dir}/m.npz", "{dir}/m.parquet"], ["{dir}/m.parquet", "{dir}/back.mat"]],
    ],
)
def test_parquet_keeps_the_header_through_conversions(sample: Matrix, tmp_path: pathlib.Path, steps: list[list[str]]) -> None:
    pytest.importorskip("pyarrow")
    from tessera.cli.main import main

    source = tmp_path / "m.mat"
    sample.save(source, zones="drop")
    for argv in steps:
        assert main(["convert", *[item.format(mat=source, dir=tmp_path) for item in argv]]) == 0
    assert (tmp_path / "back.mat").read_bytes() == source.read_bytes()


def test_parquet_record_of_the_header(sample: Matrix, tmp_path: pathlib.Path) -> None:
    pytest.importorskip("pyarrow")
    import pyarrow.parquet

    path = tmp_path / "m.parquet"
    for name in sample.table_names:
        sample[name][4, :] = sample[name][:, 4] = 0.0  # zone 999 has no trips
    sample.to_parquet(path, drop_zeros=True, origin="o", destination="d", tables=["TIME", "TRIPS"])
    back = tessera.read_parquet(path)  # zone columns, empty zone 999 and the zones' order come back
    np.testing.assert_array_equal(back.zones, sample.zones)
    assert back.table_names == ["TIME", "TRIPS"] and back.type_codes == {"TIME": "S", "TRIPS": "2"}
    np.testing.assert_array_equal(back["TRIPS"], sample["TRIPS"])
    assert tessera.read_parquet(path, type_codes={"TIME": 3}).type_codes == {"TIME": "3", "TRIPS": "2"}
    table = pyarrow.parquet.read_table(path)
    # A file from elsewhere (no record) reads as before: "D", zones from the data.
    pyarrow.parquet.write_table(table.replace_schema_metadata(None), tmp_path / "plain.parquet")
    plain = tessera.read_parquet(tmp_path / "plain.parquet", origin="o", destination="d")
    assert plain.type_codes == {"TIME": "D", "TRIPS": "D"} and plain.zone_count == 5
    for record, message in ((b"{oops", "damaged tessera metadata"), (b'{"zones": [101, 102]}', "zone 205 is not among")):
        damaged = table.replace_schema_metadata({b"tessera": record})
        pyarrow.parquet.write_table(damaged, tmp_path / "damaged.parquet")
        with pytest.raises(ValueError, match=message):
            tessera.read_parquet(tmp_path / "damaged.parquet", origin="o", destination="d")


@pytest.mark.parametrize("suffix", ["csv", "parquet", "npz", "omx"])
def test_unknown_table_names_the_file(sample: Matrix, tmp_path: pathlib.Path, suffix: str) -> None:
    pytest.importorskip({"omx": "h5py", "npz": "numpy", "parquet": "pyarrow"}.get(suffix, "pandas"))
    path = tmp_path / f"m.{suffix}"
    tessera.convert(_saved(sample, tmp_path), path)
    with pytest.raises(KeyError, match="NOPE"):
        tessera.load(path, tables=["TIME", "NOPE"])
    assert tessera.load(path, tables=["TIME"]).table_names == ["TIME"]


def _saved(matrix: Matrix, folder: pathlib.Path) -> pathlib.Path:
    path = folder / "source.mat"
    matrix.save(path, zones="drop")
    return path


# Long form read a few rows at a time: the same matrix as one whole frame.
LONG_FRAMES = {
    "ids with gaps, rows in any order": (
        {"origin": [30, 10, 10, 20, 30, 20, 10], "destination": [10, 30, 10, 20, 30, 10, 20], "A": [1.5, 2, 3, 4, 5, 6, 7]},
        {},
    ),
    "zone count": ({"origin": [1, 2, 4, 4], "destination": [4, 1, 2, 4], "A": [1.0, 2, 3, 4]}, {"zone_count": 5}),
    "positions from the largest id": ({"origin": [1, 3, 3], "destination": [2, 1, 3], "A": [1.0, 2, 3]}, {"zones": "positions"}),
    "zones given": ({"origin": [7, 9, 8], "destination": [9, 7, 8], "A": [1.0, 2, 3]}, {"zones": [9, 8, 7, 6]}),
    "no rows, a zone count": ({"origin": [], "destination": [], "A": []}, {"zone_count": 2}),
    "pair twice, chunks apart": (
        {"origin": [2, 1, 1, 2, 1, 2, 2], "destination": [2, 1, 2, 1, 3, 2, 1], "A": [1.0] * 7},
        {"error": "the pair origin 2, destination 1 occurs more than once"},
    ),
    "id not given": ({"origin": [7, 9, 5], "destination": [9, 7, 8], "A": [1.0, 2, 3]}, {"zones": [9, 8, 7], "error": "origin zone 5 is not among"}),
    "id not whole": ({"origin": [1, 2, 2.5], "destination": [1, 1, 1], "A": [1.0, 2, 3]}, {"error": "origin zone 2.5 is not an integer"}),
    "id outside the count": ({"origin": [1, 2, 2], "destination": [1, 3, 1], "A": [1.0, 2, 3]}, {"zone_count": 2, "error": "destination zone 3 is outside 1..2"}),
}


@pytest.mark.parametrize("suffix", ["csv", "csv.gz", "parquet"])
@pytest.mark.parametrize("case", list(LONG_FRAMES))
def test_long_form_read_in_chunks_is_read_whole(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch, suffix: str, case: str
) -> None:
    pd = pytest.importorskip("pandas")
    if suffix == "parquet":
        pytest.importorskip("pyarrow")
    columns, options = LONG_FRAMES[case]
    options = dict(options)
    error = options.pop("error", None)
    frame = pd.DataFrame({k: np.asarray(v, dtype=np.float64 if k == "A" or case == "id not whole" else np.int64) for k, v in columns.items()})
    path = tmp_path / f"long.{suffix}"
    if suffix == "parquet":
        frame.to_parquet(path, row_group_size=2)
    else:
        frame.to_csv(path, index=False)
    for module in (csv_format, parquet_format):
        monkeypatch.setattr(module, "ROWS_PER_SLICE", 2)
    reader = tessera.read_parquet if suffix == "parquet" else tessera.read_csv
    if error is not None:
        with pytest.raises(ValueError, match=re.escape(error)):
            tessera.from_pandas(frame, **options)
        with pytest.raises(ValueError, match=re.escape(error)):
            reader(path, **options)
        return
    expected = tessera.from_pandas(frame, **options)
    got = reader(path, **options)
    assert got.table_names == ["A"]
    np.testing.assert_array_equal(got.zones, expected.zones)
    np.testing.assert_array_equal(got["A"], expected["A"])
    with open(path, "rb") as handle:  # an open file: read from where it stands
        np.testing.assert_array_equal(reader(handle, **options)["A"], expected["A"])


PEAK_OF_A_READ = """
import sys
import pandas, pyarrow.parquet, tessera
from tessera.io.formats import csv as csv_format, parquet as parquet_format

for module in (csv_format, parquet_format):
    module.ROWS_PER_SLICE = 1 << 15

def status(key):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) * 1024 for line in lines if line.startswith(key))

reader = tessera.read_parquet if sys.argv[1].endswith(".parquet") else tessera.read_csv
with open("/proc/self/clear_refs", "w") as clear:
    clear.write("5")  # the peak mark starts again from here
before = status("VmRSS")
matrix = reader(sys.argv[1])
print(status("VmHWM") - before, matrix.table_count * matrix.zone_count**2 * 8)
"""


@not_under_asan
@pytest.mark.skipif(not os.access("/proc/self/clear_refs", os.W_OK), reason="needs Linux's peak-memory mark")
@pytest.mark.parametrize("suffix", ["csv", "parquet"])
def test_long_form_load_needs_the_matrix_and_a_chunk(
    tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch, suffix: str
) -> None:
    pytest.importorskip("pyarrow")
    rng = np.random.default_rng(5)
    m = Matrix.from_arrays({"A": rng.random((1200, 1200)), "B": rng.random((1200, 1200))})
    path = tmp_path / f"long.{suffix}"
    monkeypatch.setattr(parquet_format, "ROWS_PER_SLICE", 1 << 15)  # row groups of as many rows as a chunk
    getattr(m, f"to_{suffix}")(path)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-c", PEAK_OF_A_READ, str(path)], capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stderr
    peak, values = map(int, done.stdout.split())
    # A whole read held the long form (two ids and two values a pair) and
    # pandas' copies of it beside the matrix: 6 to 11 times the values here.
    # The 64 MB cover the first use of pandas and pyarrow (their pools, the
    # modules they load on first use).
    assert peak <= 1.3 * values + (64 << 20), (peak, values)


class TestNpz:
    def test_keeps_header_and_reads_plain_archives(self, sample: Matrix, tmp_path: pathlib.Path) -> None:
        path = tmp_path / "m.npz"
        tessera.write_npz(sample, path, compressed=True)
        back = tessera.read_npz(path)
        assert (back.banner, back.run_id) == (sample.banner, "R1")
        assert tessera.read_npz(path, tables="TIME", banner="B").banner == "B"
        np.testing.assert_array_equal(np.load(path)["TRIPS"], sample["TRIPS"])
        plain = tmp_path / "plain.npz"
        np.savez(plain, b=np.eye(3), a=np.ones((3, 3), dtype=np.int16))
        m = tessera.read_npz(plain, 1)
        assert m.table_names == ["b", "a"] and m.type_codes == {"b": "1", "a": "1"}
        assert m.banner == "MAT PGM=TESSERA VER=0.4.3"

    @pytest.mark.parametrize("kind", ["npz", "omx"])
    def test_type_code_is_the_former_spelling_of_type_codes(self, sample: Matrix, tmp_path: pathlib.Path, kind: str) -> None:
        if kind == "omx":
            pytest.importorskip("h5py")
        path = tmp_path / f"m.{kind}"
        getattr(sample, f"to_{kind}")(path)
        reader = getattr(tessera, f"read_{kind}")
        with pytest.warns(DeprecationWarning, match=rf"read_{kind}\(type_code=...\) is spelt type_codes=... now"):
            old = reader(path, type_code={"DIST": 1})
        assert old.type_codes == reader(path, type_codes={"DIST": 1}).type_codes
        assert old.type_codes["DIST"] == "1"
        with pytest.raises(TypeError, match=rf"read_{kind}\(\) got both type_codes and type_code"):
            reader(path, type_codes=1, type_code=1)

    @pytest.mark.parametrize("arrays", [{"a": np.eye(3), "b": np.eye(4)}, {"a": np.zeros((2, 3))}, {"a": np.array(["x"] * 4).reshape(2, 2)}])
    def test_bad_archives(self, tmp_path: pathlib.Path, arrays: dict[str, np.ndarray]) -> None:
        path = tmp_path / "bad.npz"
        np.savez(path, **arrays)  # type: ignore[arg-type]
        with pytest.raises(ValueError):
            tessera.read_npz(path)

    def test_reserved_names(self, tmp_path: pathlib.Path) -> None:
        with pytest.raises(ValueError, match="reserved"):
            Matrix.from_arrays({"__zones__": np.eye(2)}).to_npz(tmp_path / "x.npz")


@pytest.mark.parametrize("export", ["to_omx", "to_csv", "to_npz", "to_pandas"])
def test_repeated_table_names_are_refused(tmp_path: pathlib.Path, export: str) -> None:
    pytest.importorskip({"to_omx": "h5py", "to_npz": "numpy"}.get(export, "pandas"))
    m = tessera.read(Matrix.create(2, [("T", "D"), ("U", "D")]).to_bytes().replace(b"\x00U=D", b"\x00T=D"))
    assert m.table_names == ["T", "T"]
    with pytest.raises(ValueError, match="'T' repeats"):
        if export == "to_pandas":
            m.to_pandas()
        else:
            getattr(m, export)(tmp_path / "out")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    ("module", "call", "extra"),
    [
        ("h5py", lambda m, p: m.to_omx(p / "x.omx"), "omx"),
        ("pandas", lambda m, p: m.to_pandas(), "pandas"),
        ("pyarrow", lambda m, p: m.to_parquet(p / "x.parquet"), "parquet"),
        ("matplotlib", lambda m, p: m.plot(1), "plot"),
    ],
)
def test_missing_extra_is_named(monkeypatch: pytest.MonkeyPatch, tmp_path: pathlib.Path, module: str, call: object, extra: str) -> None:
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(MissingExtraError, match=rf"pip install 'tessera-od\[{extra}\]'"):
        call(Matrix.create(2, {"T": 2}), tmp_path)  # type: ignore[operator]


# ---------------------------------------------------- CSV: wide form and dialects


@pytest.mark.parametrize(
    ("text", "options", "zones", "tables"),
    [
        # one table, its name in the corner; destinations in another order than origins
        ("CAR,3,1\n1,1.5,2\n3,4,5\n", {}, [1, 3], {"CAR": [[2, 1.5], [5, 4]]}),
        # an empty corner; decimal comma and semicolons
        (";3;1;2\n1;1,5;0;2\n3;4;5;6\n", {"sep": ";", "decimal": ","}, [1, 2, 3], {"table": [[0, 2, 1.5], [0, 0, 0], [5, 6, 4]]}),
        # ids taken as positions 1..n
        ("CAR,3,1\n1,1.5,2\n", {"zone_count": 4}, [1, 2, 3, 4], {"CAR": [[2, 0, 1.5, 0], [0] * 4, [0] * 4, [0] * 4]}),
        # a table column: several tables, origins in any order
        ("table,origin,20,10\nA,10,1,2\nB,20,3,4\nA,20,5,6\n", {}, [10, 20], {"A": [[2, 1], [6, 5]], "B": [[0, 0], [4, 3]]}),
        ("table,origin,20,10\nA,10,1,2\nB,20,3,4\n", {"tables": ["B"]}, [10, 20], {"B": [[0, 0], [4, 3]]}),
        # given zone ids keep their order
        ("X,-5,7\n7,1,2\n", {"zones": [7, 0, -5]}, [7, 0, -5], {"X": [[2, 0, 1], [0, 0, 0], [0, 0, 0]]}),
    ],
)
def test_wide_csv_reads_by_zone_id(tmp_path: pathlib.Path, text: str, options: dict[str, Any], zones: list[int], tables: dict[str, Any]) -> None:
    pytest.importorskip("pandas")
    path = tmp_path / "wide.csv"
    path.write_text(text)
    matrix = tessera.read_csv(path, **options)
    assert matrix.table_names == list(tables)
    np.testing.assert_array_equal(matrix.zones, zones)
    for name, values in tables.items():
        np.testing.assert_array_equal(matrix[name], values)


@pytest.mark.parametrize(
    ("text", "options", "error", "message"),
    [
        ("CAR,1,2\n1,1,2\n1,3,4\n", {}, ValueError, "origin 1 occurs more than once in table 'CAR'"),
        ("CAR,1,1\n1,1,2\n", {}, ValueError, "destination 1 occurs more than once"),
        ("CAR,1,2\n1,x,2\n", {}, ValueError, "not numbers"),
        ("CAR,1,2\n1.5,1,2\n", {}, ValueError, "not an integer zone number"),
        ("CAR,1,2\n1,1,2\n", {"tables": ["BUS"]}, KeyError, "no table 'BUS'; tables: 'CAR'"),
        ("CAR,1,2\n1,1,2\n", {"zones": [2, 3]}, ValueError, "origin zone 1 is not among the given zones"),
        ("CAR,1,2\n1,1,2\n", {"sep": ",", "decimal": ","}, ValueError, "must differ"),
        # long form with other zone columns, not named: no table column is guessed
        ("o,d,1\n1,2,3\n", {}, KeyError, "no 'origin' column"),
    ],
)
def test_wide_csv_refuses(tmp_path: pathlib.Path, text: str, options: dict[str, Any], error: type, message: str) -> None:
    pytest.importorskip("pandas")
    path = tmp_path / "wide.csv"
    path.write_text(text)
    with pytest.raises(error, match=re.escape(message)):
        tessera.read_csv(path, **options)


@pytest.mark.parametrize(
    "options",
    [
        {"wide": True},
        {"wide": True, "tables": ["TIME"], "sep": ";", "decimal": ","},
        {"wide": True, "sep": "\t"},
        {"sep": ";", "decimal": ",", "origin": "o", "destination": "d"},
        {"sep": "|", "drop_zeros": True},
        {"wide": True, "origin": "o", "destination": "d"},
    ],
)
@pytest.mark.parametrize("suffix", ["csv", "csv.gz"])
def test_csv_forms_round_trip(sample: Matrix, tmp_path: pathlib.Path, options: dict[str, Any], suffix: str) -> None:
    pytest.importorskip("pandas")
    path = tmp_path / f"m.{suffix}"
    sample.to_csv(path, **options)
    reading = {key: options[key] for key in ("sep", "decimal", "origin", "destination") if key in options}
    back = tessera.read_csv(path, **reading)
    names = options.get("tables", sample.table_names)
    np.testing.assert_array_equal(back.zones, sample.zones)  # ids sorted: the sample's are
    assert back.table_names == names
    np.testing.assert_array_equal(back.to_numpy(), np.stack([sample[name] for name in names]))
    converted = tmp_path / "again.csv"
    tessera.convert(path, converted, **reading)  # the options describe both sides
    assert tessera.read_csv(converted, **reading).equals(back)
