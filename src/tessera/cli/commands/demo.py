"""``tessera demo``: the sample matrix of `tessera.demo`, written, read back,
shown as ``tessera info`` shows it, converted and plotted, each step timed."""

from __future__ import annotations

import argparse
import os
import tempfile
import time
from collections.abc import Callable
from typing import TypeVar

from tessera.demo import SAMPLE_TABLES, generate_sample
from tessera.errors import install_hint
from tessera.io.native import read
from tessera.model.diff import diff
from tessera.model.formatting import human_bytes
from tessera.model.tables import MAX_ZONES

from ..base import EXIT_OK, Command, UsageError
from ..inputs import RenamedOption
from ..render import out
from .info import info_record, render_info

__all__ = ["COMMAND", "run_demo"]

T = TypeVar("T")


def run_demo(
    directory: str | os.PathLike[str] | None = None,
    zone_count: int = 400,
    seed: int = 2024,
    say: Callable[[str], None] = out,
) -> str:
    """Write the sample into `directory`, read it back, show its info and convert it.

    Without `directory` the files go to a new temporary folder (never into
    the current one, which may be a source tree). Returns the folder.
    """
    if directory is None:
        folder = tempfile.mkdtemp(prefix="tessera-demo-")
    else:
        folder = os.fspath(directory)
        os.makedirs(folder, exist_ok=True)
    sample = os.path.join(folder, "sample.mat")

    def timed(label: str, work: Callable[[], T]) -> T:
        started = time.perf_counter()
        result = work()
        say(f"  {label} in {time.perf_counter() - started:.3f} s")
        return result

    say(f"tessera demo: gravity-model sample, {zone_count} zones, {len(SAMPLE_TABLES)} tables (seed {seed})")
    say(f"  files go to {folder}")
    matrix = timed("generated the sample", lambda: generate_sample(zone_count, seed))
    errors = matrix.rounding_error()
    timed(f"wrote {sample}", lambda: matrix.save(sample))
    say(f"    {human_bytes(os.path.getsize(sample))} on disk for {human_bytes(matrix.nbytes)} of doubles")
    back = timed("read it back", lambda: read(sample))
    same = diff(matrix, back)
    worst = max(errors.values())
    say(
        f"    {'identical' if same.equal else 'NOT identical'} to the generated values after each "
        f"table's rounding (largest rounding {worst:.3g})"
    )
    say("")
    say(render_info(info_record(sample, "mat", back)))
    say("")
    targets = [(back.to_npz, os.path.join(folder, "sample.npz"))]
    for module, suffix, extra, write in (("pandas", "csv", "pandas", back.to_csv), ("h5py", "omx", "omx", back.to_omx)):
        try:
            __import__(module)
        except ImportError:
            say(f"  ({suffix.upper()} skipped: {install_hint(extra)})")
            continue
        targets.append((write, os.path.join(folder, "sample." + suffix)))
    for write, path in targets:
        timed(f"converted to {path}", lambda: write(path))
        say(f"    {human_bytes(os.path.getsize(path))}")
    try:
        __import__("matplotlib")
    except ImportError:
        say(f"  (plot skipped: {install_hint('plot')})")
    else:
        picture = os.path.join(folder, "car.png")
        timed(f"plotted CAR to {picture}", lambda: back.plot("CAR", path=picture))
    say("")
    say("Next:")
    say(f"  tessera info {sample}")
    say(f"  tessera diff {sample} {targets[-1][1]}")
    say(f"  python -c \"import tessera; m = tessera.read('{sample}'); print(m); print(m['CAR'].sum(axis=1)[:5])\"")
    say(f"(the files stay in {folder}; delete the folder when done)")
    return folder


def _run(args: argparse.Namespace) -> int:
    if not 2 <= args.zone_count <= MAX_ZONES:
        raise UsageError(f"--zone-count must be within 2..{MAX_ZONES} (got {args.zone_count})")
    run_demo(args.dir, zone_count=args.zone_count, seed=args.seed)
    return EXIT_OK


def _arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--dir", help="folder for the sample files (default: a new temporary folder)")
    parser.add_argument("--zone-count", type=int, default=400, metavar="N", help="number of zones (default: %(default)s)")
    parser.add_argument("--zones", dest="zone_count", type=int, metavar="N", action=RenamedOption, renamed="--zone-count")
    parser.add_argument("--seed", type=int, default=2024, help="random seed (default: %(default)s)")


COMMAND = Command(
    name="demo",
    summary="write, read and convert a generated sample matrix",
    description="Generate a gravity-model sample (trips, distances and times between a few hundred zones; "
    "seeded), write it, read it back, print its info and convert it to NPZ, CSV and OMX where "
    "the optional packages are installed, timing each step.",
    add_arguments=_arguments,
    run=_run,
    reads=False,
)
