"""Saves that never lose a file: every writer of the public package (the matrix
file, OMX, NPZ, CSV, `tessera.convert` and the ``convert`` command) writes
beside its target and renames only a complete file over it. A save that fails
part-way (a row that cannot be encoded, a disk that refuses more bytes) or is
interrupted (Ctrl-C, or the process killed) leaves the old file byte for byte
and, unless the process was killed, no temporary file behind.

The disk that fills up is a child process with a file size limit, so the
failure comes from the operating system in the middle of the real write."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from tessera import Matrix, TesseraWriterError
from tessera.io import handles
from tessera._tessera import _MatrixCore

OLD = b"the previous contents, which must survive\n" * 3


def payload_too_large_at_the_last_row():
    """An 8190-zone "D" matrix whose first rows are valid but large (so the
    temporary file has grown past its output buffer) and whose last row
    cannot be encoded. Untouched rows take no memory."""
    n = 8190
    m = Matrix.create(n, [("A", "D")])
    rng = np.random.default_rng(11)
    for origin, count in ((1, 4000), (2, 4000), (3, 4000), (n, n)):
        values = rng.integers(0, 2**64, count, dtype=np.uint64, endpoint=False).view(np.float64)
        m["A"][origin - 1, :count] = values
    return m


def test_save_failing_at_the_last_row_keeps_the_old_file(tmp_path):
    m = payload_too_large_at_the_last_row()
    target = tmp_path / "target.mat"
    target.write_bytes(OLD)
    with pytest.raises(TesseraWriterError) as info:
        m.save(target)
    assert info.value.kind == "payload_too_large"
    assert target.read_bytes() == OLD and os.listdir(tmp_path) == ["target.mat"]
    # Onto a new name: nothing appears.
    with pytest.raises(TesseraWriterError):
        m.save(tmp_path / "new.mat")
    assert os.listdir(tmp_path) == ["target.mat"]


def test_failures_after_the_data_is_written_keep_the_old_file(tmp_path, monkeypatch):
    # The last steps of a save failing: the flush to storage, the close that
    # reports a failed write-back, and the rename.
    m = Matrix.create(3, {"A": 2})
    target = tmp_path / "target.mat"
    for step in ("fsync", "close", "replace"):
        target.write_bytes(OLD)

        def refuse(*args, step=step):
            raise OSError(28, f"{step} refused")

        with monkeypatch.context() as patch:
            patch.setattr(os, step, refuse)
            with pytest.raises(OSError, match=f"{step} refused"):
                m.save(target)
        assert target.read_bytes() == OLD and os.listdir(tmp_path) == ["target.mat"], step


@pytest.mark.parametrize("holding", ["signal mask", "swapped handlers"])
@pytest.mark.parametrize("arrives", ["held back", "at once"])
def test_ctrl_c_as_the_temporary_file_appears_leaves_nothing(tmp_path, monkeypatch, arrives, holding):
    # The interrupt lands the moment the temporary file exists: held back
    # (by the signal mask, or where there is none as on Windows by a
    # recording handler) until the save knows the file, or (taken by another
    # thread, which does not hold it back) raised at once. Either way it
    # must still be raised, and the file removed.
    if holding == "signal mask" and handles._pthread_sigmask is None:
        pytest.skip("no signal mask here")
    if holding == "swapped handlers":
        monkeypatch.setattr(handles, "_pthread_sigmask", None)
    m = Matrix.create(3, {"A": 2})
    target = tmp_path / "target.mat"
    target.write_bytes(OLD)
    create = os.open
    held: list[bool] = []

    def create_then_interrupt(path, *args, **kwargs):
        made = create(path, *args, **kwargs)
        if str(path).endswith(".part"):
            if arrives == "at once":
                raise KeyboardInterrupt
            signal.raise_signal(signal.SIGINT)
            held.append(True)  # reached only when the handler did not run
        return made

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        monkeypatch.setattr(os, "open", create_then_interrupt)
        with pytest.raises(KeyboardInterrupt):
            m.save(target)
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    finally:
        signal.signal(signal.SIGINT, previous)
    assert target.read_bytes() == OLD and os.listdir(tmp_path) == ["target.mat"]
    assert held == ([True] if arrives == "held back" else [])
    if hasattr(signal, "pthread_sigmask"):
        assert signal.SIGINT not in signal.pthread_sigmask(signal.SIG_BLOCK, ())


FULL_DISK_SCRIPT = textwrap.dedent(
    """
    import json, os, resource, signal, sys
    import numpy as np
    import tessera
    from tessera import Matrix
    from tessera.cli.main import main
    from tessera._tessera import _MatrixCore

    folder, labels = sys.argv[1], sys.argv[2:]
    old = {old!r}
    rng = np.random.default_rng(5)
    m = Matrix.from_arrays({{"A": rng.random((120, 120)), "B": rng.random((120, 120))}}, "D")
    source = os.path.join(folder, "source.mat")
    m.save(source)
    writes = {{
        "Matrix.save": (".mat", lambda t: m.save(t)),
        "Matrix.to_npz": (".npz", lambda t: m.to_npz(t)),
        "Matrix.to_csv": (".csv", lambda t: m.to_csv(t)),
        "command convert mat": (".mat", lambda t: main(["convert", source, t])),
        "command convert npz": (".npz", lambda t: main(["convert", source, t])),
        "Matrix.to_omx": (".omx", lambda t: m.to_omx(t)),
        "tessera.convert omx": (".omx", lambda t: tessera.convert(source, t)),
        "command convert omx": (".omx", lambda t: main(["convert", source, t])),
    }}
    # Past 64 KB every write fails with EFBIG instead of stopping the process.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (65536, resource.RLIM_INFINITY))
    results = {{}}
    for label in labels:
        suffix, write = writes[label]
        target = os.path.join(folder, label.replace(" ", "_") + suffix)
        with open(target, "wb") as f:
            f.write(old)
        print(json.dumps(["start", label, target]), flush=True)
        try:
            outcome = ["returned", write(target)]
        except Exception as exc:
            outcome = ["raised", type(exc).__name__, str(exc)[:200]]
        with open(target, "rb") as f:
            kept = f.read() == old
        print(json.dumps(["done", label, outcome, kept, sorted(os.listdir(folder))]), flush=True)
        os.unlink(target)
    # The core writer itself reports the refused bytes as an I/O error.
    try:
        _MatrixCore.write(m.to_core(), os.path.join(folder, "core.mat"))
        print(json.dumps(["core", "returned"]))
    except Exception as exc:
        print(json.dumps(["core", type(exc).__name__, getattr(exc, "kind", None), str(exc)]))
    """
)


def run_on_a_full_disk(folder, labels):
    script = FULL_DISK_SCRIPT.format(old=OLD)
    done = subprocess.run(
        [sys.executable, "-c", script, str(folder), *labels], capture_output=True, text=True, timeout=120
    )
    return done, [json.loads(line) for line in done.stdout.splitlines()]


@pytest.mark.rlimit("FSIZE")
def test_saves_onto_a_full_disk_keep_the_old_file(tmp_path):
    pytest.importorskip("pandas")
    labels = ["Matrix.save", "Matrix.to_npz", "Matrix.to_csv", "command convert mat", "command convert npz"]
    done, lines = run_on_a_full_disk(tmp_path, labels)
    assert done.returncode == 0, done.stderr[-3000:]
    assert lines[-1][:3] == ["core", "TesseraIoError", "io"] and "File too large" in lines[-1][3], lines[-1]
    results = {line[1]: line[2:] for line in lines if line[0] == "done"}
    assert list(results) == labels
    for label, (outcome, kept, listing) in results.items():
        if label.startswith("command"):
            assert outcome == ["returned", 1], (label, outcome)  # the error exit status
        else:
            assert outcome[0] == "raised", (label, outcome)
        assert kept, (label, outcome)
        # Only the source and the old target: no temporary file is left.
        assert len(listing) == 2 and "source.mat" in listing, (label, listing)


@pytest.mark.rlimit("FSIZE")
@pytest.mark.parametrize("label", ["Matrix.to_omx", "tessera.convert omx", "command convert omx"])
def test_omx_saves_onto_a_full_disk_keep_the_old_file(tmp_path, label):
    # HDF5 left with objects it could not write has taken the whole process
    # down while releasing them (a segmentation fault at exit): the export
    # must fail cleanly, with one error naming the target and nothing on
    # standard error besides the command's own line.
    pytest.importorskip("h5py")
    done, lines = run_on_a_full_disk(tmp_path, [label])
    assert done.returncode == 0, done.stderr[-2000:]
    outcome, kept, listing = next(line[2:] for line in lines if line[0] == "done")
    target = next(line[2] for line in lines if line[0] == "start")
    if label.startswith("command"):
        assert outcome == ["returned", 1]
        assert done.stderr.count("\n") == 1 and "File too large" in done.stderr and target in done.stderr
    else:
        assert outcome[:2] == ["raised", "OSError"] and target in outcome[2] and done.stderr == ""
    assert kept and len(listing) == 2, (outcome, listing)


TINY_DISK_SCRIPT = textwrap.dedent(
    """
    import json, os, sys
    from tessera.cli.main import main

    source, folder, suffixes = sys.argv[1], sys.argv[2], sys.argv[3:]
    for suffix in suffixes:
        target = os.path.join(folder, "target" + suffix)
        with open(target, "wb") as f:
            f.write({old!r})
        status = main(["convert", source, target])
        with open(target, "rb") as f:
            kept = f.read() == {old!r}
        print(json.dumps([suffix, status, kept, sorted(os.listdir(folder))]), flush=True)
        os.unlink(target)
    """
)


@pytest.mark.mount_namespace
def test_convert_onto_a_tiny_file_system(tmp_path):
    # A real full disk (ENOSPC, not a size limit): a 64 KiB tmpfs mounted in
    # a private mount namespace, which needs root and unshare(1).
    pytest.importorskip("h5py")
    pytest.importorskip("pandas")
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:  # a container may refuse namespaces even to root
        pytest.skip("unshare -m is refused here")
    source = tmp_path / "source.mat"
    rng = np.random.default_rng(5)
    Matrix.from_arrays({"A": rng.random((120, 120)), "B": rng.random((120, 120))}, "D").save(source)
    disk = tmp_path / "disk"
    disk.mkdir()
    suffixes = [".mat", ".npz", ".csv", ".omx"]
    script = TINY_DISK_SCRIPT.format(old=OLD)
    done = subprocess.run(
        ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$1" && shift && exec "$@"', "sh",
         str(disk), sys.executable, "-c", script, str(source), str(disk), *suffixes],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    results = [json.loads(line) for line in done.stdout.splitlines()]
    assert [r[0] for r in results] == suffixes
    for suffix, status, kept, listing in results:
        assert (status, kept, listing) == (1, True, ["target" + suffix]), suffix
    errors = done.stderr.splitlines()
    assert len(errors) == len(suffixes) and "Traceback" not in done.stderr
    for suffix, line in zip(suffixes, errors):
        assert line.startswith("tessera convert: error: ") and "No space left on device" in line, line
        assert str(disk / ("target" + suffix)) in line and ".part" not in line, line


INTERRUPT_SCRIPT = textwrap.dedent(
    """
    import signal
    import sys
    import numpy as np
    from tessera import Matrix

    # A shell that starts jobs in the background (CI may) leaves SIGINT
    # ignored, and Python then installs no KeyboardInterrupt handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    target = sys.argv[1]
    rng = np.random.default_rng(1)
    versions = [Matrix.from_arrays({"A": rng.random((400, 400)) + k}, "D") for k in range(2)]
    print("ready", flush=True)
    try:
        while True:
            for m in versions:
                m.save(target)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    """
)


@pytest.mark.parametrize("signal_number", [signal.SIGINT, signal.SIGKILL])
def test_interrupted_saves_leave_a_whole_file(tmp_path, signal_number):
    target = tmp_path / "target.mat"
    rng = np.random.default_rng(1)
    versions = {
        Matrix.from_arrays({"A": rng.random((400, 400)) + k}, "D").to_bytes(): f"version {k}" for k in range(2)
    }
    seen, leftovers = [], 0
    for delay in (0.05, 0.13, 0.21):
        target.write_bytes(OLD)
        child = subprocess.Popen(
            [sys.executable, "-c", INTERRUPT_SCRIPT, str(target)], stdout=subprocess.PIPE, text=True
        )
        assert child.stdout.readline() == "ready\n"
        time.sleep(delay)
        child.send_signal(signal_number)
        child.wait(timeout=60)
        content = target.read_bytes()
        # Never a partial file: the old one or one of the versions, whole.
        assert content == OLD or content in versions, len(content)
        seen.append("old" if content == OLD else versions[content])
        temporaries = [name for name in os.listdir(tmp_path) if name != "target.mat"]
        if signal_number == signal.SIGINT:
            assert child.stdout.read() == "interrupted\n"
            assert temporaries == []
        leftovers += len(temporaries)
        for name in temporaries:
            os.unlink(tmp_path / name)
    print(f"\n{signal.Signals(signal_number).name}: target after each interruption {seen}; "
          f"temporary files left by killed saves: {leftovers}")
