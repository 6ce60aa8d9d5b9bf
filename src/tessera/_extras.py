"""Optional dependencies behind the package's extras.

The base install needs only NumPy. Interchange formats, plotting and progress
bars pull in further packages, which are imported only when the feature is
used; a missing one is reported as `MissingExtraError` naming the extra that
installs it, so the fix is one `pip install` away.
"""

from __future__ import annotations

import importlib
from types import ModuleType

__all__ = ["MissingExtraError", "require"]


class MissingExtraError(ImportError):
    """An optional package needed for the requested feature is not installed.

    The message names the package and the ``pip install 'tessera[extra]'``
    command that installs it. Subclasses `ImportError`.
    """


def require(module: str, extra: str, feature: str) -> ModuleType:
    """Import `module` or raise `MissingExtraError` naming `extra`."""
    try:
        return importlib.import_module(module)
    except ImportError as exc:
        package = module.split(".")[0]
        raise MissingExtraError(
            f"{feature} needs the optional package {package!r}, "
            f"which is not installed: pip install 'tessera[{extra}]'"
        ) from exc
