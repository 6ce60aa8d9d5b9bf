"""Type stubs of the extension module tessera._tessera.

The signatures follow the ones the module publishes (its __text_signature__
texts), "/" included; at run time every parameter is also accepted by
keyword. Beside the exception classes and the four classes below, the module
holds three private classes for the package, at the end, and no functions.
"""

from os import PathLike
from typing import Iterable, Protocol, Sequence, SupportsFloat, SupportsIndex, final

from typing_extensions import Buffer as ReadableBuffer

import numpy as np
import numpy.typing as npt

__all__ = [
    "__doc__",
    "TesseraError",
    "TesseraIoError",
    "TesseraParseError",
    "TesseraValidationError",
    "TesseraWriterError",
    "TableDef",
    "TableInfo",
    "SchemaResult",
    "_MatrixCore",
]

# A type code: fixed point with 0..9 decimals as an int or a one-character
# str '0'..'9', or 'S' (single precision), 'D' (double precision).
_TypeCodeLike = int | str | SupportsIndex
# A table definition as creation, validation and the stack writers take it.
_TableLike = TableDef | tuple[str, _TypeCodeLike]
# A table name or a 1-based table index.
_TableSelector = str | SupportsIndex
_StrPath = str | PathLike[str]

class _Readable(Protocol):
    # A readable binary file object, as the read functions call it.
    def read(self, size: int, /) -> ReadableBuffer: ...

_Float64Array = npt.NDArray[np.float64]

class TesseraError(Exception):
    """Base exception for tessera parse, validation, and write failures."""

    # Set on instances raised for core failures; absent on instances that
    # Python code creates itself.
    kind: str
    offset: int | None

class TesseraIoError(TesseraError): ...
class TesseraParseError(TesseraError): ...
class TesseraValidationError(TesseraError): ...
class TesseraWriterError(TesseraError): ...

@final
class TableDef:
    def __new__(cls, name: str, type_code: _TypeCodeLike, /) -> TableDef: ...
    @property
    def name(self) -> str: ...
    @property
    def type_code(self) -> str: ...

@final
class TableInfo:
    @property
    def index(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def type_code(self) -> str: ...

@final
class SchemaResult:
    @property
    def zone_count(self) -> int: ...
    @property
    def banner(self) -> str: ...
    @property
    def run_id(self) -> str: ...
    def tables(self) -> list[TableInfo]: ...

@final
class _MatrixCore:
    @staticmethod
    def open(path: _StrPath, /) -> _MatrixCore: ...
    @staticmethod
    def from_bytes(bytes: bytes, /) -> _MatrixCore: ...
    @staticmethod
    def open_tables(path: _StrPath, table_names: Sequence[str], /) -> _MatrixCore: ...
    @staticmethod
    def from_bytes_tables(bytes: bytes, table_names: Sequence[str], /) -> _MatrixCore: ...
    @staticmethod
    def create(
        zone_count: SupportsIndex,
        tables: Iterable[_TableLike],
        banner: str | None = None,
        run_id: str | None = None,
    ) -> _MatrixCore: ...
    @staticmethod
    def validate_schema(
        zone_count: SupportsIndex,
        tables: Iterable[_TableLike],
        banner: str | None = None,
        run_id: str | None = None,
    ) -> SchemaResult: ...
    @property
    def zone_count(self) -> int: ...
    @property
    def table_count(self) -> int: ...
    @property
    def banner(self) -> str: ...
    @property
    def run_id(self) -> str: ...
    def tables(self, /) -> list[TableInfo]: ...
    def table_index_by_name(self, name: str, /) -> int | None: ...
    def checked_get(
        self, table: _TableSelector, origin: SupportsIndex, destination: SupportsIndex, /
    ) -> float | None: ...
    def get(self, table: _TableSelector, origin: SupportsIndex, destination: SupportsIndex, /) -> float: ...
    def set(
        self,
        table: _TableSelector,
        origin: SupportsIndex,
        destination: SupportsIndex,
        value: SupportsFloat | SupportsIndex,
        /,
    ) -> None: ...
    def table_total(self, table: _TableSelector, /) -> float: ...
    def table_diagonal_total(self, table: _TableSelector, /) -> float: ...
    def row(self, table: _TableSelector, origin: SupportsIndex, /) -> list[float]: ...
    def table_array(self, table: _TableSelector, /) -> _Float64Array: ...
    def set_table_array(self, table: _TableSelector, values: _Float64Array, /) -> None: ...
    def stack_array(self, /) -> _Float64Array: ...
    def set_stack_array(self, values: _Float64Array, /) -> None: ...
    def write(self, path: _StrPath, /) -> None: ...
    def to_bytes(self, /) -> bytes: ...
    def __bytes__(self) -> bytes: ...
    @staticmethod
    def write_from_stack(
        path: _StrPath,
        zone_count: SupportsIndex,
        tables: Iterable[_TableLike],
        stack: _Float64Array,
        banner: str | None = None,
        run_id: str | None = None,
    ) -> None: ...
    @staticmethod
    def to_bytes_from_stack(
        zone_count: SupportsIndex,
        tables: Iterable[_TableLike],
        stack: _Float64Array,
        banner: str | None = None,
        run_id: str | None = None,
    ) -> bytes: ...
    @staticmethod
    def read_header(source: _StrPath | bytes, /) -> SchemaResult: ...

# Private classes of the package (not in __all__).

@final
class _Stack:
    # Reads and writes of a whole stack of tables as one float64 array; no instances.
    @staticmethod
    def read(
        source: _StrPath | ReadableBuffer | _Readable,
        table_names: Sequence[str] | None = None,
        threads: SupportsIndex = 1,
        /,
    ) -> tuple[int, str, str, list[TableInfo], _Float64Array]: ...
    @staticmethod
    def read_header(source: _StrPath | ReadableBuffer | _Readable, /) -> SchemaResult: ...
    @staticmethod
    def write(
        target: _StrPath | None,
        zone_count: SupportsIndex,
        tables: Iterable[_TableLike],
        arrays: _Float64Array | Sequence[_Float64Array],
        banner: str | None = None,
        run_id: str | None = None,
        threads: SupportsIndex = 1,
        /,
    ) -> bytes | None: ...
    @staticmethod
    def table_infos(tables: Iterable[_TableLike], /) -> list[TableInfo]: ...

# Streaming rows.

@final
class _RowReader:
    # The batch rows are exported through the buffer protocol (memoryview(reader)).
    def __new__(
        cls,
        source: _StrPath | bytes | object,
        tables: Sequence[str] | None = None,
        indexes: Sequence[int] | None = None,
        threads: SupportsIndex = 1,
    ) -> _RowReader: ...
    @property
    def indexes(self) -> tuple[int, ...]: ...
    @property
    def batch(self) -> int: ...
    @property
    def data_start(self) -> int: ...
    @property
    def next_origin(self) -> int: ...
    def next_batch(self, limit: int | None = None, out: npt.NDArray[np.float64] | None = None) -> tuple[int, int]: ...
    def origin_offsets(self) -> list[int]: ...
    def resume_at(self, origin: int, offset: int) -> None: ...
    def header(self) -> SchemaResult: ...
    def file_header(self) -> SchemaResult: ...
    def close(self) -> None: ...

@final
class _RowWriter:
    def __new__(
        cls,
        path: _StrPath | None,
        zone_count: SupportsIndex,
        tables: Iterable[TableDef | tuple[str, str | int]],
        banner: str | None = None,
        run_id: str | None = None,
        threads: SupportsIndex = 1,
    ) -> _RowWriter: ...
    @property
    def next_origin(self) -> int: ...
    @property
    def closed(self) -> bool: ...
    # One origin's rows, (tables, zones), or several origins', (origins, tables, zones).
    def write_rows(self, rows: npt.NDArray[np.float64]) -> None: ...
    def finish(self) -> bytes | None: ...
    def close(self) -> None: ...
