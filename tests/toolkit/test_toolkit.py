import abc
import copy
import functools
import pickle
import types

import pytest

from corvane import _toolkit_selftest as tk
from corvane.utils.exception import APIException


class Base(object):
    def greet(self):
        return "base"


@pytest.fixture(scope="module")
def probe():
    scope = types.ModuleType("probe_scope")
    return tk.make_class(scope, Base)


def test_class_has_python_base_and_exact_names(probe):
    assert issubclass(probe, Base)
    assert probe.__name__ == probe.__qualname__ == "Probe"
    assert probe.__module__ == "probe_scope"
    assert probe.__doc__ == "A probe class."
    p = probe(21)
    assert p.greet() == "base"
    assert p.__dict__ == {"_value": 21}


def test_methods_bind_and_keep_docs(probe):
    p = probe(4)
    assert p.double() == 8
    assert probe.double.__doc__ == "Twice the value."
    assert probe.__init__.__name__ == "__init__"
    with pytest.raises(TypeError):
        probe()


def test_read_only_property_with_exact_doc(probe):
    p = probe(5)
    assert p.value == 5
    assert probe.value.__doc__ == "The stored value."
    with pytest.raises(AttributeError):
        p.value = 6


def test_classmethod_and_staticmethod(probe):
    class Sub(probe):
        pass

    made = Sub.create(7)
    assert type(made) is Sub and made.value == 7
    assert probe.add(2, 3) == 5


def test_python_subclass_overrides_and_calls_super(probe):
    class Sub(probe):
        def double(self):
            return super().double() + 1

    assert Sub(2).double() == 5


def test_abc_metaclass_sees_methods():
    class Abstract(abc.ABC):
        @abc.abstractmethod
        def double(self):
            pass

    cls = tk.make_class(types.ModuleType("m"), Abstract)
    assert type(cls) is abc.ABCMeta
    assert cls(3).double() == 6  # the C++ method satisfies the abstract one


def test_instances_copy_and_pickle():
    import sys

    mod = types.ModuleType("toolkit_pickle_scope")
    sys.modules[mod.__name__] = mod
    cls = tk.make_class(mod, Base)
    p = cls([1, 2])
    q = pickle.loads(pickle.dumps(p))
    assert type(q) is cls and q.value == [1, 2]
    r = copy.deepcopy(p)
    assert r.value == [1, 2] and r.value is not p.value


def test_decorator_wrapper_binds_as_method():
    class C(object):
        @tk.counted
        def add(self, a, b=0):
            """Adds."""
            return a + b

    c = C()
    assert c.add(1, b=2) == 3
    assert C.add.calls == [(c, 1)]
    assert C.add.__name__ == "add" and C.add.__doc__ == "Adds."
    assert C.add.__qualname__.endswith("C.add")
    assert C.add.__wrapped__(c, 5) == 5
    # a wrapper accepts update_wrapper again, like a function
    functools.update_wrapper(C.add, len)
    assert C.add.__name__ == "len"


def test_plain_function_wrapper():
    w = tk.counted(lambda x: x * 2)
    assert w(4) == 8
    assert w.__get__(None, object) is w


@pytest.mark.parametrize("message", ["消息", None, ("a", "b"), {"code": 1}])
def test_raise_system_exception(message):
    with pytest.raises(APIException) as info:
        tk.raise_api(message)
    assert info.value.args == (message,)
    assert info.value.error is message


def test_lookup_sees_replacements(monkeypatch):
    import time

    monkeypatch.setattr(time, "sleep", "patched")
    assert tk.lookup("time", "sleep") == "patched"


@pytest.mark.parametrize(
    "value, ns",
    [
        (0, 0),
        ("2020-01-02", 1577923200000000000),
        ("2020-01-02 09:31:00", 1577957460000000000),
    ],
)
def test_time_conversions(value, ns):
    import pandas as pd

    assert tk.to_ns(value) == ns
    assert tk.ns_to_timestamp(ns) == pd.Timestamp(ns)
    assert tk.to_date8(value) == pd.Timestamp(ns).strftime("%Y%m%d")


@pytest.mark.parametrize("value, error", [
    (None, TypeError),
    (float("nan"), ValueError),
    ("NaT", ValueError),
    (__import__("numpy").datetime64("NaT"), ValueError),
    (__import__("pandas").NaT, ValueError),
])
def test_a_value_without_a_time_has_no_nanoseconds(value, error):
    with pytest.raises(error):
        tk.to_ns(value)


class _Index(object):
    def __init__(self, value):
        self.value = value

    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


class _Float(object):
    def __init__(self, value):
        self.value = value

    def __float__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


def _as_python_takes(kind, value, low, high):
    """What the parameter must do: operator.index() or float() of the value (minus the
    texts float() would parse), then the C type's range."""
    import operator

    if kind == "int":
        if isinstance(value, float):
            raise TypeError("must be int")
        n = operator.index(value)
        if not low <= n <= high:
            raise OverflowError(n)
        return n
    if isinstance(value, (str, bytes)):
        raise TypeError("must be float")
    return float(value)


_INT64 = (-2 ** 63, 2 ** 63 - 1)
_PARAMETERS = {
    "int64": (lambda v: tk.typed_probe(v, "s")[0], "int", _INT64),
    "int32": (tk.int32_probe, "int", (-2 ** 31, 2 ** 31 - 1)),
    "uint64": (tk.uint64_probe, "int", (0, 2 ** 64 - 1)),
    "ns_to_timestamp": (lambda v: tk.ns_to_timestamp(v).value, "int", _INT64),
    "double": (tk.float_probe, "float", None),
}


def _number_inputs():
    import decimal
    import fractions

    import numpy as np

    return [
        ("int", 7), ("bool", True), ("negative", -3), ("big", 2 ** 40),
        ("int32 limit", 2 ** 31), ("int64 limit", 2 ** 63), ("negative limit", -2 ** 63 - 1),
        ("np.int64", np.int64(-5)), ("np.uint64 max", np.uint64(2 ** 64 - 1)),
        ("np.float64", np.float64(2.5)), ("float", 2.7), ("Decimal", decimal.Decimal("2.7")),
        ("Fraction", fractions.Fraction(5, 2)), ("index", _Index(9)),
        ("index raising", _Index(ValueError("from __index__"))),
        ("index interrupted", _Index(KeyboardInterrupt())),
        ("index not int", _Index("9")),
        ("float method", _Float(1.25)),
        ("float raising", _Float(ArithmeticError("from __float__"))),
        ("float interrupted", _Float(KeyboardInterrupt())),
        ("huge int", 10 ** 400), ("text", "3"),
    ]


def _outcome_of(call, value):
    try:
        return ("value", call(value))
    except BaseException as e:  # KeyboardInterrupt included: it must come through as it is
        return ("error", type(e), e is getattr(value, "value", None))


@pytest.mark.parametrize("parameter", list(_PARAMETERS))
@pytest.mark.parametrize("label, value", _number_inputs(), ids=[n for n, _ in _number_inputs()])
def test_number_parameters_take_values_as_python_does(parameter, label, value):
    call, kind, bounds = _PARAMETERS[parameter]
    low, high = bounds or (None, None)
    expected = _outcome_of(lambda v: _as_python_takes(kind, v, low, high), value)
    got = _outcome_of(call, value)
    if expected[0] == "value":
        assert got == expected and type(got[1]) is type(expected[1])
    else:
        # The same kind of error; one raised by the value's own method is that very object.
        assert got == expected


# Python twins of the compiled probes: the compiled ones must sort arguments, and word wrong
# calls, exactly as these defs do.
def signature_probe(a, b=2, *rest, c, d=4, **kw):
    return (a, b, rest, c, d, kw)


def plain_probe(a, b=2):
    return (a, b)


class Probe(object):
    def __init__(self, value):
        pass


def _outcome(fn, args, kwargs):
    try:
        return "ok", fn(*args, **kwargs)
    except TypeError as e:
        return "TypeError", str(e)


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("signature_probe", (1,), {"c": 3}),
        ("signature_probe", (1, 5, 6, 7), {"c": 3, "x": 9}),
        ("signature_probe", (), {"a": 1, "b": 5, "c": 3, "d": 0}),
        ("signature_probe", (1,), {}),
        ("signature_probe", (), {}),
        ("signature_probe", (1,), {"a": 2, "c": 3}),
        ("plain_probe", (1,), {}),
        ("plain_probe", (), {"b": 1, "a": 2}),
        ("plain_probe", (), {}),
        ("plain_probe", (), {"b": 1}),
        ("plain_probe", (1, 2, 3), {}),
        ("plain_probe", (1, 2, 3), {"x": 1}),
        ("plain_probe", (1,), {"a": 1}),
        ("plain_probe", (1,), {"x": 1}),
        ("plain_probe", (1,), {"\udc80": 1}),
    ],
)
def test_arguments_are_sorted_as_a_def_sorts_them(name, args, kwargs):
    assert _outcome(getattr(tk, name), args, kwargs) == _outcome(globals()[name], args, kwargs)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "missing 1 required positional argument: 's'"),
        (("x", "s"), {}, "typed_probe() argument 'n' must be int, not str"),
        ((1, 2), {}, "typed_probe() argument 's' must be str, not int"),
    ],
)
def test_a_value_the_body_cannot_take_is_a_type_error(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        tk.typed_probe(*args, **kwargs)
    assert message in str(info.value)


@pytest.mark.parametrize(
    "call",
    [
        lambda: tk.typed_probe(10 ** 30, "s"),
        lambda: tk.typed_probe(-(10 ** 30), "s"),
        lambda: tk.ns_to_timestamp(2 ** 63),
        lambda: tk.to_ns(10 ** 30),
        lambda: __import__("corvane.mod.stock.data.live_quotes", fromlist=["_"])._convert_dt(
            10 ** 30, 1),
    ],
)
def test_an_int_too_large_for_the_body_is_the_hosts_overflow_error(call):
    with pytest.raises(OverflowError, match="^Python int too large to convert to C long$"):
        call()


def test_an_int_too_large_for_a_float_parameter_is_the_hosts_overflow_error():
    assert tk.float_probe(3) == 3.0
    with pytest.raises(OverflowError, match="^int too large to convert to float$"):
        tk.float_probe(10 ** 400)
    with pytest.raises(TypeError, match="argument 'x' must be float, not str"):
        tk.float_probe("3")


@pytest.mark.parametrize(
    "args, kwargs", [((), {}), ((1, 2), {}), ((1,), {"value": 2}), ((), {"valu": 1})]
)
def test_wrong_calls_of_a_method_read_as_for_a_def_of_the_class(probe, args, kwargs):
    assert _outcome(probe, args, kwargs) == _outcome(Probe, args, kwargs)


def test_methods_name_their_class_and_module(probe):
    assert probe.double.__qualname__ == "Probe.double"
    assert probe.double.__module__ == "probe_scope"
    assert vars(probe)["create"].__func__.__qualname__ == "Probe.create"


def test_metaclass_that_is_not_a_type_is_called_like_a_class_statement_calls_it(run_python):
    proc = run_python(
        """
        import types
        from corvane import _toolkit_selftest as tk
        seen = []
        def meta(name, bases, ns):
            seen.append((name, bases, sorted(ns)))
            return "made"
        scope = types.ModuleType("scope")
        print(tk.make_class(scope, object, meta), scope.Probe, seen[0][:2])
        """
    )
    assert proc.stdout.split() == ["made", "made", "('Probe',", "(<class", "'object'>,))"]


def test_a_profiler_sees_compiled_calls_as_its_own_entries(probe):
    import cProfile
    import pstats
    import sys

    events = []

    def hook(frame, event, arg):
        if event.startswith("c_"):
            events.append((event, getattr(arg, "__name__", None)))

    obj = probe(3)
    sys.setprofile(hook)
    try:
        assert obj.double() == 6
        with pytest.raises(APIException):
            tk.raise_api("no")
    finally:
        sys.setprofile(None)
    assert ("c_call", "Probe.double") in events and ("c_return", "Probe.double") in events
    assert ("c_exception", "raise_api") in events

    profiler = cProfile.Profile()
    profiler.runcall(lambda: [obj.double() for _ in range(5)])
    stats = pstats.Stats(profiler).stats
    calls = {name: v[1] for (file, _, name), v in stats.items() if file == "~"}
    assert calls.get("<probe_scope.Probe.double>") == 5, calls
