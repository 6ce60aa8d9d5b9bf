"""The extension module as imported: its attributes, __all__, docstring and
the exception hierarchy that core errors are raised as."""

import gc
import importlib.util
import inspect
import io
import subprocess
import weakref

import pytest

import tessera
from tessera import _tessera

ALL_NAMES = [
    "__doc__",
    "TesseraError",
    "TesseraIoError",
    "TesseraParseError",
    "TesseraValidationError",
    "TesseraWriterError",
    "TableDef",
    "TableInfo",
    "SchemaResult",
    "_MatrixCore",
]
SUBCLASSES = ["TesseraIoError", "TesseraParseError", "TesseraValidationError", "TesseraWriterError"]
EXCEPTIONS = ["TesseraError", *SUBCLASSES]
PRIVATE_CLASSES = ["_Stack", "_RowReader", "_RowWriter"]
MODULE_DOC = "Low-level core bindings for tessera.\n\nImport the public `tessera` package for normal use."


def load_fresh_module():
    """Import the extension a second time as a new module object."""
    found = importlib.util.spec_from_file_location("tessera._tessera", _tessera.__file__)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_all_lists_the_ten_names_in_order():
    assert _tessera.__all__ == ALL_NAMES


def test_module_docstring():
    assert _tessera.__doc__ == MODULE_DOC


def test_module_holds_its_listed_names_and_private_classes_and_no_functions():
    # The package's own additions are underscore-named classes outside __all__.
    names = {name for name in vars(_tessera) if not name.startswith("__")}
    assert names == set(ALL_NAMES[1:]) | set(PRIVATE_CLASSES)
    assert all(inspect.isclass(getattr(_tessera, name)) for name in names)
    assert [name for name, value in vars(_tessera).items() if inspect.isroutine(value)] == []


@pytest.mark.parametrize("name", PRIVATE_CLASSES)
def test_private_classes_are_immutable_and_final(name):
    cls = getattr(_tessera, name)
    assert cls.__module__ == "tessera._tessera"
    with pytest.raises(TypeError) as info:
        cls.added = 1
    assert str(info.value) == f"cannot set 'added' attribute of immutable type 'tessera._tessera.{name}'"
    with pytest.raises(TypeError):
        delattr(cls, "__doc__")
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})


def test_stack_class_has_only_static_methods_and_no_instances():
    with pytest.raises(TypeError) as info:
        _tessera._Stack()
    assert str(info.value) == "cannot create 'tessera._tessera._Stack' instances"
    assert {
        name: getattr(_tessera._Stack, name).__text_signature__
        for name in ("read", "read_header", "write", "table_infos")
    } == {
        "read": "(source, table_names=None, threads=1, /)",
        "read_header": "(source, /)",
        "write": "(target, zone_count, tables, arrays, banner=None, run_id=None, threads=1, /)",
        "table_infos": "(tables, /)",
    }
    with pytest.raises(TypeError) as info:
        _tessera._Stack.read()
    assert str(info.value) == "_Stack.read() missing 1 required positional argument: 'source'"


def test_a_cycle_through_a_row_readers_file_object_is_collected():
    class Source(io.BytesIO):
        pass

    image = _tessera._MatrixCore.create(3, [("A", "D")]).to_bytes()
    source = Source(image)
    source.reader = _tessera._RowReader(source)  # the reader keeps the file object: a cycle
    assert source.reader.next_batch() == (1, 3)
    gone = weakref.ref(source)
    del source
    gc.collect()
    assert gone() is None


def test_internal_error_class_is_not_a_module_attribute():
    assert not hasattr(_tessera, "InternalError")


def test_second_import_is_a_new_module_sharing_the_classes():
    fresh = load_fresh_module()
    assert fresh is not _tessera
    assert fresh.__all__ == ALL_NAMES
    assert fresh.__doc__ == MODULE_DOC
    for name in ALL_NAMES[1:] + PRIVATE_CLASSES:
        assert getattr(fresh, name) is getattr(_tessera, name), name


def test_base_exception_class():
    err = _tessera.TesseraError
    assert err.__bases__ == (Exception,)
    assert err.__name__ == "TesseraError"
    assert err.__module__ == "tessera"
    assert err.__doc__ == "Base exception for tessera parse, validation, and write failures."


@pytest.mark.parametrize("name", SUBCLASSES)
def test_subclass_exceptions(name):
    cls = getattr(_tessera, name)
    assert cls.__bases__ == (_tessera.TesseraError,)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "tessera"
    assert cls.__doc__ is None


@pytest.mark.parametrize(
    "name, builtin",
    [
        ("TesseraIoError", OSError),
        ("TesseraValidationError", ValueError),
        ("TesseraParseError", ValueError),
        ("TesseraWriterError", OSError),
    ],
)
def test_exceptions_derive_from_no_other_builtin_category(name, builtin):
    assert not issubclass(getattr(_tessera, name), builtin)


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exceptions_define_nothing_of_their_own(name):
    cls = getattr(_tessera, name)
    own = set(vars(cls)) - {"__module__", "__doc__", "__weakref__", "__dict__"}
    assert own == set()
    instance = cls("message")
    assert instance.args == ("message",)
    assert str(instance) == "message"
    # Only instances made from core errors carry these.
    assert not hasattr(instance, "kind")
    assert not hasattr(instance, "offset")


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exceptions_are_caught_as_tessera_error(name):
    with pytest.raises(_tessera.TesseraError):
        raise getattr(_tessera, name)("x")


@pytest.mark.parametrize("name", EXCEPTIONS + ["TableDef", "TableInfo", "SchemaResult"])
def test_package_reexports_module_objects(name):
    assert getattr(tessera, name) is getattr(_tessera, name)
    assert name in tessera.__all__


@pytest.mark.nm
def test_module_exports_only_its_init_function():
    # Anything else exported would let another library's symbols interpose on
    # the core's, and sends calls into the core through the PLT.
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", _tessera.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit__tessera"]
