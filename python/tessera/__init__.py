"""tessera: exact, fast reading and writing of origin-destination matrix files."""

from ._tessera import (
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
]
