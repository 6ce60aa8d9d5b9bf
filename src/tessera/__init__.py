"""tessera: exact, fast reading and writing of origin-destination matrix files."""

from ._tessera import (
    SchemaResult,
    TableDef,
    TableInfo,
    TesseraError,
    TesseraIoError,
    TesseraParseError,
    TesseraValidationError,
    TesseraWriterError,
)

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
from ._diff import MatrixDiff, TableDiff, diff
from ._errors import (
    ColumnNotFoundError,
    InvalidContentError,
    MalformedFileError,
    TableNotFoundError,
    TesseraFileNotFoundError,
    TesseraIsADirectoryError,
    TesseraOSError,
    TesseraPermissionError,
)
from ._extras import MissingExtraError
from ._formats import FORMATS, convert, detect_format, load
from ._io_npz import read_npz, write_npz
from ._io_omx import read_omx, write_omx
from ._io_csv import read_csv, write_csv
from ._io_pandas import from_pandas, to_pandas
from ._io_parquet import read_parquet, write_parquet
from ._matrix import Matrix, TableSummary, save
from ._reading import MatrixInfo, info, read, read_many
from ._plot import plot_table
from ._stream import RowWriter, iter_rows, open_writer, summarise
from ._threads import get_threads, set_threads
from ._xarray import from_xarray, to_xarray
from ._zones import ZoneIdWarning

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
