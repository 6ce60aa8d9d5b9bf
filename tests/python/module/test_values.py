"""The value classes TableDef, TableInfo and SchemaResult and the conventions
every extension class shares, including the argument binding messages."""

import weakref

import pytest

from tessera import _tessera
from tessera._tessera import SchemaResult, TableDef, TableInfo

CLASSES = ["TableDef", "TableInfo", "SchemaResult", "_MatrixCore"]
NO_CONSTRUCTOR = ["TableInfo", "SchemaResult", "_MatrixCore"]
Py_TPFLAGS_BASETYPE = 1 << 10


@pytest.mark.parametrize("name", CLASSES)
def test_class_identity(name):
    cls = getattr(_tessera, name)
    assert cls.__module__ == "tessera._tessera"
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    assert cls.__doc__ is None


@pytest.mark.parametrize("name", CLASSES)
def test_classes_cannot_be_subclassed(name):
    cls = getattr(_tessera, name)
    assert not cls.__flags__ & Py_TPFLAGS_BASETYPE
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"index": 1})])
def test_classes_without_constructor_refuse_instantiation(name, args, kwargs):
    cls = getattr(_tessera, name)
    with pytest.raises(TypeError) as exc:
        cls(*args, **kwargs)
    assert str(exc.value) == f"cannot create 'tessera._tessera.{name}' instances"


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_object_new_cannot_bypass_the_refusal(name):
    with pytest.raises(TypeError, match="is not safe"):
        object.__new__(getattr(_tessera, name))


def test_signatures_are_text_only():
    assert TableDef.__text_signature__ == "(name, type_code, /)"
    assert TableDef.__doc__ is None
    assert SchemaResult.tables.__text_signature__ == "($self, /)"
    assert SchemaResult.tables.__doc__ is None


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("A", 2), {}),
        (("A", "2"), {}),
        ((), {"name": "A", "type_code": 2}),
        ((), {"type_code": "2", "name": "A"}),
        (("A",), {"type_code": 2}),
    ],
)
def test_table_def_binds_by_position_or_keyword(args, kwargs):
    d = TableDef(*args, **kwargs)
    assert (d.name, d.type_code) == ("A", "2")


def test_table_def_through_explicit_new():
    d = TableDef.__new__(TableDef, "A", "S")
    assert (d.name, d.type_code) == ("A", "S")


class Name(str):
    pass


@pytest.mark.parametrize("name", ["", "Trips AM", "a=b", "Zürich", "\x00", Name("sub")])
def test_table_def_keeps_any_str_name(name):
    d = TableDef(name, "D")
    assert d.name == name
    assert type(d.name) is str


@pytest.mark.parametrize(
    "name, message",
    [
        (1, "argument 'name': 'int' object is not an instance of 'str'"),
        (None, "argument 'name': 'None' is not an instance of 'str'"),
        (b"A", "argument 'name': 'bytes' object is not an instance of 'str'"),
        (TableDef("A", 1), "argument 'name': 'TableDef' object is not an instance of 'str'"),
    ],
)
def test_table_def_refuses_name_that_is_not_str(name, message):
    with pytest.raises(TypeError) as exc:
        TableDef(name, 2)
    assert str(exc.value) == message


def test_table_def_converts_name_before_type_code():
    with pytest.raises(TypeError, match="^argument 'name'"):
        TableDef(1, "bad")


def test_table_def_refuses_name_without_utf8_form():
    with pytest.raises(UnicodeEncodeError):
        TableDef("\ud800", 2)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("A", 2, 3), {}, "TableDef.__new__() takes 2 positional arguments but 3 were given"),
        (("A", 2, 3, 4), {}, "TableDef.__new__() takes 2 positional arguments but 4 were given"),
        (("A",), {}, "TableDef.__new__() missing 1 required positional argument: 'type_code'"),
        ((), {"type_code": 2}, "TableDef.__new__() missing 1 required positional argument: 'name'"),
        ((), {}, "TableDef.__new__() missing 2 required positional arguments: 'name' and 'type_code'"),
        (("A", 2), {"size": 1}, "TableDef.__new__() got an unexpected keyword argument 'size'"),
        (("A", 2), {"Name": "B"}, "TableDef.__new__() got an unexpected keyword argument 'Name'"),
        (("A", 2), {"name": "B"}, "TableDef.__new__() got multiple values for argument 'name'"),
        (("A",), {"name": "B", "type_code": 2}, "TableDef.__new__() got multiple values for argument 'name'"),
    ],
)
def test_table_def_binding_messages(args, kwargs, message):
    with pytest.raises(TypeError) as exc:
        TableDef(*args, **kwargs)
    assert str(exc.value) == message


def test_keyword_names_built_at_run_time_are_matched_by_value():
    # Not the interned literal: forces the comparison by value.
    key = "".join(["type", "_", "code"])
    d = TableDef("A", **{key: "S"})
    assert d.type_code == "S"


def test_table_def_has_identity_equality_and_hash():
    a, b = TableDef("A", 2), TableDef("A", 2)
    assert a == a
    assert a != b
    assert len({a, b}) == 2
    assert hash(a) == hash(a)
    with pytest.raises(TypeError):
        a < b  # noqa: B015


@pytest.mark.parametrize("attribute", ["name", "type_code"])
def test_table_def_members_are_read_only(attribute):
    d = TableDef("A", 2)
    with pytest.raises(AttributeError):
        setattr(d, attribute, "B")
    with pytest.raises(AttributeError):
        delattr(d, attribute)
    assert (d.name, d.type_code) == ("A", "2")


def test_table_def_takes_no_new_attributes_or_weak_references():
    d = TableDef("A", 2)
    assert not hasattr(d, "__dict__")
    with pytest.raises(AttributeError):
        d.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(d)


@pytest.mark.parametrize("name", ["TableInfo", "SchemaResult"])
def test_value_classes_expose_only_their_members(name):
    cls = getattr(_tessera, name)
    members = {
        "TableInfo": {"index", "name", "type_code"},
        "SchemaResult": {"zone_count", "banner", "run_id", "tables"},
    }[name]
    assert members <= set(vars(cls))
    assert "__dict__" not in vars(cls) and "__weakref__" not in vars(cls)
    assert "table_count" not in vars(cls)


@pytest.mark.parametrize(
    "name, code, expected",
    [
        ("A", 2, 'TableDef(name="A", type_code="2")'),
        ("A", "S", 'TableDef(name="A", type_code="S")'),
        ("", "D", 'TableDef(name="", type_code="D")'),
        ('say "hi"', 0, r'TableDef(name="say \"hi\"", type_code="0")'),
        ("a\\b", 0, r'TableDef(name="a\\b", type_code="0")'),
        ("it's", 0, 'TableDef(name="it\'s", type_code="0")'),
        ("\t\r\n\x00", 0, r'TableDef(name="\t\r\n\0", type_code="0")'),
        ("\x01\x7f", 0, r'TableDef(name="\u{1}\u{7f}", type_code="0")'),
        ("Zürich ÅB", 0, 'TableDef(name="Zürich ÅB", type_code="0")'),
        ("\u00a0\u200b\u2028\ue000", 0, r'TableDef(name="\u{a0}\u{200b}\u{2028}\u{e000}", type_code="0")'),
        ("e\u0301", 0, r'TableDef(name="e\u{301}", type_code="0")'),
    ],
)
def test_table_def_repr(name, code, expected):
    assert repr(TableDef(name, code)) == expected
