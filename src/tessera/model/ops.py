"""How two matrices pair up, cell by cell: for arithmetic and for comparison.

Tables are matched by name (the k-th table of a name with the k-th of that
name on the other side), zones by label; arithmetic needs both to match in
full, `diff` reports what does not.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    from tessera.model.matrix import Matrix

__all__ = ["aligned", "pair_tables", "zone_mismatch"]

IntArray = npt.NDArray[np.int64]


def pair_tables(
    left: Sequence[str], right: Sequence[str]
) -> tuple[list[tuple[str, int, int]], list[tuple[str, int]], list[tuple[str, int]]]:
    """Tables matched by name: the k-th table of a name on one side with the k-th on the other.

    Returns (name, left position, right position) for the pairs in left
    order, then the 0-based positions of tables on the left only and on the
    right only.
    """
    waiting: dict[str, list[int]] = {}
    for position, name in enumerate(right):
        waiting.setdefault(name, []).append(position)
    pairs: list[tuple[str, int, int]] = []
    left_only: list[tuple[str, int]] = []
    for position, name in enumerate(left):
        queue = waiting.get(name)
        if queue:
            pairs.append((name, position, queue.pop(0)))
        else:
            left_only.append((name, position))
    paired = {j for _, _, j in pairs}
    right_only = [(name, j) for j, name in enumerate(right) if j not in paired]
    return pairs, left_only, right_only


def zone_mismatch(left: IntArray, right: IntArray, operation: str) -> str:
    """Why two zone systems cannot be combined cell by cell."""
    left_only = np.setdiff1d(left, right)
    right_only = np.setdiff1d(right, left)
    if not left_only.size and not right_only.size:
        return f"cannot {operation}: the zone labels are the same but in another order; reindex one matrix to the other's zones first"
    parts = []
    if left_only.size:
        parts.append(f"{left_only.size} zones only on the left (first {int(left_only[0])})")
    if right_only.size:
        parts.append(f"{right_only.size} zones only on the right (first {int(right_only[0])})")
    return f"cannot {operation}: the zone labels differ: {', '.join(parts)}"


def aligned(left: Matrix, right: Matrix, operation: str) -> list[tuple[int, int]]:
    """Positions of matching tables, checking that the two can be combined cell by cell."""
    if left.zone_count != right.zone_count or not np.array_equal(left.zones, right.zones):
        raise ValueError(zone_mismatch(left.zones, right.zones, operation))
    pairs, left_only, right_only = pair_tables(left.table_names, right.table_names)
    if left_only or right_only:
        missing = [f"{name!r} only on the left" for name, _ in left_only]
        missing += [f"{name!r} only on the right" for name, _ in right_only]
        raise ValueError(f"cannot {operation} matrices whose tables differ: {', '.join(missing)}")
    return [(i, j) for _, i, j in pairs]
