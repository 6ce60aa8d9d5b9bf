"""Shared fixtures for the tests of the tessera package and its extension module."""

import pytest

from tessera import _tessera


@pytest.fixture(scope="session")
def ext():
    """The extension module tessera._tessera."""
    return _tessera
