"""What every command shares: its entry in the command table, the exit
statuses, and the one-line account of a failure.

A command raises `UsageError` for usage found wrong after parsing and
reports a failed input through `about` (or `Failed`); `main` turns each
into its exit status. A failure that no input explains is a bug of ours,
told as an internal error, in one line as well.
"""

from __future__ import annotations

import argparse
import contextlib
import lzma
import sys
import traceback
import zipfile
import zlib
from collections.abc import Callable, Iterator
from dataclasses import dataclass

from tessera._tessera import TesseraError
from .render import clean, out

__all__ = [
    "EXIT_DIFFERENT",
    "EXIT_FAILED",
    "EXIT_INTERRUPTED",
    "EXIT_OK",
    "EXIT_TROUBLE",
    "EXIT_USAGE",
    "Command",
    "Failed",
    "UsageError",
    "about",
    "describe",
    "message",
    "report",
]

EXIT_OK = 0
EXIT_DIFFERENT = 1
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_TROUBLE = 2  # diff's "could not compare", as cmp's
EXIT_INTERRUPTED = 130

# What bad input, a missing extra or a refusing file system raise: each is
# reported as an error of the input, not as a bug. A KeyError, IndexError or
# TypeError is a bug of ours unless it is one of the package's classes for
# bad input (an unknown table or column: a TesseraError as well).
INPUT_ERRORS: tuple[type[BaseException], ...] = (
    TesseraError,
    OSError,
    ValueError,
    ImportError,
    MemoryError,
    OverflowError,
    EOFError,
    zlib.error,
    lzma.LZMAError,
    zipfile.BadZipFile,
)


@dataclass(frozen=True)
class Command:
    """One command of the table: its words for ``--help``, its options and its work.

    `reads` gives it the input options (`inputs.add_input_options`);
    `failed` is its exit status when an input fails (diff answers as cmp
    does: 1 means "different", so trouble is 2).
    """

    name: str
    summary: str
    description: str
    add_arguments: Callable[[argparse.ArgumentParser], None]
    run: Callable[[argparse.Namespace], int]
    reads: bool = True
    failed: int = EXIT_FAILED


class UsageError(Exception):
    """Bad command-line usage found after parsing (exit status 2)."""


class Failed(Exception):
    """The work on one input (or target) failed; `main` reports it in one line."""

    def __init__(self, names: tuple[str, ...], error: BaseException) -> None:
        super().__init__(names[0])
        self.names = names
        self.error = error


@contextlib.contextmanager
def about(*names: str) -> Iterator[None]:
    """Within the block, a failure is one of the input `names[0]`, unless its
    message names another of `names` (the target of a conversion)."""
    try:
        yield
    except (UsageError, Failed):
        raise
    except Exception as exc:
        raise Failed(names, exc) from exc


def message(exc: BaseException) -> str:
    """The words of `exc`, without a class name or a file name said twice."""
    if isinstance(exc, KeyError) and exc.args:
        return str(exc.args[0])
    if isinstance(exc, OSError) and exc.strerror and not isinstance(exc, TesseraError):
        return f"{exc.filename}: {exc.strerror}" if exc.filename else exc.strerror
    # Some libraries end their messages with a newline; one line means one line.
    return str(exc).strip() or type(exc).__name__


def describe(names: tuple[str, ...], exc: BaseException) -> tuple[str, bool]:
    """The one-line account of `exc` about `names[0]` (unless it names
    another of `names` already), and whether it is a bug of ours."""
    text = message(exc)
    if not any(name in text for name in names):
        text = f"{names[0]}: {text}"
    if isinstance(exc, INPUT_ERRORS):
        return clean(text), False
    return clean(f"{text} ({type(exc).__name__}; --debug shows where)"), True


def report(command: str, names: tuple[str, ...], exc: BaseException, debug: bool) -> str:
    """Print one error line about `names` (as `describe`) on standard error; returns the text."""
    if debug:
        traceback.print_exception(exc, file=sys.stderr)
    text, bug = describe(names, exc)
    out(f"tessera {command}: {'internal error' if bug else 'error'}: {text}", sys.stderr)
    return text
