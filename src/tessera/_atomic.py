"""Atomic replacement of output files.

Every writer of the package writes into a temporary file in the target's own
folder and renames it over the target only when the write succeeded, so a
failed save never leaves a half-written file in place of a good one, and a
reader never sees a partial file. The temporary file gets the permission bits
the target would have had (those of the file it replaces, else 0666 less the
umask) instead of mkstemp's private 0600.
"""

from __future__ import annotations

import contextlib
import os
import signal
import stat
import tempfile
import threading
from collections.abc import Iterator

__all__ = ["atomic_path"]


def _umask() -> int:
    # Reading the mask from /proc avoids os.umask's set-and-restore, which
    # would race with other threads creating files.
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# Signals whose Python handlers may raise (Ctrl-C's KeyboardInterrupt above
# all); they are held back while the temporary file comes into being.
_DEFERRED_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2}


def _signal_mask() -> set[int | signal.Signals] | None:
    """The main thread's signal mask (the only thread where a Python handler
    runs), unchanged; None on other threads."""
    if threading.current_thread() is not threading.main_thread():
        return None
    return signal.pthread_sigmask(signal.SIG_BLOCK, ())


def _block_signals(mask: set[int | signal.Signals] | None) -> None:
    if mask is not None:
        signal.pthread_sigmask(signal.SIG_BLOCK, _DEFERRED_SIGNALS)


def _restore_signals(mask: set[int | signal.Signals] | None) -> None:
    # A signal that arrived meanwhile is delivered, and its handler run, here.
    if mask is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


def _target_mode(target: str) -> int:
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        return 0o666 & ~_umask()


@contextlib.contextmanager
def atomic_path(path: str | os.PathLike[str]) -> Iterator[str]:
    """Yield a temporary path to write; on success it replaces `path`.

    If the block raises, the temporary file is removed and `path` is left
    as it was. A symbolic link at `path` is followed, so the file it points
    to is replaced and the link survives. Raises `TypeError` for a bytes path
    and `OSError` when the folder cannot take the temporary file.
    """
    target = os.fspath(path)
    if not isinstance(target, str):
        raise TypeError(f"path must be str or os.PathLike[str], not {type(target).__name__}")
    if os.path.islink(target):
        target = os.path.realpath(target)
    folder = os.path.dirname(os.path.abspath(target))
    if os.path.isdir(target):
        raise IsADirectoryError(f"{target} is a directory")
    # Ctrl-C between creating the temporary file and the start of the block
    # that removes it would leave the file behind; it is held back until the
    # name is known and raised from inside that block. The mask is taken
    # before the block and restored on every way out of it.
    tmp: str | None = None
    mask = _signal_mask()
    try:
        _block_signals(mask)
        fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", suffix=".part", dir=folder)
        os.close(fd)
        _restore_signals(mask)
        yield tmp
        os.chmod(tmp, _target_mode(target))
        # Flush the data before the rename so that a crash cannot leave the
        # new name pointing at an empty file.
        fd = os.open(tmp, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, target)
    except BaseException:
        _restore_signals(mask)
        if tmp is not None:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
        raise
