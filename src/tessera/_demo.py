"""``tessera demo``: a realistic sample matrix, written, read back and converted.

The sample is what a small strategic model produces: zones scattered around
a city and three towns, population and jobs per zone, road distances and
car and public-transport times, and trips from a doubly constrained gravity
model split between the two modes by a logit model. Everything is seeded,
so the same arguments always give the same file.
"""

from __future__ import annotations

import os
import tempfile
import time
from collections.abc import Callable

import numpy as np

from tessera.errors import install_hint
from tessera.model.matrix import Matrix
from tessera.model.formatting import human_bytes as _human_bytes
from tessera.io.native import read

__all__ = ["generate_sample", "run_demo"]

#: Tables of the sample with their type codes.
SAMPLE_TABLES = {"CAR": "2", "PT": "2", "DIST_KM": "2", "CAR_TIME": "1", "PT_TIME": "1"}


def generate_sample(zones: int = 400, seed: int = 2024) -> Matrix:
    """A seeded gravity-model sample over `zones` zones (see the module docstring).

    Tables: CAR and PT trips (type code 2), DIST_KM (2), CAR_TIME and
    PT_TIME in minutes (1).
    """
    rng = np.random.default_rng(seed)
    centres = np.array([[0.0, 0.0], [18.0, 6.0], [-12.0, 14.0], [6.0, -20.0]])
    spread = np.array([6.0, 3.0, 3.0, 2.5])
    which = rng.choice(len(centres), size=zones, p=[0.55, 0.2, 0.15, 0.1])
    xy = centres[which] + rng.normal(size=(zones, 2)) * spread[which, None]
    to_centre = np.hypot(*(xy - centres[which]).T)
    # Number the zones as models do: town by town, from the centre outwards.
    order = np.lexsort((to_centre, which))
    which, xy, to_centre = which[order], xy[order], to_centre[order]
    population = rng.lognormal(7.5, 0.5, zones) * np.exp(-to_centre / 10)
    jobs = rng.lognormal(7.0, 1.0, zones) * np.exp(-to_centre / 4)

    # Road distances: straight lines with a detour factor; an intrazonal
    # trip is about half a zone across.
    straight = np.hypot(xy[:, None, 0] - xy[None, :, 0], xy[:, None, 1] - xy[None, :, 1])
    distance = 1.25 * straight
    np.fill_diagonal(distance, 0.6 + 0.4 * rng.random(zones))
    # Slower driving into the city centre, where congestion is worst.
    centre_delay = 6.0 * np.exp(-np.hypot(*xy.T) / 5)
    car_time = 4.0 + distance / 50.0 * 60.0 + centre_delay[None, :]
    pt_time = 12.0 + distance / 28.0 * 60.0 + 8.0 * (which[:, None] != which[None, :])

    # Doubly constrained gravity model on a composite cost (Furness balancing).
    productions = 1.6 * population
    attractions = jobs * productions.sum() / jobs.sum()
    composite = -np.log(np.exp(-0.08 * car_time) + np.exp(-0.08 * (pt_time + 5.0))) / 0.08
    trips = np.exp(-0.06 * composite)
    for _ in range(30):
        trips *= (productions / trips.sum(axis=1))[:, None]
        trips *= (attractions / trips.sum(axis=0))[None, :]
    car_share = 1.0 / (1.0 + np.exp(-0.09 * (pt_time + 5.0 - car_time) - 0.4))
    car = trips * car_share
    pt = trips - car
    # Round small flows away, as assignment-ready tables do.
    car[car < 0.005] = 0.0
    pt[pt < 0.005] = 0.0
    arrays = {"CAR": car, "PT": pt, "DIST_KM": distance, "CAR_TIME": car_time, "PT_TIME": pt_time}
    return Matrix.from_arrays(arrays, SAMPLE_TABLES, run_id=f"DEMO{seed}")


def run_demo(
    directory: str | os.PathLike[str] | None = None,
    zones: int = 400,
    seed: int = 2024,
    out: Callable[[str], None] = print,
) -> str:
    """Write the sample into `directory`, read it back, show its info and convert it.

    Without `directory` the files go to a new temporary folder (never into
    the current one, which may be a source tree). Returns the folder.
    """
    from ._cli import _info_record, render_info
    from tessera.model.diff import diff

    if directory is None:
        folder = tempfile.mkdtemp(prefix="tessera-demo-")
    else:
        folder = os.fspath(directory)
        os.makedirs(folder, exist_ok=True)
    sample = os.path.join(folder, "sample.mat")

    def timed(label: str, work: Callable[[], object]) -> object:
        started = time.perf_counter()
        result = work()
        out(f"  {label} in {time.perf_counter() - started:.3f} s")
        return result

    out(f"tessera demo: gravity-model sample, {zones} zones, {len(SAMPLE_TABLES)} tables (seed {seed})")
    out(f"  files go to {folder}")
    matrix = timed("generated the sample", lambda: generate_sample(zones, seed))
    assert isinstance(matrix, Matrix)
    errors = matrix.rounding_error()
    timed(f"wrote {sample}", lambda: matrix.save(sample))
    out(f"    {_human_bytes(os.path.getsize(sample))} on disk for {_human_bytes(matrix.nbytes)} of doubles")
    back = timed("read it back", lambda: read(sample))
    assert isinstance(back, Matrix)
    same = diff(matrix, back)
    worst = max(errors.values())
    out(
        f"    {'identical' if same.equal else 'NOT identical'} to the generated values after each "
        f"table's rounding (largest rounding {worst:.3g})"
    )
    out("")
    out(render_info(_info_record(sample, back, "mat")))
    out("")
    targets = [("npz", os.path.join(folder, "sample.npz"), "NumPy")]
    for module, suffix, extra in (("pandas", "csv", "pandas"), ("h5py", "omx", "omx")):
        try:
            __import__(module)
        except ImportError:
            out(f"  ({suffix.upper()} skipped: {install_hint(extra)})")
            continue
        targets.append((suffix, os.path.join(folder, "sample." + suffix), module))
    from tessera.io.api import export

    for kind, path, _ in targets:
        timed(f"converted to {path}", lambda: export(back, path, kind))
        out(f"    {_human_bytes(os.path.getsize(path))}")
    try:
        __import__("matplotlib")
    except ImportError:
        out(f"  (plot skipped: {install_hint('plot')})")
    else:
        from tessera.plot import plot_table

        picture = os.path.join(folder, "car.png")
        timed(f"plotted CAR to {picture}", lambda: plot_table(back, "CAR", path=picture))
    out("")
    out("Next:")
    out(f"  tessera info {sample}")
    out(f"  tessera diff {sample} {targets[-1][1]}")
    out(f"  python -c \"import tessera; m = tessera.read('{sample}'); print(m); print(m['CAR'].sum(axis=1)[:5])\"")
    out(f"(the files stay in {folder}; delete the folder when done)")
    return folder
