#!/usr/bin/env python3
"""Long-form CSV and Parquet in bounded memory: peak resident memory of
loading them and of converting them to a matrix file.

Builds a gravity stack (bench/run.py's synthetic trip tables; default 5,000
zones x 4 tables, 800 MB of doubles), writes its long form once as Parquet
(`tessera.write_parquet`, the package's row groups) and as CSV, then runs
each case in a fresh process, the cases interleaved round by round:

  load parquet      tessera.read_parquet(path)
  load csv          tessera.read_csv(path)
  convert parquet   tessera convert big.parquet out.mat --zone-count N
  convert csv       tessera convert big.csv out.mat --zone-count N

A load reports the growth of the peak resident size during the call over the
values it returns (the kernel's peak mark reset just before the call,
VmHWM - VmRSS), beside its allowance of 1.3x the values plus 64 MB; a
convert reports the peak resident size of the whole process (VmHWM:
interpreter, NumPy, pandas and pyarrow included), beside its 200 MB target.
Memory peaks do not depend on the machine's load; the times printed with
them do. --parquet-rows writes the Parquet file with row groups of that many
rows instead (a file from another writer).

    PYTHONPATH=src python bench/longform_bench.py                 # 5,000 x 4, 2 rounds
    PYTHONPATH=src python bench/longform_bench.py --zones 1200 --tables 2 --cases "load csv,convert csv"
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

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

CASES = ["load parquet", "load csv", "convert parquet", "convert csv"]


def status(key: str) -> int:
    """A /proc/self/status figure in bytes (Linux)."""
    with open("/proc/self/status") as info:
        for line in info:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def child(case: str, source: str, zones: int) -> None:
    import tessera
    from tessera.cli.main import main as command

    if case.startswith("load"):
        import pandas  # noqa: F401
        import pyarrow.parquet  # noqa: F401  (their imports are not the load's memory)

        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")  # the peak mark starts again from the resident size now
        base = status("VmRSS:")
        cpu, start = time.process_time(), time.perf_counter()
        matrix = tessera.read_parquet(source) if case.endswith("parquet") else tessera.read_csv(source)
        seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
        grown, values = status("VmHWM:") - base, matrix.zone_count**2 * matrix.table_count * 8
        print(json.dumps({"seconds": seconds, "cpu": cpu, "grown": grown, "values": values}))
        return
    target = source + ".mat"
    cpu, start = time.process_time(), time.perf_counter()
    code = command(["convert", source, target, "--zone-count", str(zones)])
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu
    if code:
        raise SystemExit(f"convert failed ({code})")
    # Not ru_maxrss: on Linux it keeps the peak of the process this one was
    # forked from, the generator with its stack here.
    peak = status("VmHWM:")
    print(json.dumps({"seconds": seconds, "cpu": cpu, "peak": peak, "bytes": os.path.getsize(target)}))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zones", type=int, default=5000)
    parser.add_argument("--tables", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--parquet-rows", type=int, default=0, help="row groups of this many rows (0: the package's)")
    parser.add_argument("--cases", default=",".join(CASES), help="cases to run, comma-separated")
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--keep", action="store_true", help="keep the long-form files for the next run")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[1], int(args.child[2]))
        return

    import run as bench_run  # bench/run.py: the gravity stack
    from omx_bench import cpu_model, uptime

    import tessera

    cases = args.cases.split(",")
    work = Path(args.dir) / f"tessera_long_{args.zones}x{args.tables}_{args.parquet_rows}"
    work.mkdir(exist_ok=True)
    paths = {"parquet": str(work / "long.parquet"), "csv": str(work / "long.csv")}
    if not all(os.path.exists(p) for p in paths.values()):
        stack = bench_run.gravity_stack(args.zones, args.tables, seed=24)
        matrix = tessera.Matrix.from_arrays({f"T{i}": stack[i] for i in range(args.tables)}, type_codes=2)
        del stack
        matrix.to_csv(paths["csv"])
        if args.parquet_rows:
            import pyarrow
            import pyarrow.parquet

            table = pyarrow.Table.from_pandas(matrix.to_pandas(), preserve_index=False)
            pyarrow.parquet.write_table(table, paths["parquet"], row_group_size=args.parquet_rows)
        else:
            matrix.to_parquet(paths["parquet"])
        del matrix
    import pyarrow.parquet

    groups = pyarrow.parquet.ParquetFile(paths["parquet"]).metadata
    print(f"CPU: {cpu_model()}; {os.cpu_count()} CPUs")
    print(f"uptime before: {uptime()}")
    print(f"{args.zones} zones x {args.tables} tables, {args.rounds} rounds; Parquet "
          f"{os.path.getsize(paths['parquet']) / 1e6:.0f} MB in {groups.num_row_groups} row groups of up to "
          f"{max(groups.row_group(g).num_rows for g in range(groups.num_row_groups)):,} rows; "
          f"CSV {os.path.getsize(paths['csv']) / 1e6:.0f} MB")
    runs: dict[str, list[dict[str, float]]] = {case: [] for case in cases}
    for _ in range(args.rounds):
        for case in cases:
            done = subprocess.run([sys.executable, __file__, "--child", case, paths[case.split()[1]], str(args.zones)],
                                  check=True, capture_output=True, text=True)
            runs[case].append(json.loads(done.stdout.splitlines()[-1]))
    print(f"uptime after: {uptime()}")
    print("| case | median s | CPU s | peak MB | allowance MB | peak / values |")
    print("|---|---:|---:|---:|---:|---:|")
    for case in cases:
        got = runs[case]
        seconds = statistics.median(r["seconds"] for r in got)
        cpu = statistics.median(r["cpu"] for r in got)
        if case.startswith("load"):
            grown, values = max(r["grown"] for r in got), got[0]["values"]
            allowance = 1.3 * values + (64 << 20)
            print(f"| {case} | {seconds:.2f} | {cpu:.2f} | {grown / 1e6:.0f} (growth) | {allowance / 1e6:.0f} "
                  f"| {grown / values:.2f} |")
        else:
            peak = max(r["peak"] for r in got)
            print(f"| {case} | {seconds:.2f} | {cpu:.2f} | {peak / 1e6:.0f} (process) | 200 | - |")
    if not args.keep:
        for path in paths.values():
            for leftover in (path, path + ".mat"):
                if os.path.exists(leftover):
                    os.remove(leftover)
        work.rmdir()


if __name__ == "__main__":
    main()
