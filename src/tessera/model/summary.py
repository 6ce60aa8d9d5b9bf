"""The figures of a table: totals, row and column sums, non-zero count, extremes.

`Matrix.summary` computes them over the table in memory and
`tessera.summarise` over a file, one block of origins at a time; both hand
their sums to `table_summary`, so a total is the same number either way:
a table's total is the sum of its row sums, its diagonal total the sum of
the diagonal as a contiguous vector.
"""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

__all__ = ["TableSummary", "diagonal_total", "summarise_table", "table_summary", "table_total"]

FloatArray = npt.NDArray[np.float64]


def table_total(values: FloatArray) -> float:
    """The sum of the row sums: the order a streaming summary can reproduce
    exactly, one block of origins at a time."""
    return float(values.sum(axis=1).sum())


def diagonal_total(values: FloatArray) -> float:
    """The intrazonal cells summed as a contiguous vector, as the streaming summary sums them."""
    return float(np.ascontiguousarray(values.diagonal()).sum())


@dataclass(frozen=True)
class TableSummary:
    """Figures of one table, as `Matrix.summary` computes them.

    `nonzero` counts cells that are not zero (NaN counts as non-zero);
    `minimum` and `maximum` ignore NaN (NaN when every cell is NaN);
    `row_sums[i]` is the total of origin position i, `column_sums[j]` of
    destination position j.
    """

    index: int
    name: str
    type_code: str
    total: float
    diagonal_total: float
    nonzero: int
    minimum: float
    maximum: float
    row_sums: FloatArray = field(repr=False)
    column_sums: FloatArray = field(repr=False)

    @property
    def zero_share(self) -> float:
        """Share of cells that are exactly zero (0..1)."""
        cells = self.row_sums.size * self.column_sums.size
        return 1.0 - self.nonzero / cells if cells else 0.0


def table_summary(
    index: int,
    name: str,
    type_code: str,
    *,
    row_sums: FloatArray,
    column_sums: FloatArray,
    diagonal: FloatArray,
    nonzero: int,
    minimum: float,
    maximum: float,
) -> TableSummary:
    """The summary of a table from its sums (`diagonal` contiguous): the one
    place the totals are derived from them."""
    return TableSummary(
        index=index,
        name=name,
        type_code=type_code,
        total=float(row_sums.sum()),
        diagonal_total=float(diagonal.sum()),
        nonzero=int(nonzero),
        minimum=float(minimum),
        maximum=float(maximum),
        row_sums=row_sums,
        column_sums=column_sums,
    )


def summarise_table(index: int, name: str, type_code: str, values: FloatArray) -> TableSummary:
    """The summary of a whole table in memory."""
    if values.size and not np.all(np.isnan(values)):
        minimum, maximum = float(np.nanmin(values)), float(np.nanmax(values))
    else:
        minimum = maximum = float("nan")
    return table_summary(
        index,
        name,
        type_code,
        row_sums=values.sum(axis=1),
        column_sums=values.sum(axis=0),
        diagonal=np.ascontiguousarray(values.diagonal()),
        nonzero=int(np.count_nonzero(values)),
        minimum=minimum,
        maximum=maximum,
    )
