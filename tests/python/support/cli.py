"""Running the ``tessera`` command in-process, as the command line tests do
for all but the few cases that need what a shell sees."""

from __future__ import annotations

import pytest


def run(capsys: pytest.CaptureFixture[str], *argv: object) -> tuple[int, str, str]:
    """Exit status, standard output and standard error of one command."""
    # Imported here: the extension module's tests use `support` too, and
    # should not load the command line.
    from tessera.cli.main import main

    try:
        status = main([str(a) for a in argv])
    except SystemExit as stop:  # argparse's usage errors
        status = int(stop.code or 0)
    out, err = capsys.readouterr()
    return status, out, err
