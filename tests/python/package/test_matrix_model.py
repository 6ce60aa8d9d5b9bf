"""The Matrix as a labelled container over one block of NumPy memory.

Views that write through and outlive the matrix, the one-call save from
caller arrays (and the arrays' lifetime during it), zones by label, editing
tables, arithmetic, the label-aware diff and the warning when a save drops
labels. References are computed with plain NumPy on the same values.
"""

from __future__ import annotations

import copy
import gc
import os
import pathlib
import pickle
import re
import subprocess
import sys
import textwrap
import warnings
import weakref
from collections.abc import Sequence
from typing import Any

import numpy as np
import pytest

import tessera
from tessera import Matrix, TesseraValidationError
from tessera._tessera import _Stack
from tessera.model.typecodes import stored_values


def distinct_values(tables: int, zones: int, seed: int = 3) -> np.ndarray:
    """A stack of distinct integral values (exact under every sum order)."""
    rng = np.random.default_rng(seed)
    return rng.permutation(tables * zones * zones).reshape(tables, zones, zones).astype(np.float64)


@pytest.fixture
def labelled() -> Matrix:
    """Two tables over zones labelled 10, 20, 35, 40."""
    return Matrix.from_arrays(distinct_values(2, 4), names=["CAR", "BUS"], type_codes=["2", "D"], zones=[10, 20, 35, 40])


# ---- views ---------------------------------------------------------------------


class TestViews:
    def test_tables_and_stack_are_views_that_write_through(self, labelled: Matrix) -> None:
        stack = labelled.to_numpy()
        for view in (labelled["BUS"], labelled[2], np.asarray(labelled)[1], stack[1]):
            assert np.shares_memory(view, stack) and view.flags.writeable
        labelled["BUS"][1, 2] = -1.0
        labelled[1][0, 0] = -2.0
        np.asarray(labelled)[1, 3, 3] = -3.0
        assert (labelled.get("BUS", 2, 3), labelled.get("CAR", 1, 1), labelled.get(2, 4, 4)) == (-1.0, -2.0, -3.0)
        # Writing through the matrix shows in views taken before.
        labelled.set("BUS", 1, 1, 7.5)
        labelled["CAR"] = 4.0
        assert stack[1, 0, 0] == 7.5 and (stack[0] == 4.0).all()

    @pytest.mark.parametrize(
        ("take", "shares"),
        [
            (lambda m: m.to_numpy(copy=True), False),
            (lambda m: np.array(m, copy=True), False),
            (lambda m: np.asarray(m, dtype=np.float32), False),
            (lambda m: np.array(m, copy=False), True),
            (lambda m: np.asarray(m, dtype=np.float64), True),
        ],
    )
    def test_copies_only_when_asked(self, labelled: Matrix, take: Any, shares: bool) -> None:
        array = take(labelled)
        np.testing.assert_array_equal(array, labelled.to_numpy())
        assert np.shares_memory(array, labelled.to_numpy()) == shares

    def test_views_of_a_read_outlive_the_matrix(self) -> None:
        values = distinct_values(3, 50)
        data = Matrix.from_arrays(values, names=["A", "B", "C"]).to_bytes()
        m = tessera.read(data)
        table, stack = m["B"], m.to_numpy()
        watch = weakref.ref(m)
        del m
        gc.collect()
        assert watch() is None
        churn = [np.full(values.shape, 9.0) for _ in range(4)]  # reuse of freed memory would show
        np.testing.assert_array_equal(table, values[1])
        np.testing.assert_array_equal(stack, values)
        assert churn[0][0, 0, 0] == 9.0

    def test_copies_and_pickles_are_independent(self, labelled: Matrix) -> None:
        for twin in (labelled.copy(), copy.deepcopy(labelled), pickle.loads(pickle.dumps(labelled))):
            twin["CAR"][0, 0] = -5.0
            assert labelled.get("CAR", 1, 1) != -5.0
            assert [(t.index, t.name, t.type_code) for t in twin.tables] == [(1, "CAR", "2"), (2, "BUS", "D")]
            assert twin.zones.tolist() == [10, 20, 35, 40] and twin.positions(35) == 2

    def test_adding_or_removing_a_table_detaches_earlier_views(self, labelled: Matrix) -> None:
        before = labelled["CAR"]
        labelled["NEW"] = 1.0
        before[0, 0] = 1e9
        assert labelled.get("CAR", 1, 1) != 1e9
        before = labelled["CAR"]
        del labelled["BUS"]
        before[0, 0] = 1e9
        assert labelled.get("CAR", 1, 1) != 1e9 and labelled.table_names == ["CAR", "NEW"]


@pytest.mark.proc
def test_read_to_numpy_holds_the_values_once(tmp_path: pathlib.Path) -> None:
    # 1,500 zones x 4 tables = 72 MB of doubles; a hidden copy would double it.
    path = tmp_path / "big.mat"
    stack = np.round(np.random.default_rng(1).random((4, 1500, 1500)) * 100, 2)
    tessera.save(path, stack, "2", names=["A", "B", "C", "D"])
    script = textwrap.dedent(
        """
        import sys
        import tessera
        def status(field):
            # VmHWM, unlike ru_maxrss, starts afresh at exec instead of
            # keeping the forking parent's peak.
            with open("/proc/self/status") as lines:
                return next(int(line.split()[1]) for line in lines if line.startswith(field)) * 1024
        before = status("VmRSS:")
        values = tessera.read(sys.argv[1]).to_numpy()
        print(status("VmHWM:") - before, values.nbytes)
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script, str(path)], capture_output=True, text=True, check=True, env=os.environ
    )
    added, nbytes = (int(word) for word in done.stdout.split())
    assert nbytes == stack.nbytes
    assert added < 1.5 * nbytes, f"read + to_numpy added {added / nbytes:.2f}x the values"


# ---- saving ------------------------------------------------------------------------


def _round_trip_cases() -> list[Any]:
    values = distinct_values(2, 5) / 8  # exact in "D" and in "3"
    names = ["A", "B"]
    return [
        pytest.param(lambda: {"A": values[0], "B": values[1]}, {}, id="mapping"),
        pytest.param(lambda: values, {"names": names}, id="stack"),
        pytest.param(lambda: Matrix.from_arrays(values, names=names), {}, id="matrix"),
        pytest.param(lambda: {"A": values[0].T.copy().T, "B": np.asfortranarray(values[1])}, {}, id="fortran"),
        pytest.param(lambda: values[:, ::-1, ::-1][:, ::-1, ::-1], {"names": names}, id="reversed-twice"),
        pytest.param(lambda: np.repeat(values, 2, axis=2)[:, :, ::2], {"names": names}, id="strided"),
        pytest.param(lambda: values.astype(np.float32), {"names": names}, id="float32"),
        pytest.param(lambda: values.astype(">f8"), {"names": names}, id="big-endian"),
        pytest.param(lambda: values.astype(np.int64) * 0 + values.astype(np.int64), {"names": names}, id="int64"),
    ]


@pytest.mark.parametrize(("make", "kwargs"), _round_trip_cases())
def test_save_round_trips(tmp_path: pathlib.Path, make: Any, kwargs: dict[str, Any]) -> None:
    data = make()
    expected = np.stack([np.asarray(data[k], dtype=np.float64) for k in ("A", "B")]) if isinstance(data, dict) else np.asarray(data, dtype=np.float64)
    path = tmp_path / "m.npz"  # the suffix does not choose the format
    tessera.save(path, data, **kwargs)
    back = tessera.read(path)
    assert back.table_names == ["A", "B"] and back.type_codes == {"A": "D", "B": "D"}
    np.testing.assert_array_equal(back.to_numpy(), expected)
    assert tessera.info(path).zone_count == 5


@pytest.mark.parametrize(
    ("type_codes", "expected"),
    [
        (None, {"A": "3", "B": "S"}),
        ("1", {"A": "1", "B": "1"}),
        ({"B": 0}, {"A": "3", "B": "0"}),
        (["D", "2"], {"A": "D", "B": "2"}),
    ],
)
def test_save_type_codes(tmp_path: pathlib.Path, type_codes: Any, expected: dict[str, str]) -> None:
    values = distinct_values(2, 4) / 7
    m = Matrix.from_arrays(values, {"A": 3, "B": "S"}, names=["A", "B"], banner="B1", run_id="R1")
    path = tmp_path / "m.mat"
    tessera.save(path, m, type_codes)
    back = tessera.read(path)
    assert back.type_codes == expected and (back.banner, back.run_id) == ("B1", "R1")
    for k, code in enumerate(expected.values()):
        np.testing.assert_array_equal(back[k + 1], stored_values(values[k], code))
    tessera.save(path, values, type_codes if type_codes is not None else None, names=["A", "B"])
    default = {"A": "D", "B": "D"} if type_codes is None else expected
    if isinstance(type_codes, dict):
        default = {"A": "D", "B": "0"}
    assert tessera.read(path).type_codes == default


@pytest.mark.parametrize(
    ("data", "kwargs", "error"),
    [
        (np.zeros((2, 3, 4)), {"names": ["A", "B"]}, ValueError),
        (np.zeros((2, 3, 3)), {}, TypeError),
        (np.zeros((2, 3, 3)), {"names": ["A"]}, ValueError),
        ({"A": np.zeros((3, 3)), "B": np.zeros((4, 4))}, {}, ValueError),
        ({"A": np.zeros((3, 3))}, {"names": ["A"]}, TypeError),
        ({"": np.zeros((3, 3))}, {}, TesseraValidationError),
        ({"A": np.zeros((3, 3))}, {"zones": "keep"}, ValueError),
        (Matrix.create(3, ["A"]), {"names": ["B"]}, TypeError),
        (Matrix.create(3, ["A"]), {"type_codes": {"B": 2}}, KeyError),
    ],
)
def test_save_refuses_and_leaves_the_target(tmp_path: pathlib.Path, data: Any, kwargs: dict[str, Any], error: type) -> None:
    path = tmp_path / "m.mat"
    path.write_bytes(b"old")
    with pytest.raises(error):
        tessera.save(path, data, **kwargs)
    assert path.read_bytes() == b"old" and os.listdir(tmp_path) == ["m.mat"]


class _FreshArrays(Sequence[np.ndarray]):
    """A sequence that makes a new array on every access: only the writer holds them."""

    def __init__(self, values: np.ndarray, path: pathlib.Path, sizes_at_release: list[int]) -> None:
        self._values, self._path, self._sizes = values, path, sizes_at_release

    def __len__(self) -> int:
        return len(self._values)

    def __getitem__(self, index: Any) -> Any:
        array = self._values[index].copy()
        weakref.finalize(array, lambda: self._sizes.append(self._path.stat().st_size if self._path.exists() else -1))
        return array


def test_a_write_holds_its_arrays_until_the_file_is_complete(tmp_path: pathlib.Path) -> None:
    values = np.random.default_rng(2).random((3, 400, 400))
    path = tmp_path / "m.mat"
    released: list[int] = []
    _Stack.write(str(path), 400, [("A", "D"), ("B", "D"), ("C", "D")], _FreshArrays(values, path, released))
    gc.collect()
    # Every array was let go only once the whole file was written.
    assert released == [path.stat().st_size] * 3
    np.testing.assert_array_equal(tessera.read(path).to_numpy(), values)


# ---- zones by label --------------------------------------------------------------


@pytest.mark.parametrize(
    ("labels", "named"),
    [
        (np.array([2**63, 1, 2], dtype=np.uint64), "9223372036854775808"),
        (np.array([1.0, 1e19, 3.0]), "1e+19"),
        (np.array([1.0, 2.5, 3.0]), "2.5"),
        (np.array([1.0, np.nan, 3.0]), "nan"),
        ([1, 2**64, 3], str(2**64)),
        ([1, -(2**63) - 1, 3], str(-(2**63) - 1)),
    ],
)
def test_labels_that_do_not_fit_are_refused(labels: Any, named: str) -> None:
    m = Matrix.create(3, ["T"])
    with pytest.raises(ValueError, match=re.escape(named)):
        m.zones = labels
    with pytest.raises(ValueError, match=re.escape(named)):
        Matrix.from_arrays({"T": np.zeros((3, 3))}, zones=labels)
    assert not m.has_zone_labels


def test_labels_at_the_int64_limits_are_kept() -> None:
    m = Matrix.create(3, ["T"])
    m.zones = np.array([-(2.0**63), 0.0, 2.0**62])
    m.zones = np.array([2**63 - 1, 0, 5], dtype=np.uint64)
    assert m.zones.tolist() == [2**63 - 1, 0, 5]


def test_positions_and_sel_against_numpy(labelled: Matrix) -> None:
    labels = [10, 20, 35, 40]
    position = {label: k for k, label in enumerate(labels)}
    bus = labelled["BUS"]
    assert labelled.positions(35) == 2 and isinstance(labelled.positions(np.int64(35)), int)
    np.testing.assert_array_equal(labelled.positions([40, 10]), [3, 0])
    assert labelled.sel("BUS", 20, 40) == bus[1, 3]
    origins, destinations = [40, 10, 20], [35, 35]
    expected = bus[np.ix_([position[o] for o in origins], [position[d] for d in destinations])]
    np.testing.assert_array_equal(labelled.sel("BUS", origins, destinations), expected)
    np.testing.assert_array_equal(labelled.sel(2, 20), bus[1])
    np.testing.assert_array_equal(labelled.sel(2, destinations=[20, 10]), bus[:, [1, 0]])
    assert np.shares_memory(labelled.sel("BUS"), bus)


@pytest.mark.parametrize("missing", [30, [10, 30, 50], 10.5, 2**64])
def test_unknown_labels_raise_key_error_naming_the_first(labelled: Matrix, missing: Any) -> None:
    first = missing[1] if isinstance(missing, list) else missing
    with pytest.raises(KeyError, match=str(first)):
        labelled.positions(missing)
    with pytest.raises(KeyError, match=str(first)):
        labelled.sel("CAR", 10, missing)


def test_reindex_against_numpy(labelled: Matrix) -> None:
    new = [40, 99, 10, 35]
    result = labelled.reindex(new, fill_value=-1.0)
    old = {10: 0, 20: 1, 35: 2, 40: 3}
    expected = np.full((2, 4, 4), -1.0)
    for i, o in enumerate(new):
        for j, d in enumerate(new):
            if o in old and d in old:
                expected[:, i, j] = labelled.to_numpy()[:, old[o], old[d]]
    np.testing.assert_array_equal(result.to_numpy(), expected)
    assert result.zones.tolist() == new and result.type_codes == labelled.type_codes
    with pytest.raises(ValueError, match="35 repeats"):
        labelled.reindex([35, 35])


def _pandas_series(mapping: dict[int, int]) -> Any:
    pd = pytest.importorskip("pandas")
    return pd.Series(mapping)


@pytest.mark.parametrize(
    "given",
    [
        lambda: {10: 7, 20: 3, 35: 7, 40: 5},
        lambda: _pandas_series({40: 5, 35: 7, 20: 3, 10: 7}),
        lambda: np.array([7, 3, 7, 5]),
    ],
    ids=["dict", "series", "array"],
)
def test_aggregate_against_numpy(labelled: Matrix, given: Any) -> None:
    result = labelled.aggregate(given())
    districts = np.array([7, 3, 7, 5])
    one_hot = (districts[:, None] == np.array([3, 5, 7])[None, :]).astype(np.float64)
    expected = np.stack([one_hot.T @ table @ one_hot for table in labelled.to_numpy()])
    assert result.zones.tolist() == [3, 5, 7]
    np.testing.assert_array_equal(result.to_numpy(), expected)
    assert result.table_names == labelled.table_names


def test_aggregate_names_a_zone_without_district(labelled: Matrix) -> None:
    with pytest.raises(KeyError, match="zone 35 has no district"):
        labelled.aggregate({10: 1, 20: 1, 40: 2})
    with pytest.raises(ValueError):
        labelled.aggregate([1, 2])


# ---- editing tables --------------------------------------------------------------


def test_edits_then_save_and_read_back(tmp_path: pathlib.Path, labelled: Matrix) -> None:
    car = labelled["CAR"].copy()
    labelled["WALK"] = np.eye(4)  # new name: added at the end as "D"
    labelled.add_table("CAR", car * 2, type_code=1)  # a repeated name
    labelled["CAR"] = car + 0.5  # the first CAR, in place
    labelled[4] += 0.25  # the second CAR, by index
    del labelled["BUS"]
    labelled.rename({"WALK": "BIKE"})
    labelled.set_type_code("BIKE", "S")
    assert labelled.table_names == ["CAR", "BIKE", "CAR"]
    assert [t.index for t in labelled.tables] == [1, 2, 3]
    path = tmp_path / "edited.mat"
    labelled.save(path, zones="drop")
    back = tessera.read(path)
    assert [(t.name, t.type_code) for t in back.tables] == [("CAR", "2"), ("BIKE", "S"), ("CAR", "1")]
    np.testing.assert_array_equal(back[1], car + 0.5)
    np.testing.assert_array_equal(back[2], np.eye(4))
    np.testing.assert_array_equal(back[3], stored_values(car * 2 + 0.25, "1"))


@pytest.mark.parametrize(
    ("edit", "error"),
    [
        (lambda m: m.add_table("", 0.0), TesseraValidationError),
        (lambda m: m.add_table("É", 0.0), TesseraValidationError),
        (lambda m: m.add_table("X", np.zeros((3, 3))), ValueError),
        (lambda m: m.add_table("X", 0.0, type_code="x"), ValueError),
        (lambda m: m.rename({"NOPE": "X"}), KeyError),
        (lambda m: m.rename({"CAR": ""}), TesseraValidationError),
        (lambda m: m.set_type_code("CAR", 12), ValueError),
        (lambda m: m.__delitem__("NOPE"), KeyError),
        (lambda m: m.__delitem__(3), IndexError),
    ],
)
def test_bad_edits_change_nothing(labelled: Matrix, edit: Any, error: type) -> None:
    before = [(t.name, t.type_code) for t in labelled.tables], labelled.to_numpy(copy=True)
    with pytest.raises(error):
        edit(labelled)
    assert [(t.name, t.type_code) for t in labelled.tables] == before[0]
    np.testing.assert_array_equal(labelled.to_numpy(), before[1])


def test_at_most_255_tables() -> None:
    m = Matrix.create(1, [f"T{k}" for k in range(255)])
    with pytest.raises(TesseraValidationError):
        m["ONE MORE"] = 1.0
    assert m.table_count == 255


# ---- arithmetic and equality -------------------------------------------------------


def test_arithmetic_with_numbers_and_matrices(labelled: Matrix) -> None:
    other = Matrix.from_arrays(distinct_values(2, 4, seed=9) + 1, names=["CAR", "BUS"], zones=[10, 20, 35, 40])
    a, b = labelled.to_numpy(), other.to_numpy()
    cases = [
        (labelled + other, a + b),
        (labelled - other, a - b),
        (labelled * other, a * b),
        (labelled / other, a / b),
        (labelled * 2, a * 2),
        (1 - labelled, 1 - a),
        (2.0 / (labelled + 1), 2.0 / (a + 1)),
        (labelled + np.float64(0.5), a + 0.5),
    ]
    for result, expected in cases:
        assert isinstance(result, Matrix) and result.type_codes == labelled.type_codes
        np.testing.assert_array_equal(result.to_numpy(), expected)
        assert result.zones.tolist() == [10, 20, 35, 40]
        assert not np.shares_memory(result.to_numpy(), a)


def test_arithmetic_matches_repeated_names_pairwise() -> None:
    a = Matrix.from_arrays(distinct_values(3, 2), names=["T", "U", "T"])
    b = Matrix.from_arrays(distinct_values(3, 2, seed=5), names=["T", "T", "U"])
    result = a - b
    np.testing.assert_array_equal(result[1], a[1] - b[1])
    np.testing.assert_array_equal(result[2], a[2] - b[3])
    np.testing.assert_array_equal(result[3], a[3] - b[2])


@pytest.mark.parametrize(
    ("other", "message"),
    [
        (lambda m: m.reindex([40, 35, 20, 10]), "another order; reindex"),
        (lambda m: m.reindex([10, 20, 35, 41]), "1 zones only on the left \\(first 40\\).*1 zones only on the right \\(first 41\\)"),
        (lambda m: Matrix.from_arrays(m.to_numpy()[:1], names=["CAR"], zones=m.zones), "'BUS' only on the left"),
    ],
)
def test_arithmetic_alignment_errors(labelled: Matrix, other: Any, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        labelled + other(labelled)


def test_arrays_do_not_swallow_a_matrix(labelled: Matrix) -> None:
    with pytest.raises(TypeError, match="to_numpy"):
        labelled.to_numpy() + labelled
    with pytest.raises(TypeError):
        labelled + "x"  # type: ignore[arg-type]
    assert labelled != labelled.copy() and labelled == labelled


def test_equals(tmp_path: pathlib.Path, labelled: Matrix) -> None:
    values = labelled.to_numpy(copy=True)
    labelled["CAR"] = values[0] + 0.001  # rounds away in "2"
    path = tmp_path / "m.mat"
    labelled.save(path, zones="drop")
    back = tessera.read(path)
    back.zones = labelled.zones
    assert labelled.equals(back) and not labelled.equals(back, tolerance=0.0)
    assert labelled.equals(labelled.reindex([40, 10, 35, 20]))
    back["BUS"][0, 0] += 1
    assert not labelled.equals(back)
    assert not labelled.equals(labelled.to_numpy())  # type: ignore[arg-type]


# ---- diff ------------------------------------------------------------------------------


def test_diff_matches_repeated_names_pairwise() -> None:
    values = distinct_values(2, 3)
    a = Matrix.from_arrays(values, names=["T", "T"])
    changed = values.copy()
    changed[1, 2, 0] += 5
    result = tessera.diff(a, Matrix.from_arrays(changed, names=["T", "T"]))
    assert not result.equal
    first, second = result.tables
    assert (first.index_a, first.count) == (1, 0)
    assert (second.index_a, second.index_b, second.count, second.origin, second.destination) == (2, 2, 1, 3, 1)
    assert second.total_change == 5 and second.relative_change == pytest.approx(5 / values[1].sum())


def test_diff_aligns_zones_by_label(labelled: Matrix) -> None:
    assert tessera.diff(labelled, labelled.reindex([40, 10, 35, 20])).equal
    other = labelled.reindex([40, 10, 77, 20])
    other["CAR"][0, 1] += 3  # origin 40, destination 10
    result = tessera.diff(labelled, other)
    assert not result.equal and result.zones_only_in_a == (35,) and result.zones_only_in_b == (77,)
    car = result.tables[0]
    assert (car.count, car.max_abs_diff, car.origin, car.destination) == (1, 3.0, 40, 10)


def test_diff_counts_one_sided_tables() -> None:
    one = Matrix.from_arrays({"A": np.ones((2, 2))})
    two = Matrix.from_arrays({"A": np.ones((2, 2)), "B": np.full((2, 2), 2.0)})
    result = tessera.diff(two, one)
    assert not result.equal and not tessera.diff(one, two).equal
    only = result.tables[1]
    assert (only.name, only.only_in, only.index_a, only.total_a) == ("B", "a", 2, 8.0)
    assert not two.equals(one)


# ---- zone ids in the matrix file, which numbers zones 1..n -------------------------

_GAPPED = [zone for zone in range(1, 21) if zone != 7]  # one in twenty absent: placed by id


@pytest.mark.parametrize(
    ("zones", "save", "placed", "warning"),
    [
        # ids that are not positions: written by position, with a warning naming them
        ([10, 20, 35, 40], lambda m, p: m.save(p), False, "(10 -> 1, 20 -> 2, 35 -> 3, ...)"),
        ([10, 20, 35, 40], lambda m, p: tessera.save(p, m), False, "zones='drop'"),
        ([10, 20, 35, 40], lambda m, p: tessera.save(p, m.to_numpy(), names=m.table_names, zones=m.zones), False, "OMX, NPZ"),
        ([101, 102, 205], lambda m, p: m.save(p), False, "would leave 202 of the zones 1..205 empty"),
        ([1, 30000], lambda m, p: m.save(p), False, "(1 -> 1, 30000 -> 2)"),
        ([-1, 0, 1, 2], lambda m, p: m.save(p), False, "id -1 is not a position"),
        ([1, 2, 40000], lambda m, p: m.save(p), False, "id 40000 is beyond the 32000 zones"),
        ([10, 20, 35, 40], lambda m, p: p.write_bytes(m.to_bytes()), False, "(10 -> 1, 20 -> 2, 35 -> 3, ...)"),
        # zones="drop" says writing by position is meant
        ([10, 20, 35, 40], lambda m, p: m.save(p, zones="drop"), False, None),
        (_GAPPED, lambda m, p: p.write_bytes(m.to_bytes(zones="drop")), False, None),
        (_GAPPED, lambda m, p: tessera.save(p, m, zones="drop"), False, None),
        # ids that look like positions go to their own positions
        ([1, 2, 3, 4], lambda m, p: m.save(p), True, None),
        ([4, 2, 3, 1], lambda m, p: m.save(p), True, None),
        ([4, 2, 3, 1], lambda m, p: tessera.save(p, m.to_numpy(), names=m.table_names, zones=m.zones), True, None),
        (_GAPPED, lambda m, p: m.save(p), True, "1 empty zone added"),
        (_GAPPED, lambda m, p: p.write_bytes(bytes(m)), True, "1 empty zone added"),
        (_GAPPED[::-1], lambda m, p: tessera.save(p, m), True, "zone ids 1..20 written at their own positions"),
    ],
)
def test_saving_zone_ids_keeps_their_meaning_or_warns(
    tmp_path: pathlib.Path, zones: list[int], save: Any, placed: bool, warning: str | None
) -> None:
    matrix = Matrix.from_arrays(distinct_values(2, len(zones)), names=["CAR", "BUS"], zones=zones)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        save(matrix, tmp_path / "m.mat")
    messages = [str(w.message) for w in caught if issubclass(w.category, tessera.ZoneIdWarning)]
    assert len(caught) == len(messages)
    if warning is None:
        assert messages == []
    else:
        assert len(messages) == 1 and warning in messages[0] and caught[0].filename == __file__
    back = tessera.read(tmp_path / "m.mat")
    if placed:
        assert back.zone_count == max(zones)
        np.testing.assert_array_equal(back.to_numpy()[:, np.subtract(zones, 1)[:, None], np.subtract(zones, 1)], matrix.to_numpy())
        assert back.total("CAR") == matrix.total("CAR")  # absent ids are empty zones
    else:
        np.testing.assert_array_equal(back.to_numpy(), matrix.to_numpy())
