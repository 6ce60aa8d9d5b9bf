"""tessera: exact, fast reading and writing of origin-destination matrix files."""

from tessera._tessera import SchemaResult, TableDef, TableInfo, TesseraError, TesseraIoError, TesseraParseError, TesseraValidationError, TesseraWriterError

__all__ = [
    "TesseraError",
    "TesseraIoError",
    "TesseraParseError",
    "TesseraValidationError",
    "TesseraWriterError",
    "TableDef",
    "TableInfo",
    "SchemaResult",
]

# The public API in plain Python over the extension module: the Matrix class,
# reading, interchange formats and comparison. Optional dependencies (h5py,
# pandas, pyarrow, matplotlib, tqdm) are imported only when a feature needs them.
from .config import get_threads, set_threads
from .errors import (
    ColumnNotFoundError,
    InvalidContentError,
    MalformedFileError,
    MissingExtraError,
    TableNotFoundError,
    TesseraFileNotFoundError,
    TesseraIsADirectoryError,
    TesseraOSError,
    TesseraPermissionError,
)
from .io.api import convert, load
from .io.detect import detect_format
from .io.formats.base import FORMATS
from .io.formats.csv import read_csv, write_csv
from .io.formats.npz import read_npz, write_npz
from .io.formats.omx import read_omx, write_omx
from .io.formats.pandas import from_pandas, to_pandas
from .io.formats.parquet import read_parquet, write_parquet
from .io.native import MatrixInfo, info, read, read_many
from .io.stream import RowWriter, iter_rows, open_writer, summarise
from .model.diff import MatrixDiff, TableDiff, diff
from .model.labels import ZoneIdWarning
from .model.matrix import Matrix, save
from .model.summary import TableSummary
from .plot import plot_table
from .xarray import from_xarray, to_xarray

__all__ += [
    "ColumnNotFoundError",
    "InvalidContentError",
    "MalformedFileError",
    "TableNotFoundError",
    "TesseraFileNotFoundError",
    "TesseraIsADirectoryError",
    "TesseraOSError",
    "TesseraPermissionError",
    "FORMATS",
    "Matrix",
    "MatrixDiff",
    "MatrixInfo",
    "MissingExtraError",
    "TableDiff",
    "TableSummary",
    "convert",
    "detect_format",
    "diff",
    "from_pandas",
    "get_threads",
    "info",
    "load",
    "plot_table",
    "read",
    "read_csv",
    "read_many",
    "read_npz",
    "read_omx",
    "read_parquet",
    "save",
    "set_threads",
    "RowWriter",
    "iter_rows",
    "open_writer",
    "summarise",
    "from_xarray",
    "to_xarray",
    "to_pandas",
    "write_csv",
    "write_npz",
    "write_omx",
    "write_parquet",
    "ZoneIdWarning",
]
