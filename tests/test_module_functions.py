"""Functions a module defines report that module, as functions of a Python module do."""
import importlib
import re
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
