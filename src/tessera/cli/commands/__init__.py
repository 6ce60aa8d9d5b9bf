"""The commands of ``tessera``, one module each, in the order ``--help`` lists them."""

from __future__ import annotations

from ..base import Command
from . import convert, demo, diff, info, plot, validate

__all__ = ["COMMANDS"]

COMMANDS: tuple[Command, ...] = (
    info.COMMAND,
    validate.COMMAND,
    convert.COMMAND,
    diff.COMMAND,
    plot.COMMAND,
    demo.COMMAND,
)
