#!/usr/bin/env python3
"""Scenario sweep benchmark: table totals of several scenario files through
``xr.open_mfdataset(..., parallel=True)`` on a two-worker dask.distributed
LocalCluster, against the same graph computed in one process with one
thread, and against the same values stored as zarr on the same cluster.

    PYTHONPATH=build/dev/pkg python bench/cluster_bench.py               # 8 x 4,000 x 5, about 5 GB of values
    PYTHONPATH=build/dev/pkg python bench/cluster_bench.py --files 4 --zones 3000 --no-zarr
    PYTHONPATH=build/dev/pkg:/path/to/zarr python bench/cluster_bench.py --dir /tmp --keep

Every side runs with one decoding thread per process (TESSERA_THREADS=1,
zarr's ZARR_THREADING__MAX_WORKERS=1) and is timed without the cluster's
start-up: the cluster is up, and has run the sweep once, before the timed
rounds. Beside wall times it reports CPU times, which a shared machine
disturbs less: of the one process, and of every process of the cluster (the
client with its scheduler, the workers, their nannies). Each side opens its files with its preferred chunks (``chunks={}``:
ours blocks of origins of the backend's default size, or --origins-per-chunk;
zarr's the chunks it stored, which are the same blocks of origins) and sums
every table with ``sum(skipna=False)`` (the reads fuse with their sums) and
with xarray's default sum, which skips NaN (a mask and a copy of every
chunk). Each figure is the median of --rounds rounds, the sides interleaved;
the machine's load average is printed before and after.

Beside the times, the script measures what the projection in
bench/README.md needs: the cluster's own cost per task (a graph of empty
tasks), the tasks of one sweep and their time inside the workers (dask's
task stream, by kind of task), and from those the decode rate per worker.
With --fetch-once it also times the one process reading the local files as
the backend reads a URL (each block's records fetched once and held for the
file's other tables), beside its default for a local file (each table's read
reading the block again from the page cache).

The zarr side needs the ``zarr`` package (bench/requirements.txt), not a
dependency of the package; without it, or with --no-zarr, that side is left
out. The files are made in --dir (default the temporary folder) and
deleted at the end unless --keep is given; a kept set is used again.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import statistics
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path
from typing import Any, Callable, Iterator

os.environ["TESSERA_THREADS"] = "1"
os.environ["ZARR_THREADING__MAX_WORKERS"] = "1"

import numpy as np  # noqa: E402

import tessera  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


def make_files(folder: Path, files: int, zones: int, tables: int) -> list[str]:
    """Scenario files of gravity-like trips, 85 % zeros, two decimals."""
    rng = np.random.default_rng(8)
    distance = np.abs(np.subtract.outer(np.arange(zones), np.arange(zones))) + 1.0
    paths = []
    for f in range(files):
        path = folder / f"scenario{f + 1}.mat"
        paths.append(str(path))
        if path.exists():
            continue
        arrays = {}
        for t in range(tables):
            values = rng.gamma(1.2, 400.0, (zones, zones)) / distance ** (0.6 + 0.1 * t)
            values[rng.random((zones, zones)) < 0.85] = 0.0
            arrays[f"T{t + 1}"] = np.round(values, 2)
        tessera.Matrix.from_arrays(arrays, type_codes=2).save(path)
    return paths


def make_zarr(paths: list[str], origins_per_chunk: int | None) -> list[str]:
    """The same values as zarr stores (default codec), chunked as our preferred chunks."""
    import xarray as xr

    from tessera.io.xarray_backend import TesseraBackendEntrypoint

    options = {"origins_per_chunk": origins_per_chunk} if origins_per_chunk else {}
    stores = []
    for path in paths:
        with xr.open_dataset(path, engine=TesseraBackendEntrypoint, chunks={}, **options) as ds:
            block = ds[next(iter(ds.data_vars))].chunks[0][0]
            store = f"{path[: -len('.mat')]}.{block}.zarr"
            stores.append(store)
            if os.path.exists(store):
                continue
            ds.to_zarr(store + ".part", mode="w")
            os.replace(store + ".part", store)
    return stores


def disk_size(path: str) -> int:
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(f.stat().st_size for f in Path(path).rglob("*") if f.is_file())


def totals(paths: list[str], engine: Any, skipna: bool | None, origins_per_chunk: int | None, scheduler: Any) -> Any:
    """The sweep, opening included, on `scheduler` (None: the client's cluster)."""
    import dask

    with dask.config.set(scheduler=scheduler) if scheduler else contextlib.nullcontext():
        return _totals(paths, engine, skipna, origins_per_chunk)


def _totals(paths: list[str], engine: Any, skipna: bool | None, origins_per_chunk: int | None) -> Any:
    import xarray as xr

    options = {"origins_per_chunk": origins_per_chunk} if origins_per_chunk else {}
    ds = xr.open_mfdataset(
        paths, engine=engine, chunks={}, combine="nested", concat_dim="scenario", parallel=True, **options
    )
    return ds.sum(dim=("origin", "destination"), skipna=skipna).compute()


@contextlib.contextmanager
def fetch_once() -> Iterator[None]:
    """The backend reading every file as it reads a URL: each block fetched
    once for all its tables."""
    from tessera.io.xarray_backend import FileRef

    fetches = FileRef.fetches
    FileRef.fetches = lambda self: True
    try:
        yield
    finally:
        FileRef.fetches = fetches


def cpu_seconds(processes: list[Any]) -> float:
    """CPU time (user and system, all threads) of `processes` so far."""
    return sum(sum(p.cpu_times()[:2]) for p in processes)


def timed(run: Callable[[], object], *groups: list[Any]) -> tuple[float, ...]:
    """(wall seconds, CPU seconds of each group of processes) of one run."""
    before = [cpu_seconds(group) for group in groups]
    start = time.perf_counter()
    run()
    wall = time.perf_counter() - start
    return (wall, *(cpu_seconds(group) - cpu for group, cpu in zip(groups, before)))


def task_profile(client: Any, run: Callable[[], object]) -> dict[str, tuple[int, float]]:
    """(tasks, seconds of compute inside the workers) of one run, by kind of task."""
    from dask.utils import key_split
    from distributed import get_task_stream

    with get_task_stream(client) as stream:
        run()
    kinds: dict[str, list[float]] = defaultdict(list)
    for task in stream.data:
        compute = sum(s["stop"] - s["start"] for s in task["startstops"] if s["action"] == "compute")
        kinds[key_split(task["key"])].append(compute)
    return {kind: (len(times), sum(times)) for kind, times in kinds.items()}


def empty_task_cost(client: Any, count: int = 400) -> float:
    """Seconds the cluster spends on one task that does nothing (best of 3)."""
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        client.gather(client.map(_nothing, range(count), pure=False))
        best = min(best, (time.perf_counter() - start) / count)
    return best


def _nothing(i: int) -> int:
    return i


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=8)
    parser.add_argument("--zones", type=int, default=4000)
    parser.add_argument("--tables", type=int, default=5)
    parser.add_argument("--origins-per-chunk", type=int, default=None)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--keep", action="store_true", help="keep the files (and zarr stores) for the next run")
    parser.add_argument("--no-zarr", action="store_true", help="leave the zarr side out")
    parser.add_argument("--skip-nan-sum", action="store_true", help="also time xarray's default sum")
    parser.add_argument(
        "--fetch-once",
        action="store_true",
        help="also time the one process reading each block once for all its tables, as for a URL",
    )
    parser.add_argument(
        "--malloc-default",
        action="store_true",
        help="start workers without the MALLOC_TRIM_THRESHOLD_ that the nanny sets by default",
    )
    args = parser.parse_args()

    import dask
    import distributed
    import psutil

    from omx_bench import cpu_model, uptime
    from tessera.io.xarray_backend import TesseraBackendEntrypoint

    if args.malloc_default:
        environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
        environ.pop("MALLOC_TRIM_THRESHOLD_", None)
        dask.config.set({"distributed.nanny.pre-spawn-environ": environ})
    zarr_wanted = not args.no_zarr
    if zarr_wanted:
        try:
            import zarr  # noqa: F401
        except ImportError:
            print("zarr is not installed (pip install -r bench/requirements.txt): its side is left out")
            zarr_wanted = False

    folder = Path(args.dir) / f"tessera_cluster_{args.files}x{args.zones}x{args.tables}"
    folder.mkdir(exist_ok=True)
    try:
        paths = make_files(folder, args.files, args.zones, args.tables)
        stores = make_zarr(paths, args.origins_per_chunk) if zarr_wanted else []
        values = args.files * args.tables * args.zones**2 * 8
        ours = sum(disk_size(p) for p in paths)
        print(f"CPU: {cpu_model()}; {os.cpu_count()} CPUs")
        print(f"{args.files} files x {args.zones} zones x {args.tables} tables: {values / 1e9:.2f} GB of values; "
              f"matrix files {ours / 1e6:.0f} MB", end="")
        if stores:
            theirs = sum(disk_size(s) for s in stores)
            print(f", zarr {theirs / 1e6:.0f} MB (zarr / ours {theirs / ours:.2f})")
        else:
            print()
        chunk = args.origins_per_chunk
        sides: dict[str, tuple[list[str], Any]] = {"tessera": (paths, TesseraBackendEntrypoint)}
        if stores:
            sides["zarr"] = (stores, "zarr")
        sums = {"sum(skipna=False)": False}
        if args.skip_nan_sum:
            sums["sum (skips NaN)"] = None
        cases = [(side, kind) for side in sides for kind in sums]

        def run(side: str, kind: str, scheduler: str | None = None) -> Callable[[], object]:
            files, engine = sides[side]
            return lambda: totals(files, engine, sums[kind], chunk, scheduler)

        print(f"uptime before: {uptime()}")
        single: dict[tuple[str, str], list[tuple[float, ...]]] = defaultdict(list)
        cluster: dict[tuple[str, str], list[tuple[float, ...]]] = defaultdict(list)
        once: list[tuple[float, ...]] = []
        with distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as local, distributed.Client(local) as client:
            workers = [psutil.Process(pid) for pid in client.run(os.getpid).values()]
            processes = [psutil.Process(), *workers, *(w.parent() for w in workers)]
            for case in cases:
                run(*case)()  # warm the workers: imports, page cache
            for _ in range(args.rounds):
                for case in cases:
                    single[case].append(timed(run(*case, scheduler="synchronous"), [psutil.Process()]))
                    cluster[case].append(timed(run(*case), processes, workers))
                if args.fetch_once:
                    with fetch_once():
                        once.append(timed(run("tessera", "sum(skipna=False)", "synchronous"), [psutil.Process()]))
            per_task = empty_task_cost(client)
            profiles = {side: task_profile(client, run(side, "sum(skipna=False)")) for side in sides}
        print(f"uptime after: {uptime()}")

        print("| side | sum | one process: wall, CPU | LocalCluster, 2 workers: wall, CPU (workers) | speed-up: wall, CPU |")
        print("|---|---|---:|---:|---:|")
        for case in cases:
            one, one_cpu = (statistics.median(v) for v in zip(*single[case]))
            two, two_cpu, workers_cpu = (statistics.median(v) for v in zip(*cluster[case]))
            print(f"| {case[0]} | {case[1]} | {one:.2f} s, {one_cpu:.2f} s | {two:.2f} s, {two_cpu:.2f} s "
                  f"({workers_cpu:.2f} s) | {one / two:.2f}x, {one_cpu / two_cpu:.2f}x |")
        if once:
            one, one_cpu = (statistics.median(v) for v in zip(*single[("tessera", "sum(skipna=False)")]))
            held, held_cpu = (statistics.median(v) for v in zip(*once))
            print(f"one process, tessera, sum(skipna=False), each block fetched once: {held:.2f} s, {held_cpu:.2f} s "
                  f"(the default for local files takes {one / held:.2f}x its time, {one_cpu / held_cpu:.2f}x its CPU)")
        if "zarr" in sides:
            for kind in sums:
                tessera_side, zarr_side = (statistics.median(v[0] for v in cluster[(side, kind)]) for side in sides)
                tessera_cpu, zarr_cpu = (statistics.median(v[1] for v in cluster[(side, kind)]) for side in sides)
                print(f"{kind} on the cluster: tessera takes {tessera_side / zarr_side:.2f}x zarr's time, "
                      f"{tessera_cpu / zarr_cpu:.2f}x its CPU")
        print(f"cluster's cost of an empty task: {per_task * 1e3:.2f} ms")
        for side, profile in profiles.items():
            tasks = sum(n for n, _ in profile.values())
            busy = sum(s for _, s in profile.values())
            print(f"{side}, one sweep on the cluster: {tasks} tasks, {busy:.2f} s of compute in the workers "
                  f"({values / busy / 1e9:.2f} GB of values a second per worker busy)")
            for kind, (n, s) in sorted(profile.items(), key=lambda item: -item[1][1]):
                print(f"    {kind}: {n} tasks, {s:.2f} s, {s / n * 1e3:.1f} ms each")
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
