"""The package on every system it is built for: its own name on the package
index, an import and a save that touch no Unix-only name, and atomic
replacement that waits out a program holding the target on Windows."""

import errno
import importlib.metadata
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import tessera
from tessera import Matrix
from tessera.cli.main import version
from tessera.errors import DISTRIBUTION
from tessera.io import handles

ROOT = pathlib.Path(__file__).resolve().parents[3]


def test_the_distribution_is_named_as_the_hints_say():
    pyproject = ROOT / "pyproject.toml"
    if not (ROOT / "src" / "tessera" / "__init__.py").exists():
        pytest.skip("run outside the source tree")
    (name,) = re.findall(r'^name = "(.*)"$', pyproject.read_text(encoding="utf-8"), re.M)
    assert name == DISTRIBUTION == "tessera-od"


def test_the_installed_distribution_gives_the_version():
    # "tessera" on the index is another project: asking for that name would
    # report its version, or none.
    try:
        dist = importlib.metadata.distribution(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        pytest.skip(f"{DISTRIBUTION} is not installed")
    owned = {os.path.realpath(dist.locate_file(file)) for file in dist.files or ()}
    if os.path.realpath(tessera.__file__) not in owned:
        pytest.skip(f"the imported tessera is not the installed {DISTRIBUTION}")
    assert version() == dist.version


# What a Windows interpreter has of `signal`; every other public name goes.
WINDOWS_SIGNAL = {
    "SIGABRT", "SIGBREAK", "SIGFPE", "SIGILL", "SIGINT", "SIGSEGV", "SIGTERM", "CTRL_C_EVENT",
    "CTRL_BREAK_EVENT", "NSIG", "SIG_DFL", "SIG_IGN", "Handlers", "Signals", "default_int_handler",
    "getsignal", "raise_signal", "set_wakeup_fd", "signal", "strsignal", "valid_signals",
}
# Names of `os` that only POSIX systems have.
POSIX_ONLY_OS = [
    "O_CLOEXEC", "O_NOFOLLOW", "O_NONBLOCK", "O_DIRECTORY", "O_NOCTTY", "O_SYNC", "O_DSYNC", "fork", "forkpty",
    "mkfifo", "mknod", "makedev", "major", "minor", "getuid", "geteuid", "getgid", "getegid", "getgroups",
    "setsid", "killpg", "getpgid", "sysconf", "pathconf", "fpathconf", "statvfs", "fstatvfs", "uname",
    "getloadavg", "nice", "sync", "pipe2", "pread", "pwrite", "posix_fadvise", "posix_fallocate",
    "sched_getaffinity", "sched_setaffinity", "chown", "lchown", "fchown", "openpty", "ttyname", "wait3",
    "wait4", "WNOHANG", "sendfile", "getpriority", "setpriority", "fdatasync", "fchdir",
]

WINDOWS_LIKE = textwrap.dedent(
    """
    import os, signal, sys
    # Other packages are not under test: numpy asks Linux for its kernel's
    # version, subprocess reads os.WNOHANG on POSIX.
    import numpy, subprocess
    for name in [name for name in vars(signal) if not name.startswith("_")]:
        if name not in {windows_signal!r}:
            delattr(signal, name)
    for name in {posix_os!r}:
        if hasattr(os, name):
            delattr(os, name)
    for module in ("fcntl", "resource", "termios", "pwd", "grp", "pty", "tty"):
        sys.modules[module] = None

    import pkgutil, importlib
    import tessera
    for module in pkgutil.walk_packages(tessera.__path__, "tessera."):
        if module.name not in ("tessera.__main__", "tessera.io.xarray_backend", "tessera._xarray_backend"):  # xarray's own import is not ours
            importlib.import_module(module.name)

    from tessera.cli.main import main
    path = sys.argv[1]
    m = tessera.Matrix.from_arrays({{"T": [[1.0, 2.0], [3.0, 4.0]]}})
    m.save(path)
    m.to_npz(path + ".npz")
    m.save(path)  # over the file it made
    assert tessera.read(path).equals(m, 0) and tessera.load(path + ".npz").equals(m, 0)
    assert main(["validate", path]) == 0
    print(sorted(os.listdir(os.path.dirname(path))))
    """
)


def test_imports_and_saves_without_unix_only_names(tmp_path):
    script = WINDOWS_LIKE.format(windows_signal=WINDOWS_SIGNAL, posix_os=POSIX_ONLY_OS)
    path = tmp_path / "m.mat"
    done = subprocess.run(
        [sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=120, cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-1] == "['m.mat', 'm.mat.npz']"


def _held(code):
    """What Windows raises when another program holds the target."""
    exc = PermissionError(errno.EACCES, "The process cannot access the file")
    if code is not None:
        exc.winerror = code
    return exc


@pytest.mark.parametrize(
    ("failures", "tries", "refused"),
    [
        ([32, 32], 3, None),  # a scanner lets go after two tries
        ([5], 2, None),
        ([32] * 8, 8, r"cannot replace the file \(another program has it open\); close it there"),
        ([5] * 8, 8, r"cannot replace the file \(access denied: it is read-only, or another program has it open\)"),
        ([None], 1, "The process cannot access the file"),  # POSIX: never retried
    ],
)
def test_replacing_a_held_target_waits_then_says_why(tmp_path, monkeypatch, failures, tries, refused):
    target = tmp_path / "target.mat"
    target.write_bytes(b"old")
    replace = os.replace
    calls, slept = [], []

    def held_for_a_while(source, destination):
        calls.append(destination)
        if len(calls) <= len(failures):
            raise _held(failures[len(calls) - 1])
        replace(source, destination)

    monkeypatch.setattr(os, "replace", held_for_a_while)
    monkeypatch.setattr(handles.time, "sleep", slept.append)
    m = Matrix.from_arrays({"T": [[1.0]]})
    if refused is None:
        m.save(target)
        assert tessera.read(target).equals(m, 0)
    else:
        with pytest.raises(PermissionError, match=refused) as caught:
            m.save(target)
        assert caught.value.filename == str(target) and target.read_bytes() == b"old"
    assert len(calls) == tries and len(slept) == tries - 1 and sum(slept) < 1.5
    assert os.listdir(tmp_path) == ["target.mat"]
