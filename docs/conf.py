"""Sphinx configuration of tessera's manual (built by scripts/docs).

The distribution name and version come from pyproject.toml, so that every
install command in the manual follows the package's metadata; pages write
them as |dist| inside ``parsed-literal`` blocks.
"""

from __future__ import annotations

import doctest
import os
import re
import sys
import tomllib

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)  # docs_support, the examples' helpers
with open(os.path.join(_here, os.pardir, "pyproject.toml"), "rb") as _file:
    _project = tomllib.load(_file)["project"]

project = "tessera"
release = version = _project["version"]
copyright = "the tessera developers"

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "sphinx.ext.doctest",
]

# `name` in a docstring is a cross-reference where it names one, code otherwise.
default_role = "py:obj"
rst_prolog = f".. currentmodule:: tessera\n\n.. |dist| replace:: {_project['name']}\n"

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
# The package's type aliases by name: expanded, a signature would run to
# several lines of NumPy's typing internals.
autodoc_type_aliases = {
    alias: alias
    for alias in (
        "FloatArray", "Input", "IntArray", "SaveData", "SaveZones", "Source",
        "TableKey", "TypeCodeLike", "TypeCodes", "ZoneLabels",
    )
} | {"npt.ArrayLike": "ArrayLike"}
autodoc_default_options = {"members": True, "show-inheritance": True}
napoleon_google_docstring = True
napoleon_numpy_docstring = False

html_theme = "alabaster"
html_title = f"tessera {release}"
exclude_patterns = ["_build", "README.md"]

# Every example runs in a folder of its own, so pages can write files freely
# and never depend on what another page left behind.
# Exception messages are compared too, not only their class.
doctest_default_flags = doctest.ELLIPSIS | doctest.DONT_ACCEPT_TRUE_FOR_1
doctest_global_setup = """
import os as _os
import tempfile as _tempfile
import numpy as np
import tessera
from docs_support import shell, sample
_folder = _tempfile.TemporaryDirectory(prefix="tessera-docs-")
_cwd = _os.getcwd()
_os.chdir(_folder.name)
"""
doctest_global_cleanup = """
_os.chdir(_cwd)
_folder.cleanup()
"""


_FORWARD_REF = re.compile(r"TypeAliasForwardRef\('(?:numpy\.typing\.)?([\w.]+)'\)")


def _alias_names(app: object, what: str, name: str, obj: object, options: object,
                 signature: str | None, return_annotation: str | None) -> tuple[str | None, str | None]:
    """Show an alias inside a union by its name: Sphinx renders it there as
    the repr of its internal forward reference."""
    def tidy(text: str | None) -> str | None:
        return None if text is None else _FORWARD_REF.sub(r"\1", text)

    return tidy(signature), tidy(return_annotation)


def setup(app: object) -> None:
    app.connect("autodoc-process-signature", _alias_names)  # type: ignore[attr-defined]
