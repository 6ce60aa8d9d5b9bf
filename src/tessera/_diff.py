"""Comparison of two matrices, table by table.

Tables are matched by name. Two cells are equal when they are the same
number, both NaN, or within the tolerance; by default the tolerance is half
a unit in the last decimal the table's type code keeps (the coarser of the
two matrices' codes), 0 for "S" and "D", so that a matrix compares equal to
what saving and reading it back gives. Tables are compared in blocks of rows
to bound the temporary memory.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

from . import _typecodes
from ._matrix import Matrix
from ._progress import track

__all__ = ["MatrixDiff", "TableDiff", "diff"]

_BLOCK_CELLS = 1 << 22


@dataclass(frozen=True)
class TableDiff:
    """How one table differs.

    `count` is the number of differing cells and `max_abs_diff` the largest
    absolute difference among them (infinite where one side is NaN), found
    at zone labels (`origin`, `destination`); when nothing differs these
    are 0, 0.0, None and None. `only_in` is "a" or "b" for a table that one matrix lacks (then
    nothing else is compared).
    """

    name: str
    tolerance: float
    count: int = 0
    max_abs_diff: float = 0.0
    origin: int | None = None
    destination: int | None = None
    only_in: str | None = None

    @property
    def equal(self) -> bool:
        """True when the table exists in both and no cell differs."""
        return self.only_in is None and self.count == 0


@dataclass(frozen=True)
class MatrixDiff:
    """The outcome of `diff`: per-table results and zone-system mismatches."""

    zone_count_a: int
    zone_count_b: int
    tables: list[TableDiff] = field(default_factory=list)
    zones_differ: bool = False

    @property
    def equal(self) -> bool:
        """True when zones match and every table is equal."""
        return (
            self.zone_count_a == self.zone_count_b
            and not self.zones_differ
            and all(table.equal for table in self.tables)
        )


def _compare(
    a: npt.NDArray[np.float64], b: npt.NDArray[np.float64], tolerance: float
) -> tuple[int, float, int]:
    """(differing cells, largest difference, flat position of it) of two tables."""
    count = 0
    worst = -1.0
    where = -1
    n = a.shape[1]
    rows = max(1, _BLOCK_CELLS // max(1, n))
    for start in range(0, a.shape[0], rows):
        x = a[start : start + rows]
        y = b[start : start + rows]
        with np.errstate(invalid="ignore", over="ignore"):
            gap = np.abs(x - y)
            limit: float | npt.NDArray[np.float64] = tolerance
            if tolerance > 0:
                # A value rounded by exactly half a unit (0.125 kept as 0.12)
                # lands a hair beyond the tolerance in binary; allow for the
                # representation error of the values themselves.
                limit = tolerance + 4 * np.spacing(np.maximum(np.abs(x), np.abs(y)))
            same = (x == y) | (np.isnan(x) & np.isnan(y)) | (gap <= limit)
        differ = ~same
        found = int(np.count_nonzero(differ))
        if not found:
            continue
        count += found
        gap = np.where(differ, np.where(np.isnan(gap), np.inf, gap), -1.0)
        position = int(np.argmax(gap))
        if gap.flat[position] > worst:
            worst = float(gap.flat[position])
            where = start * n + position
    return count, worst, where


def diff(a: Matrix, b: Matrix, tol: float | Mapping[str, float] | None = None) -> MatrixDiff:
    """Compare two matrices table by table (matched by name).

    `tol` is one absolute tolerance for every table, a mapping table name
    -> tolerance (unnamed tables get the default), or None for the default:
    half a unit in the last decimal of the coarser type code of the two
    tables, 0 for "S" and "D". NaN equals NaN. Matrices over different zone
    counts are reported as such without comparing cells.
    """
    result = MatrixDiff(zone_count_a=a.zone_count, zone_count_b=b.zone_count)
    if a.zone_count != b.zone_count:
        return result
    zones_differ = not np.array_equal(a.zones, b.zones)
    codes_a, codes_b = a.type_codes, b.type_codes
    tables: list[TableDiff] = []
    labels = a.zones
    n = a.zone_count
    names = list(dict.fromkeys(a.table_names + b.table_names))
    for name in track(names, total=len(names), desc="diff"):
        if isinstance(tol, Mapping):
            given = tol.get(name)
        else:
            given = tol
        if name not in codes_b or name not in codes_a:
            tolerance = given if given is not None else 0.0
            tables.append(TableDiff(name, tolerance, only_in="a" if name in codes_a else "b"))
            continue
        if given is None:
            tolerance = max(_typecodes.tolerance(codes_a[name]), _typecodes.tolerance(codes_b[name]))
        else:
            tolerance = float(given)
            if math.isnan(tolerance) or tolerance < 0:
                raise ValueError(f"a tolerance must be a number >= 0 (got {given!r})")
        count, worst, where = _compare(a[name], b[name], tolerance)
        if count:
            tables.append(
                TableDiff(
                    name,
                    tolerance,
                    count=count,
                    max_abs_diff=worst,
                    origin=int(labels[where // n]),
                    destination=int(labels[where % n]),
                )
            )
        else:
            tables.append(TableDiff(name, tolerance))
    return MatrixDiff(a.zone_count, b.zone_count, tables, zones_differ)
