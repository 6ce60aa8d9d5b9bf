"""Hand-built matrix file images for the Python tests: header records and row
records assembled field by field, so that a test can break exactly one field;
and seeded damage to whole images, for the tests that compare how readers fail."""

import struct

import numpy as np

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


def record_starts(image):
    """The offsets of the row records of a whole file image."""
    at = image.index(b"ROW\0") + 4
    starts = []
    while at < len(image):
        starts.append(at)
        at += 5 + int.from_bytes(image[at + 3 : at + 5], "little") - 2
    return starts


def mutations(image, seed, count):
    """Damaged copies of `image`: a record's origin, table, chunk size or
    payload changed, or bytes cut or inserted, one to three at once, so that
    early and late defects of every batch meet."""
    rng = np.random.default_rng(seed)
    starts = record_starts(image)
    for _ in range(count):
        data = bytearray(image)
        for _ in range(int(rng.integers(1, 4))):
            at = starts[int(rng.integers(0, len(starts)))] + int(rng.integers(0, 8))
            action = rng.integers(0, 4)
            if action == 0:
                data[at] ^= 1 << int(rng.integers(0, 8))
            elif action == 1:
                data[at] = int(rng.choice([0x00, 0x01, 0x7F, 0x80, 0x81, 0xFE, 0xFF]))
            elif action == 2:
                del data[at : at + int(rng.integers(1, 9))]
            else:
                data[at:at] = bytes(rng.integers(0, 256, int(rng.integers(1, 9)), dtype=np.uint8))
        yield bytes(data)
    yield image + b"\0"
    yield image[:-1]
