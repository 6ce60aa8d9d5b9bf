"""Hand-built matrix file images for the Python tests: header records and row
records assembled field by field, so that a test can break exactly one field."""

import struct

DEFAULT_BANNER = "MAT PGM=TESSERA VER=0.4.3"
DEFAULT_RUN_ID = "TESSERA"
# The payload of a row whose values are all zero.
ZERO_ROW = b"\x80\x80\x00"


def record(payload: bytes) -> bytes:
    """One header record: its 4-byte length (payload + 4), then the payload."""
    return struct.pack("<I", len(payload) + 4) + payload


def header(
    zones=1,
    tables=(("A", "2"),),
    *,
    banner=DEFAULT_BANNER.encode(),
    run_id=b"ID=" + DEFAULT_RUN_ID.encode(),
    par=None,
    mvr=None,
    marker=b"ROW\0",
) -> bytes:
    """The five header records; any record's payload may be given as is."""
    if par is None:
        par = f"PAR Zones={zones} M={len(tables)}".encode() + b"\0"
    if mvr is None:
        mvr = f"MVR {len(tables)}".encode() + b"\0" + b"".join(f"{n}={c}".encode() + b"\0" for n, c in tables)
    return record(banner + b"\0") + record(run_id + b"\0") + record(par) + record(mvr) + record(marker)


def row(origin, table, payload=ZERO_ROW, chunk=None) -> bytes:
    """One row record: origin (u16), table (u8), chunk size (u16, payload + 2), payload."""
    if chunk is None:
        chunk = len(payload) + 2
    return struct.pack("<HBH", origin, table, chunk) + payload


def zero_matrix(zones=1, tables=(("A", "2"),)) -> bytes:
    """A complete file image whose every value is zero."""
    body = b"".join(row(o, t) for o in range(1, zones + 1) for t in range(1, len(tables) + 1))
    return header(zones, tables) + body
