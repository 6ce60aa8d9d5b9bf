"""Optional dependencies behind the package's extras.

The base install needs only NumPy. Interchange formats, plotting and progress
bars pull in further packages, which are imported only when the feature is
used; a missing one is reported as `MissingExtraError` naming the extra that
installs it, so the fix is one `pip install` away.
"""

from __future__ import annotations

import importlib
from types import ModuleType

__all__ = ["DISTRIBUTION", "MissingExtraError", "install_hint", "require"]

# The name on the package index; the import name stays ``tessera``, which on
# the index belongs to an unrelated project that a hint must never install.
DISTRIBUTION = "tessera-od"


class MissingExtraError(ImportError):
    """An optional package needed for the requested feature is not installed.

    The message names the package and the ``pip install 'tessera-od[extra]'``
    command that installs it. Subclasses `ImportError`.
    """


def install_hint(extra: str) -> str:
    """The command that installs `extra` of this package."""
    return f"pip install '{DISTRIBUTION}[{extra}]'"


def require(module: str, extra: str, feature: str) -> ModuleType:
    """Import `module` or raise `MissingExtraError` naming `extra`."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        package = module.split(".")[0]
        raise MissingExtraError(
            f"{feature} needs the optional package {package!r}, "
            f"which is not installed: {install_hint(extra)}"
        ) from exc
