"""Helpers shared by the Python tests of the extension module, the package and
the command line: hand-built file images, memory measurements, test values,
files written in each format and the command run in-process.

Tests import them as `from support import ...`; the root conftest.py puts the
folder holding this package on sys.path, and TESTS_DIR names that folder for
child processes that import it too."""

import os

from .cli import run
from .formats import save_as
from .matrix_bytes import DEFAULT_BANNER, DEFAULT_RUN_ID, ZERO_ROW, header, mutations, record, record_starts, row, zero_matrix
from .memory import UNDER_ASAN, growth, heap_in_use, not_under_asan, os_threads, resident_bytes
from .values import EVERY_CODE, Index, random_stack

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

__all__ = [
    "DEFAULT_BANNER",
    "DEFAULT_RUN_ID",
    "EVERY_CODE",
    "TESTS_DIR",
    "UNDER_ASAN",
    "ZERO_ROW",
    "Index",
    "growth",
    "header",
    "heap_in_use",
    "mutations",
    "not_under_asan",
    "os_threads",
    "random_stack",
    "record",
    "record_starts",
    "resident_bytes",
    "row",
    "run",
    "save_as",
    "zero_matrix",
]
