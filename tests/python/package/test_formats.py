"""The table of formats and the failures every reader shares.

One table names each format, its suffixes and its public reader, and one
engine per format reads and writes it; load, export, convert, the Matrix's
exports and the command line go through them. An engine that does not
satisfy the protocol fails type checking; that every format has one, and
that the package's imports run one way, is checked here. A matrix file
reader handed another format says which it is and what reads it; an
unknown table is worded alike everywhere; a file that does not open is the
same class for every interchange reader.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

import tessera
from tessera import Matrix, TesseraParseError
from tessera.io.api import export
from tessera.io.formats.base import FORMATS, format_from_suffix, format_info
from tessera.io.registry import engine

from support import save_as

PACKAGE = pathlib.Path(tessera.__file__).parent
IMPORT_GRAPH = pathlib.Path(__file__).resolve().parents[3] / "scripts" / "import-graph"
EXTRAS = {"omx": "h5py", "csv": "pandas", "parquet": "pyarrow"}


@pytest.fixture
def sample() -> Matrix:
    m = Matrix.from_arrays({"A": np.arange(9.0).reshape(3, 3), "B": np.eye(3)}, {"A": 1})
    m.zones = [10, 20, 30]
    return m


@pytest.mark.parametrize("name", FORMATS)
def test_every_format_has_an_engine_and_a_public_reader(name: str) -> None:
    # Messages send callers to the reader by its public name.
    info = format_info(name)
    assert callable(getattr(tessera, info.reader))
    assert info.reader_name == f"tessera.{info.reader}"
    assert callable(engine(name).read) and callable(engine(name).write)
    for suffix in info.suffixes:
        assert format_from_suffix(f"x{suffix.upper()}") == name


@pytest.mark.parametrize("name", ["pandas", "xlsx", "MAT"])
def test_a_name_that_is_no_file_format_is_refused(name: str) -> None:
    # pandas is a form in memory, not a file format load or export takes.
    with pytest.raises(ValueError, match=f"unknown format {name!r}; expected one of mat, omx, csv, parquet, npz"):
        engine(name)


@pytest.mark.parametrize("suffix", ["mat", "omx", "csv", "csv.gz", "parquet", "npz"])
def test_save_load_and_the_matrix_export_agree(sample: Matrix, tmp_path: pathlib.Path, suffix: str) -> None:
    kind = format_from_suffix(f"m.{suffix}")
    assert kind is not None
    pytest.importorskip(EXTRAS.get(kind, "numpy"))
    through_table, through_method = tmp_path / f"a.{suffix}", tmp_path / f"b.{suffix}"
    options: dict[str, Any] = {"zones": "drop"} if kind == "mat" else {}
    assert export(sample, through_table, **options) == kind
    save_as(sample, through_method, kind, **options)
    for path in (through_table, through_method):
        back = tessera.load(path)
        np.testing.assert_array_equal(back.to_numpy(), sample.to_numpy())
        if kind != "mat":
            np.testing.assert_array_equal(back.zones, sample.zones)


@pytest.mark.skipif(not IMPORT_GRAPH.exists(), reason="run from a copy of the tests, without the scripts")
def test_imports_run_one_way_without_circles_or_private_names() -> None:
    # The whole package, imports inside functions included: the check a
    # format row naming its module as a string once hid from.
    run = subprocess.run(
        [sys.executable, str(IMPORT_GRAPH), "--root", str(PACKAGE)], capture_output=True, text=True, check=False
    )
    assert run.stderr == "" and run.returncode == 0
    assert "tessera.model.matrix -> " in run.stdout


def test_importing_tessera_imports_no_optional_dependency() -> None:
    # Engines load on first use: the base install needs only NumPy.
    optional = ["h5py", "pandas", "pyarrow", "xarray", "dask", "fsspec", "matplotlib", "tqdm"]
    code = f"import sys, tessera; print(sorted(m for m in {optional!r} if m in sys.modules))"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert run.stdout.strip() == "[]"


def test_import_graph_names_each_kind_of_fault(tmp_path: pathlib.Path) -> None:
    if not IMPORT_GRAPH.exists():
        pytest.skip("run from a copy of the tests, without the scripts")
    package = tmp_path / "tessera"
    (package / "model").mkdir(parents=True)
    (package / "io").mkdir()
    files = {
        "__init__.py": "",
        "errors.py": "from tessera.model.matrix import Matrix\n",
        "model/__init__.py": "",
        "model/matrix.py": "def f():\n    from tessera.io.api import _secret\n",
        "io/__init__.py": "",
        "stray.py": "",
        "io/api.py": "from typing import TYPE_CHECKING\nfrom tessera.model.matrix import f\nif TYPE_CHECKING:\n    from tessera.config import X\n_secret = 1\n",
    }
    for name, text in files.items():
        (package / name).write_text(text)
    run = subprocess.run([sys.executable, str(IMPORT_GRAPH), "--root", str(package), "--quiet"], capture_output=True, text=True, check=False)
    assert run.returncode == 1
    assert run.stderr.splitlines() == [
        "import-graph: tessera.errors: imports tessera.model.matrix, a layer above it",
        "import-graph: tessera.model.matrix: imports the private name _secret of tessera.io.api",
        "import-graph: tessera.model.matrix: imports tessera.io.api, a layer above it",
        "import-graph: tessera.stray: belongs to no layer (add it to LAYERS)",
        "import-graph: import circle: tessera.io.api -> tessera.model.matrix",
    ]


# ---------------------------------------------------------------- read


def _write(kind: str) -> Callable[[Matrix, pathlib.Path], None]:
    return lambda m, path: save_as(m, path, kind)


OTHER_FORMATS = [
    ("m.omx", "omx", "an OMX (HDF5) file", "tessera.read_omx"),
    ("m.npz", "npz", "a NumPy NPZ archive", "tessera.read_npz"),
    ("m.csv", "csv", "a CSV file", "tessera.read_csv"),
    ("m.csv.gz", "csv", "a CSV file compressed with gzip", "tessera.read_csv"),
    ("m.csv.xz", "csv", "a CSV file compressed with xz", "tessera.read_csv"),
    ("m.parquet", "parquet", "a Parquet file", "tessera.read_parquet"),
]


@pytest.mark.parametrize("name, kind, what, reader", OTHER_FORMATS)
def test_read_names_another_format_and_its_reader(
    sample: Matrix, tmp_path: pathlib.Path, name: str, kind: str, what: str, reader: str
) -> None:
    pytest.importorskip(EXTRAS.get(kind, "numpy"))
    path = tmp_path / name
    _write(kind)(sample, path)
    advice = f"{what}, not a matrix file; read it with {reader} (or tessera.load, which reads every format)"
    calls: list[tuple[Callable[[Any], object], Any, str]] = [
        (tessera.read, path, f"{path}: {advice}"),
        (tessera.info, str(path), f"{path}: {advice}"),
        (lambda paths: tessera.read_many(paths), [path], f"{path}: {advice}"),
        (tessera.read, path.read_bytes(), advice),
    ]
    for call, argument, message in calls:
        with pytest.raises(TesseraParseError) as caught:
            call(argument)
        assert str(caught.value) == message
        # The matrix reader's own account of the bytes is kept.
        assert (caught.value.kind, caught.value.offset) == ("invalid_header_length", 4)


DESCRIPTIONS = {"mat": "a matrix file", "omx": "an OMX (HDF5) file", "npz": "a NumPy NPZ archive", "csv": "a CSV file", "parquet": "a Parquet file"}
READERS = {"mat": "read", "omx": "read_omx", "npz": "read_npz", "csv": "read_csv", "parquet": "read_parquet"}


@pytest.mark.parametrize(
    "written, reader", [(written, reader) for written in READERS for reader in list(READERS)[1:] if written != reader]
)
def test_every_reader_names_another_format(sample: Matrix, tmp_path: pathlib.Path, written: str, reader: str) -> None:
    for kind in (written, reader):
        pytest.importorskip(EXTRAS.get(kind, "numpy"))
    path = tmp_path / f"m.{written}"
    save_as(sample, path, written, **({"zones": "drop"} if written == "mat" else {}))
    with pytest.raises(ValueError) as caught:
        getattr(tessera, READERS[reader])(path)
    assert str(caught.value) == (
        f"{path}: {DESCRIPTIONS[written]}, not {DESCRIPTIONS[reader]}; "
        f"read it with tessera.{READERS[written]} (or tessera.load, which reads every format)"
    )


@pytest.mark.fifo
def test_a_failed_read_of_a_fifo_does_not_open_it_again(sample: Matrix, tmp_path: pathlib.Path) -> None:
    # Opening a FIFO whose writer is gone waits for ever: in a child, with a time limit.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    script = (
        "import sys, threading, tessera\n"
        "def feed():\n"
        "    with open(sys.argv[1], 'wb') as out: out.write(b'PK\\x03\\x04' + bytes(60))\n"
        "threading.Thread(target=feed).start()\n"
        "try: tessera.read(sys.argv[1])\n"
        "except tessera.TesseraParseError as exc: print(exc)\n"
    )
    done = subprocess.run([sys.executable, "-c", script, str(fifo)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "invalid header record length" in done.stdout and "not a matrix file" not in done.stdout


@pytest.mark.parametrize(
    "content, message",
    [
        # No known format: the matrix reader's error is the better account.
        (b"\x00\x01\x02\x03\xff\xfe" * 8, "invalid header record length"),
        # A matrix file damaged after its header is still one.
        (None, "unexpected end of file"),
    ],
)
def test_read_keeps_its_own_error_when_no_other_format_fits(
    sample: Matrix, tmp_path: pathlib.Path, content: bytes | None, message: str
) -> None:
    path = tmp_path / "x.mat"
    path.write_bytes(content if content is not None else sample.to_bytes(zones="drop")[:-5])
    with pytest.raises(TesseraParseError, match=message) as caught:
        tessera.read(path)
    assert "not a matrix file" not in str(caught.value)


# ------------------------------------------------------- unknown tables


@pytest.mark.parametrize(
    "action",
    [
        lambda m: m["NOPE"],
        lambda m: m.get("NOPE", 1, 1),
        lambda m: m.__delitem__("NOPE"),
        lambda m: m.rename({"NOPE": "X"}),
        lambda m: m.set_type_code("NOPE", 2),
        lambda m: m.with_type_codes({"NOPE": 2}),
        lambda m: m.sel("NOPE"),
        lambda m: m.to_npz("never-written.npz", tables=["A", "NOPE"]),
    ],
)
def test_an_unknown_table_lists_the_tables(sample: Matrix, action: Callable[[Matrix], object]) -> None:
    with pytest.raises(KeyError) as caught:
        action(sample)
    assert caught.value.args == ("no table 'NOPE'; tables: 'A', 'B'",)


@pytest.mark.parametrize("kind", ["omx", "npz"])
def test_a_reader_names_its_file_before_the_tables(sample: Matrix, tmp_path: pathlib.Path, kind: str) -> None:
    pytest.importorskip(EXTRAS.get(kind, "numpy"))
    path = tmp_path / f"m.{kind}"
    _write(kind)(sample, path)
    with pytest.raises(KeyError) as caught:
        tessera.load(path, tables=["NOPE"])
    assert caught.value.args == (f"{path}: no table 'NOPE'; tables: 'A', 'B'",)


# ------------------------------------------------- files that do not open


@pytest.mark.parametrize("reader", ["read_omx", "read_npz", "read_csv", "read_parquet", "load"])
@pytest.mark.parametrize("target, error", [("missing.x", FileNotFoundError), (".", IsADirectoryError)])
def test_a_file_that_does_not_open_is_an_os_error(
    tmp_path: pathlib.Path, reader: str, target: str, error: type[OSError]
) -> None:
    kind = reader.removeprefix("read_")
    pytest.importorskip(EXTRAS.get(kind, "numpy"))
    if kind == "parquet":
        pytest.importorskip("pandas")
    path = tmp_path / target
    with pytest.raises(error) as caught:
        getattr(tessera, reader)(path)
    assert caught.value.filename == str(path)


@pytest.mark.parametrize("reader", ["read_omx", "read_npz", "read_csv", "read_parquet", "load"])
def test_a_source_that_is_no_file_is_a_type_error(reader: str) -> None:
    pytest.importorskip(EXTRAS.get(reader.removeprefix("read_"), "numpy"))
    with pytest.raises(TypeError):
        getattr(tessera, reader)(123)
