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
import stat
import tempfile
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
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".", suffix=".part", dir=folder)
    os.close(fd)
    try:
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
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
