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
