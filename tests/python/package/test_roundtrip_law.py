"""The round-trip law: a conversion keeps every value at its zone id, or says why not.

For every pair of file formats (the matrix file, NPZ, long and wide CSV,
Parquet, OMX) and every kind of zone ids, a matrix is written in the first
format and converted to the second, in Python (files and ``memory://`` URLs)
and on the command line (files, a pipe as the source, ``memory://`` URLs);
after each step the values and the ids read back are those before it. The
one exception is the matrix file, which numbers zones 1..n: there ids that
look like positions come back at their own positions with a warning
counting the empty zones added, and any other ids come back as positions
with a warning naming them. Never a silent change.
"""

from __future__ import annotations

import contextlib
import io
import itertools
import pathlib
import sys
import warnings
from collections.abc import Callable, Iterator
from typing import Any
from unittest import mock

import numpy as np
import pytest

import tessera
from tessera import Matrix, ZoneIdWarning
from tessera.cli.main import main

pytest.importorskip("pandas")
pytest.importorskip("pyarrow")
pytest.importorskip("h5py")

# The zone ids of each case and what the matrix file makes of them: "same"
# (positions already, perhaps in another order), "placed" (at their own
# positions, absent ids added as empty zones) or "by_position".
KINDS: dict[str, tuple[list[int], str]] = {
    "positions": ([1, 2, 3, 4, 5], "same"),
    "gaps": ([1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13], "placed"),  # 7 unused: one in thirteen
    "sparse": ([101, 102, 205, 310], "by_position"),
    "large_and_negative": ([-3, 0, 5, 2**40], "by_position"),
    "reordered": ([4, 2, 5, 1, 3], "same"),  # and the destinations of the file in yet another order
}
ADDED = {"gaps": 1}
FORMATS = ["mat", "npz", "csv", "wide", "parquet", "omx"]
#: Zone id warnings of a step: (ids written by position?, text).
Notes = list[tuple[bool, str]]
SUFFIX = {"mat": "mat", "npz": "npz", "csv": "csv", "wide": "csv", "parquet": "parquet", "omx": "omx"}


def matrix_of(ids: list[int]) -> Matrix:
    n = len(ids)
    values = np.random.default_rng(n).random((2, n, n)) * 100 + 1  # no zero: every pair is a row of long form
    return Matrix.from_arrays({"CAR": values[0], "PT": values[1]}, zones=ids)


def write(matrix: Matrix, kind: str, path: pathlib.Path, reorder: bool) -> None:
    """Write `matrix` as `kind`; with `reorder`, the file lists its
    destinations in another order than the origins (where its form allows)."""
    if kind == "mat":
        matrix.save(path)
    elif kind == "wide":
        matrix.to_csv(path, wide=True)
    else:
        getattr(matrix, f"to_{kind}")(path)
    if not reorder:
        return
    import pandas as pd
    import pyarrow.parquet

    if kind == "wide":
        frame = pd.read_csv(path, dtype=str)
        columns = list(frame.columns)
        frame[columns[:2] + columns[2:][::-1]].to_csv(path, index=False)
    elif kind == "csv":
        pd.read_csv(path, dtype=str).iloc[::-1].to_csv(path, index=False)
    elif kind == "parquet":
        table = pyarrow.parquet.read_table(path)
        pyarrow.parquet.write_table(table.take(np.arange(table.num_rows)[::-1]), path)


def assert_kept(before: Matrix, after: Matrix, notes: Notes, outcome: str, added: int) -> None:
    """The law for one step from `before` to `after`."""
    assert after.table_names == before.table_names
    if outcome == "by_position":
        assert len(notes) == 1 and notes[0][0], notes
        assert f"{before.zones[0]} -> 1" in notes[0][1]
        np.testing.assert_array_equal(after.to_numpy(), before.to_numpy())
        return
    if outcome == "placed":
        assert len(notes) == 1 and not notes[0][0] and f"{added} empty zone" in notes[0][1], notes
    else:
        assert notes == [], notes
    extra = np.setdiff1d(after.zones, before.zones)
    assert extra.size == (added if outcome == "placed" else 0)
    np.testing.assert_array_equal(after.reindex(before.zones).to_numpy(), before.to_numpy())
    assert not after.reindex(extra).to_numpy().any()  # the zones added are empty
    if outcome == "same" and not extra.size:
        assert sorted(after.zones) == sorted(before.zones)


def python_files(source: pathlib.Path, target: pathlib.Path, folder: pathlib.Path, wide: bool) -> tuple[Matrix, Notes]:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tessera.convert(source, target, **({"wide": True} if wide else {}))
    return tessera.load(target), _notes(caught)


@contextlib.contextmanager
def _in_memory(source: pathlib.Path, target: pathlib.Path, folder: pathlib.Path) -> Iterator[tuple[str, str]]:
    """URLs of a copy of `source` and of a target in fsspec's memory store."""
    fsspec = pytest.importorskip("fsspec")
    memory = fsspec.filesystem("memory")
    base = f"/law/{folder.name}"
    memory.pipe(f"{base}/{source.name}", source.read_bytes())
    try:
        yield f"memory:/{base}/{source.name}", f"memory:/{base}/{target.name}"
    finally:
        memory.rm(base, recursive=True)


def python_urls(source: pathlib.Path, target: pathlib.Path, folder: pathlib.Path, wide: bool) -> tuple[Matrix, Notes]:
    with _in_memory(source, target, folder) as (url, out), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tessera.convert(url, out, **({"wide": True} if wide else {}))
        return tessera.load(out), _notes(caught)


def command_line(source: pathlib.Path | str, target: pathlib.Path | str, folder: pathlib.Path, wide: bool) -> tuple[Matrix, Notes]:
    errors = io.StringIO()
    with contextlib.redirect_stderr(errors), contextlib.redirect_stdout(io.StringIO()):
        assert main(["convert", str(source), str(target), *(["--wide"] if wide else [])]) == 0, errors.getvalue()
    notes = [line for line in errors.getvalue().splitlines() if "warning:" in line]
    return tessera.load(target), [("written by position" in line, line) for line in notes]


class _Pipe(io.RawIOBase):
    """Bytes that can be read once, from the start: what a pipe gives."""

    def __init__(self, data: bytes) -> None:
        self._data = io.BytesIO(data)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        return self._data.readinto(buffer)


def command_line_urls(source: pathlib.Path, target: pathlib.Path, folder: pathlib.Path, wide: bool) -> tuple[Matrix, Notes]:
    with _in_memory(source, target, folder) as (url, out):
        return command_line(url, out, folder, wide)


def command_line_pipe(source: pathlib.Path, target: pathlib.Path, folder: pathlib.Path, wide: bool) -> tuple[Matrix, Notes]:
    stdin = io.TextIOWrapper(io.BufferedReader(_Pipe(source.read_bytes())))
    with mock.patch.object(sys, "stdin", stdin):
        return command_line(pathlib.Path("-"), target, folder, wide)


def _notes(caught: list[warnings.WarningMessage]) -> Notes:
    assert all(issubclass(w.category, ZoneIdWarning) for w in caught), [str(w.message) for w in caught]
    return [(w.message.by_position, str(w.message)) for w in caught if isinstance(w.message, ZoneIdWarning)]


CHANNELS: dict[str, Callable[[pathlib.Path, pathlib.Path, pathlib.Path, bool], tuple[Matrix, Notes]]] = {
    "python": python_files,
    "memory": python_urls,
    "command line": command_line,
    "command line from a pipe": command_line_pipe,
    "command line, memory URLs": command_line_urls,
}


@pytest.mark.parametrize(("kind", "source", "target"), list(itertools.product(KINDS, FORMATS, FORMATS)))
def test_conversions_keep_zone_ids(tmp_path: pathlib.Path, kind: str, source: str, target: str) -> None:
    ids, in_mat = KINDS[kind]
    original = matrix_of(ids)
    path = tmp_path / f"source.{SUFFIX[source]}"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        write(original, source, path, reorder=kind == "reordered")
    before = tessera.load(path)
    first = in_mat if source == "mat" else "same"
    assert_kept(original, before, _notes(caught), first, ADDED.get(kind, 0))
    # What the matrix file holds is positions already.
    outcome = in_mat if target == "mat" and source != "mat" else "same"
    for channel, convert in CHANNELS.items():
        out = tmp_path / channel.replace(" ", "_").replace(",", "")
        out.mkdir()
        after, notes = convert(path, out / f"target.{SUFFIX[target]}", out, target == "wide")
        try:
            assert_kept(before, after, notes, outcome, ADDED.get(kind, 0))
        except AssertionError as exc:
            raise AssertionError(f"{source} -> {target} ({channel}): {exc}") from None
