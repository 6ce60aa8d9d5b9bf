"""Atomic replacement of output files, and direct writes to streams.

Every writer of the package writes into a temporary file in the target's own
folder and renames it over the target only when the write succeeded, so a
failed save never leaves a half-written file in place of a good one, and a
reader never sees a partial file. The temporary file gets the permission bits
the target would have had (those of the file it replaces, else 0666 less the
umask) instead of a private 0600.

Only regular files (and new names) are replaced. A FIFO or a character device
(a pipe made with mkfifo, /dev/null, a terminal) receives the bytes as they
are written and stays what it was; block devices, sockets and directories are
refused, never replaced.
"""

from __future__ import annotations

import contextlib
import errno
import os
import secrets
import shutil
import signal
import stat
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from types import FrameType
from typing import Any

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
# all); they are held back while the temporary file comes into being. Each
# system has only some of them (Windows: SIGINT, SIGTERM and SIGBREAK).
_DEFERRED_SIGNALS = frozenset(
    getattr(signal, name)
    for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGALRM", "SIGUSR1", "SIGUSR2", "SIGBREAK")
    if hasattr(signal, name)
)

# Windows has no signal mask; there the Python handlers are swapped instead.
_pthread_sigmask = getattr(signal, "pthread_sigmask", None)


class _HeldSignals:
    """Holds the deferred signals back in the main thread (the only thread
    where a Python handler runs) from `hold` until `release`; does nothing on
    other threads.

    With a signal mask the system keeps what arrives meanwhile; without one
    a recording handler stands in for each Python handler, and `release`
    raises what it recorded once the real handlers are back.
    """

    def __init__(self) -> None:
        self._main = threading.current_thread() is threading.main_thread()
        self._mask: set[signal.Signals] | None = None
        self._handlers: dict[int, Callable[[int, FrameType | None], Any]] = {}
        self._arrived: list[int] = []
        # Taken before anything is held so that a release on any way out
        # restores it, even one raised just as the signals were blocked.
        if self._main and _pthread_sigmask is not None:
            self._mask = _pthread_sigmask(signal.SIG_BLOCK, ())

    def _record(self, number: int, frame: FrameType | None) -> None:
        self._arrived.append(number)

    def hold(self) -> None:
        if not self._main:
            return
        if _pthread_sigmask is not None:
            _pthread_sigmask(signal.SIG_BLOCK, _DEFERRED_SIGNALS)
            return
        for number in _DEFERRED_SIGNALS:
            handler = signal.getsignal(number)
            if callable(handler):
                # Noted before the swap: an interrupt between the two then
                # still finds the real handler to put back.
                self._handlers[number] = handler
                signal.signal(number, self._record)

    def release(self) -> None:
        # A signal that arrived meanwhile is delivered, and its handler run, here.
        if self._mask is not None and _pthread_sigmask is not None:
            _pthread_sigmask(signal.SIG_SETMASK, self._mask)
        handlers, self._handlers = self._handlers, {}
        for number, handler in handlers.items():
            signal.signal(number, handler)
        arrived, self._arrived = self._arrived, []
        for number in dict.fromkeys(arrived):
            signal.raise_signal(number)


def _target_mode(target: str) -> int:
    try:
        return stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        return 0o666 & ~_umask()


_REFUSED = {stat.S_IFBLK: "a block device", stat.S_IFSOCK: "a socket", stat.S_IFDIR: "a directory"}


def _kind_of(target: str) -> str:
    """"file" for a regular file or a new name, "stream" for a FIFO or a
    character device; raises `OSError` for the kinds that are never written."""
    try:
        mode = os.stat(target).st_mode
    except FileNotFoundError:
        return "file"
    if stat.S_ISREG(mode):
        return "file"
    if stat.S_ISFIFO(mode) or stat.S_ISCHR(mode):
        return "stream"
    what = _REFUSED.get(stat.S_IFMT(mode), "not a regular file")
    code = errno.EISDIR if stat.S_ISDIR(mode) else errno.EINVAL
    raise OSError(code, f"{what}; refusing to write over it", target)


# Binary on Windows, where os.open defaults to text mode; O_CLOEXEC exists
# only on POSIX (descriptors from os.open are not inherited elsewhere either).
_CREATE_FLAGS = os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)

# Windows refuses to replace a file that another program holds open without
# sharing it for deletion: a virus scanner or search indexer does so for a
# moment after each write, a spreadsheet for as long as the file is shown.
# The codes are ERROR_ACCESS_DENIED and ERROR_SHARING_VIOLATION.
_HELD_ELSEWHERE = {
    5: "access denied: it is read-only, or another program has it open",
    32: "another program has it open",
}
_REPLACE_DELAYS = (0.01, 0.02, 0.05, 0.1, 0.2, 0.3, 0.5)  # seconds, about 1.2 in all


def _replace(name: str, target: str) -> None:
    """os.replace, retried for a while when another program holds `target`."""
    for delay in (*_REPLACE_DELAYS, None):
        try:
            os.replace(name, target)
            return
        except PermissionError as exc:
            why = _HELD_ELSEWHERE.get(getattr(exc, "winerror", None) or 0)
            if why is None:
                raise
            if delay is None:
                raise PermissionError(
                    exc.errno, f"cannot replace the file ({why}); close it there, or save under another name", target
                ) from exc
            time.sleep(delay)


def _sync_and_close(fd: int) -> None:
    """fsync and close `fd`, reporting a failure of either.

    The descriptor was opened before any byte of the file was written, so
    its fsync reports a write-back error even when another descriptor (the
    writer's own, whose close nobody checked) has already seen it.
    """
    try:
        os.fsync(fd)
    except BaseException:
        with contextlib.suppress(OSError):
            os.close(fd)
        raise
    os.close(fd)


@contextlib.contextmanager
def atomic_path(path: str | os.PathLike[str], *, seekable: bool = False) -> Iterator[str]:
    """Yield a path to write; on success the written file replaces `path`.

    If the block raises, the temporary file is removed and `path` is left
    as it was. A symbolic link at `path` is followed, so the file it points
    to is replaced and the link survives. A FIFO or character device at
    `path` is written directly instead (the yielded path is `path` itself);
    a writer that must seek passes `seekable=True` and gets a temporary
    file whose bytes are copied into the stream at the end. Raises
    `TypeError` for a bytes path and `OSError` when the folder cannot take
    the temporary file or `path` is a directory, block device or socket.
    On Windows a target that another program holds open is retried for
    about a second, then refused with a `PermissionError` that says so.
    Errors of the block that name the temporary file are made to name
    `path`.
    """
    target = os.fspath(path)
    if not isinstance(target, str):
        raise TypeError(f"path must be str or os.PathLike[str], not {type(target).__name__}")
    kind = _kind_of(target)
    if kind == "stream" and not seekable:
        yield target
        return
    if kind == "file" and os.path.islink(target):
        target = os.path.realpath(target)
    # A stream that the writer cannot seek on gets its bytes from a
    # temporary file of the system's temporary folder (its own folder may
    # be /dev).
    folder = tempfile.gettempdir() if kind == "stream" else os.path.dirname(os.path.abspath(target))
    # Ctrl-C between creating the temporary file and the start of the block
    # that removes it would leave the file behind. Signals are held back
    # meanwhile, but one that another thread (a BLAS worker) took just
    # before is still raised at the next bytecode; so the name is chosen
    # first and the file made in one call, and whatever happens after the
    # name is known removes the file. The mask is taken before the block and
    # restored on every way out of it.
    tmp: str | None = None
    fd = -1
    held = _HeldSignals()
    try:
        held.hold()
        while fd < 0:
            name = tmp = os.path.join(folder, f".{os.path.basename(target)}.{secrets.token_hex(6)}.part")
            try:
                fd = os.open(name, _CREATE_FLAGS, 0o600)
            except FileExistsError:
                tmp = None  # another file's name: never remove it
        held.release()
        yield name
        if kind == "stream":
            with open(name, "rb") as data, open(target, "wb") as out:
                shutil.copyfileobj(data, out, 1 << 20)
            os.close(fd)
            fd = -1
            os.unlink(name)
            return
        os.chmod(name, _target_mode(target))
        # Flush the data before the rename so that a crash cannot leave the
        # new name pointing at an empty file, and report a failed write-back
        # (which a writer's unchecked close would otherwise hide).
        closing, fd = fd, -1
        _sync_and_close(closing)
        _replace(name, target)
    except BaseException as exc:
        held.release()
        if fd >= 0:
            with contextlib.suppress(OSError):
                os.close(fd)
        if tmp is not None:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            _name_target(exc, tmp, target)
        raise


def _name_target(exc: BaseException, tmp: str, target: str) -> None:
    """Make `exc` speak of `target` where it names the temporary file: a
    reader of the message knows the target, never the temporary name."""
    if isinstance(exc, OSError):
        # A write refused without a name (zipfile's, for one) is the target's.
        if exc.filename == tmp or (exc.filename is None and exc.errno is not None):
            exc.filename = target
        if exc.filename2 == tmp:
            exc.filename2 = target
    if any(isinstance(arg, str) and tmp in arg for arg in exc.args):
        with contextlib.suppress(AttributeError, TypeError):
            exc.args = tuple(arg.replace(tmp, target) if isinstance(arg, str) else arg for arg in exc.args)
