"""The command line and the interchange readers under hostile and awkward input.

Every bad input is built here from bytes. Each one, run through every
subcommand with and without ``--json``, must cost exactly one error line on
standard error naming it (validate reports it as INVALID on standard output
instead, as its answer), never a traceback, and must not hide the good files
of the same batch. Targets that are FIFOs or devices receive the bytes and
stay what they are; pipes are read once.
"""

from __future__ import annotations

import contextlib
import gzip
import io
import json
import lzma
import os
import pathlib
import re
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import zipfile
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
import pytest

import tessera
from tessera import Matrix
from tessera.io.handles import atomic_path

from support import header, record, run, save_as

CSV = b"origin,destination,T\n" + b"".join(b"%d,%d,%d.5\n" % (o, d, o * d) for o in range(1, 30) for d in range(1, 30))


def _flip(data: bytes, at: int) -> bytes:
    changed = bytearray(data)
    changed[at] ^= 0xFF
    return bytes(changed)


def _npz_member_not_an_array() -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("T.npy", b"no array here")
    return buffer.getvalue()


def _npz_bad_crc() -> bytes:
    buffer = io.BytesIO()
    np.savez(buffer, T=np.arange(400.0).reshape(20, 20))
    data = buffer.getvalue()
    # A byte of the array's values: the member's checksum no longer matches.
    return _flip(data, data.index(b"\x93NUMPY") + 300)


def _omx_damaged_metadata() -> bytes:
    h5py = pytest.importorskip("h5py")
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as f:
        f.attrs["SHAPE"] = np.array([3, 3], dtype=np.int32)
        f.create_group("data").create_dataset("T", data=np.ones((3, 3)))
    data = bytearray(buffer.getvalue())
    # The datatype message of the SHAPE attribute, just after its name.
    at = data.index(b"SHAPE") + 8
    data[at : at + 16] = b"\xff" * 16
    return bytes(data)


def _omx_of_70000_zones() -> bytes:
    h5py = pytest.importorskip("h5py")
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as f:
        f.attrs["SHAPE"] = np.array([70_000, 70_000], dtype=np.int32)
        # Declared, never written: the file stays small.
        f.create_group("data").create_dataset("T", shape=(70_000, 70_000), dtype="f8", chunks=(1, 70_000))
    return buffer.getvalue()


_GZIP = gzip.compress(CSV)
_XZ = lzma.compress(CSV)
_GOOD = Matrix.from_arrays({"T": np.arange(9.0).reshape(3, 3)}, "D").to_bytes()

# name -> (file content, words the error must contain). Built lazily so that
# a case needing an optional package skips alone.
HOSTILE: dict[str, tuple[Callable[[], bytes], str]] = {
    "header of 65535 zones": (lambda: header(65535), "cannot allocate"),
    "truncated gzip": (lambda: _GZIP[: len(_GZIP) // 2], "truncated gzip"),
    "corrupt gzip": (lambda: _flip(_GZIP, 40), "gzip"),
    "truncated xz": (lambda: _XZ[: len(_XZ) // 2], "truncated xz"),
    "corrupt xz": (lambda: _flip(_XZ, 60), "xz"),
    "NUL bytes": (lambda: b"\0" * 100_000, "binary data"),
    "UTF-16 CSV": (lambda: "origin,destination,T\n1,1,1\n".encode("utf-16"), "save it as UTF-8"),
    "NPZ bad CRC": (_npz_bad_crc, "CRC"),
    "NPZ member not an array": (_npz_member_not_an_array, "not a NumPy array"),
    "OMX damaged metadata": (_omx_damaged_metadata, "damaged OMX file"),
    "OMX of 70,000 zones": (_omx_of_70000_zones, "70000 zones; a matrix holds 1..32000"),
    "damaged first length": (lambda: struct.pack("<I", 65535) + _GOOD[4:], "at byte offset"),
    "empty": (lambda: b"", "unexpected end of file"),
    "text, not a table": (lambda: b"hello\n", "'origin'"),
    "text of ragged rows": (lambda: b"origin,destination,T\n1,1,1\n1,2,3,4,5\n", "not a long-form CSV table"),
}

# What info and validate, which stream, say instead: they never hold the
# declared matrix, so they reach the missing rows.
STREAMED: dict[str, str] = {"header of 65535 zones": "at byte offset 91: unexpected end of file"}


def _streamed_words(bad: pathlib.Path, words: str) -> str:
    case = bad.stem.removeprefix("bad-").replace("_", " ")
    return STREAMED.get(case, words)


@pytest.fixture(params=sorted(HOSTILE))
def hostile(request: pytest.FixtureRequest, tmp_path: pathlib.Path) -> tuple[pathlib.Path, str]:
    make, words = HOSTILE[request.param]
    if request.param in ("text, not a table", "text of ragged rows", "truncated gzip", "corrupt gzip", "truncated xz", "corrupt xz", "UTF-16 CSV"):
        pytest.importorskip("pandas")
    path = tmp_path / f"bad-{request.param.replace(' ', '_')}.dat"
    path.write_bytes(make())
    return path, words


@pytest.fixture
def good(tmp_path: pathlib.Path) -> list[pathlib.Path]:
    paths = [tmp_path / "good1.mat", tmp_path / "good2.mat"]
    for path in paths:
        path.write_bytes(_GOOD)
    return paths


def _one_error_line(err: str, path: pathlib.Path, words: str) -> None:
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert str(path) in lines[0] and words in lines[0], lines[0]
    assert "Traceback" not in err and len(lines[0]) < 400


@pytest.mark.parametrize("json_output", [False, True])
def test_info_reports_one_line_and_goes_on(
    capsys: pytest.CaptureFixture[str], hostile: tuple[pathlib.Path, str], good: list[pathlib.Path], json_output: bool
) -> None:
    bad, words = hostile
    words = _streamed_words(bad, words)
    status, out, err = run(capsys, "info", *(["--json"] if json_output else []), good[0], bad, good[1])
    assert status == 1
    _one_error_line(err, bad, words)
    if json_output:
        records = json.loads(out)
        assert [r["file"] for r in records] == [str(good[0]), str(bad), str(good[1])]
        assert words in records[1]["error"] and records[2]["zone_count"] == 3
    else:
        assert out.count("zones      3") == 2


@pytest.mark.parametrize("json_output", [False, True])
def test_validate_reports_each_file(
    capsys: pytest.CaptureFixture[str], hostile: tuple[pathlib.Path, str], good: list[pathlib.Path], json_output: bool
) -> None:
    bad, words = hostile
    words = _streamed_words(bad, words)
    status, out, err = run(capsys, "validate", *(["--json"] if json_output else []), good[0], bad, good[1])
    assert status == 1 and err == ""
    if json_output:
        results = json.loads(out)
        assert [r["valid"] for r in results] == [True, False, True] and words in results[1]["message"]
    else:
        lines = out.splitlines()
        assert len(lines) == 3 and lines[1].startswith(f"{bad}: INVALID: ") and words in lines[1]
        assert lines[0].endswith("OK (3 zones, 1 table)") and lines[2].endswith("OK (3 zones, 1 table)")


@pytest.mark.parametrize(("command", "status"), [("convert", 1), ("diff", 2), ("diff --json", 2), ("plot", 1)])
def test_single_input_commands_report_one_line(
    capsys: pytest.CaptureFixture[str],
    hostile: tuple[pathlib.Path, str],
    good: list[pathlib.Path],
    tmp_path: pathlib.Path,
    command: str,
    status: int,
) -> None:
    bad, words = hostile
    target = tmp_path / "out.npz"
    argv: dict[str, list[object]] = {
        "convert": ["convert", bad, target],
        "diff": ["diff", good[0], bad],
        "diff --json": ["diff", "--json", bad, good[0]],
        "plot": ["plot", bad, "-o", tmp_path / "out.png"],
    }
    got, out, err = run(capsys, *argv[command])
    _one_error_line(err, bad, words)
    if command == "diff --json":
        assert got == status and json.loads(out) == {"a": str(bad), "b": str(good[0]), "error": err.split(": error: ", 1)[1].strip()}
    else:
        assert (got, out) == (status, "")
    assert not target.exists() and not (tmp_path / "out.png").exists()


def test_debug_shows_the_traceback(capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path) -> None:
    bad = tmp_path / "zero.bin"
    bad.write_bytes(b"\0" * 64)
    status, _, err = run(capsys, "info", "--debug", bad)
    assert status == 1 and "Traceback" in err and err.rstrip().splitlines()[-1].startswith("tessera info: error: ")


# Only the errors raised on purpose for bad input blame the input; these,
# raised by our own code, are bugs whatever their class.
@pytest.mark.parametrize("bug", [AssertionError, KeyError, IndexError, TypeError])
def test_a_bug_of_ours_is_one_internal_error_line(
    capsys: pytest.CaptureFixture[str], good: list[pathlib.Path], monkeypatch: pytest.MonkeyPatch, bug: type[Exception]
) -> None:
    from tessera.cli.commands import info

    def broken(*args: object) -> dict[str, Any]:
        raise bug("an invariant of ours")

    monkeypatch.setattr(info, "info_record", broken)
    status, out, err = run(capsys, "info", "--json", good[0])
    assert status == 1 and "Traceback" not in err
    assert err.startswith("tessera info: internal error: ") and "an invariant of ours" in err and err.count("\n") == 1
    assert "an invariant of ours" in json.loads(out)[0]["error"]


def test_error_lines_quote_a_short_escaped_prefix(capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path) -> None:
    pytest.importorskip("pandas")
    bad = tmp_path / "wide.csv"
    # A header of control-free but enormous text, then a line with an escape.
    bad.write_bytes(b"a" * 1_000_000 + b"\n\x1b[31m\n")
    status, _, err = run(capsys, "info", bad)
    assert status == 1 and err.count("\n") == 1 and len(err) < 400 and "\x1b" not in err


@pytest.mark.parametrize(
    ("argv", "words"),
    [
        (["plot", "{good}", "--table", "5", "-o", "{dir}/x.png"], "no table 5: the file holds 1 table ('T')"),
        (["plot", "{good}", "--table", "NOPE", "-o", "{dir}/x.png"], "no table 'NOPE'; tables: 'T'"),
        (["convert", "{good}", "{dir}/x.mat", "--type-code", "NOPE=2"], "no table 'NOPE' to give a type code; tables: 'T'"),
        (["convert", "{csv}", "{dir}/x.mat", "--zone-count", "70000"], "70000 zones; a matrix holds 1..32000 zones"),
        (["convert", "{csv}", "{dir}/x.mat", "--tables", "X"], "no column 'X' (columns: "),
        (["convert", "{good}", "{dir}", "--to", "mat"], "a directory; refusing to write over it"),
    ],
)
def test_messages_say_what_is_wrong(
    capsys: pytest.CaptureFixture[str], good: list[pathlib.Path], tmp_path: pathlib.Path, argv: list[str], words: str
) -> None:
    csv = tmp_path / "far.csv"
    csv.write_text("origin,destination,T\n70000,1,1\n")
    if "{csv}" in argv:
        pytest.importorskip("pandas")
    names = {"good": good[0], "dir": tmp_path, "csv": csv}
    status, _, err = run(capsys, *[a.format(**names) for a in argv])
    assert status == 1 and err.count("\n") == 1 and words in err, err


@pytest.mark.parametrize(
    "failure",
    [
        lambda tmp: OSError(28, "No space left on device", tmp),
        lambda tmp: ValueError(f"cannot write {tmp!r}: out of luck"),  # as Arrow and h5py word theirs
    ],
)
def test_save_errors_name_the_target(tmp_path: pathlib.Path, failure: Callable[[str], Exception]) -> None:
    target = tmp_path / "m.mat"
    with pytest.raises(type(failure("x"))) as caught:
        with atomic_path(target) as tmp:
            raise failure(tmp)
    assert str(target) in str(caught.value) and ".part" not in str(caught.value)
    assert os.listdir(tmp_path) == []
    with pytest.raises(FileNotFoundError) as missing:
        Matrix.create(2, {"T": "D"}).save(tmp_path / "no-such-folder" / "m.mat")
    assert missing.value.filename == str(tmp_path / "no-such-folder" / "m.mat")


# ------------------------------------------------------------ detection


def _with_banner(banner: bytes) -> bytes:
    """The valid file `_GOOD` with another banner."""
    tables = (("T", "D"),)
    return header(3, tables, banner=banner) + _GOOD[len(header(3, tables)) :]


def _banner_record_of(size: int) -> bytes:
    """A valid matrix file whose first record (the banner) is `size` bytes long."""
    return _with_banner(b"B" * (size - 5))


@pytest.mark.parametrize(
    "image",
    [
        # The first length field spells gzip's signature (1f 8b 08 00).
        pytest.param(lambda: _banner_record_of(struct.unpack("<I", b"\x1f\x8b\x08\x00")[0]), id="gzip-like length"),
        # HDF5's signature at the user-block offset 512, inside the banner.
        pytest.param(
            lambda: _with_banner(b"B" * 508 + b"\x89HDF\r\n\x1a\n" + b"B" * 100),
            id="HDF5 signature at 512",
        ),
    ],
)
def test_a_matrix_file_is_never_taken_for_another_format(tmp_path: pathlib.Path, image: Callable[[], bytes]) -> None:
    path = tmp_path / "m.mat"
    path.write_bytes(image())
    assert tessera.detect_format(path) == "mat"
    np.testing.assert_array_equal(tessera.load(path)["T"], np.arange(9.0).reshape(3, 3))


@pytest.mark.device_nodes
def test_a_damaged_length_gets_the_readers_error(tmp_path: pathlib.Path) -> None:
    # A first length past the end of the file: not a header, but no other
    # format either. The reader says what is wrong and where, from a file
    # and from an endless device alike (which is never read to its end).
    path = tmp_path / "m.mat"
    path.write_bytes(struct.pack("<I", 65535) + _GOOD[4:])
    with pytest.raises(tessera.TesseraParseError) as expected:
        tessera.read(path)
    with pytest.raises(tessera.TesseraParseError) as caught:
        tessera.load(path)
    assert (caught.value.kind, caught.value.offset, str(caught.value)) == (
        expected.value.kind, expected.value.offset, str(expected.value)
    )
    # Past the banner record of 65535 bytes, a second length of 0xffffffff.
    endless = struct.pack("<I", 65535) + b"\xff" * 70_000
    with pipe_of(endless * 100) as pipe:
        with pytest.raises(tessera.TesseraParseError, match=r"^/dev/fd/\d+: at byte offset 65539: ") as caught:
            tessera.load(pipe)
    assert caught.value.kind == "invalid_header_length"


@pytest.mark.parametrize(
    "length",
    [
        pytest.param(3, id="too small"),
        pytest.param((1 << 20) + 1, id="over the record limit"),
        pytest.param(len(b"MAT PGM=TESSERA VER=0.4.3") + 5 | 0x8000_0000, id="a flipped high bit"),
        pytest.param(0xFFFF_FFFF, id="all ones"),
    ],
)
def test_a_length_no_header_may_have_is_still_a_damaged_matrix_file(
    capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path, length: int
) -> None:
    # No other format's signature and binary: the later header records make
    # it a matrix file, and the reader's error (with its offset) is the answer.
    path = tmp_path / "m.mat"
    path.write_bytes(struct.pack("<I", length) + _GOOD[4:])
    words = f"at byte offset 4: invalid header record length: record 1 has {length} bytes (minimum 4)"
    status, out, _ = run(capsys, "validate", path)
    assert (status, out) == (1, f"{path}: INVALID: {words} [invalid_header_length]\n")
    status, _, err = run(capsys, "info", path)
    assert (status, err) == (1, f"tessera info: error: {path}: {words}\n")
    with pytest.raises(tessera.TesseraParseError, match=re.escape(f"{path}: {words}")):
        tessera.load(path)


# ---------------------------------------------------------------- pipes


@contextlib.contextmanager
def pipe_of(data: bytes) -> Iterator[str]:
    """A path that reads `data` through a real pipe, fed by a thread."""
    read_end, write_end = os.pipe()

    def feed() -> None:
        with open(write_end, "wb") as out, contextlib.suppress(BrokenPipeError):
            out.write(data)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        yield f"/dev/fd/{read_end}"
    finally:
        os.close(read_end)  # a reader that stopped early unblocks the feeder
        feeder.join()


def _saved(kind: str, folder: pathlib.Path) -> tuple[Matrix, bytes]:
    needs = {"omx": "h5py", "csv": "pandas", "csv.gz": "pandas", "parquet": "pyarrow"}.get(kind)
    if needs:
        pytest.importorskip(needs)
    m = Matrix.from_arrays({"T": np.arange(16.0).reshape(4, 4), "U": np.eye(4)}, "D")
    path = folder / f"m.{kind}"
    save_as(m, path, kind.split(".")[0])
    return m, path.read_bytes()


@pytest.mark.device_nodes
@pytest.mark.parametrize("kind", ["mat", "npz", "omx", "csv", "csv.gz", "parquet"])
def test_pipes_are_read_once(capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path, kind: str) -> None:
    m, data = _saved(kind, tmp_path)
    with pipe_of(data) as path:
        np.testing.assert_array_equal(tessera.load(path).to_numpy(), m.to_numpy())
    with pipe_of(data) as path:
        status, out, err = run(capsys, "validate", path)
    assert (status, err) == (0, "") and out == f"{path}: OK (4 zones, 2 tables)\n"


@pytest.mark.device_nodes
def test_a_long_header_through_a_pipe(capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path) -> None:
    # The header outgrows the first read: detection reads on, and the reader
    # still gets every byte.
    data = _banner_record_of(200_000)
    with pipe_of(data) as path:
        status, out, _ = run(capsys, "info", "--header", "--json", path)
    assert status == 0 and json.loads(out)[0]["banner"] == "B" * 199_995
    with pipe_of(data) as path:
        assert tessera.load(path).total("T") == 36.0


_KINDS = ["mat", "npz", "omx", "csv", "parquet"]


@pytest.mark.parametrize(
    ("source_kind", "target_kind"), [(kind, "npz") for kind in _KINDS] + [("mat", kind) for kind in _KINDS if kind != "npz"]
)
def test_convert_reads_a_pipe_once(
    capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path, source_kind: str, target_kind: str
) -> None:
    # Detection takes the head of the pipe; the conversion must get it too.
    m, data = _saved(source_kind, tmp_path)
    _saved(target_kind, tmp_path)
    target = tmp_path / f"out.{target_kind}"
    with pipe_of(data) as path:
        status, out, err = run(capsys, "convert", path, target)
    assert (status, err) == (0, "") and out.startswith(f"{path} -> {target} ({target_kind}): 4 zones, 2 tables")
    np.testing.assert_array_equal(tessera.load(target).to_numpy(), m.to_numpy())


def _tessera_process(*argv: object, **options: Any) -> subprocess.Popen[bytes]:
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    return subprocess.Popen([sys.executable, "-m", "tessera", *map(str, argv)], env=env, **options)


@pytest.mark.parametrize("kind", ["mat", "npz", "csv"])
def test_a_dash_is_standard_input_and_output(tmp_path: pathlib.Path, kind: str) -> None:
    m, data = _saved(kind, tmp_path)
    process = _tessera_process("convert", "-", "-", "--to", "mat", stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = process.communicate(data, timeout=120)
    assert process.returncode == 0, err
    # The summary goes to standard error: standard output holds the file alone.
    assert err.decode().startswith("<stdin> -> <stdout> (mat): 4 zones, 2 tables")
    np.testing.assert_array_equal(tessera.read(out).to_numpy(), m.to_numpy())


@pytest.mark.parametrize("kind", ["mat", "csv", "npz"])
def test_a_closed_standard_output_is_not_a_fault_of_the_source(tmp_path: pathlib.Path, kind: str) -> None:
    if kind == "csv":
        pytest.importorskip("pandas")
    source = tmp_path / "big.mat"
    Matrix.from_arrays({"T": np.random.default_rng(3).random((300, 300))}, "D").save(source)
    # As `tessera convert big.mat - | head -c 10`: the reader goes away early.
    for target in ("-", "/dev/stdout"):
        process = _tessera_process("convert", source, target, "--to", kind, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert process.stdout is not None and process.stderr is not None
        assert len(process.stdout.read(10)) == 10
        process.stdout.close()
        err = process.stderr.read()
        assert process.wait(timeout=120) == 1 and err == b"", err


@pytest.mark.fifo
@pytest.mark.parametrize("kind", ["mat", "csv"])
def test_a_broken_pipe_names_the_target(capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path, kind: str) -> None:
    if kind == "csv":
        pytest.importorskip("pandas")
    source = tmp_path / "big.mat"
    Matrix.from_arrays({"T": np.random.default_rng(3).random((300, 300))}, "D").save(source)
    fifo = tmp_path / "out"
    os.mkfifo(fifo)

    def read_a_little() -> None:
        with open(fifo, "rb") as reader:
            reader.read(10)

    reader = threading.Thread(target=read_a_little)
    reader.start()
    try:
        status, _, err = run(capsys, "convert", source, fifo, "--to", kind)
    finally:
        reader.join(10)
    assert status == 1 and err.startswith(f"tessera convert: error: {fifo}: ") and "Broken pipe" in err
    assert str(source) not in err


# ------------------------------------------------------------ targets


@contextlib.contextmanager
def fifo_reader(path: pathlib.Path) -> Iterator[list[bytes]]:
    """Collect what is written into the FIFO at `path` (made here)."""
    os.mkfifo(path)
    received: list[bytes] = []

    def read() -> None:
        with open(path, "rb") as fifo:
            received.append(fifo.read())

    reader = threading.Thread(target=read)
    reader.start()
    try:
        yield received
    finally:
        if reader.is_alive():
            # Nothing opened it for writing: let the reader see an end.
            with contextlib.suppress(OSError):
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        reader.join(10)


@pytest.mark.fifo
@pytest.mark.parametrize("kind", ["mat", "npz", "csv", "omx"])
def test_a_fifo_target_receives_the_bytes(capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path, kind: str) -> None:
    m, _ = _saved(kind, tmp_path)
    source = tmp_path / "m.mat"
    m.save(source)
    fifo = tmp_path / "out"
    with fifo_reader(fifo) as received:
        status, _, err = run(capsys, "convert", source, fifo, "--to", kind)
    assert (status, err) == (0, "") and stat.S_ISFIFO(os.stat(fifo).st_mode)
    copy = tmp_path / f"copy.{kind}"
    copy.write_bytes(received[0])
    np.testing.assert_array_equal(tessera.load(copy).to_numpy(), m.to_numpy())
    assert sorted(os.listdir(tmp_path)) == sorted({f"m.{kind}", "m.mat", "out", f"copy.{kind}"})


def _make_node(path: pathlib.Path, kind: str) -> object:
    """A node of `kind` at `path`; the object keeps a socket open."""
    try:
        if kind == "character device":
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # as /dev/null
        elif kind == "block device":
            os.mknod(path, stat.S_IFBLK | 0o600, os.makedev(7, 0))  # a loop device, never opened
        elif kind == "socket":
            listener = socket.socket(socket.AF_UNIX)
            listener.bind(str(path))
            return listener
        else:
            path.mkdir()
    except (PermissionError, OSError) as exc:
        pytest.skip(f"cannot make a {kind} here: {exc}")
    return None


@pytest.mark.parametrize(
    "kind",
    [
        *(pytest.param(kind, marks=pytest.mark.device_nodes) for kind in ("character device", "block device", "socket")),
        "directory",
    ],
)
def test_nodes_are_never_replaced(tmp_path: pathlib.Path, kind: str) -> None:
    folder = pathlib.Path(os.environ.get("TMPDIR", "/tmp")) if kind == "socket" else tmp_path
    node = folder / f"tessera-node-{os.getpid()}"
    keep = _make_node(node, kind)
    try:
        before = stat.S_IFMT(os.lstat(node).st_mode)
        m = Matrix.from_arrays({"T": np.eye(3)})
        for save in (m.save, m.to_npz):
            if kind == "character device":
                save(node)  # receives the bytes, as /dev/null does
            else:
                with pytest.raises(OSError, match=f"{kind}; refusing to write over it"):
                    save(node)
            assert stat.S_IFMT(os.lstat(node).st_mode) == before
        # No temporary file left, beside the node or in the temporary folder.
        for place in {folder, pathlib.Path(tempfile.gettempdir())}:
            assert [name for name in os.listdir(place) if name.startswith(f".{node.name}.")] == []
    finally:
        if keep is not None:
            keep.close()  # type: ignore[attr-defined]
        if kind == "socket" or kind.endswith("device"):
            node.unlink()


def test_ctrl_c_during_an_omx_export_ends_it(
    capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    h5py = pytest.importorskip("h5py")
    source = tmp_path / "m.mat"
    Matrix.from_arrays({name: np.eye(50) for name in "ABCD"}).save(source)
    target = tmp_path / "old.omx"
    target.write_bytes(b"the old file")
    create = h5py.Group.create_dataset
    written: list[str] = []

    def create_then_interrupt(self: Any, name: str, *args: Any, **kwargs: Any) -> Any:
        written.append(name)
        if name == "B":
            signal.raise_signal(signal.SIGINT)
        return create(self, name, *args, **kwargs)

    monkeypatch.setattr(h5py.Group, "create_dataset", create_then_interrupt)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        status, _, err = run(capsys, "convert", source, target)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert (status, err) == (130, "tessera convert: interrupted\n")
    assert written == ["A", "B"]  # the export stopped at the next table
    assert target.read_bytes() == b"the old file" and sorted(os.listdir(tmp_path)) == ["m.mat", "old.omx"]


# ------------------------------------------------------------- progress


@pytest.mark.parametrize(("target", "bar"), [("out.csv.gz", "CSV"), ("out.parquet", "Parquet"), ("out.omx", "OMX")])
def test_progress_on_request(capsys: pytest.CaptureFixture[str], tmp_path: pathlib.Path, target: str, bar: str) -> None:
    pytest.importorskip("tqdm")
    m, _ = _saved(target.split(".", 1)[1], tmp_path)
    source = tmp_path / "m.mat"
    m.save(source)
    tessera.convert(source, tmp_path / target)
    assert capsys.readouterr().err == ""  # never unasked
    tessera.convert(source, tmp_path / target, progress=True)
    assert bar in capsys.readouterr().err
    back = tessera.load(tmp_path / target, progress=True)
    assert bar in capsys.readouterr().err
    np.testing.assert_array_equal(back.to_numpy(), m.to_numpy())


def test_plot_keeps_long_zone_labels_whole_and_apart() -> None:
    pytest.importorskip("matplotlib")
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    m = Matrix.from_arrays({"T": np.random.default_rng(1).random((300, 300))})
    m.zones = np.sort(np.random.default_rng(2).choice(2_146_237_932, 300, replace=False))
    figure = tessera.plot_table(m, "T")
    canvas = FigureCanvasAgg(figure)
    canvas.draw()
    renderer = canvas.get_renderer()
    heat = figure.axes[0]
    for axis in (heat.xaxis, heat.yaxis):
        boxes = [label.get_window_extent(renderer) for label in axis.get_ticklabels() if label.get_text()]
        assert len(boxes) >= 4
        for box in boxes:  # whole: inside the image
            assert box.x0 >= 0 and box.y0 >= 0 and box.x1 <= figure.bbox.x1 and box.y1 <= figure.bbox.y1
        for one, other in zip(boxes, boxes[1:]):  # apart: no two overlap
            assert not one.overlaps(other)
