"""NumPy ``.npz`` archives: one 2-D array per table, with NumPy alone.

The archive is what `numpy.savez` writes (a zip of ``.npy`` members), so
``np.load(path)["TIME"]`` works anywhere. Beside the tables it holds a few
members with reserved names that let a round trip keep what the matrix file
has: ``__tables__`` (table order), ``__type_codes__``, ``__zones__`` (zone
labels), ``__banner__`` and ``__run_id__``. Members are written one at a
time, so at most one table is copied out at once; loading never unpickles.
"""

from __future__ import annotations

import os
import zipfile
import zlib
from collections.abc import Iterable
from typing import IO, TYPE_CHECKING, Any

import numpy as np

from tessera.config import track
from tessera.errors import MalformedFileError, input_error
from tessera.io.detect import not_format
from tessera.io.handles import atomic_path, display_name, readable_path
from tessera.model import typecodes
from tessera.model.labels import ZoneLabels
from tessera.model.labels import zone_labels as _zone_labels
from tessera.model.matrix import Matrix
from tessera.model.tables import check_zone_count, no_table, table_name_list, unique_names
from tessera.model.typecodes import TypeCodes

if TYPE_CHECKING:
    from tessera.io.formats.base import ReadOptions
    from tessera.io.handles import Input

__all__ = ["ENGINE", "read_npz", "write_npz"]

_RESERVED = ("__tables__", "__type_codes__", "__zones__", "__banner__", "__run_id__")


def write_npz(
    matrix: Matrix,
    path: str | os.PathLike[str],
    *,
    tables: str | Iterable[str] | None = None,
    zones: ZoneLabels | None = None,
    compressed: bool = False,
) -> None:
    """Write the tables as an ``.npz`` archive at `path`, atomically.

    `compressed` deflates the members (much slower, as `numpy.savez_compressed`).
    Raises `ValueError` for table names that repeat or start and end with
    two underscores (reserved).
    """
    names = table_name_list(tables) or matrix.table_names
    unique_names(names, "NPZ")
    for name in names:
        if name.startswith("__") and name.endswith("__"):
            raise ValueError(f"table name {name!r} is reserved in NPZ archives")
    codes = matrix.type_codes
    for name in names:
        if name not in codes:
            raise no_table(name, matrix.table_names)
    labels = matrix.zones if zones is None else _zone_labels(zones, matrix.zone_count)
    method = zipfile.ZIP_DEFLATED if compressed else zipfile.ZIP_STORED
    members: list[tuple[str, Any]] = [
        ("__tables__", np.array(names, dtype=np.str_)),
        ("__type_codes__", np.array([codes[name] for name in names], dtype=np.str_)),
        ("__zones__", labels),
        ("__banner__", np.array(matrix.banner, dtype=np.str_)),
        ("__run_id__", np.array(matrix.run_id, dtype=np.str_)),
    ]
    with atomic_path(path, seekable=True) as tmp:
        with zipfile.ZipFile(tmp, "w", compression=method, allowZip64=True) as archive:
            for name, array in members:
                with archive.open(name + ".npy", "w", force_zip64=True) as member:
                    np.lib.format.write_array(member, array, allow_pickle=False)
            for name in track(names, total=len(names), desc="NPZ"):
                with archive.open(name + ".npy", "w", force_zip64=True) as member:
                    np.lib.format.write_array(member, matrix[name], allow_pickle=False)


def _text(array: Any) -> str:
    return str(np.asarray(array).reshape(()).item())


def read_npz(
    path: str | os.PathLike[str] | IO[bytes],
    type_codes: TypeCodes | None = None,
    *,
    tables: str | Iterable[str] | None = None,
    zones: ZoneLabels | None = None,
    banner: str | None = None,
    run_id: str | None = None,
    type_code: TypeCodes | None = None,
) -> Matrix:
    """Read an ``.npz`` archive of square 2-D arrays into a `Matrix`.

    Every member is a table except the reserved ``__name__`` ones that
    `write_npz` adds, whose content (table order, type codes, zone labels,
    banner and run id) is used when present. `type_codes` overrides the
    recorded codes (default "D" for archives from elsewhere); `banner`,
    `run_id` and `zones` override theirs. Raises `ValueError` for members
    that are not square 2-D numeric arrays of one size and for a damaged
    archive; `KeyError` for an unknown table; `OSError` for a missing file.
    `path` may also be a seekable binary file object. `type_code` is the
    former spelling of `type_codes`.
    """
    type_codes = typecodes.renamed_type_codes(type_codes, type_code, "read_npz")
    source = display_name(path)
    if isinstance(path, (str, os.PathLike)):
        path = readable_path(path)  # a file that does not open is an OSError, not bad content
    try:
        archive = np.load(path, allow_pickle=False)
    except _DAMAGED as exc:
        raise not_format(path, "npz", f"not an NPZ archive ({exc})") from None
    if not isinstance(archive, np.lib.npyio.NpzFile):
        raise _malformed(f"{source}: holds a single array, not an NPZ archive of tables")
    try:
        return _read_archive(archive, source, type_codes, tables, zones, banner, run_id)
    finally:
        archive.close()


def _malformed(message: str) -> Exception:
    # Bad content is a `MalformedFileError`, as from every reader: a
    # `TesseraParseError` and a `ValueError`.
    return input_error(MalformedFileError, message)


# What numpy and zipfile raise for a damaged archive or member.
_DAMAGED = (ValueError, zipfile.BadZipFile, EOFError, zlib.error, OSError)


def _member(archive: Any, source: str, name: str) -> Any:
    try:
        array = archive[name]
    except _DAMAGED as exc:
        raise _malformed(f"{source}: damaged member {name!r} ({exc or type(exc).__name__})") from None
    if not isinstance(array, np.ndarray):
        raise _malformed(f"{source}: member {name!r} is not a NumPy array")
    return array


def _read_archive(
    archive: Any,
    source: str,
    type_codes: TypeCodes | None,
    tables: str | Iterable[str] | None,
    zones: ZoneLabels | None,
    banner: str | None,
    run_id: str | None,
) -> Matrix:
    members = list(archive.files)
    if "__tables__" in members:
        available = [str(name) for name in _member(archive, source, "__tables__")]
    else:
        available = [name for name in members if name not in _RESERVED]
    recorded: dict[str, str] = {}
    if "__type_codes__" in members and "__tables__" in members:
        recorded = dict(zip(available, (str(code) for code in _member(archive, source, "__type_codes__"))))
    names = table_name_list(tables) or available
    for name in names:
        if name not in available or name not in members:
            raise no_table(name, available, source)
    if not names:
        raise _malformed(f"{source}: the archive holds no tables")
    if type_codes is None:
        codes = [typecodes.normalise(recorded.get(name, "D")) for name in names]
    else:
        codes = typecodes.resolve(names, type_codes)
    if banner is None and "__banner__" in members:
        banner = _text(_member(archive, source, "__banner__"))
    if run_id is None and "__run_id__" in members:
        run_id = _text(_member(archive, source, "__run_id__"))
    matrix: Matrix | None = None
    n = 0
    for index, name in enumerate(track(names, total=len(names), desc="NPZ"), start=1):
        array = _member(archive, source, name)
        if array.ndim != 2 or array.shape[0] != array.shape[1] or (matrix is not None and array.shape[0] != n):
            expected = f"({n}, {n})" if matrix is not None else "square"
            raise _malformed(f"{source}: table {name!r} has shape {array.shape}, expected {expected}")
        if array.dtype.kind not in "fiub":
            raise _malformed(f"{source}: table {name!r} holds {array.dtype}, not numbers")
        if matrix is None:
            n = check_zone_count(array.shape[0], source)
            matrix = Matrix.create(n, list(zip(names, codes)), banner, run_id)
        matrix[index] = array
    assert matrix is not None
    labels = zones
    if labels is None and "__zones__" in members:
        labels = _member(archive, source, "__zones__")
    if labels is not None:
        matrix.zones = labels
    return matrix


class NpzEngine:
    """NumPy ``.npz`` archives."""

    def read(self, source: Input, options: ReadOptions) -> Matrix:
        """Read an ``.npz`` archive from an opened input (in memory unless a regular file)."""
        return read_npz(source.seekable_source(), options.type_codes, tables=options.tables)

    def write(self, matrix: Matrix, target: str | os.PathLike[str], **options: Any) -> None:
        """Write `matrix` at `target` with `write_npz`."""
        write_npz(matrix, target, **options)


ENGINE = NpzEngine()
