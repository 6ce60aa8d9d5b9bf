"""The matrix file as one of the interchange formats.

Its reader is `tessera.read` and its writer `Matrix.save`; what this module
adds is reading from an opened input that may be a pipe, a FIFO, a device,
a file object or a URL, whose bytes can be read only once: in blocks, from
the head already read on.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Literal

from ._matrix import Matrix
from ._reading import read
from ._shared import with_source
from ._tessera import TesseraError

if TYPE_CHECKING:
    from ._formats import Input
    from ._registry import ReadOptions

__all__ = ["load_input", "read", "write_mat"]


def write_mat(matrix: Matrix, path: str | os.PathLike[str], *, zones: Literal["drop"] | None = None) -> None:
    """Write the matrix file at `path`, atomically (as `Matrix.save`)."""
    matrix.save(path, zones=zones)


def load_input(source: Input, options: ReadOptions) -> Matrix:
    """Read a matrix file from an opened input."""
    if source.regular:
        matrix = read(source.name, options.tables)
    else:
        try:
            # The header is looked at here too: the format may have been named.
            if source.parse_header():
                with source.stream() as stream:
                    matrix = read(stream, options.tables)
            else:
                # A header that did not parse fails within the head: the rest
                # of a stream (maybe endless) is never read.
                matrix = read(source.head, options.tables)
        except TesseraError as exc:
            raise with_source(exc, source.name) from None
    return matrix if options.type_codes is None else matrix._recode(options.type_codes)
