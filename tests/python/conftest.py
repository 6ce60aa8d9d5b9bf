"""Shared fixtures for the tests of the tessera package and its extension module."""

import pytest

from tessera import _tessera


@pytest.fixture(scope="session")
def ext():
    """The extension module tessera._tessera."""
    return _tessera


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
