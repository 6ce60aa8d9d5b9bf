"""Helpers for the manual's examples, set up before every page's doctests.

`shell` runs a command line as a terminal would, so the pages can show the
command line's output and have it checked; `sample` writes the demo's
sample matrix, which the guide's pages start from.
"""

from __future__ import annotations

import os
import shlex
import subprocess
import sys

from tessera.demo import generate_sample


def shell(command: str) -> None:
    """Run `command` and print its standard output and error as they came,
    then the exit status when it is not 0. ``tessera`` is the command of the
    package the examples import."""
    args = shlex.split(command)
    if args[0] == "tessera":
        args = [sys.executable, "-m", "tessera", *args[1:]]
    # A fixed width keeps argparse's help text the same on any terminal.
    env = {**os.environ, "COLUMNS": "80"}
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    print(done.stdout.rstrip("\n"))
    if done.returncode:
        print(f"[exit status {done.returncode}]")


def sample(path: str = "sample.mat", zones: int = 400) -> str:
    """Write the demo's sample (what ``tessera demo`` writes) to `path`."""
    generate_sample(zones).save(path)
    return path
