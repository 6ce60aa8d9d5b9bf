"""Pictures that say what they show: block statistics named in the title,
negative values on a scale centred on zero, every label inside the image,
totals written one way."""

import numpy as np
import pytest

import tessera
from tessera.plot import _block_values, format_total

pytest.importorskip("matplotlib")


def reference_blocks(values, block, how):
    """Each block's statistic over its finite cells, cell by cell."""
    n = values.shape[0]
    size = -(-n // block)
    out = np.full((size, size), np.nan)
    for i in range(size):
        for j in range(size):
            cells = values[i * block : (i + 1) * block, j * block : (j + 1) * block].ravel()
            cells = cells[np.isfinite(cells)]
            if cells.size:
                out[i, j] = {"mean": np.mean, "sum": np.sum, "max": np.max}[how](cells)
    return out


@pytest.mark.parametrize("how", ["mean", "sum", "max"])
@pytest.mark.parametrize("n, block", [(6, 2), (7, 3), (10, 4)])
def test_block_values_are_the_statistic_of_their_finite_cells(how, n, block):
    values = np.random.default_rng(n).normal(size=(n, n)) * 100
    values[0, :2] = np.nan
    values[1, 0] = np.inf
    values[:block, :block] = np.nan  # a block with no finite cell stays blank
    np.testing.assert_allclose(_block_values(values, block, how), reference_blocks(values, block, how), rtol=1e-12)


def image_of(figure):
    heat = figure.axes[0]
    (image,) = heat.get_images()
    return image


@pytest.mark.parametrize("blocks, shown_max", [("mean", 232.6), ("sum", 232.6 * 9), ("max", 232.6)])
def test_large_tables_draw_the_chosen_block_statistic_and_say_so(blocks, shown_max):
    # Travel times whose largest is 232.6, on a uniform grid so that each
    # 3 x 3 block holds one value: the mean and maximum keep it, a sum does not.
    times = np.kron(np.linspace(10.0, 232.6, 25).reshape(5, 5), np.ones((3, 3)))
    m = tessera.Matrix.from_arrays({"TIME": times})
    figure = m.plot("TIME", max_cells=5, blocks=blocks, log=False)
    image = image_of(figure)
    assert image.get_array().shape == (5, 5)
    assert image.norm.vmax == pytest.approx(shown_max)
    name = {"mean": "mean", "sum": "sum", "max": "maximum"}[blocks]
    assert figure._suptitle.get_text() == f"TIME: 15 zones, total 27,292.5, {name} of each 3 x 3 block of zones"
    assert f"block {name}" in figure.axes[-1].get_ylabel()


def test_small_tables_draw_every_cell_and_say_nothing_of_blocks():
    m = tessera.Matrix.from_arrays({"T": np.arange(1.0, 17.0).reshape(4, 4)})
    figure = m.plot("T")
    np.testing.assert_array_equal(image_of(figure).get_array(), m["T"])
    assert figure._suptitle.get_text() == "T: 4 zones, total 136"
    with pytest.raises(ValueError, match="blocks must be one of 'mean', 'sum', 'max'"):
        m.plot("T", blocks="median")


@pytest.mark.parametrize("log", [True, False])
def test_negative_values_get_a_diverging_scale_centred_on_zero(log):
    values = np.array([[0.0, -575.5, 2.0], [0.01, 0.0, 40.0], [-3.0, 1e-3, 0.0]])
    figure = tessera.Matrix.from_arrays({"DIFF": values}).plot("DIFF", log=log)
    image = image_of(figure)
    assert (image.norm.vmin, image.norm.vmax) == (-575.5, 575.5)
    assert image.norm(0.0) == pytest.approx(0.5)
    assert image.get_cmap().name == "RdBu_r"
    # Every cell is drawn: a loss is a colour, never a blank like a zero.
    assert not np.ma.getmaskarray(image.get_array()).any()
    assert image.norm(-3.0) < 0.5 < image.norm(2.0)


@pytest.mark.parametrize(
    "value, text",
    [
        (360600.0, "360,600"),
        (18503912.3, "18,503,912"),
        (742681118.4, "742,681,118"),
        (-10385.3, "-10,385.3"),
        (123.456789, "123.457"),
        (0.00012345, "0.00012345"),
        (1.5e-9, "0.0000000015"),
        (0.0, "0"),
        (float("nan"), "nan"),
    ],
)
def test_totals_are_written_one_way(value, text):
    assert format_total(value) == text


@pytest.mark.parametrize(
    "values, zones",
    [
        (np.random.default_rng(1).uniform(5, 600, (1200, 1200)), None),
        (np.random.default_rng(2).normal(0, 5e6, (60, 60)), np.arange(2_000_000_001, 2_000_000_061)),
        (np.full((3, 3), 1e-7), None),
    ],
    ids=["large totals", "long labels and negatives", "tiny values"],
)
def test_every_label_lies_inside_the_image(values, zones):
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    m = tessera.Matrix.from_arrays({"T": values}, zones=zones)
    figure = m.plot("T")
    canvas = FigureCanvasAgg(figure)
    canvas.draw()
    # What was drawn, labels and titles included, in inches.
    drawn = figure.get_tightbbox(canvas.get_renderer())
    width, height = figure.get_size_inches()
    assert drawn.x0 >= 0 and drawn.y0 >= 0 and drawn.x1 <= width and drawn.y1 <= height, drawn


@pytest.mark.parametrize("given, blocks", [([], "mean"), (["--blocks", "sum"], "sum"), (["--blocks", "max"], "max")])
def test_command_line_passes_the_block_statistic(monkeypatch, tmp_path, given, blocks):
    from tessera import plot
    from tessera.cli.main import main

    seen = {}
    monkeypatch.setattr(plot, "plot_table", lambda matrix, table, **options: seen.update(options))
    source = tmp_path / "m.mat"
    tessera.Matrix.from_arrays({"T": np.ones((2, 2))}).save(source)
    assert main(["plot", str(source), "-o", str(tmp_path / "m.png"), *given]) == 0
    assert seen["blocks"] == blocks
