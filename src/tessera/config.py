"""The package's settings: threads and progress bars.

How many threads a read or write of a matrix file may keep busy.

Every function that reads or writes the matrix format (`read`, `read_many`,
`load`, `save`, `convert`, `Matrix.save`, `Matrix.to_bytes`, and the
streaming `iter_rows`, `open_writer`, `summarise` and the xarray backend's
chunk reads) asks `get_threads()` and hands the count to the extension, which
starts its workers for the call (for a stream: for each batch of origins) and
joins them before returning: no pool outlives a call, so `os.fork()` after a
read stays safe. One thread gives the sequential path; any count
gives the same matrix, the same bytes and the same errors.

The count, first to last: `set_threads(n)`; the environment variable
`TESSERA_THREADS`, read at the first read or write (later changes to the
environment are not seen; set but empty counts as unset); the CPUs this
process may run on.

Progress bars for long work are shown only where a person is watching. The library never draws a bar unless asked. The command line switches bars on
for the duration of a command with ``progress_bars("terminal")``, and then they
appear only when standard error is a terminal and tqdm (the ``progress``
extra) is installed, so JSON output and piped runs stay clean. A caller of
the Python API who passes ``progress=True`` gets bars wherever tqdm can draw
them (a notebook too).
"""

from __future__ import annotations

import contextlib
import contextvars
import os
import sys
import threading
from collections.abc import Iterable, Iterator
from typing import Any, Literal, TypeVar

__all__ = ["Bar", "bar", "progress_bars", "get_threads", "set_threads", "track", "visible"]


ENVIRONMENT_VARIABLE = "TESSERA_THREADS"

_lock = threading.Lock()
_chosen: int | None = None  # set_threads
_from_environment: int | None = None
_environment_read = False


def parse_thread_count(text: str) -> int:
    """The value of `TESSERA_THREADS` as a count; ValueError naming it otherwise."""
    stripped = text.strip()
    if stripped.isascii() and stripped.isdigit() and int(stripped) >= 1:
        return int(stripped)
    raise ValueError(f"{ENVIRONMENT_VARIABLE} must be a positive integer (got {text!r})")


def available_cpus() -> int:
    """The CPUs this process may run on (its affinity mask), at least 1."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):  # platforms without affinity masks
        return max(1, os.cpu_count() or 1)


def _environment_threads() -> int | None:
    global _from_environment, _environment_read
    with _lock:
        if not _environment_read:
            text = os.environ.get(ENVIRONMENT_VARIABLE)
            # A bad value raises at every read until it is fixed, rather than
            # being remembered as "unset".
            _from_environment = None if text is None or text == "" else parse_thread_count(text)
            _environment_read = True
        return _from_environment


def get_threads() -> int:
    """The number of threads a read or write of a matrix file may use.

    `set_threads(n)` if called, else `TESSERA_THREADS` if set (read once, at
    the first read or write), else the CPUs this process may run on. Raises
    ValueError naming `TESSERA_THREADS` if that holds anything but a positive
    integer.
    """
    chosen = _chosen
    if chosen is not None:
        return chosen
    from_environment = _environment_threads()
    return available_cpus() if from_environment is None else from_environment


def set_threads(count: int | None) -> None:
    """Use `count` threads for every later read and write of a matrix file.

    1 reads and writes on the calling thread alone; the result is the same
    for every count. None returns to the default (`TESSERA_THREADS`, else the
    CPUs this process may run on). Raises TypeError for a non-integer and
    ValueError for a count below 1.
    """
    global _chosen
    if count is not None:
        if isinstance(count, bool) or not isinstance(count, int):
            raise TypeError(f"the thread count must be an int or None (got {type(count).__name__})")
        if count < 1:
            raise ValueError(f"the thread count must be at least 1 (got {count})")
    _chosen = count


def share(count: int) -> int:
    """Threads for each of `count` reads running at once: the total divided among them."""
    return max(1, get_threads() // max(1, count))


T = TypeVar("T")
Mode = Literal["off", "terminal", "always"]

_mode: contextvars.ContextVar[str] = contextvars.ContextVar("tessera_progress", default="off")


@contextlib.contextmanager
def progress_bars(mode: Mode | Literal["inherit"]) -> Iterator[None]:
    """Within the block, `track` and `bar` draw bars as `mode` says.

    "terminal": only when standard error is a terminal; "always": wherever
    tqdm draws; "off": never; "inherit": as the enclosing block says, so
    that a library call with ``progress=False`` made by the command line
    still shows the command's bars.
    """
    token = _mode.set(_mode.get() if mode == "inherit" else mode)
    try:
        yield
    finally:
        _mode.reset(token)


def _tqdm() -> Any:
    mode = _mode.get()
    if mode == "off":
        return None
    if mode == "terminal":
        stream = sys.stderr
        try:
            if stream is None or not stream.isatty():
                return None
        except (AttributeError, ValueError):
            return None
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return None
    return tqdm


def visible() -> bool:
    """Whether a bar would be drawn here."""
    return _tqdm() is not None


def track(items: Iterable[T], total: int | None = None, desc: str = "", unit: str = "table") -> Iterable[T]:
    """`items`, wrapped in a tqdm bar when bars are enabled and visible."""
    tqdm = _tqdm()
    if tqdm is None:
        return items
    wrapped: Iterable[T] = tqdm(items, total=total, desc=desc, leave=False, file=sys.stderr, unit=unit)
    return wrapped


class Bar:
    """A bar advanced by hand (rows written, bytes read); does nothing when hidden."""

    def __init__(self, bar: Any) -> None:
        self._bar = bar

    @property
    def visible(self) -> bool:
        return self._bar is not None

    def update(self, count: int) -> None:
        if self._bar is not None:
            self._bar.update(count)


@contextlib.contextmanager
def bar(total: int | None, desc: str, unit: str = "row") -> Iterator[Bar]:
    """A `Bar` for the block, closed at its end."""
    tqdm = _tqdm()
    if tqdm is None:
        yield Bar(None)
        return
    shown = tqdm(total=total, desc=desc, leave=False, file=sys.stderr, unit=unit, unit_scale=True)
    try:
        yield Bar(shown)
    finally:
        shown.close()
