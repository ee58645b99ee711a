"""Functions a module defines report that module, as functions of a Python module do."""
import importlib
import re
import types
from pathlib import Path

import pytest

# Every module line, the protobuf schema modules included.
_CMAKE = Path(__file__).parents[1] / "src" / "corvane" / "modules.cmake"
_MODULES = re.findall(r"corvane_(?:module|proto_schema)\(([\w.]+)", _CMAKE.read_text())


@pytest.mark.parametrize("name", _MODULES)
def test_module_level_functions_know_their_module(name):
    module = importlib.import_module(name)
    nameless = [
        key
        for key, value in vars(module).items()
        if callable(value) and not isinstance(value, type) and getattr(value, "__module__", "") is None
    ]
    assert nameless == []


def _compiled_callables(module):
    """(where, callable) of every compiled function a module defines: its module-level
    functions and the methods, class methods, static methods and property accessors of its
    classes."""
    found = []
    for key, value in vars(module).items():
        if isinstance(value, type):
            if value.__module__ != module.__name__:
                continue
            for member_key, member in vars(value).items():
                if isinstance(member, (classmethod, staticmethod)):
                    member = member.__func__
                if isinstance(member, property):
                    for accessor in (member.fget, member.fset):
                        if _is_compiled(accessor, module.__name__):
                            found.append(("%s.%s" % (key, member_key), accessor))
                elif _is_compiled(member, module.__name__):
                    found.append(("%s.%s" % (key, member_key), member))
        elif _is_compiled(value, module.__name__):
            found.append((key, value))
    return found


def _is_compiled(value, module_name=None):
    # The toolkit's functions, and builtins of the module's own (pybind11's or raw ones).
    if type(value).__module__ == "corvane" and type(value).__name__ == "function":
        return True
    return isinstance(value, types.BuiltinFunctionType) and (
        module_name is not None and getattr(value, "__module__", None) == module_name)


def _resolve(module_name, qualname):
    obj = importlib.import_module(module_name)
    for part in qualname.split("."):
        obj = vars(obj)[part]
        if isinstance(obj, (classmethod, staticmethod)):
            obj = obj.__func__
        elif isinstance(obj, property):
            obj = obj.fget
    return obj


@pytest.mark.parametrize("name", _MODULES)
def test_compiled_functions_read_as_defs_of_their_module(name):
    # __module__ and __qualname__ name the function as a def there would: looking the name
    # up again (as pickle does) finds the function itself.
    module = importlib.import_module(name)
    wrong = [
        (where, fn.__module__, fn.__qualname__)
        for where, fn in _compiled_callables(module)
        if _resolve(fn.__module__, fn.__qualname__) is not fn
    ]
    assert wrong == []


@pytest.mark.parametrize("name", _MODULES)
def test_keyword_name_that_is_not_text_is_a_type_error(run_python, name):
    # A lone surrogate cannot be encoded: every compiled callable still refuses it with the
    # interpreter's TypeError, in a child process so that a crash shows as a failure.
    proc = run_python(
        """
        import importlib, sys
        sys.path.insert(0, %r)
        import test_module_functions as t
        module = importlib.import_module(%r)
        bad = []
        for where, fn in t._compiled_callables(module):
            try:
                fn(**{"\\udc80": 1})
            except TypeError:
                continue
            except Exception as e:
                got = (type(e), repr(e))
            else:
                got = (None, "no error")
            # A function that takes any keyword (**kwargs) takes this one as any other name.
            try:
                fn(**{"no_such_keyword": 1})
            except Exception as e:
                plain = type(e)
            else:
                plain = None
            if got[0] is not plain:
                bad.append((where, got[1]))
        print(bad)
        """
        % (str(Path(__file__).parent), name),
        check=False,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "[]"
