"""Output of the ``tessera`` command: lines for people, JSON for programs.

Every line goes through `out`, which looks up the stream when it writes,
so a redirected standard output is honoured. JSON is strict: non-finite
floats become the strings NaN, Infinity and -Infinity.
"""

from __future__ import annotations

import json
import math
import sys
from collections.abc import Sequence
from typing import Any, Literal, NamedTuple, TextIO

__all__ = ["Column", "clean", "columns", "jsonable", "out", "print_json", "plural", "total_text"]

# An error line quotes this much of a message at most.
MESSAGE_LIMIT = 300


def out(text: str = "", file: TextIO | None = None) -> None:
    """Print one line on `file` (default: the standard output of the moment)."""
    print(text, file=file or sys.stdout)


def clean(text: str) -> str:
    """`text` on one line, control characters escaped, at most `MESSAGE_LIMIT` characters."""
    shown = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text[: 4 * MESSAGE_LIMIT])
    return shown if len(shown) <= MESSAGE_LIMIT else shown[: MESSAGE_LIMIT - 3] + "..."


def plural(count: int, word: str) -> str:
    return f"{count} {word}{'' if count == 1 else 's'}"


def total_text(value: float, code: str) -> str:
    """A total for people: thousands separated, as many decimals as the type code keeps."""
    if not math.isfinite(value) or abs(value) >= 1e15:
        return f"{value:.6g}"
    if code.isdigit():
        return f"{value:,.{code}f}"
    text = f"{value:,.6f}".rstrip("0").rstrip(".")
    return text if text not in ("-0", "") else "0"


def jsonable(value: Any) -> Any:
    """`value` with non-finite floats as the strings NaN, Infinity, -Infinity (strict JSON)."""
    if isinstance(value, float) and not math.isfinite(value):
        if math.isnan(value):
            return "NaN"
        return "Infinity" if value > 0 else "-Infinity"
    if isinstance(value, dict):
        return {key: jsonable(item) for key, item in value.items()}
    if isinstance(value, list):
        return [jsonable(item) for item in value]
    return value


def print_json(value: Any) -> None:
    out(json.dumps(jsonable(value), indent=2, allow_nan=False))


class Column(NamedTuple):
    """One column of a table printed for people: its side and its least width."""

    align: Literal["<", ">"]
    width: int = 0


def columns(rows: Sequence[Sequence[str]], layout: Sequence[Column], indent: str = "  ") -> list[str]:
    """`rows` (a header among them) as lines whose columns line up.

    A column is as wide as its widest cell, and at least its least width,
    so a long name or a large number widens its column instead of pushing
    the cells after it out of line. A row shorter than `layout` ends in a
    cell that spans the rest (a remark such as "only in a.mat"): that cell
    is not padded and does not widen its column.
    """
    widths = [column.width for column in layout]
    for row in rows:
        measured = row if len(row) == len(layout) else row[:-1]
        widths[: len(measured)] = [max(width, len(cell)) for width, cell in zip(widths, measured)]
    lines = []
    for row in rows:
        spanning = len(row) < len(layout)
        cells = [
            cell if spanning and i == len(row) - 1 else f"{cell:{column.align}{width}}"
            for i, (cell, column, width) in enumerate(zip(row, layout, widths))
        ]
        lines.append((indent + "  ".join(cells)).rstrip())
    return lines
