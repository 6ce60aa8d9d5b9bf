"""Comparison of two matrices, table by table, zone by zone label.

Zones are matched by label, so the same data with its zones in another
order compares equal; a zone that only one matrix has is a difference,
reported with its label. Tables are matched by name, repeated names
pairwise in order (the k-th table of a name in one matrix with the k-th of
that name in the other); a table on one side only is a difference.

Two cells are equal when they are the same number, both NaN, or within the
tolerance; by default the tolerance is half a unit in the last decimal the
table's type code keeps (the coarser of the two matrices' codes), 0 for "S"
and "D", so that a matrix compares equal to what saving and reading it back
gives. Tables are compared in blocks of rows to bound the temporary memory.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from tessera.config import track
from tessera.model import typecodes
from tessera.model.labels import LabelIndex
from tessera.model.ops import pair_tables

if TYPE_CHECKING:
    from tessera.model.matrix import Matrix

__all__ = ["MatrixDiff", "TableDiff", "diff"]

_BLOCK_CELLS = 1 << 22
FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]


@dataclass(frozen=True)
class TableDiff:
    """How one table differs.

    `count` is the number of differing cells (over the zones both matrices
    have) and `max_abs_diff` the largest absolute difference among them
    (infinite where one side is NaN), found at zone labels (`origin`,
    `destination`); when nothing differs these are 0, 0.0, None and None.
    `only_in` is "a" or "b" for a table that one matrix lacks (then no cell
    is compared). `index_a` and `index_b` are the table's 1-based indexes
    (None on the side that lacks it), which tell repeated names apart.
    `total_a` and `total_b` are the tables' sums over all their zones (NaN
    on the side that lacks the table).
    """

    name: str
    tolerance: float
    count: int = 0
    max_abs_diff: float = 0.0
    origin: int | None = None
    destination: int | None = None
    only_in: str | None = None
    index_a: int | None = None
    index_b: int | None = None
    total_a: float = math.nan
    total_b: float = math.nan

    @property
    def equal(self) -> bool:
        """True when the table exists in both and no cell differs."""
        return self.only_in is None and self.count == 0

    @property
    def total_change(self) -> float:
        """Total of b minus total of a (NaN for a table on one side only)."""
        return self.total_b - self.total_a

    @property
    def relative_change(self) -> float:
        """`total_change` relative to the magnitude of a's total (0 when both are 0, inf when only a's is)."""
        change = self.total_change
        if change == 0:
            return 0.0
        if self.total_a == 0:
            return math.copysign(math.inf, change)
        return change / abs(self.total_a)


@dataclass(frozen=True)
class MatrixDiff:
    """The outcome of `diff`: per-table results and the zones only one matrix has.

    `zones_only_in_a` and `zones_only_in_b` hold the labels of zones one
    matrix lacks; `zones_differ` says whether there are any.
    """

    zone_count_a: int
    zone_count_b: int
    tables: list[TableDiff] = field(default_factory=list)
    zones_only_in_a: tuple[int, ...] = ()
    zones_only_in_b: tuple[int, ...] = ()

    @property
    def zones_differ(self) -> bool:
        """True when some zone label is in one matrix only."""
        return bool(self.zones_only_in_a or self.zones_only_in_b)

    @property
    def equal(self) -> bool:
        """True when both have the same zones and every table is equal."""
        return not self.zones_differ and all(table.equal for table in self.tables)


def _compare(a: FloatArray, b: FloatArray, tolerance: float) -> tuple[int, float, int]:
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
            limit: float | FloatArray = tolerance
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


def _tolerance(given: float | None, code_a: str, code_b: str) -> float:
    if given is None:
        return max(typecodes.tolerance(code_a), typecodes.tolerance(code_b))
    tolerance = float(given)
    if math.isnan(tolerance) or tolerance < 0:
        raise ValueError(f"a tolerance must be a number >= 0 (got {given!r})")
    return tolerance


def _one_sided(name: str, tol: float | Mapping[str, float] | None, side: str, index: int, total: float) -> TableDiff:
    """The entry of a table only one matrix has."""
    given = tol.get(name) if isinstance(tol, Mapping) else tol
    tolerance = 0.0 if given is None else _tolerance(given, "D", "D")
    if side == "a":
        return TableDiff(name, tolerance, only_in="a", index_a=index, total_a=total)
    return TableDiff(name, tolerance, only_in="b", index_b=index, total_b=total)


def diff(a: Matrix, b: Matrix, tol: float | Mapping[str, float] | None = None) -> MatrixDiff:
    """Compare two matrices table by table, zones matched by label.

    `tol` is one absolute tolerance for every table, a mapping table name
    -> tolerance (unnamed tables get the default), or None for the default:
    half a unit in the last decimal of the coarser type code of the two
    tables, 0 for "S" and "D". NaN equals NaN. Cells are compared over the
    zones both matrices have; zones in one only are listed in the result.
    Per table the result also holds both totals and their change.
    """
    labels_a, labels_b = a.zones, b.zones
    found_in_b = LabelIndex(labels_b).find(labels_a)
    common = np.flatnonzero(found_in_b >= 0)
    positions_b = found_in_b[common]
    only_a = labels_a[found_in_b < 0]
    only_b = np.setdiff1d(labels_b, labels_a, assume_unique=True)
    # The usual case, the same labels in the same order, compares views.
    same_order = labels_a.size == labels_b.size == common.size and bool(np.array_equal(positions_b, common))
    shared = labels_a[common]

    def aligned(values: FloatArray, positions: IntArray) -> FloatArray:
        if same_order:
            return values
        block: FloatArray = values[np.ix_(positions, positions)]
        return block

    pairs, left_only, right_only = pair_tables(a.table_names, b.table_names)
    codes_a = [t.type_code for t in a.tables]
    codes_b = [t.type_code for t in b.tables]
    tables: list[TableDiff] = []
    for name, i, j in track(pairs, total=len(pairs), desc="diff"):
        given = tol.get(name) if isinstance(tol, Mapping) else tol
        tolerance = _tolerance(given, codes_a[i], codes_b[j])
        count, worst, where = _compare(aligned(a[i + 1], common), aligned(b[j + 1], positions_b), tolerance)
        origin = destination = None
        if count:
            origin, destination = int(shared[where // shared.size]), int(shared[where % shared.size])
        tables.append(
            TableDiff(
                name,
                tolerance,
                count=count,
                max_abs_diff=worst if count else 0.0,
                origin=origin,
                destination=destination,
                index_a=i + 1,
                index_b=j + 1,
                total_a=a.total(i + 1),
                total_b=b.total(j + 1),
            )
        )
    for name, position in left_only:
        tables.append(_one_sided(name, tol, "a", position + 1, a.total(position + 1)))
    for name, position in right_only:
        tables.append(_one_sided(name, tol, "b", position + 1, b.total(position + 1)))
    return MatrixDiff(
        a.zone_count,
        b.zone_count,
        tables,
        tuple(int(label) for label in only_a),
        tuple(int(label) for label in only_b),
    )
