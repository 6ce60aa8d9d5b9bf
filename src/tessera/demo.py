"""A realistic sample matrix, as ``tessera demo`` writes, reads back and converts it.

The sample is what a small strategic model produces: zones scattered around
a city and three towns, population and jobs per zone, road distances and
car and public-transport times, and trips from a doubly constrained gravity
model split between the two modes by a logit model. Everything is seeded,
so the same arguments always give the same file.
"""

from __future__ import annotations

import numpy as np

from tessera.model.matrix import Matrix

__all__ = ["SAMPLE_TABLES", "generate_sample"]

#: Tables of the sample with their type codes.
SAMPLE_TABLES = {"CAR": "2", "PT": "2", "DIST_KM": "2", "CAR_TIME": "1", "PT_TIME": "1"}


def generate_sample(zone_count: int = 400, seed: int = 2024) -> Matrix:
    """A seeded gravity-model sample over `zone_count` zones (see the module docstring).

    Tables: CAR and PT trips (type code 2), DIST_KM (2), CAR_TIME and
    PT_TIME in minutes (1).
    """
    rng = np.random.default_rng(seed)
    centres = np.array([[0.0, 0.0], [18.0, 6.0], [-12.0, 14.0], [6.0, -20.0]])
    spread = np.array([6.0, 3.0, 3.0, 2.5])
    which = rng.choice(len(centres), size=zone_count, p=[0.55, 0.2, 0.15, 0.1])
    xy = centres[which] + rng.normal(size=(zone_count, 2)) * spread[which, None]
    to_centre = np.hypot(*(xy - centres[which]).T)
    # Number the zones as models do: town by town, from the centre outwards.
    order = np.lexsort((to_centre, which))
    which, xy, to_centre = which[order], xy[order], to_centre[order]
    population = rng.lognormal(7.5, 0.5, zone_count) * np.exp(-to_centre / 10)
    jobs = rng.lognormal(7.0, 1.0, zone_count) * np.exp(-to_centre / 4)

    # Road distances: straight lines with a detour factor; an intrazonal
    # trip is about half a zone across.
    straight = np.hypot(xy[:, None, 0] - xy[None, :, 0], xy[:, None, 1] - xy[None, :, 1])
    distance = 1.25 * straight
    np.fill_diagonal(distance, 0.6 + 0.4 * rng.random(zone_count))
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
