"""Argument conversions reachable through TableDef: the type code in every
form it may take and every refusal with its exact text. The other
conversions (tables, table names, paths, bytes, zone counts, optional texts)
are reached through the _MatrixCore entry points and tested with them."""

import pytest

from tessera._tessera import TableDef

from support import Index

TYPE_CODE_TYPE_ERROR = "type code must be int 0..9 or string '0'..'9', 'S', or 'D'"


class FailingIndex:
    def __index__(self):
        raise RuntimeError("no index")


class Code(str):
    pass


class Int(int):
    pass


@pytest.mark.parametrize(
    "code, expected",
    [
        *[(n, str(n)) for n in range(10)],
        *[(str(n), str(n)) for n in range(10)],
        ("S", "S"),
        ("D", "D"),
        (Int(4), "4"),
        (Index(7), "7"),
        (Code("S"), "S"),
    ],
)
def test_type_code_accepted(code, expected):
    assert TableDef("A", code).type_code == expected


def test_type_code_accepts_numpy_integers():
    np = pytest.importorskip("numpy")
    assert TableDef("A", np.int64(3)).type_code == "3"
    assert TableDef("A", np.uint8(9)).type_code == "9"


@pytest.mark.parametrize(
    "code",
    [True, False, 256, -1, 2**70, -(2**70), 2.0, None, b"2", [2], (2,), Index(300), FailingIndex(), object()],
)
def test_type_code_type_errors(code):
    with pytest.raises(TypeError) as exc:
        TableDef("A", code)
    # The type code conversion is not subject to the argument naming rule.
    assert str(exc.value) == TYPE_CODE_TYPE_ERROR


@pytest.mark.parametrize("code", [10, 11, 99, 255, Index(12)])
def test_type_code_precision_errors(code):
    with pytest.raises(ValueError) as exc:
        TableDef("A", code)
    assert str(exc.value) == f"invalid fixed-point precision {int(code.__index__())}; expected 0..9"


@pytest.mark.parametrize(
    "code, shown",
    [
        ("s", '"s"'),
        ("d", '"d"'),
        ("", '""'),
        ("10", '"10"'),
        ("2 ", '"2 "'),
        ("SD", '"SD"'),
        ("x", '"x"'),
        ('"', r'"\""'),
        ("\\", r'"\\"'),
        ("\n", r'"\n"'),
        ("٣", '"٣"'),  # a digit, but not an ASCII one
        ("\ud800", r'"\u{d800}"'),
        ("a\udfffb", r'"a\u{dfff}b"'),
    ],
)
def test_type_code_string_errors(code, shown):
    with pytest.raises(ValueError) as exc:
        TableDef("A", code)
    assert str(exc.value) == f"invalid type code {shown}; expected '0'..'9', 'S', or 'D'"


def test_type_code_errors_carry_no_core_attributes():
    with pytest.raises(ValueError) as exc:
        TableDef("A", "s")
    assert not hasattr(exc.value, "kind")
    assert not hasattr(exc.value, "offset")
