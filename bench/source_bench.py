#!/usr/bin/env python3
"""Whole reads from a file object and a URL against a read of the path.

Writes a matrix of ZONES zones x 4 tables of dense type-"2" values (4,000
zones: 512 MB of doubles), then reads it with `tessera.read` from the path,
from a file opened with ``open(path, "rb")``, from a non-seekable object
that returns at most 8 KiB per call, and from a ``memory://`` URL (the
in-memory fsspec store, filled before the read), each in a fresh process,
interleaved over the rounds. For each it prints the median wall time and
CPU time (all threads) of the read, and the growth of the peak resident size
during the read, as a multiple of the values' size and in MiB beyond them:
the interpreter, NumPy and the source's own memory (the URL's store) are in
place before the peak is reset.

    PYTHONPATH=build/dev/pkg python bench/source_bench.py [--zones N] [--rounds R]

The memory:// case needs fsspec.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

KINDS = ("path", "file", "pieces", "memory-url")

CHILD = r"""
import io, json, sys, time
import tessera

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

class Pieces(io.RawIOBase):
    def __init__(self, file):
        self._file = file
    def readable(self):
        return True
    def readinto(self, buffer):
        return self._file.readinto(memoryview(buffer)[:8192])

kind, path = sys.argv[1], sys.argv[2]
tessera.read(path, "T1")  # libraries and the extension loaded before the baseline
if kind == "memory-url":
    import fsspec
    fs = fsspec.filesystem("memory")
    with open(path, "rb") as f:
        fs.pipe_file("/bench/m.mat", f.read())
    source = "memory://bench/m.mat"
elif kind == "path":
    source = path
else:
    source = open(path, "rb")
    if kind == "pieces":
        source = Pieces(source)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak so far is forgotten
base = status("VmRSS:")
start, cpu = time.perf_counter(), time.process_time()
matrix = tessera.read(source)
seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
print(json.dumps({"seconds": seconds, "cpu": cpu, "grown": status("VmHWM:") - base, "values": matrix.nbytes}))
"""


def write(path: str, zones: int) -> None:
    import numpy as np

    import tessera

    rng = np.random.default_rng(4)
    stack = np.round(rng.gamma(1.5, 300.0, (4, zones, zones)), 2)
    tessera.save(path, stack, "2", names=[f"T{i}" for i in range(1, 5)])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zones", type=int, default=4000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.mat")
        write(path, args.zones)
        size = os.path.getsize(path)
        runs: dict[str, list[dict[str, float]]] = {kind: [] for kind in KINDS}
        for _ in range(args.rounds):
            for kind in KINDS:
                done = subprocess.run([sys.executable, "-c", CHILD, kind, path], capture_output=True, text=True)
                if done.returncode != 0:
                    print(f"{kind}: {done.stderr.strip().splitlines()[-1]}", file=sys.stderr)
                    continue
                runs[kind].append(json.loads(done.stdout))
    print(f"{args.zones} zones x 4 tables '2': file {size / 2**20:.0f} MiB")
    print(f"{'source':<12} {'wall':>8} {'cpu':>8} {'peak/values':>12} {'beyond values':>14}")
    for kind, found in runs.items():
        if not found:
            continue
        values = found[0]["values"]
        seconds = statistics.median(r["seconds"] for r in found)
        cpu = statistics.median(r["cpu"] for r in found)
        grown = statistics.median(r["grown"] for r in found)
        print(
            f"{kind:<12} {seconds * 1000:>5.0f} ms {cpu * 1000:>5.0f} ms {grown / values:>12.2f}"
            f" {(grown - values) / 2**20:>10.1f} MiB"
        )


if __name__ == "__main__":
    main()
