"""The public matrix class and the one-call save of the matrix file.

A `Matrix` is a labelled container of NumPy arrays over one block of
memory: every table of it is a view into a single C-contiguous float64 array
of shape (tables, zones, zones), next to the header the file holds (table
names and type codes, banner, run id) and the zone labels it does not. The
paths that move data copy nothing: a read decodes straight into the block
(the extension hands the reader's store to NumPy), and a save streams rows
straight from it, or from a caller's arrays, with the interpreter lock
released.

Zones are numbered 1..n in the file. Models often number their zones with
gaps, so a `Matrix` carries `zones`, one label per zone position: `positions`,
`sel`, `reindex` and `aggregate` work with labels, while `m[k]`, `get` and
`set` keep 1-based table indexes and positions.

The model imports nothing above it: what a matrix hands to files, pandas,
xarray and plots goes through the `Outlet` that the I/O layer connects
when the package is imported.
"""

from __future__ import annotations

import operator
import os
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal, Protocol, Union, overload

import numpy as np
import numpy.typing as npt

from tessera._tessera import TableDef, TableInfo, TesseraValidationError, _MatrixCore, _Stack
from tessera.config import get_threads
from tessera.model import typecodes
from tessera.model.formatting import matrix_html, matrix_repr
from tessera.model.labels import (
    LabelIndex,
    ZoneIdWarning,
    ZoneLabels,
    as_labels,
    default_labels,
    first_repeat,
    place_in_file,
    query_labels,
    zone_labels,
)
from tessera.model.ops import aligned
from tessera.model.summary import TableSummary, diagonal_total, summarise_table, table_total
from tessera.model.tables import MAX_ZONES, no_table, table_list, unique_names
from tessera.model.typecodes import TypeCodeLike, TypeCodes

if TYPE_CHECKING:
    import pandas
    import xarray

    from matplotlib.figure import Figure

__all__ = ["Matrix", "Outlet", "TableKey", "connect", "save"]

#: A table: its name or its 1-based index.
TableKey = Union[str, int]
FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
#: What `save` writes: a Matrix, a mapping name -> 2-D array, or a 3-D stack.
SaveData = Union["Matrix", Mapping[str, npt.ArrayLike], npt.ArrayLike]
#: Zone labels for `save`: labels, or "drop" to say that losing them is meant.
SaveZones = Union[ZoneLabels, Literal["drop"], None]

_MAX_TABLES = 255
# What a Python caller can do about zone ids the matrix file cannot hold as they are.
_BY_POSITION_ADVICE = (
    "OMX, NPZ, Parquet and CSV keep zone ids (to_omx, to_npz, to_parquet, to_csv); "
    "pass zones='drop' to say that writing by position is meant"
)
_PLACED_ADVICE = "pass zones='drop' to write the zones by position instead"



class Outlet(Protocol):
    """What a Matrix hands to the layers above the model: a file written to a
    path or a URL, the other formats, pandas, xarray and plots."""

    def write_file(
        self, path: str | os.PathLike[str], write: Callable[[str | None], object], storage_options: Mapping[str, Any] | None
    ) -> None:
        """`write(tmp)` the file to a temporary name replacing `path` when
        complete; for the URL of a remote store, `write(None)` returns the image."""
        ...

    def export(self, matrix: Matrix, path: str | os.PathLike[str], kind: str, options: dict[str, Any]) -> None:
        """Write `matrix` at `path` (a path or a URL) in the format `kind`."""
        ...

    def to_pandas(self, matrix: Matrix, options: dict[str, Any]) -> pandas.DataFrame: ...

    def from_pandas(self, frame: pandas.DataFrame, options: dict[str, Any]) -> Matrix: ...

    def to_xarray(self, matrix: Matrix) -> xarray.Dataset: ...

    def plot(self, matrix: Matrix, table: TableKey, options: dict[str, Any]) -> Figure: ...


_outlet: Outlet | None = None


def connect(outlet: Outlet) -> None:
    """Give the model its `Outlet` (the I/O layer does, on import)."""
    global _outlet
    _outlet = outlet


def _out() -> Outlet:
    if _outlet is None:
        raise RuntimeError("tessera's I/O layer is not connected: import tessera, not only tessera.model")
    return _outlet


def _as_float_array(values: object, what: str) -> FloatArray:
    try:
        return np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{what} cannot be converted to float64: {exc}") from None


def _square_planes(arrays: Mapping[str, npt.ArrayLike]) -> tuple[list[str], list[FloatArray]]:
    """The tables of a mapping as C-contiguous float64 planes of one size."""
    names = list(arrays)
    planes = [np.ascontiguousarray(_as_float_array(arrays[name], f"table {name!r}")) for name in names]
    if not planes:
        raise ValueError("at least one table is required")
    n = planes[0].shape[0] if planes[0].ndim == 2 else -1
    for name, plane in zip(names, planes):
        if plane.ndim != 2 or plane.shape != (n, n):
            raise ValueError(
                f"table {name!r} must be a square 2-D array of the same size as the others "
                f"({n} x {n}); got shape {plane.shape}"
            )
    return names, planes


def _stack_of(stack_like: npt.ArrayLike, names: Sequence[str] | None) -> tuple[list[str], FloatArray]:
    """A 3-D stack as C-contiguous float64 (converted once, if at all) with its names."""
    stack = np.ascontiguousarray(_as_float_array(stack_like, "the stack"))
    if stack.ndim != 3 or stack.shape[1] != stack.shape[2]:
        raise ValueError(f"a stack must have shape (tables, zones, zones); got {stack.shape}")
    if names is None:
        raise TypeError("names is required with a 3-D stack")
    table_names = list(names)
    if len(table_names) != stack.shape[0]:
        raise ValueError(f"got {len(table_names)} names for a stack of {stack.shape[0]} tables")
    return table_names, stack


def _check_new_tables(tables: Sequence[tuple[str, str]]) -> None:
    """The core's rules for table names and codes, applied to tables about to be added."""
    if tables:
        _MatrixCore.validate_schema(1, list(tables))


def _arithmetic(operation: str, ufunc: np.ufunc, reflected: bool = False) -> Callable[[Matrix, Matrix | float], Matrix]:
    """An arithmetic operator of `Matrix`: cell by cell with a number or a matching matrix."""

    def apply(self: Matrix, other: Matrix | float) -> Matrix:
        return self._combine(other, operation, ufunc, reflected)

    apply.__doc__ = f"{operation.capitalize()} cell by cell (a number, or another Matrix matched by table name and zone labels)."
    return apply


class Matrix:
    """An origin-destination matrix: square float64 tables over the same labelled zones.

    Obtain one with `tessera.read`, `Matrix.create`, `Matrix.from_arrays`,
    `Matrix.from_pandas`, `Matrix.from_core` or an importer such as
    `tessera.read_omx`.

    All values live in one C-contiguous float64 array of shape (tables,
    zones, zones). ``m["TIME"]`` (the first table of that name) and ``m[1]``
    (1-based) are writable views of a table, indexed
    ``[origin position, destination position]``: writing into them changes
    the matrix, and they stay valid after the matrix is gone.
    ``m.to_numpy()`` and ``np.asarray(m)`` give the whole stack as a view.
    ``m["TIME"] = values`` overwrites a table in place (any array-like that
    broadcasts to (zones, zones)); assigning to a new name adds a table.
    Adding or removing a table moves the values to a new block: views taken
    before no longer write through. Table names may repeat, as the file
    allows; name lookup takes the first, index lookup reaches any.

    Arithmetic (``+ - * /``) with a number or another `Matrix` gives a new
    matrix; ``==`` is identity, `equals` compares values.

    Unknown table names raise `KeyError`, indexes outside 1..table_count
    `IndexError`, arrays of the wrong shape `ValueError`.
    """

    __slots__ = ("_values", "_tables", "_banner", "_run_id", "_zones", "_lookup", "__weakref__")

    # NumPy defers to the matrix in mixed arithmetic instead of turning it
    # into a plain array.
    __array_ufunc__ = None

    def __init__(self, *args: object, **kwargs: object) -> None:
        """Not for direct use: a matrix comes from `tessera.read`, `create`, `from_arrays` or an importer."""
        raise TypeError(
            "Matrix is made by tessera.read, Matrix.create, Matrix.from_arrays, Matrix.from_core "
            "or an importer such as tessera.read_omx"
        )

    def _init(
        self,
        values: FloatArray,
        tables: list[TableInfo],
        banner: str,
        run_id: str,
        zones: ZoneLabels | None,
    ) -> None:
        self._values = values
        self._tables = tables
        self._banner = banner
        self._run_id = run_id
        self._zones: IntArray | None = None
        self._lookup: LabelIndex | None = None
        if zones is not None:
            self.zones = zones

    @classmethod
    def _adopt(
        cls,
        values: FloatArray,
        tables: list[TableInfo],
        banner: str,
        run_id: str,
        zones: ZoneLabels | None = None,
    ) -> Matrix:
        """A matrix over `values` as they are (no copy); the caller gives them up."""
        matrix = cls.__new__(cls)
        matrix._init(values, tables, banner, run_id, zones)
        return matrix

    def __reduce__(self) -> tuple[Callable[..., Matrix], tuple[Any, ...]]:
        # TableInfo objects cannot be pickled; the plain header can.
        return _restore, (self._values, self._table_pairs(), self._banner, self._run_id, self._zones)

    def _derive(self, values: FloatArray, tables: list[TableInfo] | None = None) -> Matrix:
        """A new matrix over `values` with this one's header and labels."""
        return Matrix._adopt(values, list(self._tables) if tables is None else tables, self._banner, self._run_id, self._zones)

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
        infos, banner_text, run_id_text = _header(zone_count, table_list(tables), banner, run_id)
        values = np.zeros((len(infos), zone_count, zone_count), dtype=np.float64)
        return cls._adopt(values, infos, banner_text, run_id_text)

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
        """A matrix holding a copy of the given arrays.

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
            table_names, planes = _square_planes(arrays)
            n = planes[0].shape[0]
            values: FloatArray = np.empty((len(planes), n, n), dtype=np.float64)
            for position, plane in enumerate(planes):
                values[position] = plane
        else:
            table_names, stack = _stack_of(arrays, names)
            n = stack.shape[1]
            # Nested sequences always convert into new memory, and so does an
            # array of another type or layout; any other object may have
            # handed over its own memory through __array__ or the buffer
            # protocol (a Matrix, a DataArray), so that is copied.
            made = isinstance(arrays, (list, tuple)) or (
                isinstance(arrays, np.ndarray) and not np.may_share_memory(stack, arrays)
            )
            values = stack if made else stack.copy()
        codes = typecodes.resolve(table_names, type_codes)
        return cls._adopt(values, *_header(n, list(zip(table_names, codes)), banner, run_id), zones)

    @classmethod
    def from_pandas(cls, frame: pandas.DataFrame, **options: Any) -> Matrix:
        """A matrix from a long-form DataFrame (origin, destination, one column per table).

        See `tessera.from_pandas` for the options; needs ``tessera-od[pandas]``.
        """
        return _out().from_pandas(frame, options)

    @classmethod
    def from_core(cls, core: _MatrixCore, zones: ZoneLabels | None = None) -> Matrix:
        """A matrix holding a copy of a `_MatrixCore`'s header and values."""
        if not isinstance(core, _MatrixCore):
            raise TypeError(f"core must be a _MatrixCore, not {type(core).__name__}")
        return cls._adopt(core.stack_array(), core.tables(), core.banner, core.run_id, zones)

    def to_core(self) -> _MatrixCore:
        """A new `_MatrixCore` holding a copy of the values and header (zone labels are not kept)."""
        core = _MatrixCore.create(self.zone_count, self._table_pairs(), self._banner, self._run_id)
        core.set_stack_array(self._values)
        return core

    # --------------------------------------------------------- properties

    @property
    def zone_count(self) -> int:
        """Number of zones n; every table is n x n."""
        return int(self._values.shape[1])

    @property
    def table_count(self) -> int:
        """Number of tables."""
        return len(self._tables)

    @property
    def tables(self) -> list[TableInfo]:
        """`TableInfo` objects with index (1-based), name and type code, one per table."""
        return list(self._tables)

    @property
    def table_names(self) -> list[str]:
        """Table names in file order."""
        return [table.name for table in self._tables]

    @property
    def type_codes(self) -> dict[str, str]:
        """Table name -> type code text ("0".."9", "S" or "D"), in file order.

        For a name that repeats, the code of its first table.
        """
        codes: dict[str, str] = {}
        for table in self._tables:
            codes.setdefault(table.name, table.type_code)
        return codes

    @property
    def banner(self) -> str:
        """Text of the file's first header record."""
        return self._banner

    @property
    def run_id(self) -> str:
        """The run identifier."""
        return self._run_id

    @property
    def shape(self) -> tuple[int, int, int]:
        """(tables, zones, zones), the shape of `to_numpy()`."""
        n = self.zone_count
        return (self.table_count, n, n)

    @property
    def nbytes(self) -> int:
        """Bytes held by the values."""
        return int(self._values.nbytes)

    @property
    def zones(self) -> IntArray:
        """Zone labels, one per zone position (a copy); 1..n unless set.

        Set it to a sequence of n distinct integers within the int64 range
        (or None for 1..n); a uint64 or float label that does not fit or is
        not integral raises `ValueError` naming it. The labels are written
        by the exports (OMX lookup, origin and destination columns); the
        matrix file itself numbers zones 1..n and does not store them.
        """
        if self._zones is None:
            return default_labels(self.zone_count)
        labels: IntArray = self._zones.copy()
        return labels

    @zones.setter
    def zones(self, labels: ZoneLabels | None) -> None:
        self._zones = None if labels is None else zone_labels(labels, self.zone_count)
        self._lookup = None

    @property
    def has_zone_labels(self) -> bool:
        """True when zone labels other than the default 1..n are set."""
        return self._zones is not None and not np.array_equal(self._zones, default_labels(self.zone_count))

    # ------------------------------------------------------------ mapping

    def _position_of_name(self, name: str) -> int | None:
        for position, table in enumerate(self._tables):
            if table.name == name:
                return position
        return None

    def _index(self, key: object) -> int:
        """1-based table index of a name or index."""
        if isinstance(key, str):
            position = self._position_of_name(key)
            if position is None:
                raise no_table(key, self.table_names)
            return position + 1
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
        return isinstance(name, str) and self._position_of_name(name) is not None

    def __iter__(self) -> Iterator[str]:
        return iter(self.table_names)

    def __getitem__(self, key: TableKey) -> FloatArray:
        view: FloatArray = self._values[self._index(key) - 1]
        return view

    def __setitem__(self, key: TableKey, values: npt.ArrayLike) -> None:
        if isinstance(key, str) and key not in self:
            self.add_table(key, values)
            return
        index = self._index(key)
        self._values[index - 1] = self._plane(values, key)

    def __delitem__(self, key: TableKey) -> None:
        position = self._index(key) - 1
        self._values = np.delete(self._values, position, axis=0)
        del self._tables[position]
        self._tables = _Stack.table_infos(self._table_pairs())

    def _plane(self, values: npt.ArrayLike, key: object) -> FloatArray:
        """`values` as a float64 (zones, zones) array (broadcast, not copied)."""
        n = self.zone_count
        array = _as_float_array(values, f"the values for table {key!r}")
        try:
            return np.broadcast_to(array, (n, n))
        except ValueError:
            raise ValueError(f"values for table {key!r} must have shape ({n}, {n}) (got {array.shape})") from None

    def _table_pairs(self) -> list[tuple[str, str]]:
        return [(table.name, table.type_code) for table in self._tables]

    def keys(self) -> list[str]:
        """Table names (as `table_names`)."""
        return self.table_names

    def items(self) -> Iterator[tuple[str, FloatArray]]:
        """(name, 2-D view) for every table."""
        for position, table in enumerate(self._tables):
            yield table.name, self._values[position]

    def get(self, table: TableKey, origin: int, destination: int) -> float:
        """One value by table and 1-based zone positions (origin, destination)."""
        o, d = self._zone_position(origin, "origin"), self._zone_position(destination, "destination")
        return float(self._values[self._index(table) - 1, o, d])

    def set(self, table: TableKey, origin: int, destination: int, value: float) -> None:
        """Store one value by table and 1-based zone positions."""
        o, d = self._zone_position(origin, "origin"), self._zone_position(destination, "destination")
        self._values[self._index(table) - 1, o, d] = float(value)

    def _zone_position(self, position: int, what: str) -> int:
        number = operator.index(position)
        if not 1 <= number <= self.zone_count:
            raise ValueError(f"{what} must be within 1..{self.zone_count} (got {number})")
        return number - 1

    # ------------------------------------------------------------ editing

    def add_table(self, name: str, values: npt.ArrayLike = 0.0, type_code: TypeCodeLike = "D") -> None:
        """Add a table at the end (zeros unless `values` is given).

        The values move to a new block, so views taken before no longer
        write through. A name may repeat an existing one. Raises
        `TesseraValidationError` for a name the file cannot hold or a 256th
        table, `ValueError` for values of the wrong shape.
        """
        if not isinstance(name, str):
            raise TypeError(f"a table name must be str, not {type(name).__name__}")
        code = typecodes.normalise(type_code)
        _check_new_tables([(name, code)])
        if self.table_count >= _MAX_TABLES:
            raise TesseraValidationError(f"a matrix holds at most {_MAX_TABLES} tables")
        plane = self._plane(values, name)
        t, n = self.table_count, self.zone_count
        grown: FloatArray = np.empty((t + 1, n, n), dtype=np.float64)
        grown[:t] = self._values
        grown[t] = plane
        self._values = grown
        self._tables = _Stack.table_infos([*self._table_pairs(), (name, code)])

    def rename(self, names: Mapping[str, str]) -> None:
        """Rename tables: every table named like a key of `names` gets its value.

        Raises `KeyError` for a key that names no table (nothing is renamed
        then), `TesseraValidationError` for a new name the file cannot hold.
        """
        for old in names:
            if old not in self:
                raise no_table(old, self.table_names)
        _check_new_tables([(new, "D") for new in names.values()])
        self._tables = _Stack.table_infos([(names.get(name, name), code) for name, code in self._table_pairs()])

    def set_type_code(self, table: TableKey, type_code: TypeCodeLike) -> None:
        """Change the type code of a table (by name, the first of that name, or 1-based index)."""
        position = self._index(table) - 1
        pairs = self._table_pairs()
        pairs[position] = (pairs[position][0], typecodes.normalise(type_code))
        self._tables = _Stack.table_infos(pairs)

    # ------------------------------------------------------------- labels

    def _label_index(self) -> LabelIndex:
        if self._lookup is None:
            self._lookup = LabelIndex(self.zones)
        return self._lookup

    @overload
    def positions(self, labels: int) -> int: ...
    @overload
    def positions(self, labels: Iterable[int] | npt.ArrayLike) -> IntArray: ...

    def positions(self, labels: int | Iterable[int] | npt.ArrayLike) -> int | IntArray:
        """0-based zone positions of zone labels: an int for one label, an array for many.

        Raises `KeyError` naming the first label that is not a zone.
        """
        query, scalar = query_labels(labels)
        found = self._label_index().positions(query)
        return int(found[0]) if scalar else found

    def sel(
        self,
        table: TableKey,
        origins: int | Iterable[int] | npt.ArrayLike | None = None,
        destinations: int | Iterable[int] | npt.ArrayLike | None = None,
    ) -> float | FloatArray:
        """Values of a table by zone labels.

        `origins` and `destinations` are one label, several, or None for all
        zones. Two single labels give a float; otherwise an array (a view when
        both are None) ordered as the labels asked.
        """
        values = self[table]
        rows: Any = slice(None) if origins is None else self.positions(origins)
        columns: Any = slice(None) if destinations is None else self.positions(destinations)
        if isinstance(rows, int) and isinstance(columns, int):
            return float(values[rows, columns])
        if isinstance(rows, np.ndarray) and isinstance(columns, np.ndarray):
            block: FloatArray = values[np.ix_(rows, columns)]
            return block
        selected: FloatArray = values[rows, columns]
        return selected

    def reindex(self, zones: ZoneLabels, fill_value: float = 0.0) -> Matrix:
        """A new matrix over other zone labels, in the order given.

        Cells between zones this matrix has keep their values; cells of a
        zone it lacks get `fill_value`. Header and type codes are kept.
        """
        labels = as_labels(zones)
        repeated = first_repeat(labels)
        if repeated is not None:
            raise ValueError(f"zone labels must be distinct; {repeated} repeats")
        found = self._label_index().find(labels)
        kept = np.flatnonzero(found >= 0)
        source = found[kept]
        values: FloatArray = np.full((self.table_count, labels.size, labels.size), float(fill_value))
        for position in range(self.table_count):
            values[position][np.ix_(kept, kept)] = self._values[position][np.ix_(source, source)]
        result = Matrix._adopt(values, list(self._tables), self._banner, self._run_id)
        result.zones = labels
        return result

    def aggregate(self, mapping: Mapping[int, int] | npt.ArrayLike | pandas.Series[Any]) -> Matrix:
        """Sum zones into districts.

        `mapping` gives each zone its district: a dict zone label ->
        district label, a pandas Series indexed by zone label, or an array
        with one district label per zone position. The result's zones are the
        district labels, sorted; every cell is the sum of the cells between
        the zones of its two districts. Raises `KeyError` naming a zone that
        has no district.
        """
        districts = as_labels(self._districts(mapping), "district labels")
        if districts.size != self.zone_count:
            raise ValueError(f"a district per zone is needed: {self.zone_count} expected, got {districts.size}")
        labels, group = np.unique(districts, return_inverse=True)
        order = np.argsort(group, kind="stable")
        starts = np.searchsorted(group[order], np.arange(labels.size))
        values: FloatArray = np.empty((self.table_count, labels.size, labels.size), dtype=np.float64)
        for position in range(self.table_count):
            rows = np.add.reduceat(self._values[position][order], starts, axis=0)
            values[position] = np.add.reduceat(rows[:, order], starts, axis=1)
        result = Matrix._adopt(values, list(self._tables), self._banner, self._run_id)
        result.zones = labels
        return result

    def _districts(self, mapping: object) -> object:
        """The district of every zone position, as given or looked up by label."""
        if isinstance(mapping, Mapping):
            lookup: Mapping[Any, Any] = mapping
        elif not isinstance(mapping, np.ndarray) and hasattr(mapping, "index") and hasattr(mapping, "to_numpy"):
            series: Any = mapping
            lookup = dict(zip(np.asarray(series.index).tolist(), series.to_numpy().tolist()))
        else:
            return mapping
        districts = []
        for label in self.zones.tolist():
            if label not in lookup:
                raise KeyError(f"zone {label} has no district")
            districts.append(lookup[label])
        return districts

    # ------------------------------------------------------------- arrays

    def to_numpy(self, copy: bool = False) -> FloatArray:
        """All values as a float64 array of shape (tables, zones, zones): a view, or a copy with `copy=True`."""
        return self._values.copy() if copy else self._values

    def __array__(self, dtype: npt.DTypeLike | None = None, copy: bool | None = None) -> npt.NDArray[Any]:
        values = self._values
        if dtype is not None and np.dtype(dtype) != values.dtype:
            if copy is False:
                raise ValueError(f"the values are float64; a {np.dtype(dtype)} array needs a copy")
            return values.astype(dtype)
        return values.copy() if copy else values

    def to_dict(self) -> dict[str, FloatArray]:
        """Table name -> 2-D view. Raises `ValueError` when names repeat."""
        unique_names(self.table_names, "a dict")
        return dict(self.items())

    def total(self, table: TableKey) -> float:
        """Sum of all cells of a table (the sum of its row sums)."""
        return table_total(self[table])

    def diagonal_total(self, table: TableKey) -> float:
        """Sum of the intrazonal cells (origin = destination) of a table."""
        return diagonal_total(self[table])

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
        return [self._summarise(t.index) for t in self._tables]

    def _summarise(self, index: int) -> TableSummary:
        info = self._tables[index - 1]
        return summarise_table(index, info.name, info.type_code, self._values[index - 1])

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
            return typecodes.largest_error(self._values[index - 1], self._tables[index - 1].type_code)
        errors: dict[str, float] = {}
        for position, info in enumerate(self._tables):
            error = typecodes.largest_error(self._values[position], info.type_code)
            errors[info.name] = max(error, errors.get(info.name, 0.0))
        return errors

    def copy(self) -> Matrix:
        """An independent copy (values, header and zone labels)."""
        return self._derive(self._values.copy())

    def with_type_codes(self, type_codes: TypeCodes) -> Matrix:
        """A copy whose tables have new type codes.

        `type_codes` is one code for every table, a mapping name -> code
        (tables not named keep theirs) or one code per table.
        """
        return self._derive(self._values.copy(), _Stack.table_infos(self._coded_pairs(type_codes)))

    def _recode(self, type_codes: TypeCodes) -> Matrix:
        """This matrix with new type codes, as `with_type_codes` gives them, without
        copying the values: for a matrix just read that no caller holds yet."""
        self._tables = _Stack.table_infos(self._coded_pairs(type_codes))
        return self

    def _coded_pairs(self, type_codes: TypeCodes) -> list[tuple[str, str]]:
        """(name, code) per table with `type_codes` applied over the current codes."""
        pairs = self._table_pairs()
        if isinstance(type_codes, Mapping):
            unknown = [name for name in type_codes if name not in self]
            if unknown:
                raise no_table(unknown[0], self.table_names)
            return [(name, typecodes.normalise(type_codes.get(name, code))) for name, code in pairs]
        codes = typecodes.resolve([name for name, _ in pairs], type_codes)
        return [(name, code) for (name, _), code in zip(pairs, codes)]

    # --------------------------------------------------------- arithmetic

    def _combine(
        self, other: object, operation: str, ufunc: np.ufunc, reflected: bool = False
    ) -> Matrix:
        if isinstance(other, Matrix):
            values: FloatArray = np.empty_like(self._values)
            for i, j in aligned(self, other, operation):
                left, right = (other._values[j], self._values[i]) if reflected else (self._values[i], other._values[j])
                ufunc(left, right, out=values[i])
            return self._derive(values)
        if isinstance(other, (int, float, np.integer, np.floating)) and not isinstance(other, bool):
            number = float(other)
            return self._derive(ufunc(number, self._values) if reflected else ufunc(self._values, number))
        # Raised rather than deferred: the other operand (an ndarray above
        # all) has already declined, and a plain array result would lose
        # the header and labels without a word.
        raise TypeError(
            f"a Matrix combines with a number or another Matrix, not {type(other).__name__}; "
            "use to_numpy() for array arithmetic"
        )

    __add__ = _arithmetic("add", np.add)
    __radd__ = _arithmetic("add", np.add, reflected=True)
    __sub__ = _arithmetic("subtract", np.subtract)
    __rsub__ = _arithmetic("subtract", np.subtract, reflected=True)
    __mul__ = _arithmetic("multiply", np.multiply)
    __rmul__ = _arithmetic("multiply", np.multiply, reflected=True)
    __truediv__ = _arithmetic("divide", np.true_divide)
    __rtruediv__ = _arithmetic("divide", np.true_divide, reflected=True)

    def equals(self, other: Matrix, tolerance: float | Mapping[str, float] | None = None) -> bool:
        """Whether two matrices hold the same tables and values over the same zones.

        Compared as `tessera.diff` compares (zones by label, tables by name);
        `tolerance` None means diff's default (half a unit in the last
        decimal the type codes keep).
        """
        from tessera.model.diff import diff

        return isinstance(other, Matrix) and diff(self, other, tolerance).equal

    # ------------------------------------------------------------ writing

    def save(
        self,
        path: str | os.PathLike[str],
        *,
        zones: Literal["drop"] | None = None,
        storage_options: Mapping[str, Any] | None = None,
    ) -> None:
        """Write the matrix file at `path`, atomically, straight from the values.

        The file is written beside the target under a temporary name and
        renamed over it only when complete; on any failure the target is
        left as it was. `path` may be an fsspec URL (``"s3://bucket/key"``,
        with `storage_options`): the file is made whole in memory, then
        written in one go, which the store makes visible only when complete.

        The matrix file numbers zones 1..n and holds no zone ids. Ids that
        look like positions (positive, within the file's zone limit, at most
        one in ten of 1..largest id absent) go to their own positions, absent
        ids becoming empty zones (a `ZoneIdWarning` counts them); any other
        ids are written by position with a `ZoneIdWarning` naming the first
        ids and their new positions. ``zones="drop"`` writes by position
        without a word. Raises `TesseraWriterError` or
        `TesseraValidationError` when the matrix cannot be written (for
        example a table name read from a file that is not ASCII), `OSError`
        when the folder is not writable.
        """
        values, n = _file_zones(self._values, self.zone_count, zones, self._zones)
        pairs, banner, run_id, threads = self._table_pairs(), self._banner, self._run_id, get_threads()
        _out().write_file(path, lambda tmp: _Stack.write(tmp, n, pairs, values, banner, run_id, threads), storage_options)

    def to_bytes(self, *, zones: Literal["drop"] | None = None) -> bytes:
        """The complete matrix file as bytes; zone ids are written as `save` writes them."""
        return self._image(zones, stacklevel=4)

    def __bytes__(self) -> bytes:
        return self._image(None, stacklevel=4)

    def _image(self, zones: Literal["drop"] | None, stacklevel: int) -> bytes:
        values, n = _file_zones(self._values, self.zone_count, zones, self._zones, stacklevel)
        data = _Stack.write(None, n, self._table_pairs(), values, self._banner, self._run_id, get_threads())
        assert data is not None
        return data

    def to_omx(self, path: str | os.PathLike[str], **options: Any) -> None:
        """Write an OMX file (needs ``tessera-od[omx]``); see `tessera.write_omx`. `path` may be an fsspec URL
        (with `storage_options`), written as `tessera.convert` writes one."""
        _out().export(self, path, "omx", options)

    def to_pandas(self, **options: Any) -> pandas.DataFrame:
        """Long-form DataFrame (needs ``tessera-od[pandas]``); see `tessera.to_pandas`."""
        return _out().to_pandas(self, options)

    def to_xarray(self) -> xarray.Dataset:
        """An `xarray.Dataset` sharing this matrix's memory (needs ``tessera-od[xarray]``); see `tessera.to_xarray`."""
        return _out().to_xarray(self)

    def to_csv(self, path: str | os.PathLike[str], **options: Any) -> None:
        """Write long-form CSV (needs ``tessera-od[pandas]``); see `tessera.write_csv`. `path` may be an fsspec URL
        (with `storage_options`), written as `tessera.convert` writes one."""
        _out().export(self, path, "csv", options)

    def to_parquet(self, path: str | os.PathLike[str], **options: Any) -> None:
        """Write long-form Parquet (needs ``tessera-od[parquet]``); see `tessera.write_parquet`. `path` may be an fsspec URL
        (with `storage_options`), written as `tessera.convert` writes one."""
        _out().export(self, path, "parquet", options)

    def to_npz(self, path: str | os.PathLike[str], **options: Any) -> None:
        """Write a NumPy ``.npz`` archive; see `tessera.write_npz`. `path` may be an fsspec URL
        (with `storage_options`), written as `tessera.convert` writes one."""
        _out().export(self, path, "npz", options)

    def plot(self, table: TableKey, **options: Any) -> Figure:
        """Heat map of one table with row and column totals (needs ``tessera-od[plot]``).

        Returns a matplotlib `Figure`; see `tessera.plot_table` for options.
        """
        return _out().plot(self, table, options)

    # ------------------------------------------------------------- display

    def __repr__(self) -> str:
        return matrix_repr(self)

    def _repr_html_(self) -> str:
        return matrix_html(self)


def _restore(
    values: FloatArray, tables: list[tuple[str, str]], banner: str, run_id: str, zones: IntArray | None
) -> Matrix:
    """A matrix from its pickled parts."""
    return Matrix._adopt(values, _Stack.table_infos(tables), banner, run_id, zones)


def _header(
    zone_count: int, tables: list[tuple[str, Any]], banner: str | None, run_id: str | None
) -> tuple[list[TableInfo], str, str]:
    """The core's checks of a new header: its tables, banner and run id."""
    checked = _MatrixCore.validate_schema(zone_count, tables, banner, run_id)
    return checked.tables(), checked.banner, checked.run_id


def _file_zones(
    values: FloatArray | list[FloatArray],
    zone_count: int,
    zones: SaveZones,
    own: IntArray | None,
    stacklevel: int = 3,
) -> tuple[FloatArray | list[FloatArray], int]:
    """The tables as the matrix file numbers their zones, and the file's zone count.

    `zones` (else the data's own labels `own`) are the zone ids; the file
    holds them as `place_in_file` says, with a `ZoneIdWarning` where they
    change form (`stacklevel` as `warnings.warn` counts from here: the
    caller of the public function).
    """
    if isinstance(zones, str):
        if zones != "drop":
            raise ValueError(f"zones must be zone labels or 'drop' (got {zones!r})")
        return values, zone_count
    labels = own if zones is None else zone_labels(zones, zone_count)
    placement = place_in_file(labels, MAX_ZONES)
    if placement.note is not None:
        advice = _BY_POSITION_ADVICE if placement.by_position else _PLACED_ADVICE
        warnings.warn(ZoneIdWarning(placement.note, advice, placement.by_position), stacklevel=stacklevel)
    if placement.positions is None:
        return values, zone_count
    size, at = placement.size, placement.positions
    placed: FloatArray = np.zeros((len(values), size, size))
    for index, plane in enumerate(values):
        placed[index][np.ix_(at, at)] = plane
    return placed, size


def save(
    path: str | os.PathLike[str],
    data: SaveData,
    type_codes: TypeCodes | None = None,
    *,
    names: Sequence[str] | None = None,
    zones: SaveZones = None,
    banner: str | None = None,
    run_id: str | None = None,
    storage_options: Mapping[str, Any] | None = None,
) -> None:
    """Write a matrix file at `path` in one call, atomically, as `numpy.save` writes arrays.

    `path` may be an fsspec URL, as for `Matrix.save`.

    `data` is a `Matrix`, a mapping table name -> 2-D array, or a 3-D stack
    (tables, zones, zones) with `names`. The file is always the matrix
    format, whatever the suffix. Float64 C-contiguous arrays are read in
    place, other dtypes or layouts are converted once.

    `type_codes` None keeps a Matrix's own codes and gives arrays "D"; one
    code for every table, a mapping name -> code (other tables keep theirs,
    or get "D") or one code per table overrides. `banner` and `run_id`
    override the matrix's (or the file defaults). `zones` gives the zone ids
    (of arrays, or instead of a Matrix's own); ids other than 1..n are
    written as `Matrix.save` says, and ``zones="drop"`` writes by position.

    The arrays are read with the interpreter lock released: another thread
    writing into them meanwhile may leave a mix of old and new values in the
    file, as with NumPy's own writers.
    """
    if isinstance(data, Matrix):
        if names is not None:
            raise TypeError("names is only used with a 3-D stack; a Matrix names its tables")
        pairs = data._table_pairs() if type_codes is None else data._coded_pairs(type_codes)
        arrays, n = _file_zones(data._values, data.zone_count, zones, data._zones)
        banner = data.banner if banner is None else banner
        run_id = data.run_id if run_id is None else run_id
    else:
        if isinstance(data, Mapping):
            if names is not None:
                raise TypeError("names is only used with a 3-D stack; a mapping names its tables")
            table_names, planes = _square_planes(data)
            arrays, n = planes, planes[0].shape[0]
        else:
            table_names, arrays = _stack_of(data, names)
            n = arrays.shape[1]
        codes = typecodes.resolve(table_names, "D" if type_codes is None else type_codes)
        pairs = list(zip(table_names, codes))
        arrays, n = _file_zones(arrays, n, zones, None)
    threads = get_threads()
    _out().write_file(path, lambda tmp: _Stack.write(tmp, n, pairs, arrays, banner, run_id, threads), storage_options)

