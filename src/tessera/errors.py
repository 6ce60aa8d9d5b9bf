"""One exception class per fault, whichever reader meets it.

The extension's classes say which stage of a read failed (`TesseraIoError`,
`TesseraParseError`, `TesseraValidationError`); Python code is used to
catching the built-in classes (`FileNotFoundError`, `ValueError`,
`KeyError`). Each class here derives from both, so that either handler
catches a missing file, malformed content or an unknown table from `read`,
`info`, `iter_rows`, `load` and every interchange reader alike. The classes
of ``tessera._tessera`` itself stay as they are: the package turns the
extension's errors into these where it passes them on.

Every instance has the extension's attributes `kind` (the error code, None
for faults that only the package finds) and `offset` (the byte offset, or
None); the OS classes also have `errno`, `strerror` and `filename`.

The base install needs only NumPy. Interchange formats, plotting and progress
bars pull in further packages, which are imported only when the feature is
used (`require`); a missing one is reported as `MissingExtraError` naming the
extra that installs it, so the fix is one `pip install` away.
"""

from __future__ import annotations

import errno as _errno
import importlib
import os
import re
from types import ModuleType

from tessera._tessera import TesseraError, TesseraIoError, TesseraParseError, TesseraValidationError, TesseraWriterError

__all__ = [
    "ColumnNotFoundError",
    "DISTRIBUTION",
    "InvalidContentError",
    "MalformedFileError",
    "MissingExtraError",
    "TableNotFoundError",
    "TesseraFileNotFoundError",
    "TesseraIsADirectoryError",
    "TesseraOSError",
    "TesseraPermissionError",
    "class_name",
    "from_core",
    "from_os",
    "input_error",
    "install_hint",
    "is_package_error",
    "require",
    "reworded",
    "with_source",
]


class _Message:
    # The text is the message as given, whatever the built-in base would
    # make of it (OSError shows its errno, KeyError quotes).
    def __str__(self) -> str:
        args = getattr(self, "args", ())
        return str(args[0]) if args else ""


class TesseraOSError(_Message, TesseraIoError, OSError):
    """A file that cannot be opened or read, for a reason other than those below."""


class TesseraFileNotFoundError(_Message, TesseraIoError, FileNotFoundError):
    """A file that does not exist."""


class TesseraIsADirectoryError(_Message, TesseraIoError, IsADirectoryError):
    """A directory where a file was expected."""


class TesseraPermissionError(_Message, TesseraIoError, PermissionError):
    """A file that this process may not read."""


class MalformedFileError(_Message, TesseraParseError, ValueError):
    """Content that is not a valid file of its format: truncated, damaged, a bad header or row."""


class InvalidContentError(_Message, TesseraValidationError, ValueError):
    """A header that parses but declares what no matrix may hold (a bad type code, say)."""


class TableNotFoundError(_Message, TesseraValidationError, KeyError):
    """A table asked for by name (or index) that the file does not hold; the message lists its tables."""


class ColumnNotFoundError(_Message, TesseraParseError, KeyError):
    """A long-form table without a column it needs (origin, destination or a table's)."""


_OS_CLASSES: dict[int, type[TesseraIoError]] = {
    _errno.ENOENT: TesseraFileNotFoundError,
    _errno.EISDIR: TesseraIsADirectoryError,
    _errno.EACCES: TesseraPermissionError,
    _errno.EPERM: TesseraPermissionError,
}
_OS_BUILTINS: dict[int, type[OSError]] = {
    _errno.ENOENT: FileNotFoundError,
    _errno.EISDIR: IsADirectoryError,
    _errno.EACCES: PermissionError,
}
# The extension's I/O messages end with the error number (its catalogue's wording).
_OS_NUMBER = re.compile(r"\(os error (\d+)\)\s*$")
_PACKAGE_CLASSES = (
    TesseraOSError,
    TesseraFileNotFoundError,
    TesseraIsADirectoryError,
    TesseraPermissionError,
    MalformedFileError,
    InvalidContentError,
    TableNotFoundError,
    ColumnNotFoundError,
)

# Public names of the package, shown as such in tracebacks and reprs, as the
# extension's own classes are.
for _cls in _PACKAGE_CLASSES:
    _cls.__module__ = "tessera"


def _marked(error: TesseraError, kind: str | None, offset: int | None) -> TesseraError:
    # setattr: the extension's stub types `kind` as str, which holds for its
    # own errors; a fault only the package finds has none.
    setattr(error, "kind", kind)
    setattr(error, "offset", offset)
    return error


def class_name(exc: BaseException) -> str:
    """The name of the extension's class behind `exc` ("TesseraParseError"
    for a `MalformedFileError`), else of its own class: what records that
    name a failure's class have always said."""
    for cls in (TesseraIoError, TesseraParseError, TesseraValidationError, TesseraWriterError, TesseraError):
        if isinstance(exc, cls):
            return cls.__name__
    return type(exc).__name__


def is_package_error(exc: BaseException) -> bool:
    """Whether `exc` is one of the classes above: a fault of the input, found on purpose."""
    return isinstance(exc, _PACKAGE_CLASSES)


def _os_error(number: int | None, message: str, filename: str | None) -> TesseraIoError:
    error = _OS_CLASSES.get(number or 0, TesseraOSError)(message)
    assert isinstance(error, OSError)
    error.errno = number
    error.strerror = os.strerror(number) if number else None
    error.filename = filename
    return error


def from_core(exc: TesseraError, message: str | None = None, filename: str | None = None) -> TesseraError:
    """The package's error for the extension's `exc`: the class of its fault,
    the same `kind` and `offset`, the text `message` (default: its own).
    `filename` is the file an I/O error is about. Writer errors, which no
    reader raises, keep their class."""
    text = str(exc) if message is None else message
    kind = getattr(exc, "kind", None)
    error: TesseraError
    if is_package_error(exc):
        error = type(exc)(text)
        if isinstance(exc, OSError) and isinstance(error, OSError):
            error.errno, error.strerror = exc.errno, exc.strerror
            error.filename = exc.filename if filename is None else filename
    elif isinstance(exc, TesseraIoError):
        found = _OS_NUMBER.search(str(exc))
        error = _os_error(int(found.group(1)) if found else None, text, filename)
    elif kind == "table_not_found":
        error = TableNotFoundError(text)
    elif isinstance(exc, TesseraParseError):
        error = MalformedFileError(text)
    elif isinstance(exc, TesseraValidationError):
        error = InvalidContentError(text)
    else:
        error = type(exc)(text)
    return _marked(error, kind, getattr(exc, "offset", None))


def input_error(cls: type[TesseraError], message: str, kind: str | None = None) -> TesseraError:
    """An error of the package's class `cls` (one of this module's) with `message`, `kind` and no offset."""
    return _marked(cls(message), kind, None)


def from_os(exc: OSError, name: str | None = None) -> TesseraIoError:
    """The package's error for a file that `open` refused, worded as the
    extension words it: ``path: I/O error: No such file or directory (os error 2)``."""
    filename = name if name is not None else (None if exc.filename is None else os.fsdecode(exc.filename))
    code = exc.errno
    if code is None:
        # Remote stores raise the built-in classes with only a path as their
        # text: the class says what happened.
        code = next((number for number, cls in _OS_BUILTINS.items() if isinstance(exc, cls)), None)
    reason = exc.strerror or (os.strerror(code) if code is not None and exc.errno is None else str(exc))
    number = f" (os error {code})" if code is not None else ""
    where = f"{filename}: " if filename else ""
    error = _os_error(code, f"{where}I/O error: {reason}{number}", filename)
    _marked(error, "io", None)
    return error


# The name on the package index; the import name stays ``tessera``, which on
# the index belongs to an unrelated project that a hint must never install.
DISTRIBUTION = "tessera-od"


class MissingExtraError(ImportError):
    """An optional package needed for the requested feature is not installed.

    The message names the package and the ``pip install 'tessera-od[extra]'``
    command that installs it. Subclasses `ImportError`.
    """


def install_hint(extra: str) -> str:
    """The command that installs `extra` of this package."""
    return f"pip install '{DISTRIBUTION}[{extra}]'"


def require(module: str, extra: str, feature: str) -> ModuleType:
    """Import `module` or raise `MissingExtraError` naming `extra`."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        package = module.split(".")[0]
        raise MissingExtraError(
            f"{feature} needs the optional package {package!r}, "
            f"which is not installed: {install_hint(extra)}"
        ) from exc


def reworded(exc: TesseraError, message: str) -> TesseraError:
    """The package's error for `exc` (same fault, `kind` and `offset`) with another message."""
    return from_core(exc, message)


def with_source(exc: TesseraError, source: str) -> TesseraError:
    """The package's error for `exc`, its message prefixed with the file it came from."""
    return from_core(exc, f"{source}: {exc}", filename=source)
