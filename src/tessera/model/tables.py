"""Tables by name: selections, the wording of "no such table", schemas, the zone limit.

The readers, the writers and the Matrix class all take tables by name and
word their faults alike; what they share lives here.
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping, Sequence
from typing import Any

from tessera._tessera import TableDef, TableInfo, TesseraError
from tessera.errors import TableNotFoundError, input_error

__all__ = [
    "MAX_ZONES",
    "check_zone_count",
    "no_table",
    "table_list",
    "table_list_text",
    "table_name_list",
    "unique_names",
]

#: The most zones a matrix can be created with (and so imported into).
MAX_ZONES = 32000


def check_zone_count(n: int, name: str) -> int:
    """`n` when a matrix of `n` zones can be created; else `ValueError` naming `name`."""
    if not 1 <= n <= MAX_ZONES:
        raise ValueError(f"{name}: {n} zones; a matrix holds 1..{MAX_ZONES} zones")
    return n


def table_name_list(tables: str | Iterable[str] | None) -> list[str] | None:
    """A selection of tables (one name or several) as a list; None for all."""
    if tables is None:
        return None
    if isinstance(tables, str):
        return [tables]
    names = list(tables)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"table names must be str, not {type(name).__name__}")
    return names


def unique_names(names: Sequence[str], target: str) -> None:
    """`ValueError` when a name repeats: `target` (a format, a dict) needs distinct names."""
    seen: set[str] = set()
    for name in names:
        if name in seen:
            raise ValueError(f"table names must be distinct to export as {target}; {name!r} repeats")
        seen.add(name)


def table_list_text(names: Iterable[str]) -> str:
    """Table names as messages list them: quoted, comma-separated."""
    return ", ".join(repr(name) for name in names) or "none"


def no_table(name: object, names: Iterable[str], source: str | None = None) -> TesseraError:
    """The error for a table `name` that is not among `names`, listing them:
    a `TableNotFoundError` (a `KeyError` and a `TesseraValidationError`).

    The library and the command line word it alike:
    ``no table 'NOPE'; tables: 'A', 'B'``, after ``source: `` when given.
    """
    where = f"{source}: " if source else ""
    return input_error(TableNotFoundError, f"{where}no table {name!r}; tables: {table_list_text(names)}", "table_not_found")


def table_list(tables: Mapping[str, Any] | Iterable[Any]) -> list[tuple[str, Any]]:
    """The (name, type code) list of a schema given as a mapping or a list."""
    if isinstance(tables, Mapping):
        return [(name, code) for name, code in tables.items()]
    if isinstance(tables, str):
        raise TypeError("tables must be a mapping name -> type code or a list of tables, not str")
    listed: list[tuple[str, Any]] = []
    for item in tables:
        if isinstance(item, str):
            listed.append((item, "D"))
        elif isinstance(item, (TableDef, TableInfo)):
            listed.append((item.name, item.type_code))
        elif isinstance(item, tuple) and len(item) == 2:
            listed.append((item[0], item[1]))
        else:
            raise TypeError(
                f"each table must be a name, a (name, type_code) pair or a TableDef, not {type(item).__name__}"
            )
    return listed
