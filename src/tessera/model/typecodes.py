"""Type codes on the Python side: normalising them and predicting storage.

A table's type code matters only when a row is written: fixed point with d
decimals stores round-half-even(v * 10^d) / 10^d, single precision stores the
nearest float32, and a row holding a value that does not fit (not finite, or
a magnitude beyond 4294967295 after scaling, or beyond the float32 range)
falls back to exact doubles as a whole. `stored_values` reproduces that rule
with NumPy so that the rounding a save will apply can be measured before it
happens, and `tolerance` gives the half unit in the last stored decimal that
comparisons allow by default.
"""

from __future__ import annotations

import operator
import warnings
from collections.abc import Mapping, Sequence
from typing import Union

import numpy as np
import numpy.typing as npt

__all__ = ["TypeCodeLike", "TypeCodes", "normalise", "stored_values", "tolerance", "resolve", "renamed_type_codes"]

#: A type code as callers write it: "0".."9", "S", "D", or an int 0..9.
TypeCodeLike = Union[str, int]
#: One code for every table, a mapping table name -> code, or one code per table.
TypeCodes = Union[TypeCodeLike, Mapping[str, TypeCodeLike], Sequence[TypeCodeLike]]

_FIXED_LIMIT = 4294967295.0
_CODES = frozenset("0123456789SD")


def normalise(code: object) -> str:
    """The one-character text form of a type code.

    Accepts "0".."9", "S", "D" and the ints 0..9, like the module does.
    Raises `ValueError` for other strings and numbers, `TypeError` for other
    objects (including bool).
    """
    if isinstance(code, str):
        if len(code) == 1 and code in _CODES:
            return code
        raise ValueError(f"invalid type code {code!r}; expected '0'..'9', 'S', or 'D'")
    if isinstance(code, bool):
        raise TypeError("type code must be int 0..9 or string '0'..'9', 'S', or 'D'")
    try:
        number = operator.index(code)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError("type code must be int 0..9 or string '0'..'9', 'S', or 'D'") from None
    if 0 <= number <= 9:
        return str(number)
    raise ValueError(f"invalid fixed-point precision {number}; expected 0..9")


def resolve(names: Sequence[str], codes: TypeCodes, default: str = "D") -> list[str]:
    """One normalised code per table name.

    `codes` is one code for all tables, a mapping from table name to code
    (tables it leaves out get `default`; a name that is not a table raises
    `ValueError`), or a sequence of one code per table.
    """
    if isinstance(codes, (str, int)):
        return [normalise(codes)] * len(names)
    if isinstance(codes, Mapping):
        unknown = [name for name in codes if name not in names]
        if unknown:
            raise ValueError(f"type code given for unknown table {unknown[0]!r}; tables are {list(names)!r}")
        return [normalise(codes.get(name, default)) for name in names]
    listed = list(codes)
    if len(listed) != len(names):
        raise ValueError(f"got {len(listed)} type codes for {len(names)} tables")
    return [normalise(code) for code in listed]


def tolerance(code: str) -> float:
    """Half a unit in the last decimal a fixed-point code keeps; 0 for "S" and "D"."""
    if code in ("S", "D"):
        return 0.0
    return 0.5 * 10.0 ** -int(code)


def stored_values(rows: npt.NDArray[np.float64], code: str) -> npt.NDArray[np.float64]:
    """The values a save under `code` stores for `rows` (2-D: rows by destinations).

    Each row is judged as a whole, as the writer does: one value that does
    not fit sends its row to exact storage. The result is a new array except
    for "D", where `rows` itself is returned.
    """
    if code == "D":
        return rows
    if code == "S":
        with np.errstate(over="ignore", invalid="ignore"):
            single = rows.astype(np.float32)
        out = single.astype(np.float64)
        overflow = np.isinf(single) & np.isfinite(rows)
    else:
        scale = float(10 ** int(code))
        with np.errstate(over="ignore", invalid="ignore"):
            scaled = np.rint(rows * scale)
            overflow = ~np.isfinite(rows) | ~(np.abs(scaled) <= _FIXED_LIMIT)
        out = scaled / scale
    exact_rows = overflow.any(axis=1)
    if exact_rows.any():
        out[exact_rows] = rows[exact_rows]
    return out


def largest_error(values: npt.NDArray[np.float64], code: str, block_cells: int = 1 << 22) -> float:
    """Largest |stored - held| over a 2-D table; NaN and infinities held exactly count as 0."""
    if code == "D" or values.size == 0:
        return 0.0
    rows_per_block = max(1, block_cells // max(1, values.shape[1]))
    worst = 0.0
    for start in range(0, values.shape[0], rows_per_block):
        block = values[start : start + rows_per_block]
        with np.errstate(invalid="ignore"):
            gap = np.abs(stored_values(block, code) - block)
        gap[np.isnan(gap)] = 0.0
        if gap.size:
            worst = max(worst, float(gap.max()))
    return worst


def renamed_type_codes(type_codes: TypeCodes | None, type_code: TypeCodes | None, function: str) -> TypeCodes | None:
    """`type_codes`, or what a caller passed under the keyword's former
    spelling `type_code` (with a `DeprecationWarning`; both at once is a
    `TypeError`)."""
    if type_code is None:
        return type_codes
    if type_codes is not None:
        raise TypeError(f"{function}() got both type_codes and type_code (its former spelling)")
    warnings.warn(
        f"{function}(type_code=...) is spelt type_codes=... now; type_code goes in a later release",
        DeprecationWarning,
        stacklevel=3,
    )
    return type_code
