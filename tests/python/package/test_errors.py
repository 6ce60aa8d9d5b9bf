"""The package's exception classes: its readers raise one class per fault,
whichever format or reader reads the file, so that both kinds of handler work
everywhere: the extension's class and the matching built-in one."""

import gzip
import re

import numpy as np
import pytest

import tessera
from tessera import TesseraIoError, TesseraParseError, TesseraValidationError

from support import zero_matrix


def _reader_calls():
    """(name, call) of every reader of a file by path; those of optional formats skip alone."""
    calls = [
        ("read", tessera.read, None),
        ("info", tessera.info, None),
        ("iter_rows", lambda p: list(tessera.iter_rows(p)), None),
        ("summarise", tessera.summarise, None),
        ("load", tessera.load, None),
        ("read_npz", tessera.read_npz, None),
        ("read_csv", tessera.read_csv, "pandas"),
        ("read_omx", tessera.read_omx, "h5py"),
        ("read_parquet", tessera.read_parquet, "pyarrow"),
    ]
    return [pytest.param(name, call, marks=_needs(module), id=name) for name, call, module in calls]


def _needs(module):
    if module is None:
        return []
    try:
        __import__(module)
    except ImportError:
        return pytest.mark.skip(reason=f"needs {module}")
    return []


FAULTS = [
    # (make the path in tmp, the built-in class, the extension's class)
    pytest.param(lambda tmp: tmp / "missing.mat", FileNotFoundError, TesseraIoError, id="missing"),
    pytest.param(lambda tmp: tmp, IsADirectoryError, TesseraIoError, id="directory"),
    pytest.param(lambda tmp: _write(tmp / "empty.mat", b""), ValueError, TesseraParseError, id="empty"),
    pytest.param(lambda tmp: _write(tmp / "cut.mat", zero_matrix(2)[:-1]), ValueError, TesseraParseError, id="truncated"),
    pytest.param(
        lambda tmp: f"memory://{tmp.name}/missing.mat", FileNotFoundError, TesseraIoError, id="missing URL",
        marks=_needs("fsspec"),
    ),
]


def _write(path, data):
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("name, read", _reader_calls())
@pytest.mark.parametrize("make, builtin, core", FAULTS)
def test_every_reader_raises_both_classes_of_a_fault(tmp_path, name, read, make, builtin, core):
    path = make(tmp_path)
    if name in ("info",) and str(path).endswith("cut.mat"):
        pytest.skip("info reads the header alone, which is whole")
    with pytest.raises(builtin) as caught:
        read(path)
    exc = caught.value
    assert isinstance(exc, core) and str(path) in str(exc), (type(exc).__mro__, str(exc))
    if core is TesseraIoError:
        assert (exc.kind, exc.filename) == ("io", str(path))


def test_an_unknown_table_is_one_fault_listing_the_tables(tmp_path):
    m = tessera.Matrix.from_arrays({"CAR": np.eye(2), "PT": np.ones((2, 2))})
    path = tmp_path / "m.mat"
    m.save(path)
    npz = tmp_path / "m.npz"
    m.to_npz(npz)
    expected = f"{path}: no table 'BUS'; tables: 'CAR', 'PT'"
    for read, source, text in (
        (tessera.read, path, expected),
        (tessera.load, path, expected),
        (tessera.read, path.read_bytes(), "no table 'BUS'; tables: 'CAR', 'PT'"),
        (tessera.read_npz, npz, f"{npz}: no table 'BUS'; tables: 'CAR', 'PT'"),
    ):
        with pytest.raises(KeyError) as caught:
            read(source, tables=["CAR", "BUS"])
        exc = caught.value
        assert isinstance(exc, TesseraValidationError) and (str(exc), exc.kind) == (text, "table_not_found")


def _npz_of(**members):
    def make(path):
        np.savez(path, **members)

    return make


def _omx_of(shape=None, tables=()):
    def make(path):
        h5py = pytest.importorskip("h5py")
        with h5py.File(path, "w") as f:
            data = f.create_group("data")
            if shape is not None:
                f.attrs["SHAPE"] = np.array(shape, dtype=np.int32)
            for name in tables:
                data[name] = np.ones((2, 2))

    return make


def _parquet_with_record(record):
    def make(path):
        pa = pytest.importorskip("pyarrow")
        import pyarrow.parquet as pq

        table = pa.table({"origin": [1], "destination": [1], "A": [1.0]})
        pq.write_table(table.replace_schema_metadata({b"tessera": record}), path)

    return make


def _text(content, compress=None):
    def make(path):
        data = content.encode()
        path.write_bytes(compress(data) if compress else data)

    return make


@pytest.mark.parametrize(
    "suffix, make, words",
    [
        pytest.param(".npz", _npz_of(A=np.ones((2, 3))), "has shape (2, 3)", id="npz table not square"),
        pytest.param(".npz", _npz_of(A=np.array([["x", "y"], ["z", "w"]])), "not numbers", id="npz table of text"),
        pytest.param(".npz", _npz_of(A=np.ones(())), "has shape ()", id="npz table of one value"),
        pytest.param(".omx", _omx_of(), "the OMX file holds no tables", id="omx without tables"),
        pytest.param(".omx", _omx_of([2, 3], ["A"]), "is not square", id="omx shape not square"),
        pytest.param(".parquet", _parquet_with_record(b"{oops"), "damaged tessera metadata", id="parquet record"),
        pytest.param(".csv", _text("CAR,1,2\n1,x,2\n"), "cells that are not numbers", id="wide csv text cell"),
        pytest.param(
            ".csv.gz", _text("origin,destination,A\n" * 500, lambda b: gzip.compress(b)[:-40]),
            "damaged or truncated", id="truncated gzip csv",
        ),
    ],
)
def test_malformed_content_of_other_formats_is_both_classes(tmp_path, suffix, make, words):
    path = tmp_path / f"bad{suffix}"
    make(path)
    own = {".npz": tessera.read_npz, ".omx": tessera.read_omx, ".parquet": tessera.read_parquet}
    for read in (tessera.load, own.get(suffix, tessera.read_csv)):
        with pytest.raises(ValueError, match=re.escape(words)) as caught:
            read(path)
        exc = caught.value
        assert isinstance(exc, TesseraParseError) and str(exc).startswith(f"{path}: "), (type(exc).__mro__, str(exc))


def test_the_package_classes_are_named_by_the_package():
    # A traceback names the class as users import it, never a private module.
    for name in ("TesseraOSError", "TesseraFileNotFoundError", "TesseraIsADirectoryError", "TesseraPermissionError",
                 "MalformedFileError", "InvalidContentError", "TableNotFoundError", "ColumnNotFoundError"):
        cls = getattr(tessera, name)
        assert (cls.__module__, cls.__qualname__) == ("tessera", name)
