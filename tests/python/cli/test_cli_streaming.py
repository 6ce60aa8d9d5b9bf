"""The command line on matrices larger than it could hold: validate, info and
convert pass the rows through a few at a time, under an address-space limit
that a whole read does not fit in, and write what the whole-matrix path
writes."""

import gzip
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import tessera
from tessera.cli.commands import convert
from tessera.cli.main import main
from tessera.io.formats import longform
from tessera.io.formats import pandas as io_pandas

from support import not_under_asan

ZONES = 40
CODES = {"TIME": 2, "DIST": "S", "TRIPS": "D"}


@pytest.fixture(scope="module")
def matrix():
    rng = np.random.default_rng(5)
    arrays = {}
    for name in CODES:
        values = np.round(rng.gamma(1.5, 20.0, (ZONES, ZONES)), 3)
        values[rng.random((ZONES, ZONES)) < 0.7] = 0.0
        arrays[name] = values
    arrays["TRIPS"][2, 3] = np.nan
    return tessera.Matrix.from_arrays(arrays, type_codes=CODES)


@pytest.fixture
def streamed_only(monkeypatch):
    """Frames of a few origins, and no whole-matrix conversion to fall back on."""
    monkeypatch.setattr(longform, "_ROWS_PER_FRAME", 7 * ZONES)

    def whole(*args, **kwargs):
        raise AssertionError("converted through the whole matrix")

    monkeypatch.setattr(convert, "convert", whole)


def contents(path):
    if path.suffix == ".parquet":
        return pytest.importorskip("pandas").read_parquet(path)
    data = path.read_bytes()
    return gzip.decompress(data) if path.suffix == ".gz" else data


@pytest.mark.parametrize("suffix", [".csv", ".csv.gz", ".parquet"])
@pytest.mark.parametrize("extra", [[], ["--drop-zeros"], ["--tables", "TRIPS", "TIME"]])
def test_matrix_to_long_form_streams_what_a_whole_conversion_writes(matrix, tmp_path, suffix, extra, streamed_only):
    pytest.importorskip("pandas")
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
    source = tmp_path / "in.mat"
    matrix.save(source)
    whole = tmp_path / f"whole{suffix}"
    tessera.convert(source, whole, drop_zeros="--drop-zeros" in extra, tables=extra[1:] or None)
    target = tmp_path / f"streamed{suffix}"
    assert main(["convert", str(source), str(target), *extra]) == 0
    expected, got = contents(whole), contents(target)
    if suffix == ".parquet":
        assert got.equals(expected)
    else:
        assert got == expected


@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_sorted_long_form_with_zones_streams_to_the_bytes_of_a_whole_read(
    matrix, tmp_path, kind, monkeypatch, streamed_only
):
    pytest.importorskip("pandas")
    if kind == "parquet":
        pytest.importorskip("pyarrow")
    matrix.save(tmp_path / "m.mat")
    source = tmp_path / f"in.{kind}"
    tessera.convert(tmp_path / "m.mat", source, drop_zeros=True)
    whole = tmp_path / "whole.mat"
    tessera.convert(source, whole, zone_count=ZONES + 3, type_codes=2)
    # Chunks of a few rows, so that an origin's rows span two of them.
    monkeypatch.setattr(io_pandas, "ROWS_PER_SLICE", 13)
    target = tmp_path / "streamed.mat"
    assert main(["convert", str(source), str(target), "--zone-count", str(ZONES + 3), "--type-code", "2"]) == 0
    assert target.read_bytes() == whole.read_bytes()


@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_type_codes_per_table_keep_conversions_streaming(matrix, tmp_path, kind, streamed_only):
    pytest.importorskip("pandas")
    if kind == "parquet":
        pytest.importorskip("pyarrow")
    codes = {"TIME": 1, "DIST": "D"}
    source = tmp_path / "m.mat"
    matrix.save(source)
    expected_long = tmp_path / f"whole.{kind}"
    tessera.convert(source, expected_long)
    # streamed_only fails any conversion that holds the whole matrix.
    long = tmp_path / f"in.{kind}"
    assert main(["convert", str(source), str(long), "--type-code", "TIME=1", "DIST=D"]) == 0
    assert contents(long).equals(contents(expected_long)) if kind == "parquet" else contents(long) == contents(expected_long)
    whole = tmp_path / "whole.mat"
    tessera.convert(long, whole, zone_count=ZONES, type_codes=codes)
    target = tmp_path / "back.mat"
    assert main(["convert", str(long), str(target), "--zone-count", str(ZONES), "--type-code", "TIME=1", "DIST=D"]) == 0
    assert target.read_bytes() == whole.read_bytes()
    assert tessera.info(target).type_codes == {"TIME": "1", "DIST": "D", "TRIPS": "D"}


@pytest.mark.parametrize(
    ("rows", "outcome"),
    [
        ("origin,destination,T\n2,1,5\n1,2,7\n", "converted"),  # not sorted: read whole
        ("origin,destination,T\n1,2,5\n1,2,7\n", "occurs more than once"),
        ("origin,destination,T\n1,9,5\n", "destination zone 9 is outside 1..3"),
        ("origin,destination,T\n1,2,x\n", "does not hold numbers"),
    ],
)
def test_long_form_that_cannot_stream_gets_the_whole_reads_result(tmp_path, capsys, rows, outcome):
    pytest.importorskip("pandas")
    source = tmp_path / "in.csv"
    source.write_text(rows)
    target = tmp_path / "out.mat"
    target.write_bytes(b"old")
    status = main(["convert", str(source), str(target), "--zone-count", "3"])
    err = capsys.readouterr().err
    if outcome == "converted":
        assert status == 0
        assert tessera.read(target).equals(tessera.load(source, zone_count=3), 0)
    else:
        assert status == 1 and outcome in err and target.read_bytes() == b"old"


def test_a_damaged_row_fails_the_streamed_conversion_and_keeps_the_target(matrix, tmp_path, capsys, streamed_only):
    pytest.importorskip("pandas")
    image = matrix.to_bytes()
    source = tmp_path / "in.mat"
    source.write_bytes(image[: len(image) - 50])
    with pytest.raises(tessera.TesseraParseError) as whole:
        tessera.read(source)
    target = tmp_path / "out.csv"
    target.write_bytes(b"old")
    assert main(["convert", str(source), str(target)]) == 1
    assert capsys.readouterr().err.strip() == f"tessera convert: error: {whole.value}"
    assert target.read_bytes() == b"old" and sorted(os.listdir(tmp_path)) == ["in.mat", "out.csv"]


# ------------------------------------------------------ bounded memory

BIG_ZONES, BIG_TABLES = 4500, 4
# The values alone of a whole read take 648 MB; the interpreter, NumPy and
# pandas about 350 MB of address space.
LIMIT = 600 << 20


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """A valid file of 4500 zones whose only non-zero cells are the diagonal."""
    path = tmp_path_factory.mktemp("big") / "big.mat"
    rows = np.zeros((BIG_TABLES, BIG_ZONES))
    with tessera.open_writer(path, BIG_ZONES, {f"T{i}": "D" for i in range(BIG_TABLES)}) as writer:
        for origin in range(1, BIG_ZONES + 1):
            rows[:, origin - 1] = origin + 0.5
            writer.write_rows(rows)
            rows[:, origin - 1] = 0.0
    return path


def _limit_address_space():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def run_limited(*argv):
    """`tessera ARGV` in a process whose address space is capped at `LIMIT`;
    without pyarrow, whose allocator reserves far more than it uses."""
    code = "import sys; sys.modules['pyarrow'] = None; from tessera.cli.main import main; sys.exit(main(sys.argv[1:]))"
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.dirname(os.path.dirname(tessera.__file__)), env.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-c", code, *map(str, argv)],
        capture_output=True,
        text=True,
        env=env,
        preexec_fn=_limit_address_space,
        timeout=120,
    )


@not_under_asan
@pytest.mark.rlimit("AS")
def test_validate_and_info_stream_under_a_limit_a_whole_read_exceeds(big, tmp_path):
    # The limit bites: a conversion through the whole matrix cannot run.
    refused = run_limited("convert", big, tmp_path / "out.npz")
    assert refused.returncode == 1 and "cannot allocate" in refused.stderr
    assert not (tmp_path / "out.npz").exists()

    done = run_limited("validate", big)
    assert (done.returncode, done.stdout.strip()) == (0, f"{big}: OK (4500 zones, 4 tables)")

    done = run_limited("info", "--json", big)
    assert done.returncode == 0, done.stderr
    (record,) = json.loads(done.stdout)
    total = float(np.sum(np.arange(1, BIG_ZONES + 1) + 0.5))
    assert record["memory_bytes"] == BIG_TABLES * BIG_ZONES**2 * 8
    for table in record["tables"]:
        assert table["total"] == table["diagonal_total"] == total
        assert table["zero_share"] == (BIG_ZONES**2 - BIG_ZONES) / BIG_ZONES**2


@not_under_asan
@pytest.mark.rlimit("AS")
def test_conversion_to_csv_streams_under_the_same_limit(big, tmp_path):
    pd = pytest.importorskip("pandas")
    target = tmp_path / "big.csv.gz"
    done = run_limited("convert", big, target, "--drop-zeros")
    assert done.returncode == 0, done.stderr
    frame = pd.read_csv(target)
    expected = np.arange(1, BIG_ZONES + 1)
    assert np.array_equal(frame["origin"], expected) and np.array_equal(frame["destination"], expected)
    for i in range(BIG_TABLES):
        assert np.array_equal(frame[f"T{i}"], expected + 0.5)
