"""Format detection and the generic load, save and convert behind the command line.

A source's format is found from its first bytes, never from its name: the
HDF5 signature (OMX), a zip header (NPZ), Parquet's magic, or a plausible
first header record of a matrix file (its 4-byte length within the record
size limit; text files fail that test because their fourth byte is
printable). gzip, bz2, xz and zstd streams and anything else that decodes
as text are taken as CSV. A target's format comes from its suffix unless
named.
"""

from __future__ import annotations

import os
import struct
from collections.abc import Iterable, Mapping
from typing import Any

from ._matrix import Matrix
from ._reading import read
from ._typecodes import TypeCodeLike

__all__ = ["FORMATS", "convert", "detect_format", "format_from_suffix", "load", "save"]

#: Format names: the matrix file, OMX, long-form CSV and Parquet, NumPy NPZ.
FORMATS = ("mat", "omx", "csv", "parquet", "npz")

_SUFFIXES = {
    ".mat": "mat",
    ".omx": "omx",
    ".h5": "omx",
    ".hdf5": "omx",
    ".csv": "csv",
    ".parquet": "parquet",
    ".pq": "parquet",
    ".npz": "npz",
}
_HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
_HEADER_RECORD_LIMIT = 1 << 20


def detect_format(path: str | os.PathLike[str]) -> str:
    """The format of an existing file, from its content: one of `FORMATS`.

    Raises `OSError` when the file cannot be read and `ValueError` when the
    content matches no format.
    """
    source = os.fspath(path)
    with open(source, "rb") as handle:
        head = handle.read(4096)
        # HDF5 may sit behind a user block of 512, 1024, 2048... bytes.
        if head.startswith(_HDF5_SIGNATURE):
            return "omx"
        size = os.fstat(handle.fileno()).st_size
        offset = 512
        while offset + 8 <= size and offset <= 1 << 20:
            handle.seek(offset)
            if handle.read(8) == _HDF5_SIGNATURE:
                return "omx"
            offset *= 2
    if head[:4] in (b"PK\x03\x04", b"PK\x05\x06"):
        return "npz"
    if head[:4] == b"PAR1":
        return "parquet"
    if compression_of(head):
        # Compressed CSV. gzip's first four bytes would also pass as a
        # header record length, so this test comes first.
        return "csv"
    if len(head) < 4:
        # Too short for anything; the matrix reader gives the precise error.
        return "mat"
    (length,) = struct.unpack("<I", head[:4])
    if 4 <= length <= _HEADER_RECORD_LIMIT:
        return "mat"
    try:
        head.decode("utf-8")
    except UnicodeDecodeError as exc:
        if exc.start < len(head) - 4:
            raise ValueError(f"{source}: unrecognised file format") from None
    return "csv"


_COMPRESSION_MAGIC = (
    (b"\x1f\x8b\x08", "gzip"),
    (b"BZh", "bz2"),
    (b"\xfd7zXZ\x00", "xz"),
    (b"\x28\xb5\x2f\xfd", "zstd"),
)


def compression_of(head: bytes) -> str | None:
    """The compression whose signature starts `head` (gzip, bz2, xz, zstd), or None."""
    for magic, name in _COMPRESSION_MAGIC:
        if head.startswith(magic):
            return name
    return None


def format_from_suffix(path: str | os.PathLike[str]) -> str | None:
    """The format a target's suffix names (``.mat``, ``.omx``, ``.csv``, ...), or None."""
    name = os.fspath(path).lower()
    for compression in (".gz", ".bz2", ".xz", ".zst"):
        if name.endswith(compression):
            name = name[: -len(compression)]
            return "csv" if name.endswith(".csv") else None
    return _SUFFIXES.get(os.path.splitext(name)[1])


def load(
    path: str | os.PathLike[str],
    format: str | None = None,
    *,
    tables: str | Iterable[str] | None = None,
    type_codes: TypeCodeLike | Mapping[str, TypeCodeLike] | None = None,
    lookup: str | None = None,
    infer_zones: bool = False,
) -> Matrix:
    """Read a matrix from any supported format (found from the content unless given).

    `type_codes` applies to formats that do not record them (OMX and NPZ
    files from elsewhere, CSV, Parquet); a mapping names tables. `lookup`
    picks the OMX zone lookup. For CSV and Parquet, `infer_zones` takes the
    zone labels from the data (``zones="infer"`` of `from_pandas`) instead
    of reading the labels as zone numbers 1..n.
    """
    kind = format or detect_format(path)
    if kind == "mat":
        matrix = read(path, tables)
        if type_codes is not None:
            matrix = matrix.with_type_codes(type_codes)
        return matrix
    if kind == "omx":
        from ._io_omx import read_omx

        return read_omx(path, type_codes, tables=tables, lookup=lookup)
    if kind == "npz":
        from ._io_npz import read_npz

        return read_npz(path, type_codes, tables=tables)
    if kind in ("csv", "parquet"):
        from ._io_pandas import read_csv, read_parquet

        reader = read_csv if kind == "csv" else read_parquet
        return reader(
            path,
            tables=tables,
            type_codes="D" if type_codes is None else type_codes,
            zones="infer" if infer_zones else None,
        )
    raise ValueError(f"unknown format {kind!r}; expected one of {', '.join(FORMATS)}")


def save(matrix: Matrix, path: str | os.PathLike[str], format: str | None = None, **options: Any) -> str:
    """Write `matrix` in the format named or implied by the suffix; returns the format.

    Options go to the format's writer (for example ``drop_zeros`` for CSV).
    Raises `ValueError` when the format cannot be told.
    """
    kind = format or format_from_suffix(path)
    if kind is None:
        raise ValueError(
            f"cannot tell the format of {os.fspath(path)!r} from its suffix; "
            f"name one of {', '.join(FORMATS)}"
        )
    if kind == "mat":
        unknown = [name for name in options if name != "zones"]
        if unknown:
            raise TypeError(f"unexpected options for the matrix file: {', '.join(unknown)}")
        matrix.save(path, **options)
    elif kind == "omx":
        matrix.to_omx(path, **options)
    elif kind == "npz":
        matrix.to_npz(path, **options)
    elif kind == "csv":
        matrix.to_csv(path, **options)
    elif kind == "parquet":
        matrix.to_parquet(path, **options)
    else:
        raise ValueError(f"unknown format {kind!r}; expected one of {', '.join(FORMATS)}")
    return kind


def convert(
    source: str | os.PathLike[str],
    target: str | os.PathLike[str],
    *,
    to: str | None = None,
    tables: str | Iterable[str] | None = None,
    type_codes: TypeCodeLike | Mapping[str, TypeCodeLike] | None = None,
    lookup: str | None = None,
    infer_zones: bool = False,
    **options: Any,
) -> Matrix:
    """Convert between the matrix file, OMX, CSV, Parquet and NPZ; returns the matrix.

    The source format is read from the content, the target's from `to` or
    its suffix. `type_codes` sets the type codes of the result (a mapping
    changes the named tables only). The target is replaced atomically, so a
    failed conversion leaves it as it was.
    """
    kind = to or format_from_suffix(target)
    if kind is None:
        raise ValueError(
            f"cannot tell the format of {os.fspath(target)!r} from its suffix; "
            f"name one of {', '.join(FORMATS)}"
        )
    source_kind = detect_format(source)
    matrix = load(source, source_kind, tables=tables, lookup=lookup, infer_zones=infer_zones)
    if type_codes is not None:
        matrix = matrix.with_type_codes(type_codes)
    save(matrix, target, kind, **options)
    return matrix
