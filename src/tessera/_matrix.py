"""The public matrix class and the reading entry points.

`Matrix` is a thin layer over the extension's `_MatrixCore`: the core holds
the values and does all reading and writing (with the interpreter lock
released); this class adds the conveniences a NumPy user expects (mapping
access by table name, array in and out, summaries, atomic saves) and the
zone labels that interchange formats carry but the matrix file does not.

Zones are numbered 1..n in the file. Models often number their zones with
gaps, so a `Matrix` may carry `zones`, one label per zone position, which
the exports write (OMX lookup, origin and destination columns) and the
imports read back. Array positions are always 0-based positions, never
labels.
"""

from __future__ import annotations

import html
import operator
import os
from collections.abc import Iterable, Iterator, Mapping, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Union, overload

import numpy as np
import numpy.typing as npt

from . import _typecodes
from ._atomic import atomic_path
from ._tessera import TableDef, TableInfo, TesseraError, _MatrixCore
from ._typecodes import TypeCodeLike, TypeCodes

if TYPE_CHECKING:
    import pandas

    from matplotlib.figure import Figure

__all__ = [
    "Matrix",
    "MatrixInfo",
    "TableSummary",
    "Source",
    "TableKey",
    "info",
    "read",
    "read_many",
]

#: A matrix file: a path, a path-like object, or the file's bytes.
Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview]
#: A table: its name or its 1-based index.
TableKey = Union[str, int]
FloatArray = npt.NDArray[np.float64]
ZoneLabels = Union[Sequence[int], npt.NDArray[np.integer[Any]]]

# Totals in repr() cost a pass over the values; skip them for matrices
# larger than this many cells so that a notebook never stalls on display.
_REPR_TOTALS_CELLS = 50_000_000
_REPR_TABLES = 20


def _with_source(exc: TesseraError, source: str) -> TesseraError:
    """The same error, its message prefixed with the file it came from."""
    named = type(exc)(f"{source}: {exc}")
    for attribute in ("kind", "offset"):
        if hasattr(exc, attribute):
            setattr(named, attribute, getattr(exc, attribute))
    return named


def _table_name_list(tables: str | Iterable[str] | None) -> list[str] | None:
    if tables is None:
        return None
    if isinstance(tables, str):
        return [tables]
    names = list(tables)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"table names must be str, not {type(name).__name__}")
    return names


def _open_core(source: Source, tables: str | Iterable[str] | None) -> _MatrixCore:
    names = _table_name_list(tables)
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = source if type(source) is bytes else bytes(source)
        if names is None:
            return _MatrixCore.from_bytes(data)
        return _MatrixCore.from_bytes_tables(data, names)
    path = os.fspath(source)
    if not isinstance(path, str):
        raise TypeError("a path must be str or os.PathLike[str]; pass file content as bytes")
    try:
        if names is None:
            return _MatrixCore.open(path)
        return _MatrixCore.open_tables(path, names)
    except TesseraError as exc:
        raise _with_source(exc, path) from None


def read(source: Source, tables: str | Iterable[str] | None = None) -> Matrix:
    """Read a matrix file.

    `source` is a path (str or path-like) or the file's content as bytes.
    `tables` selects tables by name (one name or a list); the result holds
    them in file order, whatever the order asked. Reading releases the
    interpreter lock, so reads on several threads run in parallel.

    Raises `TesseraIoError` (file cannot be opened or read),
    `TesseraParseError` (malformed file, with the byte `offset`) or
    `TesseraValidationError` (for example an unknown table name); messages of
    path reads start with the path. `TypeError` for a source of the wrong
    type.
    """
    return Matrix(_open_core(source, tables))


def read_many(
    paths: Iterable[str | os.PathLike[str]],
    tables: str | Iterable[str] | None = None,
    workers: int | None = None,
) -> list[Matrix]:
    """Read several matrix files in parallel on threads.

    Results come in the order of `paths`. `workers` caps the threads
    (default: one per file up to the number of processors). If any read
    fails, the failure of the first failing file in input order is raised,
    its message starting with that file's path.
    """
    sources = [os.fspath(path) for path in paths]
    names = _table_name_list(tables)
    if not sources:
        return []
    if workers is None:
        workers = min(len(sources), os.cpu_count() or 1)
    if workers < 1:
        raise ValueError(f"workers must be at least 1 (got {workers})")
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(_open_core, source, names) for source in sources]
        cores: list[_MatrixCore] = []
        for source, future in zip(sources, futures):
            try:
                cores.append(future.result())
            except BaseException as exc:
                for pending in futures:
                    pending.cancel()
                # Core errors already start with the path; others get a note.
                if not isinstance(exc, TesseraError) and hasattr(exc, "add_note"):
                    exc.add_note(f"while reading {source}")
                raise
    return [Matrix(core) for core in cores]


@dataclass(frozen=True)
class MatrixInfo:
    """A matrix file's header, as `info` reads it without decoding any row.

    `memory_bytes` is what a full read allocates for the values
    (tables x zones x zones doubles); `file_bytes` is the file's size, None
    for bytes input.
    """

    source: str | None
    zone_count: int
    banner: str
    run_id: str
    tables: tuple[TableInfo, ...]
    memory_bytes: int
    file_bytes: int | None

    @property
    def table_count(self) -> int:
        """Number of tables."""
        return len(self.tables)

    @property
    def table_names(self) -> list[str]:
        """Table names in file order."""
        return [table.name for table in self.tables]

    @property
    def type_codes(self) -> dict[str, str]:
        """Table name -> type code text, in file order."""
        return {table.name: table.type_code for table in self.tables}

    def __str__(self) -> str:
        lines = [
            f"{self.source or '<bytes>'}: {self.zone_count} zones, {self.table_count} tables",
            f"  banner: {self.banner}",
            f"  run id: {self.run_id}",
            f"  memory for a full read: {_human_bytes(self.memory_bytes)}",
        ]
        lines += [f"  {t.index:>3}  {t.name}  [{t.type_code}]" for t in self.tables]
        return "\n".join(lines)


def info(source: Source) -> MatrixInfo:
    """Read only the header of a matrix file: zones, banner, run id, tables.

    No row is decoded and no value storage is allocated, so this answers at
    once for files of any size. Raises the header errors of `read`.
    """
    file_bytes: int | None = None
    name: str | None = None
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = source if type(source) is bytes else bytes(source)
        header = _MatrixCore.read_header(data)
    else:
        name = os.fspath(source)
        if not isinstance(name, str):
            raise TypeError("a path must be str or os.PathLike[str]; pass file content as bytes")
        try:
            header = _MatrixCore.read_header(name)
        except TesseraError as exc:
            raise _with_source(exc, name) from None
        try:
            file_bytes = os.stat(name).st_size
        except OSError:
            file_bytes = None
    tables = tuple(header.tables())
    n = header.zone_count
    return MatrixInfo(
        source=name,
        zone_count=n,
        banner=header.banner,
        run_id=header.run_id,
        tables=tables,
        memory_bytes=len(tables) * n * n * 8,
        file_bytes=file_bytes,
    )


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


def _human_bytes(count: int) -> str:
    size = float(count)
    for unit in ("B", "KB", "MB", "GB", "TB"):
        if size < 1000 or unit == "TB":
            return f"{size:.0f} {unit}" if unit == "B" else f"{size:.1f} {unit}"
        size /= 1000
    return f"{count} B"


def _table_list(tables: Mapping[str, TypeCodeLike] | Iterable[Any]) -> list[tuple[str, Any]]:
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


def _as_float_array(values: object, what: str) -> FloatArray:
    try:
        return np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{what} cannot be converted to float64: {exc}") from None


def _zone_labels(labels: object, zone_count: int) -> npt.NDArray[np.int64]:
    """Validated zone labels: one distinct integer per zone position."""
    array = np.asarray(labels)
    if array.ndim != 1:
        raise ValueError(f"zones must be a 1-D sequence of zone labels (got {array.ndim} dimensions)")
    if array.size != zone_count:
        raise ValueError(f"zones must hold one label per zone: {zone_count} expected, got {array.size}")
    if array.dtype.kind not in "iu":
        if array.dtype.kind == "f" and array.size and np.all(np.isfinite(array)) and np.all(array == np.round(array)):
            array = array.astype(np.int64)
        elif array.size:
            raise TypeError(f"zone labels must be integers (got dtype {array.dtype})")
    result = array.astype(np.int64)
    repeated = _first_repeat(result)
    if repeated is not None:
        raise ValueError(f"zone labels must be distinct; {repeated} repeats")
    return result


def _first_repeat(values: npt.NDArray[np.int64]) -> int | None:
    """The smallest value that occurs more than once, or None."""
    # Sorting beats np.unique, whose hashing is slow on millions of values.
    ordered = np.sort(values)
    same = ordered[1:] == ordered[:-1]
    return int(ordered[1:][same][0]) if same.any() else None


def _distinct(values: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
    """The distinct values, sorted."""
    ordered = np.sort(values)
    if ordered.size:
        ordered = ordered[np.concatenate(([True], ordered[1:] != ordered[:-1]))]
    return ordered


class Matrix:
    """An origin-destination matrix: square tables of float64 over the same zones.

    Obtain one with `tessera.read`, `Matrix.create`, `Matrix.from_arrays`,
    `Matrix.from_pandas` or an importer such as `tessera.read_omx`.

    It behaves as a mapping from table name to a 2-D array: ``m["TIME"]``
    (or ``m[1]``, 1-based) returns a copy of the table with
    ``[origin position, destination position]`` indexing;
    ``m["TIME"] = values`` stores any array-like that broadcasts to
    (zone_count, zone_count). ``len(m)`` is the table count, ``"TIME" in m``
    tests a name and iteration yields the names. Values are held exactly;
    each table's type code decides how they are rounded when saved.

    Unknown table names raise `KeyError`, indexes outside 1..table_count
    `IndexError`, arrays of the wrong shape `ValueError`.
    """

    __slots__ = ("_core", "_zones")

    def __init__(self, core: _MatrixCore, zones: ZoneLabels | None = None) -> None:
        """Wrap an existing `_MatrixCore` (and optionally its zone labels)."""
        if not isinstance(core, _MatrixCore):
            raise TypeError(f"core must be a _MatrixCore, not {type(core).__name__}")
        self._core = core
        self._zones: npt.NDArray[np.int64] | None = None
        if zones is not None:
            self.zones = zones

    # ----------------------------------------------------------- creation

    @classmethod
    def create(
        cls,
        zone_count: int,
        tables: Mapping[str, TypeCodeLike] | Iterable[Any],
        banner: str | None = None,
        run_id: str | None = None,
    ) -> Matrix:
        """A new matrix of zeros.

        `tables` is a mapping name -> type code (``{"TIME": 2, "DIST": "D"}``)
        or a list of names (type code "D"), (name, type code) pairs or
        `TableDef` objects. Type codes: "0".."9" (fixed point with that many
        decimals; ints 0..9 too), "S" (float32) or "D" (float64). Without
        `banner` and `run_id` the file defaults apply.

        Raises `TesseraValidationError` for a zone count outside 1..32000,
        no tables or more than 255, empty or non-ASCII names; `ValueError`
        or `TypeError` for malformed type codes.
        """
        return cls(_MatrixCore.create(zone_count, _table_list(tables), banner, run_id))

    @classmethod
    def from_arrays(
        cls,
        arrays: Mapping[str, npt.ArrayLike] | npt.ArrayLike,
        type_codes: TypeCodes = "D",
        *,
        names: Sequence[str] | None = None,
        banner: str | None = None,
        run_id: str | None = None,
        zones: ZoneLabels | None = None,
    ) -> Matrix:
        """A matrix holding the given arrays.

        `arrays` is a mapping name -> 2-D square array, or a 3-D stack
        (tables, zones, zones) together with `names`. `type_codes` is one
        code for all tables, a mapping name -> code (unlisted tables get
        "D") or one code per table. `zones` optionally labels the zones.

        Raises `ValueError` for arrays that are not square, not all of the
        same size, or a stack whose first axis does not match `names`.
        """
        if isinstance(arrays, Mapping):
            if names is not None:
                raise TypeError("names is only used with a 3-D stack; a mapping names its tables")
            table_names = list(arrays)
            planes = [_as_float_array(arrays[name], f"table {name!r}") for name in table_names]
            if not planes:
                raise ValueError("at least one table is required")
            n = planes[0].shape[0] if planes[0].ndim == 2 else -1
            for name, plane in zip(table_names, planes):
                if plane.ndim != 2 or plane.shape != (n, n):
                    raise ValueError(
                        f"table {name!r} must be a square 2-D array of the same size as the others "
                        f"({n} x {n}); got shape {plane.shape}"
                    )
            codes = _typecodes.resolve(table_names, type_codes)
            core = _MatrixCore.create(n, list(zip(table_names, codes)), banner, run_id)
            for index, plane in enumerate(planes, start=1):
                core.set_table_array(index, plane)
            return cls(core, zones)
        stack = _as_float_array(arrays, "the stack")
        if stack.ndim != 3 or stack.shape[1] != stack.shape[2]:
            raise ValueError(f"a stack must have shape (tables, zones, zones); got {stack.shape}")
        if names is None:
            raise TypeError("names is required with a 3-D stack")
        table_names = list(names)
        if len(table_names) != stack.shape[0]:
            raise ValueError(f"got {len(table_names)} names for a stack of {stack.shape[0]} tables")
        codes = _typecodes.resolve(table_names, type_codes)
        core = _MatrixCore.create(stack.shape[1], list(zip(table_names, codes)), banner, run_id)
        core.set_stack_array(stack)
        return cls(core, zones)

    @classmethod
    def from_pandas(cls, frame: pandas.DataFrame, **options: Any) -> Matrix:
        """A matrix from a long-form DataFrame (origin, destination, one column per table).

        See `tessera.from_pandas` for the options; needs ``tessera[pandas]``.
        """
        from ._io_pandas import from_pandas

        return from_pandas(frame, **options)

    # --------------------------------------------------------- properties

    @property
    def core(self) -> _MatrixCore:
        """The underlying `_MatrixCore`."""
        return self._core

    @property
    def zone_count(self) -> int:
        """Number of zones n; every table is n x n."""
        return self._core.zone_count

    @property
    def table_count(self) -> int:
        """Number of tables."""
        return self._core.table_count

    @property
    def tables(self) -> list[TableInfo]:
        """The tables: `TableInfo` objects with index (1-based), name and type code."""
        return self._core.tables()

    @property
    def table_names(self) -> list[str]:
        """Table names in file order."""
        return [table.name for table in self._core.tables()]

    @property
    def type_codes(self) -> dict[str, str]:
        """Table name -> type code text ("0".."9", "S" or "D"), in file order."""
        return {table.name: table.type_code for table in self._core.tables()}

    @property
    def banner(self) -> str:
        """Text of the file's first header record."""
        return self._core.banner

    @property
    def run_id(self) -> str:
        """The run identifier."""
        return self._core.run_id

    @property
    def shape(self) -> tuple[int, int, int]:
        """(tables, zones, zones), the shape of `to_numpy()`."""
        n = self.zone_count
        return (self.table_count, n, n)

    @property
    def nbytes(self) -> int:
        """Bytes held by the values."""
        return self.table_count * self.zone_count**2 * 8

    @property
    def zones(self) -> npt.NDArray[np.int64]:
        """Zone labels, one per zone position (a copy); 1..n unless set.

        Set it to a sequence of n distinct integers (or None for 1..n). The
        labels are written by the exports (OMX lookup, origin and
        destination columns); the matrix file itself numbers zones 1..n and
        does not store them.
        """
        if self._zones is None:
            labels: npt.NDArray[np.int64] = np.arange(1, self.zone_count + 1, dtype=np.int64)
        else:
            labels = self._zones.copy()
        return labels

    @zones.setter
    def zones(self, labels: ZoneLabels | None) -> None:
        self._zones = None if labels is None else _zone_labels(labels, self.zone_count)

    @property
    def has_zone_labels(self) -> bool:
        """True when zone labels other than the default 1..n are set."""
        return self._zones is not None and not np.array_equal(
            self._zones, np.arange(1, self.zone_count + 1)
        )

    # ------------------------------------------------------------ mapping

    def _index(self, key: object) -> int:
        """1-based table index of a name or index."""
        if isinstance(key, str):
            index = self._core.table_index_by_name(key)
            if index is None:
                raise KeyError(key)
            return index
        if isinstance(key, bool):
            raise TypeError("a table is selected by name (str) or 1-based index (int), not bool")
        try:
            number = operator.index(key)  # type: ignore[arg-type]
        except TypeError:
            raise TypeError(
                f"a table is selected by name (str) or 1-based index (int), not {type(key).__name__}"
            ) from None
        if not 1 <= number <= self.table_count:
            raise IndexError(f"table index must be within 1..{self.table_count} (got {number})")
        return number

    def __len__(self) -> int:
        return self.table_count

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and self._core.table_index_by_name(name) is not None

    def __iter__(self) -> Iterator[str]:
        return iter(self.table_names)

    def __getitem__(self, key: TableKey) -> FloatArray:
        return self._core.table_array(self._index(key))

    def __setitem__(self, key: TableKey, values: npt.ArrayLike) -> None:
        index = self._index(key)
        n = self.zone_count
        array = _as_float_array(values, f"the values for table {key!r}")
        try:
            array = np.broadcast_to(array, (n, n))
        except ValueError:
            raise ValueError(
                f"values for table {key!r} must have shape ({n}, {n}) (got {array.shape})"
            ) from None
        self._core.set_table_array(index, array)

    def keys(self) -> list[str]:
        """Table names (as `table_names`)."""
        return self.table_names

    def items(self) -> Iterator[tuple[str, FloatArray]]:
        """(name, 2-D array copy) for every table, one table in memory at a time."""
        for table in self._core.tables():
            yield table.name, self._core.table_array(table.index)

    def get(self, table: TableKey, origin: int, destination: int) -> float:
        """One value by table and 1-based zone positions (origin, destination)."""
        return self._core.get(self._index(table), origin, destination)

    def set(self, table: TableKey, origin: int, destination: int, value: float) -> None:
        """Store one value by table and 1-based zone positions."""
        self._core.set(self._index(table), origin, destination, value)

    # ------------------------------------------------------------- arrays

    def to_numpy(self) -> FloatArray:
        """A copy of all values as a float64 array of shape (tables, zones, zones)."""
        return self._core.stack_array()

    def to_dict(self) -> dict[str, FloatArray]:
        """Table name -> 2-D array copy. Raises `ValueError` when names repeat."""
        _unique_names(self.table_names, "a dict")
        return dict(self.items())

    def total(self, table: TableKey) -> float:
        """Sum of all cells of a table."""
        return self._core.table_total(self._index(table))

    def diagonal_total(self, table: TableKey) -> float:
        """Sum of the intrazonal cells (origin = destination) of a table."""
        return self._core.table_diagonal_total(self._index(table))

    @overload
    def summary(self, table: None = None) -> list[TableSummary]: ...
    @overload
    def summary(self, table: TableKey) -> TableSummary: ...

    def summary(self, table: TableKey | None = None) -> list[TableSummary] | TableSummary:
        """Figures per table: totals, row and column sums, non-zero count, min and max.

        With `table` (name or index) a single `TableSummary`; without, a
        list of them in table order.
        """
        if table is not None:
            return self._summarise(self._index(table))
        return [self._summarise(t.index) for t in self._core.tables()]

    def _summarise(self, index: int) -> TableSummary:
        info = self._core.tables()[index - 1]
        values = self._core.table_array(index)
        if values.size and not np.all(np.isnan(values)):
            minimum, maximum = float(np.nanmin(values)), float(np.nanmax(values))
        else:
            minimum = maximum = float("nan")
        return TableSummary(
            index=index,
            name=info.name,
            type_code=info.type_code,
            total=self._core.table_total(index),
            diagonal_total=self._core.table_diagonal_total(index),
            nonzero=int(np.count_nonzero(values)),
            minimum=minimum,
            maximum=maximum,
            row_sums=values.sum(axis=1),
            column_sums=values.sum(axis=0),
        )

    @overload
    def rounding_error(self, table: None = None) -> dict[str, float]: ...
    @overload
    def rounding_error(self, table: TableKey) -> float: ...

    def rounding_error(self, table: TableKey | None = None) -> dict[str, float] | float:
        """Largest difference between the values held and what a save will store.

        Follows the writer's rule: fixed point rounds half to even at the
        code's decimals, "S" to the nearest float32, "D" is exact, and a
        row with a value that does not fit is stored exactly. With `table` a
        float; without, a dict table name -> float (for names that repeat,
        the largest error among them).
        """
        if table is not None:
            index = self._index(table)
            code = self._core.tables()[index - 1].type_code
            return _typecodes.largest_error(self._core.table_array(index), code)
        errors: dict[str, float] = {}
        for info in self._core.tables():
            error = _typecodes.largest_error(self._core.table_array(info.index), info.type_code)
            errors[info.name] = max(error, errors.get(info.name, 0.0))
        return errors

    def copy(self) -> Matrix:
        """An independent copy (values, header and zone labels)."""
        return self.with_type_codes({})

    def with_type_codes(self, type_codes: TypeCodes) -> Matrix:
        """A copy whose tables have new type codes.

        `type_codes` is one code for every table or a mapping name -> code
        (tables not named keep theirs).
        """
        infos = self._core.tables()
        names = [t.name for t in infos]
        if isinstance(type_codes, Mapping):
            unknown = [name for name in type_codes if name not in names]
            if unknown:
                raise KeyError(unknown[0])
            codes = [_typecodes.normalise(type_codes.get(t.name, t.type_code)) for t in infos]
        else:
            codes = _typecodes.resolve(names, type_codes)
        core = _MatrixCore.create(self.zone_count, list(zip(names, codes)), self.banner, self.run_id)
        for t in infos:
            core.set_table_array(t.index, self._core.table_array(t.index))
        return Matrix(core, self._zones)

    # ------------------------------------------------------------ writing

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the matrix file at `path`, atomically.

        The file is written beside the target under a temporary name and
        renamed over it only when complete; on any failure the target is
        left as it was. Raises `TesseraWriterError` or
        `TesseraValidationError` when the matrix cannot be written (for
        example a table name read from a file that is not ASCII), `OSError`
        when the folder is not writable.
        """
        with atomic_path(path) as tmp:
            try:
                self._core.write(tmp)
            except TesseraError as exc:
                raise _with_source(exc, os.fspath(path)) from None

    def to_bytes(self) -> bytes:
        """The complete matrix file as bytes."""
        return self._core.to_bytes()

    def __bytes__(self) -> bytes:
        return self._core.to_bytes()

    def to_omx(self, path: str | os.PathLike[str], **options: Any) -> None:
        """Write an OMX file (needs ``tessera[omx]``); see `tessera.write_omx`."""
        from ._io_omx import write_omx

        write_omx(self, path, **options)

    def to_pandas(self, **options: Any) -> pandas.DataFrame:
        """Long-form DataFrame (needs ``tessera[pandas]``); see `tessera.to_pandas`."""
        from ._io_pandas import to_pandas

        return to_pandas(self, **options)

    def to_csv(self, path: str | os.PathLike[str], **options: Any) -> None:
        """Write long-form CSV (needs ``tessera[pandas]``); see `tessera.write_csv`."""
        from ._io_pandas import write_csv

        write_csv(self, path, **options)

    def to_parquet(self, path: str | os.PathLike[str], **options: Any) -> None:
        """Write long-form Parquet (needs ``tessera[parquet]``); see `tessera.write_parquet`."""
        from ._io_pandas import write_parquet

        write_parquet(self, path, **options)

    def to_npz(self, path: str | os.PathLike[str], **options: Any) -> None:
        """Write a NumPy ``.npz`` archive; see `tessera.write_npz`."""
        from ._io_npz import write_npz

        write_npz(self, path, **options)

    def plot(self, table: TableKey, **options: Any) -> Figure:
        """Heat map of one table with row and column totals (needs ``tessera[plot]``).

        Returns a matplotlib `Figure`; see `tessera.plot_table` for options.
        """
        from ._plot import plot_table

        return plot_table(self, table, **options)

    # ------------------------------------------------------------- display

    def _show_totals(self) -> bool:
        return self.table_count * self.zone_count**2 <= _REPR_TOTALS_CELLS

    def __repr__(self) -> str:
        n, count = self.zone_count, self.table_count
        lines = [f"<tessera.Matrix: {n} zones, {count} table{'s' if count != 1 else ''}"]
        totals = self._show_totals()
        infos = self._core.tables()
        width = max(len(t.name) for t in infos[:_REPR_TABLES]) if infos else 0
        for t in infos[:_REPR_TABLES]:
            line = f"   {t.index:>3}  {t.name:<{width}}  [{t.type_code}]"
            if totals:
                line += (
                    f"  total {self._core.table_total(t.index):.6g}"
                    f"  diagonal {self._core.table_diagonal_total(t.index):.6g}"
                )
            lines.append(line)
        if count > _REPR_TABLES:
            lines.append(f"   ... {count - _REPR_TABLES} more tables")
        if self.has_zone_labels:
            zones = self.zones
            lines.append(f"   zone labels {zones[0]} .. {zones[-1]}")
        return "\n".join(lines) + ">"

    def _repr_html_(self) -> str:
        n, count = self.zone_count, self.table_count
        escape = html.escape
        totals = self._show_totals()
        head = "<th>#</th><th>table</th><th>type</th>"
        if totals:
            head += "<th>total</th><th>diagonal</th>"
        rows = []
        for t in self._core.tables()[:_REPR_TABLES]:
            cells = f"<td>{t.index}</td><td>{escape(t.name)}</td><td>{escape(t.type_code)}</td>"
            if totals:
                cells += (
                    f"<td style='text-align:right'>{self._core.table_total(t.index):,.6g}</td>"
                    f"<td style='text-align:right'>{self._core.table_diagonal_total(t.index):,.6g}</td>"
                )
            rows.append(f"<tr>{cells}</tr>")
        more = f"<p>... {count - _REPR_TABLES} more tables</p>" if count > _REPR_TABLES else ""
        return (
            f"<div><b>tessera.Matrix</b>: {n} zones, {count} table{'s' if count != 1 else ''}; "
            f"banner <code>{escape(self.banner)}</code>, run id <code>{escape(self.run_id)}</code>"
            f"<table><thead><tr>{head}</tr></thead><tbody>{''.join(rows)}</tbody></table>{more}</div>"
        )


def _unique_names(names: Sequence[str], target: str) -> None:
    seen: set[str] = set()
    for name in names:
        if name in seen:
            raise ValueError(f"table names must be distinct to export as {target}; {name!r} repeats")
        seen.add(name)
