#!/usr/bin/env python3
"""Streaming benchmark: a matrix far larger than memory, one origin at a time.

Writes a synthetic matrix of ZONES zones x 4 tables (20,000 zones: 12.8 GB of
doubles) with `tessera.open_writer`, reads it back with `tessera.iter_rows`
checks it with `tessera._stream.check` (what `tessera validate` streams
through) and summarises it with `tessera.summarise` (what `tessera info`
streams through), each phase in a fresh process, and prints
wall time and peak resident memory (ru_maxrss of that process: the
interpreter, NumPy and tessera included) per phase.

    PYTHONPATH=build/dev/pkg python bench/stream_bench.py            # 20,000 zones
    PYTHONPATH=build/dev/pkg python bench/stream_bench.py --zones 5000
    PYTHONPATH=build/dev/pkg python bench/stream_bench.py --dir /tmp --keep

The rows look like trip tables: about 85 % zeros, values with two decimals
falling with distance, type code "2"; they come from a pool of 61 origin
blocks shifted along the zones, so generating them costs little next to the
encoding. The reader checks each row it gets back against the generator.
The file is deleted at the end unless --keep is given.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

TABLES = ["CAR", "PT", "WALK", "BIKE"]
POOL = 61


def pool(zones: int):  # type: ignore[no-untyped-def]
    import numpy as np

    rng = np.random.default_rng(20_000)
    distance = np.abs(np.arange(zones) - zones // 2) + 1.0
    blocks = np.empty((POOL, len(TABLES), zones))
    for b in range(POOL):
        for t in range(len(TABLES)):
            values = rng.gamma(1.2, 400.0, zones) / distance ** (0.6 + 0.1 * t)
            values[rng.random(zones) < 0.85] = 0.0
            blocks[b, t] = np.round(values, 2)
    return blocks


def rows_of(blocks, origin: int):  # type: ignore[no-untyped-def]
    import numpy as np

    return np.roll(blocks[origin % POOL], origin, axis=1)


def phase_write(path: str, zones: int) -> dict[str, float]:
    import tessera

    blocks = pool(zones)
    with tessera.open_writer(path, zones, {name: 2 for name in TABLES}) as writer:
        for origin in range(zones):
            writer.write_rows(rows_of(blocks, origin))
    return {"file_bytes": os.path.getsize(path)}


def phase_read(path: str, zones: int) -> dict[str, float]:
    import numpy as np

    import tessera

    blocks = pool(zones)
    total = 0.0
    for origin, rows in tessera.iter_rows(path):
        if not np.array_equal(rows, rows_of(blocks, origin - 1)):
            raise SystemExit(f"origin {origin} differs from what was written")
        total += float(rows[0].sum())
    return {"car_total": total}


def phase_check(path: str, zones: int) -> dict[str, float]:
    from tessera._stream import check

    return {"zones": float(check(path).zone_count)}


def phase_summarise(path: str, zones: int) -> dict[str, float]:
    import tessera

    summaries = tessera.summarise(path)
    return {"car_total": summaries[0].total, "nonzero": float(sum(s.nonzero for s in summaries))}


PHASES = {"write": phase_write, "read": phase_read, "check": phase_check, "summarise": phase_summarise}


def child(phase: str, path: str, zones: int) -> None:
    start = time.perf_counter()
    figures = PHASES[phase](path, zones)
    figures["seconds"] = time.perf_counter() - start
    figures["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(figures))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zones", type=int, default=20_000)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--child", nargs=2, metavar=("PHASE", "PATH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[1], args.zones)
        return

    path = os.path.join(args.dir, f"tessera_stream_{args.zones}.mat")
    doubles = len(TABLES) * args.zones**2 * 8
    print(f"{args.zones} zones x {len(TABLES)} tables: {doubles / 1e9:.1f} GB of doubles; load {os.getloadavg()}")
    print("| phase | seconds | peak RSS (MB) | notes |")
    print("|---|---:|---:|---|")
    try:
        for phase in PHASES:
            out = subprocess.run(
                [sys.executable, __file__, "--zones", str(args.zones), "--child", phase, path],
                check=True,
                capture_output=True,
                text=True,
            )
            figures = json.loads(out.stdout)
            notes = ", ".join(f"{k} {v:.6g}" for k, v in figures.items() if k not in ("seconds", "peak_rss_mb"))
            print(f"| {phase} | {figures['seconds']:.1f} | {figures['peak_rss_mb']:.0f} | {notes} |")
    finally:
        if not args.keep and os.path.exists(path):
            os.remove(path)


if __name__ == "__main__":
    main()
