"""The public `tessera` package: Matrix, read, info, read_many and saving.

Values written by the core and read back are the ground truth here: the
rounding the package predicts (`rounding_error`, the diff tolerance) is
checked against what a real save and read return.
"""

from __future__ import annotations

import os
import pathlib
import stat
import struct

import numpy as np
import pytest

import tessera
from tessera import Matrix, TesseraIoError, TesseraParseError, TesseraValidationError
from tessera.io.handles import atomic_path
from tessera.model.typecodes import stored_values


def header_length(data: bytes) -> int:
    """Bytes taken by the five header records of a matrix file image."""
    offset = 0
    for _ in range(5):
        (length,) = struct.unpack_from("<I", data, offset)
        offset += length
    return offset


@pytest.fixture
def small() -> Matrix:
    """3 zones, tables A (type 2) and B (D), distinct values everywhere."""
    m = Matrix.create(3, {"A": 2, "B": "D"}, banner="MAT PGM=TEST", run_id="RUN7")
    m["A"] = np.arange(9.0).reshape(3, 3) + 0.125
    m["B"] = -np.arange(9.0).reshape(3, 3)
    return m


class TestCreateAndProperties:
    def test_properties(self, small: Matrix) -> None:
        assert small.zone_count == 3
        assert small.table_count == len(small) == 2
        assert small.table_names == ["A", "B"] == list(small)
        assert small.type_codes == {"A": "2", "B": "D"}
        assert [(t.index, t.name, t.type_code) for t in small.tables] == [(1, "A", "2"), (2, "B", "D")]
        assert small.banner == "MAT PGM=TEST" and small.run_id == "RUN7"
        assert small.shape == (2, 3, 3) == small.to_numpy().shape
        assert small.nbytes == 2 * 9 * 8
        assert "A" in small and "Z" not in small and 1 not in small
        core = small.to_core()
        assert isinstance(core, tessera._tessera._MatrixCore) and core.get("A", 3, 3) == 8.125
        back = Matrix.from_core(core)
        np.testing.assert_array_equal(back.to_numpy(), small.to_numpy())
        assert (back.type_codes, back.banner, back.run_id) == (small.type_codes, small.banner, small.run_id)

    @pytest.mark.parametrize(
        "tables",
        [
            {"A": "S", "B": 3},
            [("A", "S"), ("B", 3)],
            [tessera.TableDef("A", "S"), tessera.TableDef("B", 3)],
        ],
    )
    def test_table_forms(self, tables: object) -> None:
        m = Matrix.create(4, tables)  # type: ignore[arg-type]
        assert m.type_codes == {"A": "S", "B": "3"}
        assert m.banner == "MAT PGM=TESSERA VER=0.4.3" and m.run_id == "TESSERA"
        assert not m.to_numpy().any()

    def test_names_alone_are_doubles(self) -> None:
        assert Matrix.create(2, ["X", "Y"]).type_codes == {"X": "D", "Y": "D"}

    @pytest.mark.parametrize(
        ("zones", "tables", "error", "kind"),
        [
            (0, {"A": 2}, TesseraValidationError, "invalid_zone_count"),
            (3, {}, TesseraValidationError, "invalid_table_count"),
            (3, {"": 2}, TesseraValidationError, "invalid_table_name"),
            (3, {"A": "x"}, ValueError, None),
            (3, "AB", TypeError, None),
        ],
    )
    def test_bad_schema(self, zones: int, tables: object, error: type, kind: str | None) -> None:
        with pytest.raises(error) as caught:
            Matrix.create(zones, tables)  # type: ignore[arg-type]
        if kind is not None:
            assert caught.value.kind == kind  # type: ignore[attr-defined]


class TestMappingAccess:
    def test_get_by_name_and_index_are_views(self, small: Matrix) -> None:
        a = small["A"]
        assert a.dtype == np.float64 and a.shape == (3, 3)
        np.testing.assert_array_equal(a, small[1])
        np.testing.assert_array_equal(small[np.int64(2)], small["B"])
        a[0, 0] = 99.0
        assert small["A"][0, 0] == 99.0 and small.get(1, 1, 1) == 99.0
        a[0, 0] = 0.125
        assert small.get("A", 1, 2) == 1.125 and small.get(2, 3, 3) == -8.0

    def test_set_accepts_array_likes_and_broadcasts(self, small: Matrix) -> None:
        small["B"] = [[1, 2, 3], [4, 5, 6], [7, 8, 9]]
        assert small.get("B", 3, 1) == 7.0
        small["B"] = 2.5
        assert (small["B"] == 2.5).all()
        small[1] = np.arange(3, dtype=np.int32)  # one destination row for every origin
        np.testing.assert_array_equal(small["A"], np.tile(np.arange(3.0), (3, 1)))
        small["A"] = np.asfortranarray(np.arange(9.0).reshape(3, 3)).T
        assert small.get("A", 1, 2) == 3.0
        small.set("A", 2, 2, 0.5)
        assert small["A"][1, 1] == 0.5

    @pytest.mark.parametrize(
        ("key", "error"),
        [("Z", KeyError), (0, IndexError), (3, IndexError), (-1, IndexError), (True, TypeError), (1.0, TypeError), (None, TypeError)],
    )
    def test_bad_keys(self, small: Matrix, key: object, error: type) -> None:
        with pytest.raises(error):
            small[key]  # type: ignore[index]
        if isinstance(key, str):
            return  # assigning to a new name adds a table
        with pytest.raises(error):
            small[key] = 0.0  # type: ignore[index]

    def test_bad_values_leave_the_table(self, small: Matrix) -> None:
        before = small["A"]
        with pytest.raises(ValueError, match=r"shape \(3, 3\)"):
            small["A"] = np.zeros((3, 4))
        with pytest.raises(TypeError, match="float64"):
            small["A"] = [["x"] * 3] * 3
        np.testing.assert_array_equal(small["A"], before)

    def test_to_dict_and_items(self, small: Matrix) -> None:
        d = small.to_dict()
        assert list(d) == ["A", "B"]
        np.testing.assert_array_equal(np.stack(list(d.values())), small.to_numpy())
        assert [name for name, _ in small.items()] == ["A", "B"]
        assert small.total("B") == -36.0 and small.diagonal_total(2) == -12.0


class TestFromArrays:
    def test_mapping_and_stack_agree(self) -> None:
        rng = np.random.default_rng(1)
        stack = rng.random((2, 5, 5))
        by_name = Matrix.from_arrays({"T": stack[0], "U": stack[1]}, {"T": 3})
        by_stack = Matrix.from_arrays(stack, ["3", "D"], names=["T", "U"], run_id="X")
        np.testing.assert_array_equal(by_name.to_numpy(), stack)
        np.testing.assert_array_equal(by_stack.to_numpy(), stack)
        assert by_name.type_codes == by_stack.type_codes == {"T": "3", "U": "D"}
        assert by_stack.run_id == "X"

    def test_stack_views_are_stored_in_logical_order(self) -> None:
        base = np.arange(2 * 4 * 4, dtype=np.float64).reshape(2, 4, 4)
        view = base[:, ::-1, :].transpose(0, 2, 1)
        m = Matrix.from_arrays(view, names=["P", "Q"])
        np.testing.assert_array_equal(m.to_numpy(), view)

    @pytest.mark.parametrize(
        ("arrays", "kwargs", "error"),
        [
            ({"A": np.zeros((2, 3))}, {}, ValueError),
            ({"A": np.zeros((2, 2)), "B": np.zeros((3, 3))}, {}, ValueError),
            ({}, {}, ValueError),
            (np.zeros((2, 3, 3)), {"names": ["A"]}, ValueError),
            (np.zeros((2, 3, 3)), {}, TypeError),
            (np.zeros((3, 3)), {"names": ["A"]}, ValueError),
            ({"A": np.zeros((2, 2))}, {"type_codes": {"B": 2}}, ValueError),
            ({"A": np.zeros((2, 2))}, {"type_codes": ["2", "3"]}, ValueError),
        ],
    )
    def test_rejects(self, arrays: object, kwargs: dict[str, object], error: type) -> None:
        with pytest.raises(error):
            Matrix.from_arrays(arrays, **kwargs)  # type: ignore[arg-type]


class TestZones:
    def test_default_and_labels(self, small: Matrix) -> None:
        np.testing.assert_array_equal(small.zones, [1, 2, 3])
        assert not small.has_zone_labels
        small.zones = [10, 20, 35]
        np.testing.assert_array_equal(small.zones, [10, 20, 35])
        assert small.has_zone_labels and "10 .. 35" in repr(small)
        small.zones = None
        np.testing.assert_array_equal(small.zones, [1, 2, 3])

    @pytest.mark.parametrize(
        ("labels", "error"),
        [([1, 2], ValueError), ([1, 2, 2], ValueError), (["a", "b", "c"], TypeError), ([[1, 2, 3]], ValueError), ([1.5, 2, 3], ValueError)],
    )
    def test_bad_labels(self, small: Matrix, labels: object, error: type) -> None:
        with pytest.raises(error):
            small.zones = labels  # type: ignore[assignment]


# Values that exercise every rounding rule: ties to even, values that do not
# fit fixed point or single precision (their rows stay exact), NaN and
# infinities, negative values rounding to zero, and plain values.
TRICKY_ROWS = np.array(
    [
        [0.125, 0.135, 1.005, -0.004, 2.5],
        [1.0, np.nan, 3.25, 0.0, 1e-3],
        [5e8, 1.0, 2.0, 3.0, 4.0],
        [1e39, 0.1, -2.0, 1.0, 0.0],
        [np.inf, -np.inf, 0.5, 0.25, 7.0],
    ]
)


class TestRounding:
    @pytest.mark.parametrize("code", ["0", "1", "2", "3", "9", "S", "D"])
    def test_prediction_matches_a_real_save(self, code: str) -> None:
        rng = np.random.default_rng(7)
        n = 40
        values = rng.normal(0, 1000, (n, n)) * rng.choice([1e-6, 1e-2, 1, 1e3], (n, 1))
        values[: len(TRICKY_ROWS), : TRICKY_ROWS.shape[1]] = TRICKY_ROWS
        values[10] = 0.0
        m = Matrix.create(n, {"T": code})
        m["T"] = values
        back = tessera.read(m.to_bytes())["T"]
        np.testing.assert_array_equal(back, stored_values(values, code))
        with np.errstate(invalid="ignore"):
            gap = np.abs(back - values)
        assert m.rounding_error("T") == float(np.nanmax(gap))
        if code == "D":
            assert m.rounding_error("T") == 0.0

    def test_rounding_error_per_table(self, small: Matrix) -> None:
        errors = small.rounding_error()
        # A holds k + 0.125: two decimals keep 0.12 (ties to even), B is exact.
        assert errors == {"A": pytest.approx(0.005), "B": 0.0}
        assert small.rounding_error("A") == errors["A"]


class TestDiff:
    def test_a_matrix_equals_its_saved_self(self) -> None:
        # Exact ties (0.125 kept as 0.12) land a hair beyond half a unit in
        # binary; they still count as equal under the default tolerance.
        values = np.array([[0.125, 1000000.125, 2.5], [-0.375, 1e-9, 7.0], [3.0, 4294967.295, 0.005]])
        a = Matrix.from_arrays({"T": values, "U": values}, {"T": 2, "U": "D"})
        b = tessera.read(a.to_bytes())
        result = tessera.diff(a, b)
        assert result.equal and [t.tolerance for t in result.tables] == [0.005, 0.0]
        strict = tessera.diff(a, b, tol=0)
        assert not strict.equal and [t.count for t in strict.tables] == [6, 0]
        # "S" keeps no decimal count: its default tolerance is 0.
        single = Matrix.from_arrays({"T": values}, "S")
        assert tessera.diff(single, tessera.read(single.to_bytes())).tables[0].count == 3

    def test_locations_are_zone_labels(self) -> None:
        a = Matrix.from_arrays({"T": np.zeros((3, 3))}, zones=[10, 20, 30])
        b = a.copy()
        b.set("T", 3, 1, -2.0)
        b.set("T", 1, 2, 1.0)
        t = tessera.diff(a, b).tables[0]
        assert (t.count, t.max_abs_diff, t.origin, t.destination) == (2, 2.0, 30, 10)
        assert tessera.diff(a, b, {"T": 5.0}).equal
        b.zones = None
        assert tessera.diff(a, a.copy()).equal and tessera.diff(a, b).zones_differ


class TestSummary:
    def test_figures(self) -> None:
        values = np.array([[1.0, 0.0, -2.0], [0.0, 5.0, np.nan], [0.0, 0.0, 0.0]])
        m = Matrix.from_arrays({"T": values, "Z": np.zeros((3, 3))})
        t, z = m.summary()
        assert (t.index, t.name, t.type_code) == (1, "T", "D")
        assert np.isnan(t.total) and t.diagonal_total == 6.0
        assert t.nonzero == 4 and t.zero_share == pytest.approx(5 / 9)
        assert (t.minimum, t.maximum) == (-2.0, 5.0)
        np.testing.assert_array_equal(t.row_sums, [-1.0, np.nan, 0.0])
        np.testing.assert_array_equal(t.column_sums, [1.0, 5.0, np.nan])
        assert z.total == 0.0 and z.nonzero == 0 and z.zero_share == 1.0
        assert m.summary("Z").name == "Z" and m.summary(1).diagonal_total == 6.0


class TestReading:
    def test_sources(self, small: Matrix, tmp_path: pathlib.Path) -> None:
        path = tmp_path / "m.mat"
        small.save(path)
        data = path.read_bytes()
        assert data == small.to_bytes() == bytes(small)
        for source in (path, str(path), data, bytearray(data), memoryview(data)):
            m = tessera.read(source)
            np.testing.assert_array_equal(m.to_numpy(), tessera.read(data).to_numpy())
            assert m.type_codes == small.type_codes and m.run_id == "RUN7"
        with pytest.raises(TypeError):
            tessera.read(42)  # type: ignore[arg-type]

    def test_selected_tables_come_in_file_order(self, tmp_path: pathlib.Path) -> None:
        m = Matrix.from_arrays({"A": np.full((2, 2), 1.0), "B": np.full((2, 2), 2.0), "C": np.full((2, 2), 3.0)})
        path = tmp_path / "abc.mat"
        m.save(path)
        assert tessera.read(path, "C").table_names == ["C"]
        picked = tessera.read(path, ["C", "A"])
        assert picked.table_names == ["A", "C"] and picked["C"][0, 0] == 3.0
        with pytest.raises(TesseraValidationError) as caught:
            tessera.read(path, ["A", "nope"])
        assert caught.value.kind == "table_not_found"

    def test_errors_name_the_file(self, small: Matrix, tmp_path: pathlib.Path) -> None:
        missing = tmp_path / "missing.mat"
        with pytest.raises(TesseraIoError) as caught:
            tessera.read(missing)
        assert str(caught.value).startswith(f"{missing}: ") and caught.value.kind == "io"
        assert caught.value.offset is None
        cut = tmp_path / "cut.mat"
        cut.write_bytes(small.to_bytes()[:-1])
        with pytest.raises(TesseraParseError) as caught_parse:
            tessera.read(cut)
        size = cut.stat().st_size
        assert caught_parse.value.kind == "unexpected_eof" and caught_parse.value.offset == size
        assert str(caught_parse.value) == f"{cut}: at byte offset {size}: unexpected end of file"

    def test_info_reads_only_the_header(self, small: Matrix, tmp_path: pathlib.Path) -> None:
        data = small.to_bytes()
        # The header alone, with every row record missing: a full read fails,
        # info answers.
        path = tmp_path / "header-only.mat"
        path.write_bytes(data[: header_length(data)])
        with pytest.raises(TesseraParseError):
            tessera.read(path)
        for source, name in ((path, str(path)), (data, None)):
            header = tessera.info(source)
            assert header.source == name
            assert (header.zone_count, header.table_count) == (3, 2)
            assert header.table_names == ["A", "B"] and header.type_codes == {"A": "2", "B": "D"}
            assert (header.banner, header.run_id) == ("MAT PGM=TEST", "RUN7")
            assert header.memory_bytes == 2 * 3 * 3 * 8
        assert tessera.info(path).file_bytes == header_length(data)
        assert "3 zones, 2 tables" in str(tessera.info(path))
        assert ": 1 zone, 1 table\n" in str(tessera.info(Matrix.create(1, {"T": "D"}).to_bytes()))

    def test_info_type_codes_agree_with_the_matrix_for_repeated_names(self) -> None:
        m = tessera.Matrix.create(2, [("A", "1"), ("B", "D"), ("A", "S")])
        data = m.to_bytes()
        assert tessera.info(data).type_codes == tessera.read(data).type_codes == {"A": "1", "B": "D"}

    def test_info_errors(self, tmp_path: pathlib.Path) -> None:
        with pytest.raises(TesseraIoError, match="missing"):
            tessera.info(tmp_path / "missing.mat")
        bad = tmp_path / "bad.mat"
        bad.write_bytes(struct.pack("<I", 3) + b"xxxx")
        with pytest.raises(TesseraParseError) as caught:
            tessera.info(bad)
        assert caught.value.kind == "invalid_header_length" and caught.value.offset == 4


class TestReadMany:
    def test_order_and_failure(self, tmp_path: pathlib.Path) -> None:
        paths = []
        for k in range(6):
            path = tmp_path / f"m{k}.mat"
            Matrix.from_arrays({"T": np.full((4, 4), float(k)), "U": np.eye(4)}).save(path)
            paths.append(path)
        matrices = tessera.read_many(paths, workers=3)
        assert [m["T"][0, 0] for m in matrices] == [float(k) for k in range(6)]
        assert [m.table_names for m in tessera.read_many(paths, tables="U")] == [["U"]] * 6
        assert tessera.read_many([]) == []

        broken = tmp_path / "broken.mat"
        broken.write_bytes(paths[0].read_bytes()[:-3])
        missing = tmp_path / "missing.mat"
        with pytest.raises(TesseraParseError, match=f"^{broken}: at byte offset"):
            tessera.read_many([paths[0], broken, paths[1], missing])
        with pytest.raises(TesseraIoError, match=f"^{missing}: "):
            tessera.read_many([missing, broken])
        with pytest.raises(ValueError):
            tessera.read_many(paths, workers=0)


class TestSaving:
    def test_permission_bits(self, small: Matrix, tmp_path: pathlib.Path) -> None:
        fresh = tmp_path / "fresh.mat"
        small.save(fresh)
        mask = os.umask(0)
        os.umask(mask)
        assert stat.S_IMODE(fresh.stat().st_mode) == 0o666 & ~mask
        existing = tmp_path / "existing.mat"
        existing.write_bytes(b"old")
        existing.chmod(0o640)
        small.save(existing)
        assert stat.S_IMODE(existing.stat().st_mode) == 0o640
        assert existing.read_bytes() == small.to_bytes()

    def test_symlink_target_is_replaced(self, small: Matrix, tmp_path: pathlib.Path) -> None:
        real = tmp_path / "real.mat"
        real.write_bytes(b"old")
        link = tmp_path / "link.mat"
        link.symlink_to(real)
        small.save(link)
        assert link.is_symlink() and real.read_bytes() == small.to_bytes()

    def test_failed_save_keeps_the_target(self, tmp_path: pathlib.Path) -> None:
        # Reading accepts a non-ASCII table name, writing refuses it: swap the
        # two-byte name AB for the two-byte UTF-8 form of e-acute.
        m = Matrix.create(2, {"AB": 2, "C": "D"})
        odd = tessera.read(m.to_bytes().replace(b"\x00AB=2\x00", "\x00\u00e9=2\x00".encode(), 1))
        assert odd.table_names == ["\u00e9", "C"]
        target = tmp_path / "target.mat"
        target.write_bytes(b"precious")
        with pytest.raises(TesseraValidationError) as caught:
            odd.save(target)
        assert caught.value.kind == "invalid_table_name"
        assert str(caught.value).startswith(f"{target}: ")
        assert target.read_bytes() == b"precious"
        assert os.listdir(tmp_path) == ["target.mat"]
        with pytest.raises(OSError):
            m.save(tmp_path / "no-such-folder" / "m.mat")
        assert os.listdir(tmp_path) == ["target.mat"]

    def test_atomic_path_cleans_up(self, tmp_path: pathlib.Path) -> None:
        target = tmp_path / "out.bin"
        target.write_bytes(b"keep")
        with pytest.raises(RuntimeError):
            with atomic_path(target) as tmp:
                pathlib.Path(tmp).write_bytes(b"half")
                raise RuntimeError("interrupted")
        assert target.read_bytes() == b"keep" and os.listdir(tmp_path) == ["out.bin"]
        with pytest.raises(IsADirectoryError):
            with atomic_path(tmp_path):
                pass


class TestCopiesAndDisplay:
    def test_copy_and_with_type_codes(self, small: Matrix) -> None:
        small.zones = [5, 6, 7]
        twin = small.copy()
        twin["A"] = 0.0
        assert small["A"].any() and not twin["A"].any()
        assert twin.type_codes == small.type_codes and twin.banner == small.banner
        np.testing.assert_array_equal(twin.zones, [5, 6, 7])
        retyped = small.with_type_codes({"B": 4})
        assert retyped.type_codes == {"A": "2", "B": "4"}
        np.testing.assert_array_equal(retyped.to_numpy(), small.to_numpy())
        assert small.with_type_codes("S").type_codes == {"A": "S", "B": "S"}
        with pytest.raises(KeyError):
            small.with_type_codes({"Z": 1})

    def test_repr_and_html(self) -> None:
        m = Matrix.from_arrays({"<b>trips</b>": np.eye(3) * 2, "TIME": np.ones((3, 3))}, {"TIME": 1})
        text = repr(m)
        assert text.startswith("<tessera.Matrix: 3 zones, 2 tables")
        assert "TIME" in text and "[1]" in text and "total 9" in text and "diagonal 6" in text
        page = m._repr_html_()
        assert "&lt;b&gt;trips&lt;/b&gt;" in page and "<b>trips</b>" not in page
        assert "<td>TIME</td><td>1</td>" in page and ">9<" in page
