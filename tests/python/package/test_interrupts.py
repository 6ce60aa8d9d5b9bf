"""Ctrl-C during long reads and writes: the call ends soon after the signal
with KeyboardInterrupt, the target of a save stays as it was and nothing is
left behind. Each case runs in a child process that gets a real SIGINT; a
FIFO moved at a fixed pace keeps its read or write long, so a call that
only noticed the signal at its end would have moved the whole file."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import tessera

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="SIGINT and FIFOs as on POSIX")

ZONES = 1200
PIECE = 16 << 10
PAUSE = 0.005  # about 3 MB/s: the whole file would take about 4 s
# A shell that starts jobs in the background leaves SIGINT ignored, and
# Python then installs no KeyboardInterrupt handler: each child installs it.
HANDLER = "signal.signal(signal.SIGINT, signal.default_int_handler)"


def child(call):
    """A process that runs `call` on sys.argv[1] and reports how it ended."""
    script = f"""
    import signal, sys
    import numpy as np
    import tessera
    {HANDLER}
    values = np.random.default_rng(5).random((1, {ZONES}, {ZONES}))
    print("ready", flush=True)
    try:
        {call}
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
        sys.exit(3)
    print("finished", flush=True)
    """
    return textwrap.dedent(script)


def file_bytes(tmp_path):
    values = np.random.default_rng(5).random((1, ZONES, ZONES))
    path = tmp_path / "whole.mat"
    tessera.save(path, values, names=["A"])
    return path.read_bytes()


def feed(fifo, data, moved):
    """Writes `data` into the FIFO at a fixed pace until the reader goes."""
    try:
        with open(fifo, "wb", buffering=0) as out:
            for start in range(0, len(data), PIECE):
                moved[0] += out.write(data[start : start + PIECE])
                time.sleep(PAUSE)
    except BrokenPipeError:
        pass


def drain(fifo, data, moved):
    """Reads the FIFO at a fixed pace until the writer closes it."""
    with open(fifo, "rb", buffering=0) as source:
        while block := source.read(PIECE):
            moved[0] += len(block)
            time.sleep(PAUSE)


@pytest.mark.parametrize(
    "call, pump",
    [
        ("tessera.read(sys.argv[1])", feed),
        ("tessera.save(sys.argv[1], values, names=['A'])", drain),
    ],
    ids=["read", "save"],
)
@pytest.mark.fifo
def test_interrupt_ends_a_long_call_through_a_fifo(tmp_path, call, pump):
    data = file_bytes(tmp_path)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    process = subprocess.Popen(
        [sys.executable, "-c", child(call), str(fifo)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert process.stdout.readline() == "ready\n"
        moved = [0]
        worker = threading.Thread(target=pump, args=(fifo, data, moved), daemon=True)
        worker.start()
        deadline = time.monotonic() + 60
        while moved[0] < len(data) // 8 and time.monotonic() < deadline:
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
        worker.join(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert (out, process.returncode) == ("KeyboardInterrupt\n", 3), err
    # Stopped within a batch or two of the signal, far from the end.
    assert moved[0] < len(data) * 3 // 4


def test_interrupted_save_leaves_the_target_and_no_temporary_file(tmp_path):
    target = tmp_path / "kept.mat"
    target.write_bytes(b"previous content")
    # The child interrupts itself once its save has begun writing.
    script = f"""
    import os, signal, sys, threading, time
    import numpy as np
    import tessera
    {HANDLER}
    values = np.random.default_rng(5).random((3, 1500, 1500))
    def interrupt():
        while not any(name.endswith(".part") for name in os.listdir({str(tmp_path)!r})):
            time.sleep(0.001)
        time.sleep(0.02)
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        tessera.save({str(target)!r}, values, names=["A", "B", "C"])
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    """
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=120
    )
    assert result.stdout == "KeyboardInterrupt\n", result.stderr
    assert target.read_bytes() == b"previous content"
    assert sorted(os.listdir(tmp_path)) == ["kept.mat"]


def test_command_line_exits_130_when_interrupted_while_numpy_loads(tmp_path):
    source = tmp_path / "m.mat"
    tessera.save(source, np.ones((1, 3, 3)), names=["A"])
    # The extension loads NumPy's array interface on the process's first
    # read; a KeyboardInterrupt met there is the user's Ctrl-C.
    script = f"""
    import sys
    import numpy
    def interrupted(*args):
        raise KeyboardInterrupt
    numpy.lib.NumpyVersion = interrupted
    from tessera.cli.main import main
    sys.exit(main(["convert", {str(source)!r}, {str(tmp_path / "m.npz")!r}]))
    """
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 130, result.stderr
    assert "ImportError" not in result.stderr and "NumPy" not in result.stderr
    assert not (tmp_path / "m.npz").exists()
