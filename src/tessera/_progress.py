"""Progress bars for long work, shown only where a person is watching.

The library never draws a bar unless asked: the command line switches bars on
for the duration of a command with `enabled`, and then only when standard
error is a terminal and tqdm (the ``progress`` extra) is installed. JSON output
and piped runs therefore stay clean.
"""

from __future__ import annotations

import contextlib
import contextvars
import sys
from collections.abc import Iterable, Iterator
from typing import TypeVar

__all__ = ["enabled", "track"]

T = TypeVar("T")

_wanted: contextvars.ContextVar[bool] = contextvars.ContextVar("tessera_progress", default=False)


@contextlib.contextmanager
def enabled(on: bool = True) -> Iterator[None]:
    """Within the block, `track` may draw bars (if stderr is a terminal)."""
    token = _wanted.set(on)
    try:
        yield
    finally:
        _wanted.reset(token)


def _active() -> bool:
    if not _wanted.get():
        return False
    stream = sys.stderr
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, ValueError):
        return False


def track(items: Iterable[T], total: int | None = None, desc: str = "") -> Iterable[T]:
    """`items`, wrapped in a tqdm bar when bars are enabled and visible."""
    if not _active():
        return items
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return items
    bar: Iterable[T] = tqdm(items, total=total, desc=desc, leave=False, file=sys.stderr, unit="table")
    return bar
