"""Core failures as Python exceptions: for real reading, selection, schema and
writing failures, the class chosen by the error's category, the `kind` code,
the byte `offset` (0 is an offset, not None), and the message with or without
its "at byte offset" prefix. Inputs are built byte by byte so that each breaks
exactly one rule. The classes the package raises for the same faults are
tested with the package."""

import pytest

from support import header, record, row, zero_matrix
from tessera._tessera import (
    TesseraError,
    TesseraIoError,
    TesseraParseError,
    TesseraValidationError,
    _MatrixCore,
)

ONE = header(1, [("A", "2")])  # 1 zone, 1 table
TWO = header(1, [("A", "2"), ("B", "D")])  # 1 zone, 2 tables
REC1_END = 4 + len(b"MAT PGM=TESSERA VER=0.4.3\0")  # 30
REC3_END_ONE = len(ONE) - len(record(b"MVR 1\0A=2\0")) - 8


def prefixed(offset, text):
    return f"at byte offset {offset}: {text}"


READING_FAILURES = [
    # (bytes, class, kind, offset, message)
    (b"", TesseraParseError, "unexpected_eof", 0, prefixed(0, "unexpected end of file")),
    (b"\x1e\x00", TesseraParseError, "unexpected_eof", 2, prefixed(2, "unexpected end of file")),
    (
        b"\x03\x00\x00\x00",
        TesseraParseError,
        "invalid_header_length",
        4,
        prefixed(4, "invalid header record length: record 1 has 3 bytes (minimum 4)"),
    ),
    (
        b"\x01\x00\x10\x00",
        TesseraParseError,
        "invalid_header_length",
        4,
        prefixed(4, "invalid header record length: record 1 has 1048577 bytes (minimum 4)"),
    ),
    (ONE[:10], TesseraParseError, "unexpected_eof", 10, prefixed(10, "unexpected end of file")),
    (
        header(par=b"PAR Zones=3\0"),
        TesseraParseError,
        "invalid_par",
        REC1_END + 15 + 16,
        prefixed(REC1_END + 15 + 16, "invalid parameter record (PAR): missing M= token"),
    ),
    (
        header(par=b"PAR Zones=70000 M=1\0"),
        TesseraParseError,
        "invalid_par",
        REC1_END + 15 + 24,
        prefixed(REC1_END + 15 + 24, "invalid parameter record (PAR): invalid Zones value: 70000"),
    ),
    (
        header(mvr=b"MVR 1\0A=s\0"),
        TesseraValidationError,
        "invalid_type_code",
        REC3_END_ONE + 14,
        prefixed(REC3_END_ONE + 14, "invalid type code: expected one of '0'..'9', 'S', 'D'; got \"s\""),
    ),
    (
        header(mvr=b"MVR 2\0A=2\0B=2\0"),
        TesseraParseError,
        "table_count_mismatch",
        REC3_END_ONE + 18,
        prefixed(REC3_END_ONE + 18, "table count mismatch between PAR and MVR: PAR=1, MVR=2"),
    ),
    (
        header(marker=b"ROW"),
        TesseraParseError,
        "missing_row_marker",
        len(ONE) - 1,
        prefixed(len(ONE) - 1, "missing ROW data-start marker in header"),
    ),
    (ONE, TesseraParseError, "unexpected_eof", len(ONE), prefixed(len(ONE), "unexpected end of file")),
    (
        ONE + row(2, 1),
        TesseraParseError,
        "invalid_row_index",
        len(ONE),
        prefixed(len(ONE), "row index out of range: row 2, table 1 (expected row 1..=1, table 1..=1)"),
    ),
    (
        TWO + row(1, 2),
        TesseraParseError,
        "row_order_violation",
        len(TWO),
        prefixed(len(TWO), "row order violation: expected row 1, table 1; got row 1, table 2"),
    ),
    (
        ONE + row(1, 1, chunk=1),
        TesseraParseError,
        "invalid_chunk_size",
        len(ONE) + 3,
        prefixed(len(ONE) + 3, "invalid row record chunk size: expected at least 2, got 1"),
    ),
    (
        ONE + row(1, 1, payload=b"\x81\x80\x00"),
        TesseraParseError,
        "invalid_preamble",
        len(ONE) + 5,
        prefixed(len(ONE) + 5, "invalid row preamble: expected 0x80 0x80, got 0x81 0x80"),
    ),
    (
        zero_matrix(1) + b"\x00",
        TesseraParseError,
        "trailing_bytes",
        len(zero_matrix(1)),
        prefixed(len(zero_matrix(1)), "trailing bytes after the final expected row record"),
    ),
]


@pytest.mark.parametrize("data, cls, kind, offset, message", READING_FAILURES)
def test_reading_failures(tmp_path, data, cls, kind, offset, message):
    path = tmp_path / "bad.mat"
    path.write_bytes(data)
    for read in (
        lambda: _MatrixCore.from_bytes(data),
        lambda: _MatrixCore.open(path),
        lambda: _MatrixCore.from_bytes_tables(data, ["A"]),
        lambda: _MatrixCore.open_tables(path, ["A"]),
    ):
        with pytest.raises(TesseraError) as info:
            read()
        exc = info.value
        assert type(exc) is cls
        assert (exc.kind, exc.offset, str(exc), exc.args) == (kind, offset, message, (message,))
        assert type(exc.offset) is int


def test_the_valid_images_behind_the_failures_read():
    # The broken inputs differ from these in exactly the field they break.
    assert _MatrixCore.from_bytes(zero_matrix(1)).get(1, 1, 1) == 0.0
    assert _MatrixCore.from_bytes(TWO + row(1, 1) + row(1, 2)).table_count == 2


@pytest.mark.parametrize(
    "call, cls, kind, message",
    [
        (
            lambda tmp: _MatrixCore.open(tmp / "missing.mat"),
            TesseraIoError,
            "io",
            "I/O error: No such file or directory (os error 2)",
        ),
        (
            lambda tmp: _MatrixCore.from_bytes_tables(zero_matrix(1), ["Q"]),
            TesseraValidationError,
            "table_not_found",
            'table not found in header: "Q"',
        ),
        (
            lambda tmp: _MatrixCore.from_bytes_tables(zero_matrix(1), []),
            TesseraValidationError,
            "invalid_table_count",
            "invalid table configuration: at least one table name must be provided",
        ),
        (
            lambda tmp: _MatrixCore.create(0, [("A", "2")]),
            TesseraValidationError,
            "invalid_zone_count",
            "invalid zone count: expected 1..=32000",
        ),
        (
            lambda tmp: _MatrixCore.validate_schema(3, [("A", "2")] * 256),
            TesseraValidationError,
            "invalid_table_count",
            None,
        ),
        (
            lambda tmp: _MatrixCore.create(3, [("", "2")]),
            TesseraValidationError,
            "invalid_table_name",
            None,
        ),
        (
            lambda tmp: _MatrixCore.create(3, [("A", "2")]).write(tmp / "missing" / "m.mat"),
            TesseraIoError,
            "io",
            "I/O error: No such file or directory (os error 2)",
        ),
    ],
)
def test_failures_without_offset(tmp_path, call, cls, kind, message):
    with pytest.raises(TesseraError) as info:
        call(tmp_path)
    exc = info.value
    assert type(exc) is cls and exc.kind == kind and exc.offset is None
    assert not str(exc).startswith("at byte offset")
    if message is not None:
        assert str(exc) == message


@pytest.mark.parametrize("tables", [[("", "2")], [("A", "2"), ("Zürich", "D")]])
def test_matrix_that_reads_but_cannot_be_written(tmp_path, tables):
    # Table names are checked when writing, not when reading.
    core = _MatrixCore.from_bytes(zero_matrix(1, tables))
    target = tmp_path / "out.mat"
    target.write_bytes(b"keep")
    for write in (core.to_bytes, lambda: bytes(core), lambda: core.write(target)):
        with pytest.raises(TesseraValidationError) as info:
            write()
        assert info.value.kind == "invalid_table_name" and info.value.offset is None
        assert str(info.value).startswith("invalid table name: ")
    assert target.read_bytes() == b"keep"  # refused before the file is opened


def test_argument_errors_are_builtin_without_core_attributes():
    core = _MatrixCore.create(3, [("A", "2")])
    for call in (
        lambda: core.get(0, 1, 1),
        lambda: core.get(1, 0, 1),
        lambda: core.get(1.0, 1, 1),
        lambda: core.get(1, 70000, 1),
        lambda: _MatrixCore.open(b"x"),
        lambda: _MatrixCore.create(3, [("A", 11)]),
    ):
        with pytest.raises((TypeError, ValueError, OverflowError)) as info:
            call()
        assert not isinstance(info.value, TesseraError)
        assert not hasattr(info.value, "kind") and not hasattr(info.value, "offset")


def test_the_extension_keeps_its_classes(tmp_path):
    # The package's subclasses are the package's: the extension raises its own.
    with pytest.raises(TesseraIoError) as caught:
        _MatrixCore.open(tmp_path / "missing.mat")
    assert type(caught.value) is TesseraIoError and not isinstance(caught.value, OSError)
    with pytest.raises(TesseraParseError) as parse:
        _MatrixCore.from_bytes(b"")
    assert type(parse.value) is TesseraParseError and not isinstance(parse.value, ValueError)
