#!/usr/bin/env python3
"""Streaming benchmark: a matrix far larger than memory, one origin at a time.

Writes a synthetic matrix of ZONES zones x TABLES tables (default 20,000 x 4:
12.8 GB of doubles) with `tessera.open_writer`, reads it back with
`tessera.iter_rows`, checks it with `tessera.io.stream.check` (what `tessera
validate` streams through) and summarises it with `tessera.summarise` (what
`tessera info` streams through), each phase in a fresh process once for every
thread count asked for (`TESSERA_THREADS`), the counts interleaved round by
round so that a busy machine slows them alike. It prints, per phase and
thread count, the best and the median wall time (from after the imports and
the generator's pool), the median CPU time of the process over the same span
(all its threads), the speed-up of the median over the first thread count,
how many CPUs other processes kept busy meanwhile (median; on a shared
machine a second thread gains nothing when the other CPU is taken), the
median and speed-up over the quiet runs alone (others below 0.1 CPU), and
the peak resident memory (ru_maxrss: the interpreter, NumPy and tessera
included; the largest over the rounds).

    PYTHONPATH=build/dev/pkg python bench/stream_bench.py            # 20,000 zones
    PYTHONPATH=build/dev/pkg python bench/stream_bench.py --zones 5000 --tables 5 --threads 1,2 --rounds 5
    PYTHONPATH=build/dev/pkg python bench/stream_bench.py --dir /tmp --keep

The rows look like trip tables: about 85 % zeros, values with two decimals
falling with distance, type code "2"; they come from a pool of 61 origin
blocks shifted along the zones (views of a doubled block, so producing them
copies nothing and the write times the writer, not the generator). The
reader checks each row it gets back against the generator, and every thread
count must write the same bytes (a CRC-32 of the file, taken after the
timing). The file is deleted at the end unless --keep is given.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import zlib
from collections.abc import Callable
from typing import Any

TABLES = ["CAR", "PT", "WALK", "BIKE"]
POOL = 61


def table_names(count: int) -> list[str]:
    return TABLES[:count] if count <= len(TABLES) else [f"T{t + 1}" for t in range(count)]


def pool(zones: int, tables: int):  # type: ignore[no-untyped-def]
    """The origin blocks, each doubled along the zones: block b shifted by s
    is the view [b, :, zones - s : 2 * zones - s]."""
    import numpy as np

    rng = np.random.default_rng(20_000)
    distance = np.abs(np.arange(zones) - zones // 2) + 1.0
    blocks = np.empty((POOL, tables, 2 * zones))
    for b in range(POOL):
        for t in range(tables):
            values = rng.gamma(1.2, 400.0, zones) / distance ** (0.6 + 0.1 * t)
            values[rng.random(zones) < 0.85] = 0.0
            blocks[b, t, :zones] = blocks[b, t, zones:] = np.round(values, 2)
    return blocks


def rows_of(blocks, origin: int):  # type: ignore[no-untyped-def]
    """Origin `origin` (0-based): its pool block rolled by `origin` zones."""
    zones = blocks.shape[2] // 2
    shift = origin % zones
    return blocks[origin % POOL, :, zones - shift : 2 * zones - shift]


def phase_write(path: str, zones: int, tables: int, blocks: Any) -> dict[str, float]:
    import tessera

    with tessera.open_writer(path, zones, {name: 2 for name in table_names(tables)}) as writer:
        for origin in range(zones):
            writer.write_rows(rows_of(blocks, origin))
    return {"file_bytes": os.path.getsize(path)}


def phase_read(path: str, zones: int, tables: int, blocks: Any) -> dict[str, float]:
    import numpy as np

    import tessera

    total = 0.0
    for origin, rows in tessera.iter_rows(path):
        if not np.array_equal(rows, rows_of(blocks, origin - 1)):
            raise SystemExit(f"origin {origin} differs from what was written")
        total += float(rows[0].sum())
    return {"first_table_total": total}


def phase_check(path: str, zones: int, tables: int, blocks: Any) -> dict[str, float]:
    from tessera.io.stream import check

    return {"zones": float(check(path).zone_count)}


def phase_summarise(path: str, zones: int, tables: int, blocks: Any) -> dict[str, float]:
    import tessera

    summaries = tessera.summarise(path)
    return {"first_table_total": summaries[0].total, "nonzero": float(sum(s.nonzero for s in summaries))}


PHASES: dict[str, Callable[[str, int, int, Any], dict[str, float]]] = {
    "write": phase_write,
    "read": phase_read,
    "check": phase_check,
    "summarise": phase_summarise,
}


def crc_of(path: str) -> int:
    crc = 0
    with open(path, "rb") as file:
        while block := file.read(1 << 22):
            crc = zlib.crc32(block, crc)
    return crc


def busy_seconds() -> float:
    """CPU time the whole machine has spent busy (Linux: /proc/stat), or NaN."""
    try:
        with open("/proc/stat") as stat:
            fields = [int(v) for v in stat.readline().split()[1:8]]
    except (OSError, ValueError):
        return float("nan")
    idle = fields[3] + fields[4]
    return (sum(fields) - idle) / os.sysconf("SC_CLK_TCK")


def child(phase: str, path: str, zones: int, tables: int) -> None:
    # The imports and the generator's pool come before the clock starts.
    import tessera.io.stream  # noqa: F401

    blocks = pool(zones, tables) if phase in ("write", "read") else None
    start = time.perf_counter()
    cpu_start = time.process_time()
    busy_start = busy_seconds()
    figures = PHASES[phase](path, zones, tables, blocks)
    figures["seconds"] = time.perf_counter() - start
    figures["cpu_seconds"] = time.process_time() - cpu_start
    # CPUs kept busy by other processes meanwhile: 1.0 is a whole CPU taken
    # from the threads measured.
    figures["others_cpus"] = max(0.0, busy_seconds() - busy_start - figures["cpu_seconds"]) / figures["seconds"]
    # ru_maxrss is in bytes on macOS, KiB elsewhere.
    figures["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / (1 << 20 if sys.platform == "darwin" else 1024)
    if phase == "write":
        figures["crc32"] = crc_of(path)
    print(json.dumps(figures))


# Runs during which other processes kept less than this share of a CPU busy.
QUIET = 0.1


def quiet_median(done: list[dict[str, float]]) -> float | None:
    """The median time of the quiet runs, if there were any."""
    quiet = [run["seconds"] for run in done if run["others_cpus"] < QUIET]
    return statistics.median(quiet) if quiet else None


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zones", type=int, default=20_000)
    parser.add_argument("--tables", type=int, default=len(TABLES))
    parser.add_argument("--threads", default="1", help="thread counts, comma-separated (default 1)")
    parser.add_argument("--rounds", type=int, default=1, help="fresh-process runs of every phase and count")
    parser.add_argument("--phases", default=",".join(PHASES), help="phases to run, comma-separated")
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--child", nargs=2, metavar=("PHASE", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[1], args.zones, args.tables)
        return

    counts = [int(n) for n in args.threads.split(",")]
    phases = args.phases.split(",")
    path = os.path.join(args.dir, f"tessera_stream_{args.zones}x{args.tables}.mat")
    doubles = args.tables * args.zones**2 * 8
    print(
        f"{args.zones} zones x {args.tables} tables: {doubles / 1e9:.2f} GB of doubles; "
        f"threads {counts}, {args.rounds} rounds; load {os.getloadavg()}"
    )
    def run(phase: str, count: int) -> dict[str, float]:
        if phase == "write" and os.path.exists(path):
            # Written afresh: replacing a file of gigabytes that is still in
            # the page cache cost the second of two writes three times the
            # first, whichever thread count came second.
            os.remove(path)
        out = subprocess.run(
            [sys.executable, __file__, "--zones", str(args.zones), "--tables", str(args.tables)]
            + ["--child", phase, path],
            check=True,
            capture_output=True,
            text=True,
            env={**os.environ, "TESSERA_THREADS": str(count)},
        )
        figures: dict[str, float] = json.loads(out.stdout)
        return figures

    runs: dict[tuple[str, int], list[dict[str, float]]] = {}
    try:
        if "write" not in phases and not os.path.exists(path):
            run("write", counts[0])  # the file the other phases read, untimed
        for phase in phases:
            for _ in range(args.rounds):
                for count in counts:
                    runs.setdefault((phase, count), []).append(run(phase, count))
        crcs = {run["crc32"] for (phase, _), done in runs.items() if phase == "write" for run in done}
        if len(crcs) > 1:
            raise SystemExit(f"the thread counts wrote different files: CRC-32s {sorted(crcs)}")
    finally:
        if not args.keep and os.path.exists(path):
            os.remove(path)
    print(f"load after {os.getloadavg()}")
    print(
        "| phase | threads | best s | median s | CPU s | speed-up | others' CPUs "
        "| quiet median s (runs) | quiet speed-up | peak RSS (MB) | notes |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for phase in phases:
        base = statistics.median(run["seconds"] for run in runs[(phase, counts[0])])
        quiet_base = quiet_median(runs[(phase, counts[0])])
        for count in counts:
            done = runs[(phase, count)]
            seconds = [run["seconds"] for run in done]
            median = statistics.median(seconds)
            quiet = quiet_median(done)
            quiet_runs = sum(1 for run in done if run["others_cpus"] < QUIET)
            quiet_text = "-" if quiet is None else f"{quiet:.2f} ({quiet_runs})"
            quiet_ratio = "-" if quiet is None or quiet_base is None else f"{quiet_base / quiet:.2f}"
            cpu = statistics.median(run["cpu_seconds"] for run in done)
            others = statistics.median(run["others_cpus"] for run in done)
            peak = max(run["peak_rss_mb"] for run in done)
            timing = ("seconds", "cpu_seconds", "others_cpus", "peak_rss_mb", "crc32")
            notes = ", ".join(f"{k} {v:.6g}" for k, v in done[0].items() if k not in timing)
            print(
                f"| {phase} | {count} | {min(seconds):.2f} | {median:.2f} | {cpu:.2f} | {base / median:.2f} "
                f"| {others:.2f} | {quiet_text} | {quiet_ratio} | {peak:.0f} | {notes} |"
            )


if __name__ == "__main__":
    main()
