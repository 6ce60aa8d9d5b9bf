"""Heat map of one table with its row and column totals: the ``plot`` extra.

The figure is built on a bare matplotlib `Figure` (no pyplot), so it works
under any backend and in notebooks without touching global state. Colours
use a logarithmic scale, since trip tables span many orders of magnitude;
zero cells stay blank. A table with negative values (a scenario difference)
gets a diverging scale centred on zero instead, so that a loss never looks
like a zero. Above `max_cells` zones per axis the cells are drawn in square
blocks, each showing the mean of its cells unless `blocks` asks for their sum
or maximum: a sum would put a travel-time table on a scale many times its
largest time. The title and the colour bar say which.
"""

from __future__ import annotations

import math
import os
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

from tessera.errors import require
from tessera.io.handles import atomic_path
from tessera.model.labels import ZoneLabels
from tessera.model.labels import zone_labels as _zone_labels
from tessera.model.matrix import Matrix, TableKey

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["BLOCK_STATISTICS", "format_total", "plot_table"]

FloatArray = npt.NDArray[np.float64]

BlockStatistic = Literal["mean", "sum", "max"]
#: What a block of cells shows, and how the title names it.
BLOCK_STATISTICS: dict[str, str] = {"mean": "mean", "sum": "sum", "max": "maximum"}

# Significant digits of a total (never fewer than its whole digits), and the
# most decimals a tiny one gets.
_DIGITS = 6
_MAX_DECIMALS = 12

# A symmetric log scale is linear within the smallest nonzero magnitude, but
# never spans more than this many decades below the largest.
_SYMLOG_DECADES = 6


def format_total(value: float) -> str:
    """A total in one notation whatever its size: fixed point with thousands
    separators, at least six significant digits, never an exponent
    ("360,600", "18,503,912", "-10,385.3", "0.00012345")."""
    if not math.isfinite(value):
        return str(value)
    if value == 0:
        return "0"
    whole_digits = math.floor(math.log10(abs(value))) + 1
    decimals = min(_MAX_DECIMALS, max(0, _DIGITS - whole_digits))
    text = f"{value:,.{decimals}f}"
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def _block_values(values: FloatArray, block: int, how: BlockStatistic) -> FloatArray:
    """Blocks of block x block cells (the last row and column of blocks may be
    narrower), each the `how` of its finite cells; NaN where it has none.
    Worked a strip of origins at a time, so memory stays a strip."""
    n = values.shape[0]
    starts = np.arange(0, n, block)
    shown = np.empty((len(starts), len(starts)))
    for i, first in enumerate(starts):
        strip = values[first : first + block]
        finite = np.isfinite(strip)
        counts = np.add.reduceat(finite.sum(axis=0), starts)
        if how == "max":
            result = np.maximum.reduceat(np.where(finite, strip, -np.inf).max(axis=0), starts)
        else:
            result = np.add.reduceat(np.where(finite, strip, 0.0).sum(axis=0), starts)
            if how == "mean":
                result = result / np.maximum(counts, 1)
        shown[i] = np.where(counts > 0, result, np.nan)
    return shown


def _colour_scale(shown: FloatArray, log: bool) -> tuple[Any, str, str, Any]:
    """(norm, colour map, scale name for the colour bar, values to draw)."""
    from matplotlib.colors import LogNorm, Normalize, SymLogNorm

    finite = shown[np.isfinite(shown)]
    masked = np.ma.masked_invalid(shown)
    if finite.size and finite.min() < 0:
        # Centred on zero with equal reach both ways, so that the colour of
        # a cell says its sign and the same colour depth the same size.
        limit = float(np.abs(finite).max())
        if log:
            nonzero = np.abs(finite[finite != 0])
            threshold = max(float(nonzero.min()), limit * 10.0**-_SYMLOG_DECADES)
            norm: Any = SymLogNorm(threshold, vmin=-limit, vmax=limit, base=10)
            return norm, "RdBu_r", "symmetric log scale", masked
        return Normalize(-limit, limit), "RdBu_r", "", masked
    positive = finite[finite > 0]
    if log and positive.size:
        low, high = float(positive.min()), float(positive.max())
        norm = LogNorm(vmin=low, vmax=high if high > low else low * 10)
        return norm, "viridis", "log scale", np.ma.masked_less_equal(masked, 0.0)
    return Normalize(), "viridis", "", masked


def _fit_margins(figure: Figure, grid: Any, pad: float = 0.08) -> None:
    """Widen the margins until every label lies inside the figure: tick
    labels of large totals and long zone labels need more room than any
    fixed margin gives. One layout pass without drawing, not the constrained
    layout (which costs more than the drawing itself)."""
    width, height = figure.get_size_inches()
    for _ in range(2):
        figure.draw_without_rendering()
        box = figure.get_tightbbox()
        params = grid.get_subplot_params(figure)
        left = params.left + max(0.0, pad - box.x0) / width
        right = params.right - max(0.0, box.x1 - (width - pad)) / width
        bottom = params.bottom + max(0.0, pad - box.y0) / height
        top = params.top - max(0.0, box.y1 - (height - pad)) / height
        if (left, right, bottom, top) == (params.left, params.right, params.bottom, params.top):
            return
        grid.update(left=left, right=right, bottom=bottom, top=top)
        # The grid moves only the axes of pyplot's figures by itself.
        for axes in figure.axes:
            slot = axes.get_subplotspec()
            if slot is not None:
                axes.set_position(slot.get_position(figure))


def plot_table(
    matrix: Matrix,
    table: TableKey,
    *,
    path: str | os.PathLike[str] | None = None,
    zones: ZoneLabels | None = None,
    log: bool = True,
    max_cells: int = 1000,
    blocks: BlockStatistic = "mean",
    title: str | None = None,
) -> Figure:
    """A figure of one table: heat map (origins down, destinations across) with totals.

    Row totals are drawn to the right of the map and column totals above
    it; the axes show zone labels (`zones`, else the matrix's). A table
    with negative values is drawn on a diverging scale centred on zero
    (symmetric log, or linear with `log=False`); otherwise `log=False`
    uses a linear colour scale. Tables of more than `max_cells` zones are
    drawn in square blocks showing the `blocks` statistic of their cells:
    "mean" (default), "sum" or "max"; the title says which. With `path`
    the figure is also saved there (format from the suffix). Raises
    `MissingExtraError` without matplotlib, `ValueError` for another
    `blocks`.
    """
    if blocks not in BLOCK_STATISTICS:
        raise ValueError(f"blocks must be one of {', '.join(map(repr, BLOCK_STATISTICS))} (got {blocks!r})")
    if max_cells < 1:
        raise ValueError(f"max_cells must be at least 1 (got {max_cells})")
    require("matplotlib", "plot", "Plotting")
    from matplotlib.figure import Figure
    from matplotlib.ticker import FuncFormatter, MaxNLocator

    values = matrix[table]
    name = table if isinstance(table, str) else matrix.table_names[table - 1]
    labels = matrix.zones if zones is None else _zone_labels(zones, matrix.zone_count)
    n = matrix.zone_count
    rows = np.nansum(values, axis=1)
    columns = np.nansum(values, axis=0)
    block = max(1, math.ceil(n / max_cells))
    shown = _block_values(values, block, blocks) if block > 1 else values
    size = shown.shape[0]
    norm, cmap, scale, image_values = _colour_scale(shown, log)

    # Margins start from the zone labels' length (destination labels of more
    # than a few digits are turned upright so that neighbours never
    # overlap) and are then widened to what the labels need.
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
        cmap=cmap,
        interpolation="nearest",
        aspect="auto",
        extent=(-0.5, size - 0.5, size - 0.5, -0.5),
    )
    what = [f"block {BLOCK_STATISTICS[blocks]}"] if block > 1 else []
    what += [scale] if scale else []
    figure.colorbar(image, cax=bar_axis, label=name + (f" ({', '.join(what)})" if what else ""))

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
    # patches take seconds to draw. A block's stair is the total of its zones.
    edges = np.arange(size + 1) - 0.5
    block_rows = rows if block == 1 else np.add.reduceat(rows, np.arange(0, n, block))
    block_columns = columns if block == 1 else np.add.reduceat(columns, np.arange(0, n, block))
    totals = FuncFormatter(lambda value, _: format_total(value))
    top.stairs(block_columns, edges, fill=True, color="tab:blue")
    top.set_ylabel("column total" if block == 1 else "column total\nper block")
    top.tick_params(labelbottom=False)
    top.yaxis.set_major_locator(MaxNLocator(nbins=4))
    top.yaxis.set_major_formatter(totals)
    right.stairs(block_rows, edges, fill=True, color="tab:orange", orientation="horizontal")
    right.set_xlabel("row total" if block == 1 else "row total\nper block")
    right.tick_params(labelleft=False)
    right.tick_params(axis="x", labelrotation=90)
    right.xaxis.set_major_locator(MaxNLocator(nbins=3))
    right.xaxis.set_major_formatter(totals)
    shape = f", {BLOCK_STATISTICS[blocks]} of each {block} x {block} block of zones" if block > 1 else ""
    figure.suptitle(title or f"{name}: {n:,} zones, total {format_total(float(np.nansum(values)))}{shape}")
    _fit_margins(figure, grid)
    if path is not None:
        target = os.fspath(path)
        suffix = os.path.splitext(target)[1].lstrip(".").lower() or "png"
        with atomic_path(target) as tmp:
            figure.savefig(tmp, dpi=120, format=suffix)
    return figure
