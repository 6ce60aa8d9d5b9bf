#!/usr/bin/env python3
"""Scenario sweep benchmark: table totals of several scenario files through
``xr.open_mfdataset(..., engine="tessera", parallel=True)`` on a two-worker
dask.distributed LocalCluster, against the same graph computed in one
process with one thread.

    PYTHONPATH=build/dev/pkg python bench/cluster_bench.py
    PYTHONPATH=build/dev/pkg python bench/cluster_bench.py --files 8 --zones 2000 --tables 5

Both sides run with TESSERA_THREADS=1 (one decoding thread per process) and
are timed without the cluster's start-up: the cluster is up, and has run the
graph once, before the timed round. Each figure is the best of --rounds
rounds, for xarray's default sum (which skips NaN: a mask and a copy of every
chunk, so the chunk reads cannot fuse with their sums) and for
sum(skipna=False). The machine is shared, so its load average is printed with the result.
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time

os.environ["TESSERA_THREADS"] = "1"

import numpy as np  # noqa: E402

import tessera  # noqa: E402


def make_files(folder: str, files: int, zones: int, tables: int) -> list[str]:
    rng = np.random.default_rng(8)
    distance = np.abs(np.subtract.outer(np.arange(zones), np.arange(zones))) + 1.0
    paths = []
    for f in range(files):
        arrays = {}
        for t in range(tables):
            values = rng.gamma(1.2, 400.0, (zones, zones)) / distance ** (0.6 + 0.1 * t)
            values[rng.random((zones, zones)) < 0.85] = 0.0
            arrays[f"T{t + 1}"] = np.round(values, 2)
        path = os.path.join(folder, f"scenario{f + 1}.mat")
        tessera.Matrix.from_arrays(arrays, type_codes=2).save(path)
        paths.append(path)
    return paths


def totals(paths: list[str], origins_per_chunk: int | None, skipna: bool | None = None, **compute: object) -> object:
    import xarray as xr

    from tessera.io.xarray_backend import TesseraBackendEntrypoint

    ds = xr.open_mfdataset(
        paths,
        engine=TesseraBackendEntrypoint,
        combine="nested",
        concat_dim="scenario",
        parallel=True,
        origins_per_chunk=origins_per_chunk,
    )
    return ds.sum(dim=("origin", "destination"), skipna=skipna).compute(**compute)


def best(rounds: int, run: object) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()  # type: ignore[operator]
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--zones", type=int, default=2000)
    parser.add_argument("--tables", type=int, default=5)
    parser.add_argument("--origins-per-chunk", type=int, default=None)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument(
        "--malloc-default",
        action="store_true",
        help="start workers without the MALLOC_TRIM_THRESHOLD_ that the nanny sets by default",
    )
    args = parser.parse_args()

    import dask
    import distributed

    if args.malloc_default:
        environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
        environ.pop("MALLOC_TRIM_THRESHOLD_", None)
        dask.config.set({"distributed.nanny.pre-spawn-environ": environ})

    with tempfile.TemporaryDirectory() as folder:
        paths = make_files(folder, args.files, args.zones, args.tables)
        size = sum(os.path.getsize(p) for p in paths)
        print(f"{args.files} files x {args.zones} zones x {args.tables} tables, {size / 1e6:.0f} MB on disk")
        chunk = args.origins_per_chunk
        kinds = {"sum (skips NaN)": None, "sum(skipna=False)": False}
        single = {
            kind: best(args.rounds, lambda: totals(paths, chunk, skipna, scheduler="synchronous"))
            for kind, skipna in kinds.items()
        }
        with distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster, distributed.Client(cluster):
            totals(paths, chunk)  # warm the workers: imports, page cache
            on_cluster = {kind: best(args.rounds, lambda: totals(paths, chunk, skipna)) for kind, skipna in kinds.items()}
        for kind in kinds:
            print(f"{kind}: one process, one thread {single[kind]:.2f} s; "
                  f"LocalCluster, 2 workers {on_cluster[kind]:.2f} s ({single[kind] / on_cluster[kind]:.2f}x)")
        print(f"load average {os.getloadavg()}")


if __name__ == "__main__":
    main()
