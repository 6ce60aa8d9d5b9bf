"""Streaming rows against whole reads and writes: the same values, the same
bytes, and for a damaged file the same error after the good origins; writes
that fail or stop early leave the old file as it was."""

import io
import os
import struct

import numpy as np
import pytest

import tessera
from tessera import TesseraError, TesseraWriterError
from tessera._stream import check

ZONES = 40
CODES = {"TIME": 2, "DIST": "S", "TRIPS": "D", "COST": 0}


def sample_matrix(seed=7):
    rng = np.random.default_rng(seed)
    arrays = {}
    for name in CODES:
        values = np.round(rng.gamma(1.5, 20.0, (ZONES, ZONES)), 3)
        values[rng.random((ZONES, ZONES)) < 0.6] = 0.0  # sparse, like real demand
        values[5] = 0.0  # a whole zero row
        arrays[name] = values
    arrays["TRIPS"][3, 4] = -2.5
    arrays["TRIPS"][6, 6] = np.nan
    return tessera.Matrix.from_arrays(arrays, type_codes=CODES, run_id="STREAM")


@pytest.fixture(scope="module")
def matrix():
    return sample_matrix()


@pytest.fixture(scope="module")
def image(matrix):
    return matrix.to_bytes()


def records(image):
    """(origin, table, start, end) of every row record, from the framing alone."""
    pos = 0
    for _ in range(5):
        (length,) = struct.unpack_from("<I", image, pos)
        pos += length
    found = []
    while pos < len(image):
        origin, table, chunk = struct.unpack_from("<HBH", image, pos)
        found.append((origin, table, pos, pos + 5 + chunk - 2))
        pos += 5 + chunk - 2
    return found


def record_at(image, origin, table):
    return next(r for r in records(image) if r[:2] == (origin, table))


def damaged(image, how):
    """The image broken in one way, and the first origin the break spoils."""
    data = bytearray(image)
    if how == "payload":
        _, _, start, _ = record_at(image, 3, 2)
        data[start + 6] = 0x81  # the second preamble byte
        return bytes(data), 3
    if how == "order":
        _, _, start, _ = record_at(image, 3, 2)
        data[start + 2] = 1
        return bytes(data), 3
    if how == "chunk":
        _, _, start, _ = record_at(image, 2, 1)
        data[start + 3 : start + 5] = b"\x01\x00"
        return bytes(data), 2
    if how == "truncated":
        _, _, start, end = record_at(image, 4, 3)
        return bytes(data[: (start + end) // 2]), 4
    assert how == "trailing"
    return bytes(data) + b"\0", ZONES + 1


def as_source(kind, data, tmp_path):
    if kind == "path":
        path = tmp_path / "m.mat"
        path.write_bytes(data)
        return str(path)
    if kind == "bytes":
        return data
    return io.BytesIO(data)


def whole_read_error(source, tables=None):
    if isinstance(source, io.BytesIO):
        source = source.getvalue()
    with pytest.raises(TesseraError) as caught:
        tessera.read(source, tables)
    return caught.value


def describe(exc):
    return type(exc), exc.kind, exc.offset, str(exc)


SOURCES = ["path", "bytes", "fileobj"]


@pytest.mark.parametrize("kind", SOURCES)
@pytest.mark.parametrize("tables", [None, ["DIST", "TIME"]])
def test_rows_equal_a_whole_read(matrix, image, tmp_path, kind, tables):
    whole = tessera.read(image, tables)
    seen = []
    for origin, rows in tessera.iter_rows(as_source(kind, image, tmp_path), tables):
        seen.append(origin)
        expected = np.stack([whole[t.index][origin - 1] for t in whole.tables])
        np.testing.assert_array_equal(rows, expected)
    assert seen == list(range(1, ZONES + 1))
    assert list(map(repr, check(as_source(kind, image, tmp_path)).tables())) == list(map(repr, tessera.read(image).tables))


@pytest.mark.parametrize("kind", SOURCES)
@pytest.mark.parametrize("how", ["payload", "order", "chunk", "truncated", "trailing"])
def test_a_defect_raises_the_whole_reads_error_after_the_good_origins(image, tmp_path, kind, how):
    data, spoiled = damaged(image, how)
    expected = whole_read_error(as_source(kind, data, tmp_path))
    seen = []
    with pytest.raises(TesseraError) as caught:
        for origin, _ in tessera.iter_rows(as_source(kind, data, tmp_path)):
            seen.append(origin)
    assert seen == list(range(1, spoiled))
    assert describe(caught.value) == describe(expected)
    with pytest.raises(TesseraError) as checked:
        check(as_source(kind, data, tmp_path))
    assert describe(checked.value) == describe(expected)


def test_a_damaged_table_that_is_not_selected_goes_unnoticed(image):
    data, _ = damaged(image, "payload")  # table 2, DIST
    rows = [r[0].copy() for _, r in tessera.iter_rows(data, "TIME")]
    np.testing.assert_array_equal(np.stack(rows), tessera.read(image)["TIME"])


def test_selection_errors_match_a_whole_read(image):
    for tables in (["NOPE"], []):
        expected = whole_read_error(image, tables)
        with pytest.raises(TesseraError) as caught:
            next(tessera.iter_rows(image, tables))
        assert describe(caught.value) == describe(expected)


class Trickle(io.RawIOBase):
    """A file object that records how much was asked of it, and can fail."""

    def __init__(self, data, fail_at=None):
        self.data, self.pos, self.fail_at, self.largest = data, 0, fail_at, 0

    def readable(self):
        return True

    def read(self, n=-1):
        if self.fail_at is not None and self.pos >= self.fail_at:
            raise ConnectionResetError("the store went away")
        n = len(self.data) - self.pos if n < 0 else n
        self.largest = max(self.largest, n)
        chunk = self.data[self.pos : self.pos + n]
        self.pos += len(chunk)
        return chunk


def test_a_file_object_is_read_in_blocks_as_the_rows_are_used(image):
    big = sample_matrix(seed=3)
    data = tessera.Matrix.from_arrays(
        {name: np.tile(big[name], (8, 8)) for name in CODES}, type_codes=CODES
    ).to_bytes()
    stream = Trickle(data)
    rows = tessera.iter_rows(stream)
    next(rows)
    # 320 origins are more than one batch: the first comes before the end is read.
    assert stream.pos < len(data)
    assert stream.largest <= 1 << 16
    rows.close()


def test_a_failing_file_object_raises_its_own_error_after_the_good_origins(image):
    _, _, start, _ = record_at(image, 10, 1)
    stream = Trickle(image, fail_at=start)
    seen = []
    with pytest.raises(ConnectionResetError):
        for origin, _ in tessera.iter_rows(stream):
            seen.append(origin)
    # Reads come in blocks, so the failure may come before origin 10 is due,
    # but never before an origin whose bytes have all been read.
    assert seen == list(range(1, len(seen) + 1))


def test_summarise_equals_the_whole_matrix_summary(matrix, image):
    for tables in (None, ["TRIPS"]):
        streamed = tessera.summarise(image, tables)
        whole = tessera.read(image, tables).summary()
        assert len(streamed) == len(whole)
        for got, expected in zip(streamed, whole):
            for field in ("index", "name", "type_code", "nonzero"):
                assert getattr(got, field) == getattr(expected, field), field
            for field in ("total", "diagonal_total", "minimum", "maximum", "row_sums", "column_sums"):
                np.testing.assert_array_equal(getattr(got, field), getattr(expected, field), err_msg=field)


def write_streaming(target, matrix, origins=None, **options):
    with tessera.open_writer(target, matrix.zone_count, matrix.type_codes, run_id=matrix.run_id, **options) as w:
        stack = matrix.to_numpy()
        for origin in range(origins or matrix.zone_count):
            w.write_rows(stack[:, origin, :])


def test_streaming_write_is_byte_identical_to_a_whole_write(matrix, image, tmp_path):
    target = tmp_path / "out.mat"
    write_streaming(target, matrix)
    assert target.read_bytes() == image
    again = tmp_path / "again.mat"
    with tessera.open_writer(again, ZONES, list(CODES.items()), run_id="STREAM") as w:
        for _, rows in tessera.iter_rows(str(target)):
            w.write_rows(rows)
    assert again.read_bytes() == image
    # Tables given as a one-shot iterator are read once, not once per use.
    once = tmp_path / "once.mat"
    with tessera.open_writer(once, ZONES, iter(CODES.items()), run_id="STREAM") as w:
        assert w.table_count == len(CODES)
        for _, rows in tessera.iter_rows(image):
            w.write_rows(rows)
    assert once.read_bytes() == image
    from tessera._tessera import _RowWriter

    in_memory = _RowWriter(None, ZONES, list(CODES.items()), None, "STREAM")
    for _, rows in tessera.iter_rows(image):
        in_memory.write_rows(rows)
    assert in_memory.finish() == image


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".part"))


class Interrupted(Exception):
    pass


@pytest.mark.parametrize(
    "stop, error",
    [
        ("exception", Interrupted),
        ("missing origins", TesseraWriterError),
        ("wrong shape", ValueError),
        ("extra origin", TesseraWriterError),
    ],
)
def test_an_unfinished_write_leaves_the_old_file_intact(matrix, tmp_path, stop, error):
    target = tmp_path / "scenario.mat"
    target.write_bytes(b"the old file")
    stack = matrix.to_numpy()
    with pytest.raises(error) as caught:
        with tessera.open_writer(target, ZONES, matrix.type_codes) as w:
            for origin in range(ZONES if stop != "missing origins" else ZONES - 1):
                w.write_rows(stack[:, origin, :])
                if stop == "exception" and origin == 3:
                    raise Interrupted
            if stop == "wrong shape":
                w.write_rows(stack[:, 0, :-1])
            if stop == "extra origin":
                w.write_rows(stack[:, 0, :])
    assert target.read_bytes() == b"the old file"
    assert leftovers(tmp_path) == []
    if stop == "missing origins":
        assert caught.value.kind == "incomplete_matrix"
    if stop == "wrong shape":
        assert str(caught.value) == f"rows must have shape (4, {ZONES}) (got (4, {ZONES - 1}))"


def test_a_writer_with_an_invalid_schema_creates_nothing(tmp_path):
    with pytest.raises(tessera.TesseraValidationError):
        tessera.open_writer(tmp_path / "x.mat", 0, ["A"])
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("drop_zeros", [False, True])
def test_long_form_frames_stream_both_ways(matrix, image, tmp_path, drop_zeros):
    pd = pytest.importorskip("pandas")
    from tessera._longform import iter_frames, write_frames

    whole = tessera.to_pandas(tessera.read(image), drop_zeros=drop_zeros)
    frames = list(iter_frames(image, origins=7, drop_zeros=drop_zeros))
    assert len(frames) == -(-ZONES // 7)
    pd.testing.assert_frame_equal(pd.concat(frames, ignore_index=True), whole)

    # Frames cut anywhere, even inside an origin, write the same file back.
    pieces = [whole.iloc[i : i + 333] for i in range(0, len(whole), 333)]
    target = tmp_path / "back.mat"
    write_frames(pieces, target, ZONES, CODES, run_id="STREAM")
    assert target.read_bytes() == image


@pytest.mark.parametrize(
    "rows, message",
    [
        ({"origin": [2, 1], "destination": [1, 1]}, "not sorted by origin"),
        ({"origin": [1, 1], "destination": [3, 3]}, "more than once"),
        ({"origin": [1, ZONES + 1], "destination": [1, 1]}, f"within 1..{ZONES}"),
    ],
)
def test_long_form_input_that_cannot_stream_leaves_the_target(tmp_path, rows, message):
    pd = pytest.importorskip("pandas")
    from tessera._longform import write_frames

    target = tmp_path / "t.mat"
    target.write_bytes(b"old")
    frame = pd.DataFrame({**rows, "X": [1.0, 2.0]})
    with pytest.raises(ValueError, match=message):
        write_frames([frame], target, ZONES, ["X"])
    assert target.read_bytes() == b"old"
    assert leftovers(tmp_path) == []


def test_a_reader_refuses_to_be_used_from_inside_its_own_read(image):
    from tessera._tessera import _RowReader

    class Reentrant(io.RawIOBase):
        def __init__(self):
            self.data, self.reader = io.BytesIO(image), None

        def readable(self):
            return True

        def read(self, n=-1):
            if self.reader is not None:
                self.reader.next_batch()
            return self.data.read(n)

    stream = Reentrant()
    reader = _RowReader(stream)
    stream.reader = reader
    # The header read took the whole file into the buffer; the look for
    # trailing bytes at the end calls read() again.
    with pytest.raises(RuntimeError, match="Already borrowed"):
        while reader.next_batch()[1]:
            pass
