"""Zone labels: validation and lookup.

A matrix file numbers its zones 1..n; models often number theirs with gaps,
so a `Matrix` carries one label per zone position. Labels are int64 and
distinct. Values that cannot be such a label (a uint64 or float beyond the
int64 range, a float with a fraction, NaN) are refused with the first bad
label named, never wrapped or truncated.
"""

from __future__ import annotations

import operator
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, Union

import numpy as np
import numpy.typing as npt

__all__ = [
    "GAP_SHARE",
    "FilePlacement",
    "LabelIndex",
    "ZoneIdWarning",
    "ZoneLabels",
    "as_labels",
    "default_labels",
    "distinct",
    "first_repeat",
    "keep_zone_rows",
    "place_in_file",
    "zone_labels",
]

#: Zone labels as callers give them.
ZoneLabels = Union[Sequence[int], npt.NDArray[np.integer[Any]]]
IntArray = npt.NDArray[np.int64]

_TWO_63 = 2.0**63


def _bad_label(value: object, what: str) -> ValueError:
    return ValueError(f"{what} must be integers within the int64 range; {value!r} is not")


def as_labels(values: object, what: str = "zone labels") -> IntArray:
    """`values` as a 1-D int64 array, refusing anything that would change in the conversion."""
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{what} must be a 1-D sequence (got {array.ndim} dimensions)")
    kind = array.dtype.kind
    if kind == "i":
        return array.astype(np.int64)
    if kind == "u":
        too_large = array > np.iinfo(np.int64).max
        if too_large.any():
            raise _bad_label(int(array[np.argmax(too_large)]), what)
        return array.astype(np.int64)
    if kind == "f":
        with np.errstate(invalid="ignore"):
            bad = ~np.isfinite(array) | (array != np.floor(array)) | (array < -_TWO_63) | (array >= _TWO_63)
        if bad.any():
            raise _bad_label(float(array[np.argmax(bad)]), what)
        return array.astype(np.int64)
    if kind == "O":
        return np.array([_object_label(value, what) for value in array.tolist()], dtype=np.int64)
    if array.size == 0:
        return np.zeros(0, dtype=np.int64)
    raise TypeError(f"{what} must be integers (got dtype {array.dtype})")


def _object_label(value: object, what: str) -> int:
    """One label held as a Python object (ints beyond 64 bits end up here)."""
    if isinstance(value, (float, np.floating)):
        number = float(value)
        if not (np.isfinite(number) and number == np.floor(number) and -_TWO_63 <= number < _TWO_63):
            raise _bad_label(number, what)
        return int(number)
    if isinstance(value, bool):
        raise TypeError(f"{what} must be integers, not bool")
    try:
        integer = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be integers, not {type(value).__name__}") from None
    if not -(2**63) <= integer < 2**63:
        raise _bad_label(integer, what)
    return integer


def zone_labels(labels: object, zone_count: int) -> IntArray:
    """Validated zone labels: one distinct int64 per zone position."""
    result = as_labels(labels)
    if result.size != zone_count:
        raise ValueError(f"zones must hold one label per zone: {zone_count} expected, got {result.size}")
    repeated = first_repeat(result)
    if repeated is not None:
        raise ValueError(f"zone labels must be distinct; {repeated} repeats")
    return result


def default_labels(zone_count: int) -> IntArray:
    """The labels 1..n of a file's own numbering."""
    return np.arange(1, zone_count + 1, dtype=np.int64)


def first_repeat(values: IntArray) -> int | None:
    """The smallest value that occurs more than once, or None."""
    # Sorting beats np.unique, whose hashing is slow on millions of values.
    ordered = np.sort(values)
    same = ordered[1:] == ordered[:-1]
    return int(ordered[1:][same][0]) if same.any() else None


def distinct(values: IntArray) -> IntArray:
    """The distinct values, sorted."""
    ordered = np.sort(values)
    if ordered.size:
        ordered = ordered[np.concatenate(([True], ordered[1:] != ordered[:-1]))]
    return ordered


class LabelIndex:
    """Positions of labels among distinct zone labels, by binary search."""

    __slots__ = ("_labels", "_order", "_sorted")

    def __init__(self, labels: IntArray) -> None:
        self._labels = labels
        self._order = np.argsort(labels, kind="stable")
        self._sorted = labels[self._order]

    def find(self, query: IntArray) -> IntArray:
        """0-based position of each label, -1 where it is not a zone."""
        if not self._sorted.size:
            return np.full(query.shape, -1, dtype=np.int64)
        at = np.searchsorted(self._sorted, query)
        at = np.minimum(at, self._sorted.size - 1)
        found = self._sorted[at] == query
        return np.where(found, self._order[at], -1).astype(np.int64)

    def positions(self, query: IntArray) -> IntArray:
        """0-based positions; KeyError naming the first label that is not a zone."""
        found = self.find(query)
        missing = found < 0
        if missing.any():
            raise KeyError(f"zone {int(query[np.argmax(missing)])} is not in the matrix")
        return found


def query_labels(labels: object) -> tuple[IntArray, bool]:
    """Labels asked for (one or many) as int64, and whether a scalar was given.

    A label that cannot be an int64 (such as 2.5 or 2**64) is no zone of any
    matrix, so it is reported as a missing key.
    """
    scalar = np.ndim(np.asarray(labels, dtype=object)) == 0
    try:
        array = as_labels(np.atleast_1d(np.asarray(labels)), "labels")
    except (ValueError, TypeError):
        for value in np.atleast_1d(np.asarray(labels, dtype=object)).ravel().tolist():
            try:
                as_labels(np.array([value], dtype=object), "labels")
            except (ValueError, TypeError):
                raise KeyError(f"zone {value!r} is not in the matrix") from None
        raise
    return array, scalar


# ---------------------------------------------- labels in a file numbered 1..n

#: Zone ids go to their own positions in a file numbered 1..n only while at
#: most this share of the positions 1..largest id would be empty zones: a
#: model's numbering with a few unused zones (36 of 1,525, 2.4 %) looks like
#: positions, while ids such as [101, 102, 205] or [1, 30000] do not, and must
#: not turn a small matrix into thousands of empty zones.
GAP_SHARE = 0.1


class ZoneIdWarning(UserWarning):
    """Zone ids written to a file that numbers its zones 1..n changed form:
    empty zones were added for absent ids, or the ids were replaced by
    positions. `detail` says what happened, without the advice, which
    differs between Python and the command line."""

    def __init__(self, detail: str, advice: str, by_position: bool) -> None:
        super().__init__(f"{detail}; {advice}")
        self.detail = detail
        #: True: the ids were replaced by positions; False: empty zones were added.
        self.by_position = by_position


@dataclass(frozen=True)
class FilePlacement:
    """Where zones with ids go in a file that numbers its zones 1..n.

    `size` is the file's zone count; `positions` the 0-based file position
    of each zone (None: the zones stay where they are); `note` what the
    caller must be told (None: nothing changes the ids' meaning).
    """

    size: int
    positions: IntArray | None = None
    note: str | None = None
    by_position: bool = False


def _shown(labels: IntArray, count: int = 3) -> str:
    """The first ids and their new positions: "101 -> 1, 102 -> 2, 205 -> 3"."""
    pairs = ", ".join(f"{int(label)} -> {at}" for at, label in enumerate(labels[:count].tolist(), start=1))
    return pairs + (", ..." if labels.size > count else "")


def place_in_file(labels: IntArray | None, limit: int) -> FilePlacement:
    """How zones labelled `labels` are written to a file numbered 1..n of at most `limit` zones.

    Ids that are positive, at most `limit` and leave at most `GAP_SHARE` of
    1..largest id empty go to their own positions (absent ids become empty
    zones, which the note counts; ids 1..n in another order are put in order
    without a note). Any other ids are written by position, and the note
    names the first ids and their new positions.
    """
    n = 0 if labels is None else labels.size
    if labels is None or np.array_equal(labels, default_labels(n)):
        return FilePlacement(n)
    smallest, largest = int(labels.min()), int(labels.max())
    absent = largest - n
    if smallest >= 1 and largest <= limit and absent <= GAP_SHARE * largest:
        if not absent:
            return FilePlacement(n, labels - 1)
        note = (
            f"zone ids {smallest}..{largest} written at their own positions of the matrix file "
            f"(zones 1..{largest}): {absent} empty zone{'s' if absent != 1 else ''} added for the absent ids"
        )
        return FilePlacement(largest, labels - 1, note)
    if smallest < 1:
        reason = f"id {smallest} is not a position 1..n"
    elif largest > limit:
        reason = f"id {largest} is beyond the {limit} zones a matrix file holds"
    else:
        reason = f"placing them by id would leave {absent} of the zones 1..{largest} empty (more than {GAP_SHARE:.0%})"
    note = (
        f"the matrix file numbers zones 1..n and holds no zone ids, and {reason}: "
        f"the {n} zones are written by position ({_shown(labels)})"
    )
    return FilePlacement(n, None, note, by_position=True)


def keep_zone_rows(keep: npt.NDArray[np.bool_], first: int) -> None:
    """Marks the diagonal pair of each origin that keeps no pair in `keep`
    (rows: origins from the 0-based position `first`; columns: all zones):
    a long table without zeros would otherwise lose zones that hold no
    trips, and with them the meaning of every id after them once the ids
    are taken as positions."""
    empty = np.flatnonzero(~keep.any(axis=1))
    keep[empty, first + empty] = True
