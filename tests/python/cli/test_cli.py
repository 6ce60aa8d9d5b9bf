"""The ``tessera`` command: every subcommand through its exit status and output.

Most cases call `main` in-process; a few run ``python -m tessera`` to see
what a shell sees (exit status, a single error line, no traceback).
"""

from __future__ import annotations

import importlib
import io
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import tessera
from tessera import Matrix
from tessera.cli.main import main

from support import run


@pytest.fixture
def files(tmp_path: pathlib.Path) -> dict[str, pathlib.Path]:
    trips = np.array([[1.0, 2.0, 0.0], [0.0, 4.0, 5.5], [0.0, 0.0, 8.25]])
    time = np.array([[1.5, 10.0, 20.0], [10.0, 1.5, 12.0], [20.0, 12.0, 1.5]])
    m = Matrix.from_arrays({"TRIPS": trips, "TIME": time}, {"TRIPS": 2, "TIME": 1}, run_id="BASE")
    a = tmp_path / "a.mat"
    m.save(a)
    # B: one trip cell clearly different; one time cell within TIME's
    # tolerance (half of 0.1), stored exactly in B.
    changed = m.with_type_codes({"TIME": "D"})
    changed.set("TRIPS", 2, 3, 5.6)
    changed.set("TIME", 3, 1, 20.04)
    b = tmp_path / "b.mat"
    changed.save(b)
    broken = tmp_path / "broken.mat"
    broken.write_bytes(a.read_bytes() + b"\x01\x02")
    return {"a": a, "b": b, "broken": broken, "missing": tmp_path / "missing.mat"}


class TestInfo:
    def test_text(self, capsys: pytest.CaptureFixture[str], files: dict[str, pathlib.Path]) -> None:
        status, out, err = run(capsys, "info", files["a"])
        assert status == 0 and err == ""
        assert str(files["a"]) in out and "zones      3" in out and "run id     BASE" in out
        lines = [line.split() for line in out.splitlines()]
        assert ["1", "TRIPS", "2", "20.75", "13.25", "44.4%"] in lines
        assert ["2", "TIME", "1", "88.5", "4.5", "0.0%"] in lines

    def test_json_and_header_only(self, capsys: pytest.CaptureFixture[str], files: dict[str, pathlib.Path]) -> None:
        status, out, _ = run(capsys, "info", "--json", files["a"], files["b"])
        records = json.loads(out)
        assert status == 0 and [r["file"] for r in records] == [str(files["a"]), str(files["b"])]
        trips = records[0]["tables"][0]
        assert (trips["name"], trips["type_code"], trips["total"], trips["diagonal_total"]) == ("TRIPS", "2", 20.75, 13.25)
        assert trips["zero_share"] == pytest.approx(4 / 9)
        assert records[0]["memory_bytes"] == 2 * 9 * 8 and records[0]["run_id"] == "BASE"
        status, out, _ = run(capsys, "info", "--header", "--json", files["broken"])
        header = json.loads(out)[0]
        assert status == 0 and header["zone_count"] == 3 and "total" not in header["tables"][0]

    def test_nan_totals_stay_valid_json(self, capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path) -> None:
        path = tmp_path / "nan.mat"
        Matrix.from_arrays({"T": np.array([[np.nan, 1.0], [np.inf, 0.0]])}).save(path)
        status, out, _ = run(capsys, "info", "--json", path)
        assert status == 0 and json.loads(out)[0]["tables"][0]["total"] == "NaN"

    def test_every_way_of_reading_gives_the_same_figures(
        self, capsys: pytest.CaptureFixture[str], files: dict[str, pathlib.Path]
    ) -> None:
        # A matrix file is summarised in one streaming pass, another format
        # loaded whole; one record builder serves both and the header alone.
        npz = files["a"].parent / "a.npz"
        tessera.read(files["a"]).to_npz(npz)
        status, out, _ = run(capsys, "info", "--json", files["a"], npz)
        streamed, whole = json.loads(out)
        status_header, out, _ = run(capsys, "info", "--json", "--header", files["a"])
        (header,) = json.loads(out)
        assert status == status_header == 0 and whole["format"] == "npz"
        assert streamed["tables"] == whole["tables"]
        for key in ("zone_count", "table_count", "banner", "run_id", "memory_bytes"):
            assert streamed[key] == whole[key] == header[key], key
        assert header["tables"] == [{k: t[k] for k in ("index", "name", "type_code")} for t in streamed["tables"]]

    @pytest.mark.parametrize(
        ("which", "message"),
        [
            ("missing", "No such file"),
            ("broken", "trailing bytes"),
            ("empty", "unexpected end of file"),
            ("picture", "unrecognised file format"),
            ("table", "no 'origin' column"),
        ],
    )
    def test_bad_file_is_one_line(
        self, capsys: pytest.CaptureFixture[str], files: dict[str, pathlib.Path], which: str, message: str
    ) -> None:
        folder = files["a"].parent
        files["empty"] = folder / "empty.mat"
        files["empty"].write_bytes(b"")
        files["picture"] = folder / "picture.png"
        files["picture"].write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4)
        files["table"] = folder / "table.csv"
        files["table"].write_text("from,to,trips\n1,2,3.5\n")
        if which == "table":
            pytest.importorskip("pandas")
        status, out, err = run(capsys, "info", files[which])
        assert status == 1 and out == ""
        assert err.count("\n") == 1 and err.startswith("tessera info: error: ") and message in err
        # The other files are still shown; the status still reports the failure.
        status, out, err = run(capsys, "info", files["a"], files[which], files["b"])
        assert status == 1 and out.count("TRIPS") == 2 and err.count("\n") == 1


class TestValidate:
    def test_text(self, capsys: pytest.CaptureFixture[str], files: dict[str, pathlib.Path]) -> None:
        status, out, _ = run(capsys, "validate", files["a"])
        assert status == 0 and out == f"{files['a']}: OK (3 zones, 2 tables)\n"
        size = files["a"].stat().st_size
        status, out, _ = run(capsys, "validate", files["a"], files["broken"], files["missing"])
        lines = out.splitlines()
        assert status == 1 and len(lines) == 3
        assert lines[1] == (
            f"{files['broken']}: INVALID: at byte offset {size}: "
            "trailing bytes after the final expected row record [trailing_bytes]"
        )
        assert lines[2].startswith(f"{files['missing']}: INVALID: I/O error: ") and lines[2].endswith("[io]")

    def test_json(self, capsys: pytest.CaptureFixture[str], files: dict[str, pathlib.Path]) -> None:
        status, out, _ = run(capsys, "validate", "--json", files["a"], files["broken"])
        good, bad = json.loads(out)
        assert status == 1 and good["valid"] and not bad["valid"]
        assert (bad["error"], bad["kind"], bad["offset"]) == ("TesseraParseError", "trailing_bytes", files["a"].stat().st_size)


class TestConvert:
    @pytest.mark.parametrize(("target", "needs"), [("out.npz", None), ("out.omx", "h5py"), ("out.csv", "pandas"), ("out.parquet", "pyarrow"), ("out.mat", None)])
    def test_targets_round_trip(self, capsys: pytest.CaptureFixture[str], files: dict[str, pathlib.Path], target: str, needs: str | None) -> None:
        if needs:
            pytest.importorskip(needs)
        out_path = files["a"].parent / target
        status, out, err = run(capsys, "convert", files["a"], out_path)
        assert status == 0 and err == "" and f"-> {out_path}" in out
        status, out, _ = run(capsys, "diff", files["a"], out_path)
        assert status == 0, out
        back = tessera.load(out_path)
        np.testing.assert_array_equal(back.to_numpy(), tessera.read(files["a"]).to_numpy())

    @pytest.mark.parametrize(
        ("extra", "zones", "message"),
        [
            ([], 20, "tessera convert: warning: zone ids 1..20 written at their own positions of the matrix file (zones 1..20): "
             "2 empty zones added for the absent ids; --drop-zone-labels writes the zones by position instead"),
            (["--drop-zone-labels"], 18, None),
            (["--zone-count", "20"], 20, None),
            # The old spelling, for one release: the same, and a note.
            (["--zones", "20"], 20, "tessera convert: note: --zones is deprecated; use --zone-count "
             "(--zones goes in the next release)"),
        ],
    )
    def test_empty_zones_survive_a_sparse_csv(
        self, capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path, extra: list[str], zones: int, message: str | None
    ) -> None:
        pytest.importorskip("pandas")
        values = np.arange(1.0, 401.0).reshape(1, 20, 20)
        values[:, [6, 11], :] = values[:, :, [6, 11]] = 0.0  # zones 7 and 12 have no trips
        tessera.save(tmp_path / "a.mat", values, names=["TRIPS"])
        # A sparse table from elsewhere, without a row for either zone.
        frame = tessera.read(tmp_path / "a.mat").to_pandas()
        frame[frame.TRIPS != 0].to_csv(tmp_path / "f.csv", index=False)
        status, out, err = run(capsys, "convert", tmp_path / "f.csv", tmp_path / "b.mat", *extra)
        assert status == 0 and f"{zones} zones" in out and err.strip() == (message or "")
        back = tessera.read(tmp_path / "b.mat")
        kept = np.delete(np.arange(20), [6, 11]) if zones == 18 else np.arange(20)
        np.testing.assert_array_equal(back["TRIPS"], values[0][np.ix_(kept, kept)])

    def test_a_csv_without_zeros_keeps_every_zone(self, capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path) -> None:
        pytest.importorskip("pandas")
        values = np.zeros((1, 6, 6))
        values[0, 0, 1], values[0, 2, 2] = 3.0, 4.0  # zones 2 (no origin trips), 4, 5 and 6 (none) come last
        tessera.save(tmp_path / "a.mat", values, names=["TRIPS"])
        assert run(capsys, "convert", tmp_path / "a.mat", tmp_path / "f.csv", "--drop-zeros")[0] == 0
        assert (tmp_path / "f.csv").read_text().splitlines()[1:] == ["1,2,3", "2,2,0", "3,3,4", "4,4,0", "5,5,0", "6,6,0"]
        status, out, err = run(capsys, "convert", tmp_path / "f.csv", tmp_path / "b.mat")
        assert (status, err) == (0, "") and (tmp_path / "b.mat").read_bytes() == (tmp_path / "a.mat").read_bytes()

    def test_tables_type_codes_and_detection(self, capsys: pytest.CaptureFixture[str], files: dict[str, pathlib.Path]) -> None:
        folder = files["a"].parent
        npz = folder / "no-suffix"
        status, _, _ = run(capsys, "convert", files["a"], npz, "--to", "npz")
        assert status == 0 and tessera.detect_format(npz) == "npz"
        target = folder / "picked.mat"
        status, _, _ = run(capsys, "convert", npz, target, "--tables", "TIME", "--type-code", "TIME=0")
        m = tessera.read(target)
        assert status == 0 and m.type_codes == {"TIME": "0"} and m.get("TIME", 1, 1) == 2.0
        status, _, _ = run(capsys, "convert", files["a"], target, "--type-code", "S")
        assert status == 0 and tessera.read(target).type_codes == {"TRIPS": "S", "TIME": "S"}

    @pytest.mark.parametrize(
        ("argv", "status", "message"),
        [
            (["{a}", "{dir}/out.xyz"], 2, "cannot tell the format"),
            (["{a}", "{dir}/out.mat", "--type-code", "T=x"], 2, "--type-code"),
            (["{a}", "{dir}/out.mat", "--type-code", "1", "TIME=2"], 2, "either one CODE"),
            (["{a}", "{dir}/out.npz", "--drop-zeros"], 2, "--drop-zeros"),
            (["{a}", "{dir}/out.csv", "--compress"], 2, "--compress applies to npz targets"),
            (["{a}", "{dir}/out.npz", "--drop-zone-labels"], 2, "--drop-zone-labels applies to mat targets"),
            (["{a}", "{dir}/out.mat", "--to", "xml"], 2, "invalid choice"),
            (["{a}", "{dir}/out.mat", "--tables", "NOPE"], 1, "NOPE"),
            (["{a}", "{dir}/out.mat", "--type-code", "NOPE=1"], 1, "NOPE"),
            (["{missing}", "{dir}/out.mat"], 1, "missing.mat"),
            (["{broken}", "{dir}/out.mat"], 1, "trailing bytes"),
        ],
    )
    def test_errors_leave_no_target(
        self, capsys: pytest.CaptureFixture[str], files: dict[str, pathlib.Path], argv: list[str], status: int, message: str
    ) -> None:
        folder = files["a"].parent
        before = sorted(os.listdir(folder))
        names = {"a": files["a"], "missing": files["missing"], "broken": files["broken"], "dir": folder}
        got, out, err = run(capsys, "convert", *[item.format(**names) for item in argv])
        assert (got, out) == (status, "")
        assert message in err.splitlines()[-1] and "Traceback" not in err
        assert sorted(os.listdir(folder)) == before

    def test_failed_write_keeps_the_old_target(self, capsys: pytest.CaptureFixture[str], files: dict[str, pathlib.Path]) -> None:
        folder = files["a"].parent
        odd = folder / "odd.mat"
        odd.write_bytes(files["a"].read_bytes().replace(b"\x00TIME=1", b"\x00T\xc3\xa9E=1", 1))
        assert tessera.read(odd).table_names == ["TRIPS", "T\u00e9E"]
        target = folder / "target.mat"
        target.write_bytes(b"keep me")
        status, _, err = run(capsys, "convert", odd, target)
        assert status == 1 and "non-ASCII" in err and target.read_bytes() == b"keep me"


class TestDiff:
    def test_equal_and_different(self, capsys: pytest.CaptureFixture[str], files: dict[str, pathlib.Path]) -> None:
        status, out, _ = run(capsys, "diff", files["a"], files["a"])
        assert status == 0 and "equal within tolerance" in out
        status, out, _ = run(capsys, "diff", files["a"], files["b"])
        assert status == 1 and "differ in 1 of 2 tables" in out
        rows = {line.split()[0]: line.split() for line in out.splitlines()[2:]}
        # TRIPS (2 decimals, tolerance 0.005) differs by 0.1 at (2, 3); TIME
        # (1 decimal, tolerance 0.05) only by 0.04.
        assert rows["TRIPS"][1:6] == ["0.005", "1", "0.1", "(2,", "3)"]
        assert rows["TIME"][1:3] == ["0.05", "0"]
        status, out, _ = run(capsys, "diff", files["a"], files["b"], "--tol", "0.2")
        assert status == 0
        status, out, _ = run(capsys, "diff", files["a"], files["b"], "--tol", "0")
        assert status == 1 and "differ in 2 of 2 tables" in out

    def test_json_nan_and_missing_tables(self, capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path) -> None:
        x = np.array([[np.nan, 1.0], [2.0, 3.0]])
        a, b = tmp_path / "a.mat", tmp_path / "b.mat"
        Matrix.from_arrays({"T": x, "U": x}).save(a)
        y = x.copy()
        y[1, 0] = np.nan
        Matrix.from_arrays({"T": y, "V": x}).save(b)
        status, out, _ = run(capsys, "diff", "--json", a, b)
        report = json.loads(out)
        tables = {t["name"]: t for t in report["tables"]}
        assert status == 1 and not report["equal"]
        assert tables["T"]["differing_cells"] == 1 and tables["T"]["max_abs_diff"] == "Infinity"
        assert (tables["T"]["origin"], tables["T"]["destination"]) == (2, 1)
        assert tables["U"]["only_in"] == "a" and tables["V"]["only_in"] == "b"

    def test_zone_count_mismatch(self, capsys: pytest.CaptureFixture[str], files: dict[str, pathlib.Path], tmp_path: pathlib.Path) -> None:
        other = tmp_path / "four.mat"
        Matrix.create(4, {"TRIPS": 2}).save(other)
        status, out, _ = run(capsys, "diff", files["a"], other)
        assert status == 1 and "3 zones against 4" in out and "1 zones only in" in out

    def test_columns_line_up_with_their_headers(self, capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path) -> None:
        # Cells wider than their headers (a long name, a count with
        # separators, a far position, a large change) and narrower ones.
        n = 1200
        base = np.zeros((n, n))
        a, b = tmp_path / "a.mat", tmp_path / "b.mat"
        Matrix.from_arrays({"T": base, "A_RATHER_LONG_TABLE_NAME": base, "GONE": base}, {"T": 2}).save(a)
        changed = base.copy()
        changed[:2, :] = 1.0
        changed[n - 1, n - 2] = 1e12
        Matrix.from_arrays({"T": base, "A_RATHER_LONG_TABLE_NAME": changed}, {"T": 2}).save(b)
        status, out, _ = run(capsys, "diff", a, b)
        header, *rows = out.splitlines()[1:]
        assert status == 1 and len(rows) == 3 and "(1200, 1199)" in out and "2,401" in out
        titles = ["tolerance", "differing cells", "largest difference", "total change (b - a)", "relative"]
        for row in rows:
            assert row.index(row.split()[0]) == header.index("table")
            if "only in" in row:
                continue
            for title in titles:  # right-aligned: each cell ends where its header ends
                end = header.index(title) + len(title)
                assert row[end - 1] != " " and row[end : end + 1] in ("", " "), (title, row)
            start = header.index("at (origin")  # left-aligned
            assert row[start] in "(-" and row[start - 1] == " ", row

    def test_bad_tolerance(self, capsys: pytest.CaptureFixture[str], files: dict[str, pathlib.Path]) -> None:
        status, _, err = run(capsys, "diff", files["a"], files["b"], "--tol", "-1")
        assert status == 2 and "--tol" in err


def test_plot(capsys: pytest.CaptureFixture[str], files: dict[str, pathlib.Path]) -> None:
    pytest.importorskip("matplotlib")
    out_path = files["a"].parent / "trips.png"
    for table in ("TRIPS", "2"):
        status, out, err = run(capsys, "plot", files["a"], "--table", table, "-o", out_path)
        assert status == 0 and err == "" and out_path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    status, _, err = run(capsys, "plot", files["a"], "--table", "NOPE", "-o", out_path)
    assert status == 1 and "NOPE" in err


def test_demo(capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path) -> None:
    status, out, err = run(capsys, "demo", "--dir", tmp_path, "--zone-count", "60", "--seed", "5")
    assert status == 0, err
    assert "identical to the generated values" in out
    sample = tessera.read(tmp_path / "sample.mat")
    assert sample.zone_count == 60 and sample.table_names == ["CAR", "PT", "DIST_KM", "CAR_TIME", "PT_TIME"]
    assert sample.total("CAR") > 0 and (tmp_path / "sample.npz").exists()
    np.testing.assert_array_equal(tessera.read_npz(tmp_path / "sample.npz").to_numpy(), sample.to_numpy())
    # Seeded: the same arguments give the same file.
    again = tmp_path / "again"
    run(capsys, "demo", "--dir", again, "--zone-count", "60", "--seed", "5")
    assert (again / "sample.mat").read_bytes() == (tmp_path / "sample.mat").read_bytes()


def test_demo_writes_to_a_temporary_folder(
    capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # Never into the current folder (it may be a source tree); the output
    # says where the files went.
    import tempfile

    work, temporary = tmp_path / "work", tmp_path / "tmp"
    work.mkdir()
    temporary.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    status, out, _ = run(capsys, "demo", "--zone-count", "20")
    (folder,) = temporary.iterdir()
    assert status == 0 and os.listdir(work) == [] and (folder / "sample.mat").exists()
    assert f"files go to {folder}" in out and f"tessera info {folder / 'sample.mat'}" in out


class _Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize(("json_output", "bar"), [(False, True), (True, False)])
def test_progress_only_on_a_terminal_without_json(
    monkeypatch: pytest.MonkeyPatch, files: dict[str, pathlib.Path], json_output: bool, bar: bool
) -> None:
    pytest.importorskip("tqdm")
    terminal = _Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    assert main(["info", *(["--json"] if json_output else []), str(files["a"]), str(files["b"])]) == 0
    assert ("info" in terminal.getvalue()) is bar
    # Piped (not a terminal): never a bar.
    piped = io.StringIO()
    monkeypatch.setattr(sys, "stderr", piped)
    assert main(["info", str(files["a"]), str(files["b"])]) == 0
    assert piped.getvalue() == ""


def test_convert_shows_progress_on_a_terminal(monkeypatch: pytest.MonkeyPatch, files: dict[str, pathlib.Path]) -> None:
    pytest.importorskip("tqdm")
    pytest.importorskip("pandas")
    terminal = _Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    target = files["a"].parent / "out.csv.gz"
    assert main(["convert", str(files["a"]), str(target)]) == 0
    assert main(["convert", str(target), str(files["a"].parent / "back.npz")]) == 0
    assert "CSV" in terminal.getvalue() and "NPZ" in terminal.getvalue()


@pytest.mark.parametrize("command", ["info", "validate", "convert", "diff", "plot", "demo"])
def test_help(capsys: pytest.CaptureFixture[str], command: str) -> None:
    with pytest.raises(SystemExit) as caught:
        main([command, "--help"])
    assert caught.value.code == 0 and f"usage: tessera {command}" in capsys.readouterr().out


def test_zones_is_a_deprecated_spelling(capsys: pytest.CaptureFixture[str]) -> None:
    for command in ("convert", "demo"):
        with pytest.raises(SystemExit):
            main([command, "--help"])
        help_text = " ".join(capsys.readouterr().out.split())
        assert "--zone-count N" in help_text and "--zones N deprecated: the old name of --zone-count" in help_text


def test_usage_errors(capsys: pytest.CaptureFixture[str]) -> None:
    assert main([]) == 2
    # --infer-zones was never read and is gone.
    for argv in (["info"], ["bogus"], ["diff", "a"], ["info", "--nope", "x"], ["convert", "a", "b", "--infer-zones"]):
        with pytest.raises(SystemExit) as caught:
            main(argv)
        assert caught.value.code == 2


def test_as_a_process(files: dict[str, pathlib.Path]) -> None:
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}

    def shell(*argv: object) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-m", "tessera", *map(str, argv)], capture_output=True, text=True, env=env, timeout=120
        )

    done = shell("validate", files["a"])
    assert done.returncode == 0 and done.stdout.endswith("OK (3 zones, 2 tables)\n")
    done = shell("info", files["missing"])
    assert done.returncode == 1 and "Traceback" not in done.stderr and done.stderr.count("\n") == 1
    done = shell("diff", files["a"], files["b"])
    assert done.returncode == 1
    done = shell("convert", files["a"], files["a"].parent / "x.unknown")
    assert done.returncode == 2 and "Traceback" not in done.stderr
    done = shell("--version")
    assert done.returncode == 0 and done.stdout.startswith("tessera ")


def test_the_console_script_is_main() -> None:
    # The installed ``tessera`` command names a module and a function by
    # text; moving either breaks only the installed command.
    pyproject = pathlib.Path(__file__).resolve().parents[3] / "pyproject.toml"
    if not pyproject.exists():
        pytest.skip("not run from a source tree")
    scripts = pyproject.read_text(encoding="utf-8").split("[project.scripts]", 1)[1].split("\n[", 1)[0]
    (target,) = [line.split("=", 1)[1].strip().strip('"') for line in scripts.splitlines() if line.startswith("tessera ")]
    module, _, function = target.partition(":")
    assert getattr(importlib.import_module(module), function) is main
