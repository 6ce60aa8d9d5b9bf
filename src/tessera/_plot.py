"""Heat map of one table with its row and column totals: the ``plot`` extra.

The figure is built on a bare matplotlib `Figure` (no pyplot), so it works
under any backend and in notebooks without touching global state. Colours
use a logarithmic scale, since trip tables span many orders of magnitude;
cells that are zero or negative stay blank. Above `max_cells` zones per axis
the table is summed in blocks so that the image stays a sensible size.
"""

from __future__ import annotations

import math
import os
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from ._atomic import atomic_path
from ._extras import require
from ._matrix import Matrix, TableKey
from ._zones import ZoneLabels
from ._zones import zone_labels as _zone_labels

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["plot_table"]


def _block_sum(values: npt.NDArray[np.float64], block: int) -> npt.NDArray[np.float64]:
    n = values.shape[0]
    size = math.ceil(n / block)
    padded = np.zeros((size * block, size * block))
    padded[:n, :n] = np.nan_to_num(values, nan=0.0)
    sums: npt.NDArray[np.float64] = padded.reshape(size, block, size, block).sum(axis=(1, 3))
    return sums


def plot_table(
    matrix: Matrix,
    table: TableKey,
    *,
    path: str | os.PathLike[str] | None = None,
    zones: ZoneLabels | None = None,
    log: bool = True,
    max_cells: int = 1000,
    title: str | None = None,
) -> Figure:
    """A figure of one table: heat map (origins down, destinations across) with totals.

    Row totals are drawn to the right of the map and column totals above
    it; the axes show zone labels (`zones`, else the matrix's). With `path`
    the figure is also saved there (format from the suffix). `log=False`
    uses a linear colour scale. Raises `MissingExtraError` without
    matplotlib.
    """
    require("matplotlib", "plot", "Plotting")
    from matplotlib.colors import LogNorm, Normalize
    from matplotlib.figure import Figure
    from matplotlib.ticker import FuncFormatter, MaxNLocator

    values = matrix[table]
    name = table if isinstance(table, str) else matrix.table_names[table - 1]
    labels = matrix.zones if zones is None else _zone_labels(zones, matrix.zone_count)
    n = matrix.zone_count
    rows = np.nansum(values, axis=1)
    columns = np.nansum(values, axis=0)
    block = max(1, math.ceil(n / max_cells))
    shown = _block_sum(values, block) if block > 1 else values
    size = shown.shape[0]

    positive = shown[np.isfinite(shown) & (shown > 0)]
    norm: Any
    if log and positive.size:
        low, high = float(positive.min()), float(positive.max())
        norm = LogNorm(vmin=low, vmax=high if high > low else low * 10)
        image_values = np.ma.masked_less_equal(np.ma.masked_invalid(shown), 0.0)
    else:
        norm = Normalize()
        image_values = np.ma.masked_invalid(shown)

    # Fixed margins (a constrained layout costs more than the drawing
    # itself), widened for long zone labels: the origin labels need room on
    # the left, and destination labels of more than a few digits are turned
    # upright so that neighbours never overlap.
    digits = max(len(str(int(labels.min()))), len(str(int(labels.max())))) if n else 1
    upright = digits > 5
    figure = Figure(figsize=(8.5, 8))
    grid = figure.add_gridspec(
        2, 3, width_ratios=(5, 1.2, 0.2), height_ratios=(1.2, 5),
        left=min(0.3, 0.05 + 0.011 * digits), right=0.89,
        bottom=min(0.3, 0.05 + 0.011 * digits) if upright else 0.07, top=0.93, wspace=0.08, hspace=0.06,
    )
    heat = figure.add_subplot(grid[1, 0])
    top = figure.add_subplot(grid[0, 0], sharex=heat)
    right = figure.add_subplot(grid[1, 1], sharey=heat)
    bar_axis = figure.add_subplot(grid[1, 2])

    image = heat.imshow(
        image_values,
        norm=norm,
        cmap="viridis",
        interpolation="nearest",
        aspect="auto",
        extent=(-0.5, size - 0.5, size - 0.5, -0.5),
    )
    figure.colorbar(image, cax=bar_axis, label=name + (" (log scale)" if isinstance(norm, LogNorm) else ""))

    def zone_label(position: float, _: object) -> str:
        cell = int(round(position)) * block
        return str(labels[cell]) if 0 <= cell < n else ""

    for axis in (heat.xaxis, heat.yaxis):
        axis.set_major_locator(MaxNLocator(nbins=8, integer=True))
        axis.set_major_formatter(FuncFormatter(zone_label))
    if upright:
        heat.tick_params(axis="x", labelrotation=90)
    heat.set_xlabel("destination zone")
    heat.set_ylabel("origin zone")

    # One stairs artist per side instead of a bar per zone: thousands of bar
    # patches take seconds to draw.
    edges = np.arange(size + 1) - 0.5
    block_rows = rows if block == 1 else np.add.reduceat(rows, np.arange(0, n, block))
    block_columns = columns if block == 1 else np.add.reduceat(columns, np.arange(0, n, block))
    top.stairs(block_columns, edges, fill=True, color="tab:blue")
    top.set_ylabel("column total")
    top.tick_params(labelbottom=False)
    right.stairs(block_rows, edges, fill=True, color="tab:orange", orientation="horizontal")
    right.set_xlabel("row total")
    right.tick_params(labelleft=False)
    suffix = f" (blocks of {block} zones)" if block > 1 else ""
    figure.suptitle(title or f"{name}: {n} zones, total {float(np.nansum(values)):,.6g}{suffix}")
    if path is not None:
        target = os.fspath(path)
        suffix = os.path.splitext(target)[1].lstrip(".").lower() or "png"
        with atomic_path(target) as tmp:
            figure.savefig(tmp, dpi=120, format=suffix)
    return figure
