"""Streaming rows against whole reads and writes: the same values, the same
bytes, and for a damaged file the same error after the good origins, on any
number of threads; writes that fail or stop early leave the old file as it
was."""

import io
import mmap
import os
import struct

import numpy as np
import pytest

import tessera
from tessera import TesseraError, TesseraWriterError
from tessera.io.stream import check

from support import os_threads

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


def damaged(image, how, zones=ZONES):
    """The image broken in one way, and the first origin the break spoils."""
    data = bytearray(image)
    if how in ("payload", "late payload"):
        origin = 3 if how == "payload" else zones * 3 // 4
        _, _, start, _ = record_at(image, origin, 2)
        data[start + 6] = 0x81  # the second preamble byte
        return bytes(data), origin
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
    return bytes(data) + b"\0", zones + 1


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


@pytest.mark.parametrize("kind", ["bytearray", "memoryview", "writable memoryview", "mmap"])
def test_buffers_are_read_in_place_pass_after_pass(image, tmp_path, kind):
    # An mmap has read() too: taken for a file object it was read from its
    # position on, which moved, so a second pass failed at offset 0.
    path = tmp_path / "m.mat"
    path.write_bytes(image)
    with open(path, "rb") as file:
        if kind == "mmap":
            source = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
            source.seek(10)
        else:
            makers = {"bytearray": bytearray, "memoryview": memoryview, "writable memoryview": lambda d: memoryview(bytearray(d))}
            source = makers[kind](image)
    expected = [(origin, rows.copy()) for origin, rows in tessera.iter_rows(image)]
    for _ in range(2):
        got = [(origin, rows.copy()) for origin, rows in tessera.iter_rows(source)]
        assert [o for o, _ in got] == [o for o, _ in expected]
        assert all(np.array_equal(g, e, equal_nan=True) for (_, g), (_, e) in zip(got, expected))
        assert repr(tessera.summarise(source)) == repr(tessera.summarise(image))
    if kind == "mmap":
        assert source.tell() == 10
        source.close()  # no export is left behind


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
    # Origins in batches, (origins, tables, zones), read through any strides.
    by_origin = matrix.to_numpy().transpose(1, 0, 2)
    batched = _RowWriter(None, ZONES, list(CODES.items()), None, "STREAM", 2)
    for lo, hi in [(0, 1), (1, 1), (1, 17), (17, 18), (18, ZONES)]:
        batched.write_rows(by_origin[lo:hi] if hi - lo != 1 else by_origin[lo])
    assert batched.finish() == image
    refused = _RowWriter(None, ZONES, list(CODES.items()))
    for wrong in (by_origin[0, 0], by_origin[:2, :3], by_origin[None, :2]):
        with pytest.raises(ValueError, match=r"rows must have shape \(4, 40\) or \(origins, 4, 40\)"):
            refused.write_rows(wrong)


@pytest.mark.parametrize(
    "origins, error, message",
    [
        (2**32 + 1, OverflowError, "rows hold 4294967297 origins; one call takes at most 4294967295"),
        # More than the matrix has left: what is left is written, then the
        # writer has finished; the rest is counted, never expanded in memory.
        (2**31, TesseraWriterError, "writer is complete: no further rows are accepted"),
    ],
)
def test_write_rows_of_a_broadcast_view_raises_instead_of_clamping(matrix, image, origins, error, message):
    from tessera._tessera import _RowWriter

    # One origin's rows seen as `origins` of them: no memory behind the count.
    rows = np.broadcast_to(matrix.to_numpy()[:, :1, :].transpose(1, 0, 2), (origins, len(CODES), ZONES))
    writer = _RowWriter(None, ZONES, list(CODES.items()), None, "STREAM")
    with pytest.raises(error) as caught:
        writer.write_rows(rows)
    assert type(caught.value) is error and str(caught.value) == message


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
    from tessera.io.formats.longform import iter_frames, write_frames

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
    from tessera.io.formats.longform import write_frames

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


# ---- on several threads ------------------------------------------------------

THREAD_COUNTS = [2, 3, 8]
BIG_ZONES = 200
EVERY_CODE = {f"T{code}": code for code in "0123456789SD"}


@pytest.fixture(scope="module")
def big():
    """200 zones x 12 tables of every type code: a batch of the reader or
    the writer holds enough values to share among threads."""
    rng = np.random.default_rng(31)
    arrays = {}
    for name in EVERY_CODE:
        values = rng.lognormal(0.0, 3.0, (BIG_ZONES, BIG_ZONES)) * rng.choice([-1.0, 1.0], (BIG_ZONES, BIG_ZONES))
        values[rng.random(values.shape) < 0.6] = 0.0
        values[rng.random(BIG_ZONES) < 0.1] = 0.0  # whole zero rows
        arrays[name] = values
    matrix = tessera.Matrix.from_arrays(arrays, type_codes=EVERY_CODE)
    return matrix, matrix.to_bytes()


def streamed(source, tables=None):
    """What iter_rows hands out, bit for bit, and the error that ends it."""
    seen = []
    try:
        for origin, rows in tessera.iter_rows(source, tables):
            seen.append((origin, rows.tobytes()))
    except TesseraError as exc:
        return seen, describe(exc)
    return seen, None


@pytest.mark.parametrize("kind", SOURCES)
def test_rows_and_errors_are_the_same_on_any_thread_count(threads, big, tmp_path, kind):
    _, image = big
    before = os_threads()
    for how in [None, "payload", "late payload", "order", "chunk", "truncated", "trailing"]:
        data, spoiled = (image, BIG_ZONES + 1) if how is None else damaged(image, how, BIG_ZONES)
        for tables in (None, ["TD", "T1", "T0", "T5", "TS", "T9"]):
            threads(1)
            expected = streamed(as_source(kind, data, tmp_path), tables)
            assert [origin for origin, _ in expected[0]] == list(range(1, spoiled)), how
            for count in THREAD_COUNTS:
                threads(count)
                assert streamed(as_source(kind, data, tmp_path), tables) == expected, (how, tables, count)
    assert os_threads() == before


def test_summaries_and_checks_are_the_same_on_any_thread_count(threads, big):
    _, image = big
    data, _ = damaged(image, "late payload", BIG_ZONES)
    threads(1)
    expected = repr(tessera.summarise(image))
    with pytest.raises(TesseraError) as failed:
        check(data)
    for count in THREAD_COUNTS:
        threads(count)
        assert repr(tessera.summarise(image)) == expected
        with pytest.raises(TesseraError) as caught:
            check(data)
        assert describe(caught.value) == describe(failed.value)


def test_streaming_writes_are_the_same_on_any_thread_count(threads, big, tmp_path):
    matrix, image = big
    before = os_threads()
    for count in [1, *THREAD_COUNTS]:
        threads(count)
        target = tmp_path / f"{count}.mat"
        write_streaming(target, matrix)
        assert target.read_bytes() == image, count
    assert os_threads() == before


def test_a_row_too_large_fails_the_write_the_same_on_any_thread_count(threads, tmp_path):
    # A "D" row of 8,190 random bit patterns needs a payload over the limit;
    # the writer meets the first one (origin 40) when it hands over the
    # batch of origins that holds it (how many origins a batch holds depends
    # on the thread count), and the old file stays.
    zones = 8190
    rng = np.random.default_rng(5)
    good = np.zeros((1, zones))
    bad = rng.integers(0, 2**63, (1, zones)).view(np.float64)
    target = tmp_path / "big.mat"
    outcomes = set()
    for count in [1, *THREAD_COUNTS]:
        threads(count)
        target.write_bytes(b"the old file")
        written = 0
        with pytest.raises(TesseraWriterError) as caught:
            with tessera.open_writer(target, zones, {"D": "D"}) as w:
                for origin in range(1, zones + 1):
                    w.write_rows(bad if origin in (40, 50) else good)
                    written += 1
        outcomes.add(describe(caught.value))
        assert written >= 39  # not before the bad origin was given
        assert caught.value.kind == "payload_too_large"
        assert target.read_bytes() == b"the old file"
        assert leftovers(tmp_path) == []
    assert len(outcomes) == 1, outcomes

