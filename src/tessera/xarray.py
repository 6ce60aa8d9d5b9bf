"""Matrices as xarray Datasets and back.

A Dataset holds one variable per table, with dimensions ``origin`` and
``destination`` whose coordinates are the zone labels, the table's type code
in the variable's ``attrs["type_code"]``, and the banner and run id in the
Dataset's attrs. xarray is imported only when one of these functions runs
(``pip install 'tessera-od[xarray]'``).

Variable names must be distinct, table names need not be. The rule, stated
once here and used by the lazy backend too: the first table of a name keeps
it; a later table of the same name is called ``"{name}#{k}"``, k counting that
name's tables from 2 (then the next free k should that name exist already).
Every variable carries its table's name in ``attrs["table_name"]``, which
`from_xarray` prefers over the variable name, so the renaming is reversed.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np

from tessera.errors import require
from tessera.model import typecodes
from tessera.model.matrix import Matrix
from tessera.model.typecodes import TypeCodes

if TYPE_CHECKING:
    import xarray

__all__ = ["from_xarray", "to_xarray", "variable_names"]

ORIGIN = "origin"
DESTINATION = "destination"


def variable_names(table_names: Sequence[str]) -> list[str]:
    """Distinct variable names for the tables, by the rule of this module."""
    taken: set[str] = set(table_names)
    seen: dict[str, int] = {}
    names: list[str] = []
    for name in table_names:
        occurrence = seen.get(name, 0) + 1
        seen[name] = occurrence
        if occurrence == 1:
            names.append(name)
            continue
        k = occurrence
        while f"{name}#{k}" in taken:
            k += 1
        taken.add(f"{name}#{k}")
        names.append(f"{name}#{k}")
    return names


def to_xarray(matrix: Matrix) -> xarray.Dataset:
    """The matrix as an `xarray.Dataset`, one variable per table.

    Each variable is the table as `matrix[index]` gives it (sharing the
    matrix's memory where that is a view), with dims (origin, destination),
    the zone labels as coordinates and ``attrs`` ``type_code`` and
    ``table_name``; the Dataset's attrs hold ``banner`` and ``run_id``.
    Repeated table names are renamed as the module states.
    """
    xr = require("xarray", "xarray", "to_xarray")
    infos = matrix.tables
    zones = matrix.zones
    data_vars = {
        variable: xr.Variable(
            (ORIGIN, DESTINATION),
            matrix[info.index],
            attrs={"type_code": info.type_code, "table_name": info.name},
        )
        for variable, info in zip(variable_names([t.name for t in infos]), infos)
    }
    dataset: xarray.Dataset = xr.Dataset(
        data_vars,
        coords={ORIGIN: zones, DESTINATION: zones},
        attrs={"banner": matrix.banner, "run_id": matrix.run_id},
    )
    return dataset


def _zone_labels(dataset: Any, dim: Any, n: int) -> Any:
    if dim not in dataset.coords:
        return None
    labels = np.asarray(dataset.coords[dim].values)
    if labels.dtype.kind not in "iu" or np.array_equal(labels, np.arange(1, n + 1)):
        return None
    return labels


def _some(labels: set[Any]) -> str:
    shown = sorted(labels, key=repr)[:5]
    more = f" and {len(labels) - len(shown)} more" if len(labels) > len(shown) else ""
    return ", ".join(repr(label) for label in shown) + more


def _destination_order(dataset: Any, dims: tuple[Any, ...], n: int) -> Any:
    """Positions on the destination axis of the origin labels, in origin
    order; None when the axes are labelled alike (or not both labelled).

    A cell belongs at its labels, not at its position on each axis.
    """
    if dims[0] not in dataset.coords or dims[1] not in dataset.coords:
        return None
    origins = np.asarray(dataset.coords[dims[0]].values).tolist()
    destinations = np.asarray(dataset.coords[dims[1]].values).tolist()
    if origins == destinations:
        return None
    only_origins = set(origins) - set(destinations)
    only_destinations = set(destinations) - set(origins)
    if only_origins or only_destinations:
        raise ValueError(
            f"the {dims[0]!r} and {dims[1]!r} labels must be the same zones; only on {dims[0]!r}: "
            f"{_some(only_origins) or 'none'}; only on {dims[1]!r}: {_some(only_destinations) or 'none'}"
        )
    if len(set(origins)) != n:
        raise ValueError(f"zone labels repeat on {dims[0]!r}: the {dims[1]!r} axis cannot be matched to them")
    position = {label: i for i, label in enumerate(destinations)}
    return np.array([position[label] for label in origins])


def from_xarray(dataset: xarray.Dataset, type_codes: TypeCodes | None = None) -> Matrix:
    """A `Matrix` from a Dataset of square tables over the same two dims.

    Every data variable becomes a table, in order, named by its
    ``attrs["table_name"]`` or else its variable name. `type_codes` (one code
    for all, or a mapping table name -> code) wins over each variable's
    ``attrs["type_code"]``, which wins over "D". Dims named ``origin`` and
    ``destination`` are taken by name, in any order; other dims are origin
    first. Cells are placed by label: a destination coordinate in another
    order than the origin coordinate is matched to it. Zone labels come from
    the origin dim's integer coordinate; banner and run id from the attrs.

    Raises `ValueError` when a variable does not have exactly two dims of
    equal size, the variables do not share the same two dims, or the two
    coordinates do not label the same zones.
    """
    variables = [(key, _by_name(variable)) for key, variable in dataset.data_vars.items()]
    if not variables:
        raise ValueError("the dataset has no data variables to make tables of")
    dims = tuple(variables[0][1].dims)
    for key, variable in variables:
        shape = tuple(variable.shape)
        if len(variable.dims) != 2 or shape[0] != shape[1]:
            raise ValueError(
                f"variable {key!r} must have two dims of equal size (got dims {tuple(variable.dims)}, shape {shape})"
            )
        if tuple(variable.dims) != dims:
            raise ValueError(f"variable {key!r} has dims {tuple(variable.dims)}, the first variable {dims}")
    n = int(variables[0][1].shape[0])
    order = _destination_order(dataset, dims, n)
    names = [str(variable.attrs.get("table_name", key)) for key, variable in variables]
    codes: list[Any] = []
    for name, (_, variable) in zip(names, variables):
        code: Any = variable.attrs.get("type_code", "D")
        if isinstance(type_codes, Mapping):
            code = type_codes.get(name, code)
        elif type_codes is not None:
            code = type_codes
        codes.append(typecodes.normalise(code))
    banner = dataset.attrs.get("banner")
    run_id = dataset.attrs.get("run_id")
    matrix = Matrix.create(
        n,
        list(zip(names, codes)),
        banner=banner if isinstance(banner, str) else None,
        run_id=run_id if isinstance(run_id, str) else None,
    )
    for index, (_, variable) in enumerate(variables, start=1):
        values = np.asarray(variable.values, dtype=np.float64)
        matrix[index] = values if order is None else values[:, order]
    labels = _zone_labels(dataset, dims[0], n)
    if labels is not None:
        matrix.zones = labels
    return matrix


def _by_name(variable: Any) -> Any:
    """The variable as (origin, destination) when its dims carry those names."""
    if len(variable.dims) == 2 and set(variable.dims) == {ORIGIN, DESTINATION}:
        return variable.transpose(ORIGIN, DESTINATION)
    return variable
