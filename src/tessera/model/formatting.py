"""Matrices and sizes as people read them: `repr`, a notebook's HTML, byte counts."""

from __future__ import annotations

import html
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from tessera.model.matrix import Matrix

__all__ = ["human_bytes", "matrix_html", "matrix_repr"]

# Totals in repr() cost a pass over the values; skip them for matrices
# larger than this many cells so that a notebook never stalls on display.
_REPR_TOTALS_CELLS = 50_000_000
_REPR_TABLES = 20


def human_bytes(count: int) -> str:
    """A byte count for people: "512 B", "1.5 MB"."""
    size = float(count)
    for unit in ("B", "KB", "MB", "GB", "TB"):
        if size < 1000 or unit == "TB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1000
    return f"{count} B"


def _show_totals(matrix: Matrix) -> bool:
    return matrix.table_count * matrix.zone_count**2 <= _REPR_TOTALS_CELLS


def matrix_repr(matrix: Matrix) -> str:
    """The matrix as `repr` shows it: zones, tables with their codes and totals, labels."""
    n, count = matrix.zone_count, matrix.table_count
    lines = [f"<tessera.Matrix: {n} zones, {count} table{'s' if count != 1 else ''}"]
    totals = _show_totals(matrix)
    infos = matrix.tables
    width = max(len(t.name) for t in infos[:_REPR_TABLES]) if infos else 0
    for t in infos[:_REPR_TABLES]:
        line = f"   {t.index:>3}  {t.name:<{width}}  [{t.type_code}]"
        if totals:
            line += f"  total {matrix.total(t.index):.6g}  diagonal {matrix.diagonal_total(t.index):.6g}"
        lines.append(line)
    if count > _REPR_TABLES:
        lines.append(f"   ... {count - _REPR_TABLES} more tables")
    if matrix.has_zone_labels:
        zones = matrix.zones
        lines.append(f"   zone labels {zones[0]} .. {zones[-1]}")
    return "\n".join(lines) + ">"


def matrix_html(matrix: Matrix) -> str:
    """The matrix as a notebook shows it."""
    n, count = matrix.zone_count, matrix.table_count
    escape = html.escape
    totals = _show_totals(matrix)
    head = "<th>#</th><th>table</th><th>type</th>"
    if totals:
        head += "<th>total</th><th>diagonal</th>"
    rows = []
    for t in matrix.tables[:_REPR_TABLES]:
        cells = f"<td>{t.index}</td><td>{escape(t.name)}</td><td>{escape(t.type_code)}</td>"
        if totals:
            cells += (
                f"<td style='text-align:right'>{matrix.total(t.index):,.6g}</td>"
                f"<td style='text-align:right'>{matrix.diagonal_total(t.index):,.6g}</td>"
            )
        rows.append(f"<tr>{cells}</tr>")
    more = f"<p>... {count - _REPR_TABLES} more tables</p>" if count > _REPR_TABLES else ""
    return (
        f"<div><b>tessera.Matrix</b>: {n} zones, {count} table{'s' if count != 1 else ''}; "
        f"banner <code>{escape(matrix.banner)}</code>, run id <code>{escape(matrix.run_id)}</code>"
        f"<table><thead><tr>{head}</tr></thead><tbody>{''.join(rows)}</tbody></table>{more}</div>"
    )
