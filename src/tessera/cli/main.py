"""The ``tessera`` command's entry point: the parser, the dispatch to a
command, and the one map from how a command ended to the exit status.

Exit status: 0 when all went well, 1 when files are invalid or the work
failed on bad input, 2 for usage errors, 130 when interrupted; ``diff``
answers as ``cmp`` does (0 equal, 1 different, 2 trouble). A file that
cannot be read or written costs one line on standard error naming it (and,
under ``--json``, a record for it) and a batch goes on with the next file;
a traceback appears only with ``--debug``. A failure that no input
explains is a bug of ours and is reported as an internal error, in one
line as well. ``--json`` prints data as JSON on standard output; progress
bars (tqdm, optional) appear only on a terminal and never with ``--json``.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import traceback
from collections.abc import Sequence

from tessera import config
from .base import EXIT_INTERRUPTED, EXIT_USAGE, Command, Failed, UsageError, message, report
from .commands import COMMANDS
from .inputs import add_input_options
from .render import clean, out

__all__ = ["main"]


def version() -> str:
    """The installed distribution's version, or "(not installed)"."""
    from importlib.metadata import PackageNotFoundError
    from importlib.metadata import version as installed

    from tessera.errors import DISTRIBUTION

    try:
        return installed(DISTRIBUTION)
    except PackageNotFoundError:
        return "(not installed)"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessera",
        description="Read, check, convert and compare origin-destination matrix files.",
        epilog="Exit status: 0 ok, 1 difference or invalid input, 2 usage error. "
        "Run 'tessera COMMAND --help' for each command.",
    )
    parser.add_argument("--version", action="version", version=f"tessera {version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    parser.add_argument("--debug", action="store_true", help="show the traceback of a failure")
    for command in COMMANDS:
        sub = commands.add_parser(command.name, help=command.summary, description=command.description)
        # Also after the command; SUPPRESS keeps a --debug given before it.
        sub.add_argument("--debug", action="store_true", default=argparse.SUPPRESS, help=argparse.SUPPRESS)
        if command.reads:
            add_input_options(sub)
        command.add_arguments(sub)
        sub.set_defaults(command_entry=command)
    return parser


def _quiet_stdout() -> None:
    """Point standard output at /dev/null: the reader went away (for example
    `| head`), and the interpreter must not complain when it flushes at exit."""
    with contextlib.suppress(OSError, ValueError):
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``tessera`` command with `argv` (default: the process's arguments); returns the exit status."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    command: Command = args.command_entry
    try:
        with config.progress_bars("inherit" if getattr(args, "json", False) else "terminal"):
            return command.run(args)
    except UsageError as exc:
        out(f"tessera {command.name}: error: {exc}", sys.stderr)
        return EXIT_USAGE
    except BrokenPipeError:
        _quiet_stdout()
        return command.failed
    except Failed as failure:
        report(command.name, failure.names, failure.error, args.debug)
        return command.failed
    except KeyboardInterrupt:
        out(f"tessera {command.name}: interrupted", sys.stderr)
        return EXIT_INTERRUPTED
    except Exception as exc:
        # No input to blame: a bug of ours.
        if args.debug:
            traceback.print_exception(exc, file=sys.stderr)
        out(f"tessera {command.name}: internal error: {clean(message(exc))} ({type(exc).__name__}; --debug shows where)", sys.stderr)
        return command.failed
