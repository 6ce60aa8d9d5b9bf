#!/usr/bin/env python3
"""OMX export and import: tessera's own chunk pipeline against h5py's filters.

Builds a gravity stack (bench/run.py's synthetic trip tables, two decimals,
about 60 % zeros; default 5,000 zones x 4 tables, 800 MB of doubles), saves it
once as a matrix file, then times in fresh processes, the cases interleaved
round by round:

  write h5py      the tables through h5py's own filters: the same chunks of
                  whole rows, shuffle + deflate level 1 (what the writer did
                  before it deflated the chunks itself)
  write tessera   tessera.write_omx: chunks shuffled and deflated on a pool
                  of threads (ISA-L's deflate when the isal package is
                  installed) and handed to HDF5 as they are
  write zlib      the same with zlib's deflate, as without isal
  read h5py       every table read by h5py into a float64 array (read_direct)
  read tessera    tessera.read_omx: chunks fetched as stored, inflated and
                  unshuffled on the pool
  read zlib       the same with zlib's inflate

The reads read the file "write h5py" made, so that both readers get the same
bytes (and tessera's reader is timed on a file it did not write). Every read
is checked bit for bit against the stack once, outside the timings. Each run
reports wall and CPU seconds of the call alone (imports and the stack's load
excluded) and how many CPUs other processes kept busy meanwhile; the file
sizes and the ratios of medians to h5py's follow.

    PYTHONPATH=src python bench/omx_bench.py                    # 5,000 x 4, 3 rounds
    PYTHONPATH=src python bench/omx_bench.py --zones 2000 --rounds 5 --threads 2
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from stream_bench import busy_seconds  # noqa: E402

CASES = ["write h5py", "write tessera", "write zlib", "read h5py", "read tessera", "read zlib"]


def h5py_write(matrix: Any, path: str) -> None:
    """What write_omx did before: h5py's filters over the same layout."""
    import h5py

    n = matrix.zone_count
    rows = max(1, min(n, (1 << 20) // (8 * n)))
    with h5py.File(path, "w") as out:
        out.attrs["OMX_VERSION"] = np.bytes_(b"0.2")
        out.attrs["SHAPE"] = np.array([n, n], dtype=np.int32)
        data = out.create_group("data")
        for name in matrix.table_names:
            data.create_dataset(name, data=matrix[name], chunks=(rows, n), compression="gzip",
                                compression_opts=1, shuffle=True)
        out.create_group("lookup").create_dataset("zone_number", data=matrix.zones)


def h5py_read(path: str) -> list[np.ndarray]:
    import h5py

    tables = []
    with h5py.File(path, "r") as omx:
        for name in omx["data"]:
            dataset = omx["data"][name]
            table = np.empty(dataset.shape)
            dataset.read_direct(table)
            tables.append(table)
    return tables


def child(case: str, source: str, omx_path: str, out_path: str) -> None:
    import tessera
    from tessera.io.formats import omx as omx_format

    if case.endswith("zlib"):
        omx_format._deflate = lambda: omx_format._Deflate(fast=False)  # type: ignore[attr-defined]
    matrix = tessera.read(source) if case.startswith("write") else None
    busy = busy_seconds()
    cpu = time.process_time()
    start = time.perf_counter()
    if case == "write h5py":
        h5py_write(matrix, out_path)
    elif case.startswith("write"):
        tessera.write_omx(matrix, out_path)
    elif case == "read h5py":
        h5py_read(omx_path)
    else:
        tessera.read_omx(omx_path)
    seconds = time.perf_counter() - start
    cpu_seconds = time.process_time() - cpu
    others = max(0.0, busy_seconds() - busy - cpu_seconds) / seconds
    size = os.path.getsize(out_path) if case.startswith("write") else 0
    print(json.dumps({"seconds": seconds, "cpu": cpu_seconds, "others": others, "bytes": size}))


def check(source: str, omx_path: str, written: dict[str, str]) -> None:
    """tessera's reader gives the stack back bit for bit from every file, and
    h5py's from every file tessera wrote."""
    import tessera

    expected = tessera.read(source).to_numpy()
    for path in [omx_path, *written.values()]:
        np.testing.assert_array_equal(tessera.read_omx(path).to_numpy(), expected)
    for case, path in written.items():
        if case != "write h5py":
            np.testing.assert_array_equal(np.stack(h5py_read(path)), expected)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zones", type=int, default=5000)
    parser.add_argument("--tables", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", default="", help="TESSERA_THREADS for the tessera cases (default: all CPUs)")
    parser.add_argument("--cases", default=",".join(CASES), help="cases to run, comma-separated")
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return

    import run as bench_run  # bench/run.py: the gravity stack
    import tessera

    cases = args.cases.split(",")
    work = Path(args.dir) / f"tessera_omx_{args.zones}x{args.tables}"
    work.mkdir(exist_ok=True)
    source = str(work / "stack.mat")
    omx_path = str(work / "h5py.omx")
    if not os.path.exists(source):
        stack = bench_run.gravity_stack(args.zones, args.tables, seed=24)
        tessera.save(source, stack, "2", names=[f"T{i}" for i in range(args.tables)])
    env = dict(os.environ)
    if args.threads:
        env["TESSERA_THREADS"] = args.threads
    written = {case: str(work / (case.replace(" ", "_") + ".omx")) for case in cases if case.startswith("write")}

    def run(case: str) -> dict[str, float]:
        out = written.get(case, str(work / "unused.omx"))
        done = subprocess.run([sys.executable, __file__, "--child", case, source, omx_path, out],
                              check=True, capture_output=True, text=True, env=env)
        figures: dict[str, float] = json.loads(done.stdout)
        return figures

    if not os.path.exists(omx_path):
        subprocess.run([sys.executable, __file__, "--child", "write h5py", source, omx_path, omx_path],
                       check=True, capture_output=True, env=env)
    print(f"CPU: {cpu_model()}; {os.cpu_count()} CPUs; threads {args.threads or 'all'}")
    print(f"uptime before: {uptime()}")
    print(f"{args.zones} zones x {args.tables} tables, {args.rounds} rounds")
    runs: dict[str, list[dict[str, float]]] = {case: [] for case in cases}
    for _ in range(args.rounds):
        for case in cases:
            runs[case].append(run(case))
    print(f"uptime after: {uptime()}")
    check(source, omx_path, written)

    print("| case | median s | min s | max s | CPU s (median) | others' CPUs | x h5py (median) | file MB |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for case in cases:
        seconds = [r["seconds"] for r in runs[case]]
        base_case = "write h5py" if case.startswith("write") else "read h5py"
        ratio = "-"
        if base_case in runs and case != base_case:
            ratio = f"{statistics.median(r['seconds'] for r in runs[base_case]) / statistics.median(seconds):.2f}"
        size = f"{runs[case][-1]['bytes'] / 1e6:.1f}" if case.startswith("write") else "-"
        print(f"| {case} | {statistics.median(seconds):.2f} | {min(seconds):.2f} | {max(seconds):.2f} "
              f"| {statistics.median(r['cpu'] for r in runs[case]):.2f} "
              f"| {statistics.median(r['others'] for r in runs[case]):.2f} | {ratio} | {size} |")


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def uptime() -> str:
    try:
        return subprocess.run(["uptime"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return f"load {os.getloadavg()}"


if __name__ == "__main__":
    main()
