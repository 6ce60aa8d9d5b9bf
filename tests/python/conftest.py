"""Shared fixtures for the tests of the extension module (module/), the
package (package/) and the command line (cli/), and the markers of tests
that need a feature some systems lack."""

import os
import shutil
import sys

import pytest

import tessera
from tessera import _tessera

# The helpers the three folders share are the package `support` beside this
# file. Putting this folder on the path here, rather than in an ini file,
# keeps `from support import ...` working wherever the folder is copied and
# run from, and under any of pytest's import modes.
_TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
if _TESTS_DIR not in sys.path:
    sys.path.insert(0, _TESTS_DIR)


def _limit_enforced(name):
    try:
        import resource
    except ImportError:
        return False
    # macOS takes an address-space limit without enforcing it.
    return hasattr(resource, f"RLIMIT_{name}") and not (name == "AS" and sys.platform == "darwin")


def _module_is_elf():
    with open(_tessera.__file__, "rb") as module:
        return module.read(4) == b"\x7fELF"


# marker: (what it needs, whether this system has it); a test so marked is
# skipped where the feature is missing, whatever the system is called.
PLATFORM_FEATURES = {
    "fifo": ("FIFOs (os.mkfifo)", lambda: hasattr(os, "mkfifo")),
    "device_nodes": ("device nodes, sockets and /dev/fd", lambda: os.path.exists("/dev/null") and hasattr(os, "mknod")),
    "dev_full": ("/dev/full", lambda: os.path.exists("/dev/full")),
    "proc": ("the /proc file system", lambda: os.path.exists("/proc/self/status")),
    "fork": ("os.fork", lambda: hasattr(os, "fork")),
    "nm": ("nm and an ELF extension module", lambda: shutil.which("nm") is not None and _module_is_elf()),
    "mount_namespace": (
        "root and unshare(1) for a private mount namespace",
        lambda: hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("unshare") is not None,
    ),
}


def pytest_configure(config):
    for name, (needs, _) in PLATFORM_FEATURES.items():
        config.addinivalue_line("markers", f"{name}: needs {needs}; skipped where missing")
    config.addinivalue_line("markers", "rlimit(*names): needs enforced resource limits RLIMIT_<name>; skipped where missing")


def pytest_runtest_setup(item):
    for marker in item.iter_markers():
        if marker.name in PLATFORM_FEATURES:
            needs, present = PLATFORM_FEATURES[marker.name]
            if not present():
                pytest.skip(f"needs {needs}")
        elif marker.name == "rlimit":
            for name in marker.args:
                if not _limit_enforced(name):
                    pytest.skip(f"needs an enforced RLIMIT_{name}")


@pytest.fixture(scope="session")
def ext():
    """The extension module tessera._tessera."""
    return _tessera


@pytest.fixture
def threads():
    """tessera.set_threads for one test, undone afterwards."""
    yield tessera.set_threads
    tessera.set_threads(None)


# Property tests run under a fixed profile so that CI sees the same examples on
# every run; HYPOTHESIS_PROFILE=dev gives a wider, randomised search locally.
try:
    import os as _os

    from hypothesis import HealthCheck as _HealthCheck
    from hypothesis import settings as _settings
except ImportError:  # hypothesis is a test extra; tests that need it skip
    pass
else:
    _settings.register_profile(
        "ci",
        derandomize=True,
        database=None,
        max_examples=60,
        deadline=None,
        print_blob=True,
        suppress_health_check=[_HealthCheck.too_slow],
    )
    _settings.register_profile("dev", max_examples=1000, deadline=None, print_blob=True)
    _settings.load_profile(_os.environ.get("HYPOTHESIS_PROFILE", "ci"))
