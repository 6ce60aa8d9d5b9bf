"""The ``tessera`` command: info, validate, convert, diff, plot and demo.

`main` (parser, dispatch and the one map from a failure to an exit
status) is in `main.py`; what every command shares, its table entry and
the one-line account of a failure, in `base.py`; the input options of the
reading commands in `inputs.py`; text and JSON output in `render.py`; each
command in its own module under `commands/`, listed in one table there.
"""
