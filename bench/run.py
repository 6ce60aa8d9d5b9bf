#!/usr/bin/env python3
"""End-to-end benchmark: tessera against NumPy and HDF5 on the same stacks.

Builds the data sets, writes each one in every format once, then times every
case in a fresh subprocess, several rounds, and prints a Markdown table of
median times, ratios, file sizes and peak memory. The same figures go to
bench/results/results.json and results.md.

    PYTHONPATH=build/<dir>/pkg python bench/run.py            # everything
    python bench/run.py --quick                               # smaller, 3 rounds
    python bench/run.py --only gravity-3000x10                # one data set
    python bench/run.py --list                                # data sets and cases

Data sets (a "stack" is tables x zones x zones float64, as NumPy holds it):
  gravity-3000x10     synthetic trip tables, 2 decimals, about 60 % zeros, "2"
  gravity-3000x10-D   the same values stored as "D"
  gravity-10000x2     the same kind at 10,000 zones, two tables, "2"
  tntp-<network>      each trip table in the real-data folder (when present):
                      the trips and three scaled copies, 2 decimals, "2"
  scale-<n>           one synthetic table of n = 1,000, 3,000, 10,000 zones

Every stack is rounded to two decimals before anything is written, so all
formats hold exactly the same values and every read gives back the stack bit
for bit (checked once per data set, outside the timings).

How figures are taken:
  * Time: one call in a fresh interpreter, after its inputs are prepared (the
    stack loaded, the file read once so it sits in the page cache, a matrix
    built for the instance writers). Rounds go over all cases in turn, so that
    changes of machine load hit every case alike; the median is reported.
  * Peak memory: in the same subprocess, just before the call, the kernel's
    peak-RSS mark is reset (writing "5" to /proc/self/clear_refs), VmRSS is
    read, and after the call (its result still alive) VmHWM is read. Peak =
    VmHWM - VmRSS before: the resident memory the call added at its highest
    point, including its result, NumPy's and HDF5's buffers and the C++
    allocations. Mapped file pages count as resident too (the mmap case).
    The largest figure over the rounds is reported. Where clear_refs cannot be
    written, ru_maxrss of the call's process is compared with that of a
    baseline process that imports the same modules and prepares the same
    inputs but makes no call (the method used is printed).
"""

from __future__ import annotations

import argparse
import gzip
import json
import math
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DEFAULT_DATA = Path("/work/shared/data/od")
GENERATOR_VERSION = 3  # bump when the synthetic data change, to rebuild cached sets
DECIMALS = 2

# ---------------------------------------------------------------------------
# Data sets


def gravity_stack(zones: int, tables: int, seed: int, zero_share: float = 0.6) -> np.ndarray:
    """Synthetic trip tables of a gravity model, rounded to two decimals.

    Zones lie in towns scattered over a 60 km square and are numbered district
    by district, as zone systems are, so nearby zones have nearby numbers.
    Each table (a purpose or period) has its own distance decay, total and
    noise; the smallest cells, mostly far pairs, are set to zero so that about
    `zero_share` of the cells are zero.
    """
    rng = np.random.default_rng(seed)
    towns = rng.uniform(0.0, 60.0, (max(4, zones // 150), 2))
    xy = towns[rng.integers(0, len(towns), zones)] + rng.normal(0.0, 2.5, (zones, 2))
    district = np.clip(xy[:, 1] // 6, 0, 9) * 10 + np.clip(xy[:, 0] // 6, 0, 9)
    xy = xy[np.lexsort((xy[:, 0], district))]
    size = rng.lognormal(0.0, 1.0, zones)
    production = size * rng.lognormal(0.0, 0.5, zones)
    attraction = size * rng.lognormal(0.0, 0.8, zones)
    stack = np.empty((tables, zones, zones))
    block = max(1, 4_000_000 // zones)
    for t in range(tables):
        beta = 0.04 + 0.16 * t / max(1, tables - 1)  # per km
        table = stack[t]
        for start in range(0, zones, block):
            rows = slice(start, min(zones, start + block))
            distance = np.hypot(xy[rows, None, 0] - xy[None, :, 0], xy[rows, None, 1] - xy[None, :, 1])
            distance[distance < 0.5] = 0.5  # intrazonal and very close pairs
            np.multiply(-beta, distance, out=distance)
            np.exp(distance, out=distance)
            distance *= production[rows, None]
            distance *= attraction[None, :]
            distance *= rng.lognormal(0.0, 0.6, distance.shape)
            table[rows] = distance
        # Scale to a total of 1 to 10 million trips, then cut the smallest.
        table *= 10 ** rng.uniform(6.0, 7.0) / table.sum()
        sample = table.ravel()[rng.integers(0, table.size, min(table.size, 400_000))]
        threshold = np.quantile(sample, zero_share)
        table[table < threshold] = 0.0
        np.round(table, DECIMALS, out=table)
    return stack


TNTP_META = re.compile(r"^\s*<([^>]+)>\s*(.*?)\s*$")
TNTP_ORIGIN = re.compile(r"^\s*Origin\s+(\d+)\s*$")
TNTP_PAIR = re.compile(r"(\d+)\s*:\s*([-+0-9.eE]+)\s*;")


def read_tntp(path: Path) -> np.ndarray:
    """One TNTP trip table as an n x n float64 array.

    Zone ids 1..<NUMBER OF ZONES> map to positions id - 1. A file whose ids
    fall outside that range (Munich: arbitrary ids up to 2^31) is mapped
    through its sorted distinct ids instead.
    """
    opener = gzip.open if path.suffix == ".gz" else open
    with opener(path, "rt", encoding="utf-8") as f:
        lines = f.read().splitlines()
    meta, i = {}, 0
    while i < len(lines):
        line = lines[i].strip()
        i += 1
        if not line or line.startswith("~"):
            continue
        m = TNTP_META.match(line)
        if not m:
            raise ValueError(f"{path}:{i}: expected a metadata line")
        if m.group(1).upper() == "END OF METADATA":
            break
        meta[m.group(1).upper()] = m.group(2)
    origins, destinations, values = [], [], []
    origin = None
    for number, line in enumerate(lines[i:], start=i + 1):
        stripped = line.strip()
        if not stripped or stripped.startswith("~"):
            continue
        m = TNTP_ORIGIN.match(stripped)
        if m:
            origin = int(m.group(1))
            continue
        if origin is None:
            raise ValueError(f"{path}:{number}: pairs before the first Origin line")
        for d, v in TNTP_PAIR.findall(stripped):
            origins.append(origin)
            destinations.append(int(d))
            values.append(float(v))
    o = np.array(origins, dtype=np.int64)
    d = np.array(destinations, dtype=np.int64)
    declared = int(float(meta.get("NUMBER OF ZONES", "0")))
    ids = np.union1d(o, d)
    if declared > 0 and ids.size and ids.min() >= 1 and ids.max() <= declared:
        n, oi, di = declared, o - 1, d - 1
    else:
        n, oi, di = ids.size, np.searchsorted(ids, o), np.searchsorted(ids, d)
    table = np.zeros((n, n))
    table[oi, di] = values
    return table


def tntp_stack(path: Path) -> tuple[np.ndarray, list[str]]:
    """The trips and three scaled copies (peak share, growth, doubled)."""
    trips = read_tntp(path)
    factors = {"trips": 1.0, "am_peak": 0.35, "growth_2040": 1.18, "doubled": 2.0}
    stack = np.stack([trips * f for f in factors.values()])
    np.round(stack, DECIMALS, out=stack)
    return stack, list(factors)


@dataclass
class Dataset:
    name: str
    type_code: str
    build: object  # () -> (stack, table names)
    rounds: int
    cases: tuple[str, ...]
    note: str
    params: dict = field(default_factory=dict)


def synthetic(zones: int, tables: int, seed: int):
    def build():
        return gravity_stack(zones, tables, seed), [f"purpose_{t + 1:02d}" for t in range(tables)]

    return build


# ---------------------------------------------------------------------------
# Formats: writing and reading each one, shared by the builder and the cases


def h5_rows_per_chunk(zones: int) -> int:
    # Chunks of whole rows of about 128 KiB, a usual size for matrix files.
    return max(1, min(zones, (1 << 17) // (8 * zones)))


def h5_write(path, stack, names, level):
    import h5py

    zones = stack.shape[1]
    with h5py.File(path, "w") as f:
        group = f.create_group("data")
        for t, name in enumerate(names):
            group.create_dataset(name, data=stack[t], chunks=(h5_rows_per_chunk(zones), zones),
                                 compression="gzip", compression_opts=level, shuffle=True)


def h5_read(path, names, zones):
    import h5py

    out = np.empty((len(names), zones, zones))
    with h5py.File(path, "r") as f:
        group = f["data"]
        for t, name in enumerate(names):
            group[name].read_direct(out[t])
    return out


def h5_read_one(path, name, zones):
    import h5py

    out = np.empty((zones, zones))
    with h5py.File(path, "r") as f:
        f["data"][name].read_direct(out)
    return out


def npz_read(path):
    with np.load(path) as archive:
        return archive["stack"]


def core():
    from tessera import _tessera

    return _tessera._MatrixCore


def schema(meta):
    return [(name, meta["type_code"]) for name in meta["names"]]


def package_read_stack(path):
    import tessera

    return tessera.read(path).to_numpy()


def numpy_save_durably(path, stack):
    """numpy.save, then fsync: the durability `tessera.save` gives its files."""
    with open(path, "wb") as f:
        np.save(f, stack)
        f.flush()
        os.fsync(f.fileno())


def package_save(path, stack, meta):
    import tessera

    tessera.save(path, stack, meta["type_code"], names=meta["names"])


def tessera_write(path, stack, meta):
    core().write_from_stack(str(path), meta["zones"], schema(meta), stack)


FILES = {  # format -> file name in the data set's folder
    "npy": "stack.npy",
    "tessera": "matrix.mat",
    "npz": "stack.npz",
    "h5z1": "zlib1.h5",
    "h5z4": "zlib4.h5",
}


# ---------------------------------------------------------------------------
# Cases. Each has: the file it reads (warmed into the page cache), a setup
# that prepares its inputs outside the timing, and the timed call.


@dataclass
class Case:
    name: str
    kind: str  # "read" or "write"
    reads: str | None  # format whose file the call reads
    setup: object  # (folder, meta) -> context
    call: object  # context -> result
    output: str | None = None  # name of the file the call writes, sized and removed afterwards
    env: dict = field(default_factory=dict)  # environment of the worker, beside the caller's


ONE_THREAD = {"TESSERA_THREADS": "1"}


def _path(folder, fmt):
    return str(Path(folder) / FILES[fmt])


def _load_stack(folder, meta):
    return {"stack": np.load(_path(folder, "npy")), "meta": meta, "folder": folder}


def _out(ctx, name):
    return str(Path(ctx["folder"]) / "out" / name)


def _matrix_ctx(folder, meta):
    ctx = _load_stack(folder, meta)
    m = core().create(meta["zones"], schema(meta))
    m.set_stack_array(ctx["stack"])
    ctx["matrix"] = m
    del ctx["stack"]  # the instance writers start from the matrix alone
    return ctx


def _bytes_ctx(folder, meta):
    with open(_path(folder, "tessera"), "rb") as f:
        return {"bytes": f.read(), "meta": meta}


def _plain_ctx(folder, meta):
    return {"folder": folder, "meta": meta}


CASE_LIST = [
    # --- reads
    Case("tessera open", "read", "tessera", _plain_ctx, lambda c: core().open(_path(c["folder"], "tessera"))),
    Case("tessera open + stack_array", "read", "tessera", _plain_ctx,
         lambda c: core().open(_path(c["folder"], "tessera")).stack_array()),
    Case("tessera from_bytes", "read", "tessera", _bytes_ctx, lambda c: core().from_bytes(c["bytes"])),
    Case("tessera from_bytes + stack_array", "read", "tessera", _bytes_ctx,
         lambda c: core().from_bytes(c["bytes"]).stack_array()),
    Case("tessera open_tables 1 table + table_array", "read", "tessera", _plain_ctx,
         lambda c: core().open_tables(_path(c["folder"], "tessera"), [c["meta"]["names"][0]]).table_array(1)),
    Case("tessera.read + to_numpy", "read", "tessera", _plain_ctx,
         lambda c: package_read_stack(_path(c["folder"], "tessera"))),
    Case("tessera.read + to_numpy, 1 thread", "read", "tessera", _plain_ctx,
         lambda c: package_read_stack(_path(c["folder"], "tessera")), env=ONE_THREAD),
    Case("tessera.read bytes + to_numpy", "read", "tessera", _bytes_ctx,
         lambda c: package_read_stack(c["bytes"])),
    Case("numpy.load .npy", "read", "npy", _plain_ctx, lambda c: np.load(_path(c["folder"], "npy"))),
    Case("numpy.load .npy mmap, 1 table copied", "read", "npy", _plain_ctx,
         lambda c: np.array(np.load(_path(c["folder"], "npy"), mmap_mode="r")[0])),
    Case("numpy.load .npz", "read", "npz", _plain_ctx, lambda c: npz_read(_path(c["folder"], "npz"))),
    Case("h5py zlib 1", "read", "h5z1", _plain_ctx,
         lambda c: h5_read(_path(c["folder"], "h5z1"), c["meta"]["names"], c["meta"]["zones"])),
    Case("h5py zlib 4", "read", "h5z4", _plain_ctx,
         lambda c: h5_read(_path(c["folder"], "h5z4"), c["meta"]["names"], c["meta"]["zones"])),
    Case("h5py zlib 1, 1 table", "read", "h5z1", _plain_ctx,
         lambda c: h5_read_one(_path(c["folder"], "h5z1"), c["meta"]["names"][0], c["meta"]["zones"])),
    # --- writes
    Case("tessera write_from_stack", "write", None, _load_stack,
         lambda c: tessera_write(_out(c, "w.mat"), c["stack"], c["meta"]), "w.mat"),
    Case("tessera write", "write", None, _matrix_ctx, lambda c: c["matrix"].write(_out(c, "w.mat")), "w.mat"),
    Case("tessera to_bytes", "write", None, _matrix_ctx, lambda c: c["matrix"].to_bytes()),
    Case("tessera.save stack", "write", None, _load_stack,
         lambda c: package_save(_out(c, "w.mat"), c["stack"], c["meta"]), "w.mat"),
    Case("tessera.save stack, 1 thread", "write", None, _load_stack,
         lambda c: package_save(_out(c, "w.mat"), c["stack"], c["meta"]), "w.mat", env=ONE_THREAD),
    Case("numpy.save .npy", "write", None, _load_stack, lambda c: np.save(_out(c, "w.npy"), c["stack"]), "w.npy"),
    Case("numpy.save .npy + fsync", "write", None, _load_stack,
         lambda c: numpy_save_durably(_out(c, "w.npy"), c["stack"]), "w.npy"),
    Case("numpy.savez_compressed", "write", None, _load_stack,
         lambda c: np.savez_compressed(_out(c, "w.npz"), stack=c["stack"]), "w.npz"),
    Case("h5py zlib 1", "write", None, _load_stack,
         lambda c: h5_write(_out(c, "w.h5"), c["stack"], c["meta"]["names"], 1), "w.h5"),
    Case("h5py zlib 4", "write", None, _load_stack,
         lambda c: h5_write(_out(c, "w.h5"), c["stack"], c["meta"]["names"], 4), "w.h5"),
]
CASES = {(c.kind, c.name): c for c in CASE_LIST}
ALL_CASES = tuple(f"{c.kind}:{c.name}" for c in CASE_LIST)
SCALE_CASES = (
    "read:tessera open", "read:tessera open + stack_array", "read:tessera.read + to_numpy",
    "read:tessera.read + to_numpy, 1 thread", "read:numpy.load .npy", "read:h5py zlib 1",
    "write:tessera write_from_stack", "write:tessera.save stack", "write:tessera.save stack, 1 thread",
    "write:numpy.save .npy", "write:numpy.save .npy + fsync", "write:h5py zlib 1",
)
READ_REFERENCE = "read:numpy.load .npy"
WRITE_REFERENCE = "write:numpy.save .npy"


def datasets(data_dir: Path | None, quick: bool) -> list[Dataset]:
    sets = []
    big = 1000 if quick else 3000
    sets.append(Dataset(f"gravity-{big}x10", "2", synthetic(big, 10, 11), 3 if quick else 5, ALL_CASES,
                        f"synthetic, {big} zones x 10 tables, fixed point \"2\", about 60 % zeros"))
    sets.append(Dataset(f"gravity-{big}x10-D", "D", synthetic(big, 10, 11), 3 if quick else 5, ALL_CASES,
                        f"the same stack stored as \"D\""))
    if not quick:
        sets.append(Dataset("gravity-10000x2", "2", synthetic(10000, 2, 12), 3, ALL_CASES,
                            "synthetic, 10,000 zones x 2 tables, fixed point \"2\""))
    if data_dir is not None and data_dir.is_dir():
        for path in sorted(data_dir.glob("*_trips.tntp*")):
            network = path.name.split("_trips")[0]
            sets.append(Dataset(f"tntp-{network}", "2", (lambda p=path: tntp_stack(p)), 3 if quick else 5,
                                ALL_CASES, f"real: {path.name}, trips + 3 scaled copies, \"2\""))
    for zones in (1000, 3000, 10000):
        if quick and zones > 3000:
            continue
        sets.append(Dataset(f"scale-{zones}", "2", synthetic(zones, 1, 13), 3, SCALE_CASES,
                            f"scaling: one synthetic table of {zones} zones, \"2\""))
    return sets


# ---------------------------------------------------------------------------
# Building the files


def build_dataset(ds: Dataset, root: Path, rebuild: bool, have_h5py: bool) -> dict:
    folder = root / ds.name
    meta_path = folder / "meta.json"
    if meta_path.exists() and not rebuild:
        meta = json.loads(meta_path.read_text())
        if meta.get("generator") == GENERATOR_VERSION and (meta.get("h5py") or not have_h5py):
            return meta
    shutil.rmtree(folder, ignore_errors=True)
    (folder / "out").mkdir(parents=True)
    started = time.perf_counter()
    stack, names = ds.build()
    meta = {
        "name": ds.name, "type_code": ds.type_code, "names": names, "zones": stack.shape[1],
        "tables": stack.shape[0], "values_bytes": stack.nbytes,
        "zero_share": float(np.count_nonzero(stack == 0) / stack.size),
        "generator": GENERATOR_VERSION, "h5py": have_h5py, "note": ds.note,
    }
    np.save(folder / FILES["npy"], stack)
    tessera_write(folder / FILES["tessera"], stack, meta)
    np.savez_compressed(folder / FILES["npz"], stack=stack)
    if have_h5py:
        h5_write(folder / FILES["h5z1"], stack, names, 1)
        h5_write(folder / FILES["h5z4"], stack, names, 4)

    # Every format must give back the stack bit for bit.
    bits = stack.view(np.uint64)
    reads = {
        "tessera": core().open(str(folder / FILES["tessera"])).stack_array(),
        "npy": np.load(folder / FILES["npy"]),
        "npz": npz_read(folder / FILES["npz"]),
    }
    if have_h5py:
        reads["h5z1"] = h5_read(folder / FILES["h5z1"], names, meta["zones"])
        reads["h5z4"] = h5_read(folder / FILES["h5z4"], names, meta["zones"])
    for fmt, values in reads.items():
        if not np.array_equal(values.view(np.uint64), bits):
            raise SystemExit(f"{ds.name}: the {fmt} file does not give back the stack")
    meta["sizes"] = {fmt: os.path.getsize(folder / f) for fmt, f in FILES.items() if (folder / f).exists()}
    meta["build_seconds"] = round(time.perf_counter() - started, 1)
    os.sync()  # no writeback of the freshly built files during the timings
    meta_path.write_text(json.dumps(meta, indent=1))
    return meta


# ---------------------------------------------------------------------------
# The worker: one call in a fresh process


def proc_status() -> dict:
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0]) * 1024
    return out


def reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def warm(path: str) -> None:
    # Read once so the timed call finds the file in the page cache; a small
    # reused buffer keeps this out of the process's resident memory.
    buffer = bytearray(1 << 20)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buffer):
            pass


def prewarm(nbytes: int) -> None:
    """Touch and free `nbytes` of memory, so that the call finds warm pages.

    On a virtual machine whose host takes back the guest's free memory (free
    page reporting, as on this benchmark's machine), the first touch of such a
    page costs a fault in the host: about 2 to 3 s per GB, at random, landing
    on whichever call happens to need fresh memory. Pages freed a moment ago
    are still backed, and the kernel hands them out again first. A machine
    without this behaviour loses nothing but the time of the touch, which is
    not measured.
    """
    try:
        with open("/proc/meminfo") as f:
            available = next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemAvailable"))
        nbytes = min(nbytes, available * 3 // 4)
    except (OSError, StopIteration):
        pass
    block = np.ones(max(0, nbytes) // 8)  # NumPy asks for huge pages, as the arrays and the store do
    del block


def worker(job: dict) -> dict:
    import gc

    try:
        import h5py  # noqa: F401  (every worker imports the same modules)
    except ImportError:
        pass
    import tessera  # noqa: F401  (the package cases need it; every worker imports it alike)
    from tessera import _tessera  # noqa: F401

    kind, name = job["case"].split(":", 1)
    case = CASES[(kind, name)]
    folder, meta = job["folder"], job["meta"]
    if case.reads:
        warm(_path(folder, case.reads))
    ctx = case.setup(folder, meta)
    ctx.setdefault("folder", folder)
    if job.get("prewarm"):
        prewarm(job["prewarm"])
    gc.collect()
    gc.disable()
    baseline_only = job.get("baseline", False)
    clear_ok = reset_peak()
    before = proc_status()
    cpu_start = time.process_time()
    start = time.perf_counter()
    result = None if baseline_only else case.call(ctx)
    seconds = time.perf_counter() - start
    cpu = time.process_time() - cpu_start
    after = proc_status()
    out = {"seconds": seconds, "cpu": cpu, "rss_before": before["VmRSS"], "hwm_after": after["VmHWM"],
           "peak": after["VmHWM"] - before["VmRSS"] if clear_ok else None,
           # ru_maxrss is in bytes on macOS, KiB elsewhere.
           "maxrss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * (1 if sys.platform == "darwin" else 1024)}
    if case.output:
        target = Path(_out(ctx, case.output))
        out["size"] = target.stat().st_size if target.exists() else None
        target.unlink(missing_ok=True)
    elif isinstance(result, bytes):
        out["size"] = len(result)
    del result
    return out


def run_worker(python: str, job: dict) -> dict:
    # The package's default thread count unless the case sets one.
    env = {k: v for k, v in os.environ.items() if k != "TESSERA_THREADS"}
    kind, name = job["case"].split(":", 1)
    env.update(CASES[(kind, name)].env)
    proc = subprocess.run([python, str(Path(__file__).resolve()), "--worker", json.dumps(job)],
                          capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise SystemExit(f"case {job['case']} on {job['meta']['name']} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Two threads reading two files at once


def thread_worker(job: dict) -> dict:
    from tessera import _tessera  # noqa: F401

    files, fmt, meta = job["files"], job["format"], job["meta"]
    if fmt == "tessera":
        read = lambda p: core().open(p)  # noqa: E731
    elif fmt == "tessera+stack_array":
        read = lambda p: core().open(p).stack_array()  # noqa: E731
    elif fmt == "npy":
        read = np.load
    else:
        read = lambda p: h5_read(p, meta["names"], meta["zones"])  # noqa: E731
    for p in files:
        warm(p)
    if job.get("prewarm"):
        prewarm(job["prewarm"])

    def sequential():
        for p in files:
            read(p)

    def parallel():
        threads = [threading.Thread(target=read, args=(p,)) for p in files]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    times = {"sequential": [], "parallel": []}
    for _ in range(job["rounds"]):
        for label, run in (("sequential", sequential), ("parallel", parallel)):
            start = time.perf_counter()
            run()
            times[label].append(time.perf_counter() - start)
    return {k: statistics.median(v) for k, v in times.items()}


def threads_benchmark(python: str, folder: Path, meta: dict, have_h5py: bool, rounds: int,
                      prewarm_bytes: int) -> list[dict]:
    copies = {}
    for fmt in ("tessera", "npy", "h5z1"):
        source = folder / FILES[fmt]
        if not source.exists():
            continue
        twin = folder / ("twin-" + FILES[fmt])
        if not twin.exists():
            shutil.copyfile(source, twin)
        copies[fmt] = [str(source), str(twin)]
    rows = []
    plan = [("tessera", "tessera"), ("tessera+stack_array", "tessera"), ("npy", "npy")]
    if have_h5py:
        plan.append(("h5z1", "h5z1"))
    for label, fmt in plan:
        job = {"files": copies[fmt], "format": label, "meta": meta, "rounds": rounds,
                "prewarm": prewarm_bytes}
        proc = subprocess.run([python, str(Path(__file__).resolve()), "--thread-worker", json.dumps(job)],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            raise SystemExit(f"thread case {label} failed:\n{proc.stderr}")
        r = json.loads(proc.stdout.strip().splitlines()[-1])
        mb = 2 * meta["values_bytes"] / 1e6
        rows.append({"format": label, "sequential": r["sequential"], "parallel": r["parallel"],
                     "speedup": r["sequential"] / r["parallel"],
                     "mb_per_s_sequential": mb / r["sequential"], "mb_per_s_parallel": mb / r["parallel"]})
    return rows


# ---------------------------------------------------------------------------
# Reporting


def fmt_time(seconds: float) -> str:
    if seconds >= 10:
        return f"{seconds:.1f} s"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    return f"{seconds * 1e3:.1f} ms" if seconds >= 0.01 else f"{seconds * 1e3:.2f} ms"


def fmt_bytes(n: float | None) -> str:
    if n is None:
        return "-"
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if abs(n) >= size:
            return f"{n / size:.1f} {unit}" if abs(n) < 100 * size else f"{n / size:.0f} {unit}"
    return f"{n:.0f} B"


def summarise(records: dict, meta: dict) -> list[dict]:
    rows = []
    for key, r in records.items():
        kind, name = key.split(":", 1)
        rows.append({"case": name, "kind": kind, "median": statistics.median(r["seconds"]), "min": min(r["seconds"]),
                     "cpu": statistics.median(r["cpu"]),
                     "max": max(r["seconds"]), "rounds": len(r["seconds"]),
                     "peak": max(p for p in r["peak"]) if r["peak"] and None not in r["peak"] else None,
                     "size": r.get("size")})
    reference = {k: next((x["median"] for x in rows if f"{x['kind']}:{x['case']}" == ref), None)
                 for k, ref in (("read", READ_REFERENCE), ("write", WRITE_REFERENCE))}
    for row in rows:
        ref = reference[row["kind"]]
        row["vs_numpy"] = row["median"] / ref if ref else None
        cpu_ref = next((x["cpu"] for x in rows if f"{x['kind']}:{x['case']}" ==
                        (READ_REFERENCE if row["kind"] == "read" else WRITE_REFERENCE)), None)
        row["cpu_vs_numpy"] = row["cpu"] / cpu_ref if cpu_ref else None
        row["peak_per_value_byte"] = row["peak"] / meta["values_bytes"] if row["peak"] is not None else None
    return rows


def dataset_table(meta: dict, rows: list[dict]) -> str:
    sizes = meta.get("sizes", {})
    lines = [
        f"### {meta['name']}: {meta['tables']} x {meta['zones']} x {meta['zones']}, "
        f"type \"{meta['type_code']}\", {meta['zero_share'] * 100:.0f} % zeros, "
        f"{fmt_bytes(meta['values_bytes'])} of float64",
        "",
        f"{meta['note']}. Files: " + ", ".join(f"{k} {fmt_bytes(v)}" for k, v in sizes.items())
        + (f" (tessera = {sizes['tessera'] / sizes['h5z4']:.2f} x h5py zlib 4)" if "h5z4" in sizes else ""),
        "",
        "| case | kind | median | min .. max | x numpy | CPU time | x numpy (CPU) | size | peak memory | peak / values |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        size = r["size"] if r["size"] is not None else None
        lines.append(
            f"| {r['case']} | {r['kind']} | {fmt_time(r['median'])} | {fmt_time(r['min'])} .. {fmt_time(r['max'])} "
            f"| {r['vs_numpy']:.2f} | {fmt_time(r['cpu'])} | {r['cpu_vs_numpy']:.2f} | {fmt_bytes(size)} | {fmt_bytes(r['peak'])} | "
            + (f"{r['peak_per_value_byte']:.2f}" if r["peak_per_value_byte"] is not None else "-") + " |"
        )
    return "\n".join(lines)


def targets_table(meta: dict, rows: list[dict]) -> tuple[str, list[dict]]:
    by = {f"{r['kind']}:{r['case']}": r for r in rows}
    sizes = meta["sizes"]
    vb = meta["values_bytes"]

    def t(key):
        return by[key]["median"] if key in by else math.nan

    def c(key):
        return by[key]["cpu"] if key in by else math.nan

    checks = []

    def add(what, value, limit, higher_is_better=False, cpu=None):
        if math.isnan(value):
            return  # a case this run left out
        # A limit of None: a figure to report, not a target.
        met = None if limit is None else bool(value >= limit if higher_is_better else value <= limit)
        checks.append({"target": what, "value": value, "cpu_value": cpu, "limit": limit, "met": met,
                       "rule": (">=" if higher_is_better else "<=")})

    for what, a, b, limit, higher in (
        ("read (open) / numpy.load", "read:tessera open", READ_REFERENCE, 1.5, False),
        ("read (open + stack_array) / numpy.load", "read:tessera open + stack_array", READ_REFERENCE, 1.5, False),
        ("read (from_bytes) / numpy.load", "read:tessera from_bytes", READ_REFERENCE, 1.5, False),
        ("read (from_bytes + stack_array) / numpy.load", "read:tessera from_bytes + stack_array", READ_REFERENCE,
         1.5, False),
        ("read (tessera.read + to_numpy) / numpy.load", "read:tessera.read + to_numpy", READ_REFERENCE, 0.8,
         False),
        ("read (tessera.read bytes + to_numpy) / numpy.load", "read:tessera.read bytes + to_numpy",
         READ_REFERENCE, None, False),
        ("read (tessera.read + to_numpy), 1 thread / default threads", "read:tessera.read + to_numpy, 1 thread",
         "read:tessera.read + to_numpy", 1.7, True),
        ("write (tessera.save stack) / numpy.save", "write:tessera.save stack", WRITE_REFERENCE, 1.2, False),
        ("write (tessera.save stack), 1 thread / default threads", "write:tessera.save stack, 1 thread",
         "write:tessera.save stack", None, True),
        ("write (write_from_stack) / numpy.save", "write:tessera write_from_stack", WRITE_REFERENCE, 2.0, False),
        ("write (write) / numpy.save", "write:tessera write", WRITE_REFERENCE, 2.0, False),
        ("write (to_bytes) / numpy.save", "write:tessera to_bytes", WRITE_REFERENCE, 2.0, False),
        ("h5py zlib 1 read / read (open)", "read:h5py zlib 1", "read:tessera open", 5.0, True),
        ("h5py zlib 1 read / read (open + stack_array)", "read:h5py zlib 1", "read:tessera open + stack_array",
         5.0, True),
        ("h5py zlib 1 write / write (write_from_stack)", "write:h5py zlib 1", "write:tessera write_from_stack",
         10.0, True),
        ("h5py zlib 1 write / write (write)", "write:h5py zlib 1", "write:tessera write", 10.0, True),
    ):
        add(what, t(a) / t(b), limit, higher, c(a) / c(b))
    if "h5z4" in sizes:
        add("file size / h5py zlib 4 file", sizes["tessera"] / sizes["h5z4"], 1.2)
    for key in ("read:tessera open", "read:tessera open + stack_array"):
        if key in by and by[key]["peak"] is not None:
            add(f"peak memory of {key[5:]} / values bytes", by[key]["peak"] / vb, 1.1)
    key = "read:tessera.read + to_numpy"
    if key in by and by[key]["peak"] is not None:
        add(f"peak memory of {key[5:]} / values bytes", by[key]["peak"] / vb, 1.05)
    for key in ("read:tessera from_bytes", "read:tessera from_bytes + stack_array"):
        if key in by and by[key]["peak"] is not None:
            add(f"peak memory of {key[5:]} / (values + input bytes)", by[key]["peak"] / (vb + sizes["tessera"]), 1.1)
    key = "read:tessera.read bytes + to_numpy"
    if key in by and by[key]["peak"] is not None:
        # The input is alive before the call, so only the values should be added.
        add(f"peak memory of {key[5:]} / values bytes", by[key]["peak"] / vb, 1.05)
    lines = [f"### Targets ({meta['name']})", "", "| target | figure (wall) | figure (CPU) | limit | met (wall) |",
             "|---|---:|---:|---:|---|"]
    for k in checks:
        cpu = f"{k['cpu_value']:.2f}" if k["cpu_value"] is not None else "-"
        limit = "-" if k["limit"] is None else f"{k['rule']} {k['limit']}"
        met = "-" if k["met"] is None else ("yes" if k["met"] else "NO")
        lines.append(f"| {k['target']} | {k['value']:.2f} | {cpu} | {limit} | {met} |")
    return "\n".join(lines), checks


def scaling_table(results: dict) -> str:
    scale = [(m, rows) for m, rows in results if m["name"].startswith("scale-")]
    if not scale:
        return ""
    keys = [k for k in SCALE_CASES]
    lines = ["### Scaling (one table): median time, ns per value, peak memory / values bytes", "",
             "| case | " + " | ".join(f"{m['zones']:,} zones" for m, _ in scale) + " |",
             "|---|" + "---:|" * len(scale)]
    for key in keys:
        cells = []
        for m, rows in scale:
            r = next((x for x in rows if f"{x['kind']}:{x['case']}" == key), None)
            if r is None:
                cells.append("-")
                continue
            ns = r["median"] / (m["zones"] ** 2) * 1e9
            peak = f"{r['peak_per_value_byte']:.2f}" if r["peak_per_value_byte"] is not None else "-"
            cells.append(f"{fmt_time(r['median'])}, {ns:.1f} ns, {peak}")
        lines.append(f"| {key} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def threads_table(meta: dict, rows: list[dict]) -> str:
    lines = [f"### Two threads, two files ({meta['name']}, two copies of each file)", "",
             "| reader | sequential (both files) | 2 threads | speed-up | MB/s of values, 2 threads |",
             "|---|---:|---:|---:|---:|"]
    for r in rows:
        lines.append(f"| {r['format']} | {fmt_time(r['sequential'])} | {fmt_time(r['parallel'])} | "
                     f"{r['speedup']:.2f} | {r['mb_per_s_parallel']:.0f} |")
    return "\n".join(lines)


def environment() -> dict:
    env = {"python": platform.python_version(), "numpy": np.__version__, "machine": platform.machine(),
           "cpus": os.cpu_count(), "loadavg_start": os.getloadavg()}
    try:
        import h5py

        env["h5py"] = h5py.__version__
        env["hdf5"] = h5py.version.hdf5_version
    except ImportError:
        env["h5py"] = None
    try:
        with open("/proc/cpuinfo") as f:
            env["cpu"] = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), "?")
    except OSError:
        env["cpu"] = "?"
    try:
        env["commit"] = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                                       capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "core", "python", "src"],
                               capture_output=True, text=True).stdout.strip()
        env["tree"] = "modified" if dirty else "clean"
    except OSError:
        env["commit"] = "?"
    from tessera import _tessera

    env["module"] = _tessera.__file__
    return env


# ---------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", type=Path, default=Path(os.environ.get("TMPDIR", "/tmp")) / "tessera-bench",
                        help="where data sets and files go (default: $TMPDIR/tessera-bench); kept between runs")
    parser.add_argument("--data", type=Path, default=DEFAULT_DATA, help="folder of TNTP trip tables")
    parser.add_argument("--out", type=Path, default=HERE / "results", help="folder for results.json and .md")
    parser.add_argument("--only", action="append", default=[], help="run data sets whose name contains this")
    parser.add_argument("--cases", action="append", default=[], help="run cases whose name contains this")
    parser.add_argument("--rounds", type=int, help="rounds per case (default: per data set, 3 or 5)")
    parser.add_argument("--quick", action="store_true", help="1,000 zones instead of 3,000; no 10,000-zone sets")
    parser.add_argument("--no-threads", action="store_true", help="skip the two-thread read test")
    parser.add_argument("--rebuild", action="store_true", help="rebuild cached data sets")
    parser.add_argument("--no-prewarm", action="store_true",
                        help="do not touch and free memory before each call (see prewarm in the source)")
    parser.add_argument("--list", action="store_true", help="list data sets and cases, then stop")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--thread-worker", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.worker:
        print(json.dumps(worker(json.loads(args.worker))))
        return
    if args.thread_worker:
        print(json.dumps(thread_worker(json.loads(args.thread_worker))))
        return

    try:
        import h5py  # noqa: F401

        have_h5py = True
    except ImportError:
        have_h5py = False
        print("h5py is not installed: the HDF5 cases are skipped (pip install h5py)", file=sys.stderr)

    sets = datasets(args.data, args.quick)
    if args.only:
        sets = [d for d in sets if any(o in d.name for o in args.only)]
    if args.list:
        for d in sets:
            print(f"{d.name:24s} {d.note}")
        print("\ncases:", *ALL_CASES, sep="\n  ")
        return

    python = sys.executable
    env = environment()
    print(f"# tessera end-to-end benchmark\n\n{env['cpu']}, {env['cpus']} CPUs; Python {env['python']}, "
          f"NumPy {env['numpy']}, h5py {env.get('h5py')} (HDF5 {env.get('hdf5')}); commit {env.get('commit')} "
          f"({env.get('tree')}); load average at start {env['loadavg_start'][0]:.1f}\n", flush=True)
    args.work.mkdir(parents=True, exist_ok=True)
    memory_method = "VmHWM reset by /proc/self/clear_refs" if reset_peak() else "ru_maxrss against a baseline process"
    baseline_method = memory_method.startswith("ru_maxrss")

    all_results, markdown, checks = [], [], {}
    for ds in sets:
        meta = build_dataset(ds, args.work, args.rebuild, have_h5py)
        folder = str(args.work / ds.name)
        cases = [c for c in ds.cases if have_h5py or "h5py" not in c]
        if args.cases:
            cases = [c for c in cases if any(x in c for x in args.cases)]
        rounds = args.rounds or ds.rounds
        # Enough for the largest call: a read's store, its array and its input.
        # (Not with ru_maxrss, which the touch would raise in every process.)
        prewarm_bytes = 0 if args.no_prewarm or baseline_method else \
            2 * meta["values_bytes"] + meta["sizes"]["tessera"] + (64 << 20)
        records = {c: {"seconds": [], "cpu": [], "peak": []} for c in cases}
        baseline = None
        if baseline_method:
            baseline = {c: run_worker(python, {"case": c, "folder": folder, "meta": meta, "baseline": True})["maxrss"]
                        for c in cases}
        slow = set()
        for round_number in range(rounds):
            for c in cases:
                # Calls of over 10 s (compressed writes of the large sets) get three rounds at most.
                if round_number >= 3 and c in slow:
                    continue
                r = run_worker(python, {"case": c, "folder": folder, "meta": meta, "prewarm": prewarm_bytes})
                records[c]["seconds"].append(r["seconds"])
                records[c]["cpu"].append(r["cpu"])
                records[c]["peak"].append(r["peak"] if baseline is None else r["maxrss"] - baseline[c])
                if r.get("size") is not None:
                    records[c]["size"] = r["size"]
                if r["seconds"] > 10:
                    slow.add(c)
        rows = summarise(records, meta)
        all_results.append((meta, rows))
        text = dataset_table(meta, rows)
        if not ds.name.startswith("scale-"):
            # The targets hold for the "2" stack; the other sets are reported against them.
            target_text, checks[ds.name] = targets_table(meta, rows)
            text += "\n\n" + target_text
        if ds.name.startswith("gravity-") and "-D" not in ds.name and "x10" in ds.name:
            if not args.no_threads:
                threads = threads_benchmark(python, args.work / ds.name, meta, have_h5py, 3, 2 * prewarm_bytes)
                text += "\n\n" + threads_table(meta, threads)
                meta["threads"] = threads
        print(text + "\n", flush=True)
        markdown.append(text)

    scaling = scaling_table(all_results)
    if scaling:
        print(scaling + "\n")
        markdown.append(scaling)
    env["loadavg_end"] = os.getloadavg()
    env["memory_method"] = memory_method
    env["prewarm"] = not args.no_prewarm
    footer = (f"Median of the rounds; every call in a fresh process with its file in the page cache"
              + ("" if args.no_prewarm else ", after touching and freeing twice the stack's memory (warm pages)")
              + ". "
              f"\"x numpy\": time / numpy.load (reads) or numpy.save (writes) of the same stack. Peak memory: "
              f"{memory_method}, the call's result included. Load average at the end "
              f"{env['loadavg_end'][0]:.1f}.")
    print(footer)
    args.out.mkdir(parents=True, exist_ok=True)
    header = (f"# tessera end-to-end benchmark\n\n{env['cpu']}, {env['cpus']} CPUs; Python {env['python']}, "
              f"NumPy {env['numpy']}, h5py {env.get('h5py')} (HDF5 {env.get('hdf5')}); commit {env.get('commit')} "
              f"({env.get('tree')})\n")
    (args.out / "results.md").write_text(header + "\n" + "\n\n".join(markdown) + "\n\n" + footer + "\n")
    (args.out / "results.json").write_text(json.dumps(
        {"environment": env, "targets": checks,
         "datasets": [{"meta": m, "cases": rows} for m, rows in all_results]}, indent=1))
    print(f"\nwritten: {args.out / 'results.md'}, {args.out / 'results.json'}")


if __name__ == "__main__":
    main()
