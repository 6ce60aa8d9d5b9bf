"""Progress bars for long work, shown only where a person is watching.

The library never draws a bar unless asked. The command line switches bars on
for the duration of a command with ``enabled("terminal")``, and then they
appear only when standard error is a terminal and tqdm (the ``progress``
extra) is installed, so JSON output and piped runs stay clean. A caller of
the Python API who passes ``progress=True`` gets bars wherever tqdm can draw
them (a notebook too).
"""

from __future__ import annotations

import contextlib
import contextvars
import sys
from collections.abc import Iterable, Iterator
from typing import Any, Literal, TypeVar

__all__ = ["Bar", "bar", "enabled", "track", "visible"]

T = TypeVar("T")
Mode = Literal["off", "terminal", "always"]

_mode: contextvars.ContextVar[str] = contextvars.ContextVar("tessera_progress", default="off")


@contextlib.contextmanager
def enabled(on: bool | Mode = True) -> Iterator[None]:
    """Within the block, `track` and `bar` may draw bars.

    True or "terminal": only when standard error is a terminal; "always":
    wherever tqdm draws; "off": never. False keeps the choice of the
    enclosing block, so a library call with ``progress=False`` made by the
    command line still shows the command's bars.
    """
    if on is False:
        mode = _mode.get()
    else:
        mode = "terminal" if on is True else on
    token = _mode.set(mode)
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
