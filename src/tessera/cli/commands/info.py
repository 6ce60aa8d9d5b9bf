"""``tessera info``: header, tables and totals of matrix files.

One record per file, built by `info_record` whatever was read: the header
alone (``--header``), the figures of one streaming pass over a matrix file,
or a whole matrix loaded from another format. ``tessera demo`` prints the
same record of its sample.
"""

from __future__ import annotations

import argparse
import os
import stat
from collections.abc import Sequence
from typing import Any

from tessera import config
from tessera.io.api import load
from tessera.io.detect import detect
from tessera.io.handles import Input, open_input
from tessera.io.native import MatrixInfo, header_info, info
from tessera.io.stream import summarise_with_header
from tessera.model.formatting import human_bytes
from tessera.model.matrix import Matrix
from tessera.model.summary import TableSummary

from ..base import EXIT_FAILED, EXIT_OK, Command, Failed, about, report
from ..inputs import read_options, stream_of
from ..render import Column, columns, out, print_json, total_text

__all__ = ["COMMAND", "info_record", "render_info"]


def info_record(
    path: str, kind: str, matrix: Matrix | MatrixInfo, figures: Sequence[TableSummary] | None = None
) -> dict[str, Any]:
    """The `info` record of `path`: of a whole `matrix` (its figures computed
    here), or of a matrix file's header, with the `figures` of its tables
    when a pass over the rows gave them."""
    try:
        status = os.stat(path)
        file_bytes = status.st_size if stat.S_ISREG(status.st_mode) else None
    except OSError:
        file_bytes = None
    if isinstance(matrix, Matrix):
        memory = matrix.nbytes
        figures = matrix.summary()
    else:
        memory = matrix.memory_bytes
    cells = matrix.zone_count**2
    tables: list[dict[str, Any]]
    if figures is None:
        tables = [{"index": t.index, "name": t.name, "type_code": t.type_code} for t in matrix.tables]
    else:
        tables = [
            {
                "index": s.index,
                "name": s.name,
                "type_code": s.type_code,
                "total": s.total,
                "diagonal_total": s.diagonal_total,
                "zero_share": (cells - s.nonzero) / cells if cells else 0.0,
            }
            for s in figures
        ]
    record: dict[str, Any] = {
        "file": path,
        "format": kind,
        "zone_count": matrix.zone_count,
        "table_count": matrix.table_count,
        "banner": matrix.banner,
        "run_id": matrix.run_id,
        "file_bytes": file_bytes,
        "memory_bytes": memory,
        "tables": tables,
    }
    if isinstance(matrix, Matrix) and matrix.has_zone_labels:
        zones = matrix.zones
        record["zone_labels"] = [int(zones[0]), int(zones[-1])]
    return record


def render_info(record: dict[str, Any]) -> str:
    """The text form of one `info` record (as ``tessera info`` prints it)."""
    lines = [record["file"]]
    size = record.get("file_bytes")
    memory = f"a full read holds {human_bytes(record['memory_bytes'])}"
    lines.append(f"  format     {record['format']}")
    lines.append(f"  zones      {record['zone_count']}")
    if "zone_labels" in record:
        first, last = record["zone_labels"]
        lines.append(f"  zone labels {first} .. {last}")
    lines.append(f"  tables     {record['table_count']}")
    lines.append(f"  banner     {record['banner']}")
    lines.append(f"  run id     {record['run_id']}")
    lines.append(f"  size       {human_bytes(size) + ' on disk; ' if size is not None else ''}{memory}")
    tables = record["tables"]
    layout = [Column(">", 3), Column("<", 5), Column(">", 4)]
    rows = [["#", "table", "type"]]
    for t in tables:
        rows.append([str(t["index"]), t["name"], t["type_code"]])
    if bool(tables) and "total" in tables[0]:
        layout += [Column(">", 18), Column(">", 18), Column(">", 10)]
        rows[0] += ["total", "diagonal", "zero cells"]
        for row, t in zip(rows[1:], tables):
            code = t["type_code"]
            row += [total_text(t["total"], code), total_text(t["diagonal_total"], code), f"{t['zero_share']:.1%}"]
    lines += columns(rows, layout)
    return "\n".join(lines)


def _streamed_info(path: str, source: Input) -> dict[str, Any]:
    """The full record of a matrix file, from one streaming pass: memory
    for a few rows of every table, whatever the file's size."""
    header, figures = summarise_with_header(stream_of(source))
    return info_record(path, "mat", header_info(header), figures)


def _info_one(path: str, args: argparse.Namespace) -> dict[str, Any]:
    with open_input(path) as source:
        kind = detect(source)
        if not args.header and kind == "mat":
            return _streamed_info(path, source)
        if not args.header:
            return info_record(path, kind, load(source, kind, **read_options(args)))
        if kind != "mat":
            raise ValueError(f"--header reads matrix files only (this is {kind})")
        # The head holds the whole header (detection parsed it), so a pipe
        # is not read any further.
        return info_record(path, kind, info(source.head if not source.regular else path))


def _run(args: argparse.Namespace) -> int:
    records: list[dict[str, Any]] = []
    failed = False
    for path in config.track(args.files, total=len(args.files), desc="info", unit="file"):
        # One unreadable file must not hide the others: report it and go on.
        try:
            with about(path):
                records.append(_info_one(path, args))
        except Failed as failure:
            failed = True
            text = report("info", failure.names, failure.error, args.debug)
            if args.json:
                records.append({"file": path, "error": text})
    if args.json:
        print_json(records)
    elif records:
        out("\n\n".join(render_info(record) for record in records))
    return EXIT_FAILED if failed else EXIT_OK


def _arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE")
    parser.add_argument("--header", action="store_true", help="matrix files: read the header only (instant on any size)")
    parser.add_argument("--json", action="store_true", help="print JSON")


COMMAND = Command(
    name="info",
    summary="header, tables and totals of matrix files",
    description="Print each file's zones, banner, run id and tables (type code, total, diagonal total, "
    "share of zero cells). Reads OMX, NPZ, CSV and Parquet as well.",
    add_arguments=_arguments,
    run=_run,
)
